// x400_mbx_scan.h - the scanner of /KEY=value/ text, apart from the node
// storage it fills, so that every list that reads the form reads it alike.
//
// Attributes are separated by "/" or ";" in any mix; "$" quotes the next
// character; a doubled separator or "=" stands for one of itself; "/" or
// ";" before "@" or "%" ends the O/R text.
#ifndef VORL_SRC_X400_MBX_SCAN_H
#define VORL_SRC_X400_MBX_SCAN_H

#include <string_view>

#include "vorl/x400/strings.h"
#include "x400_text.h"

namespace vorl::x400 {

inline bool name_char(unsigned char c) { return is_printablechar_array[c] == 2 || c == '_'; }
inline bool separator(char c) { return c == '/' || c == ';'; }

// Scans /KEY=value/ text in text order, filling each node that add()
// gives (a fresh node with an empty name and value, or null when memory is
// out); false on a syntax error.
template <typename Add>
bool scan_mbx(std::string_view t, Add add) {
    enum { start, name, name_quote, value, value_quote } state = start;
    ORattrvalue *n = nullptr;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        const bool has_next = i + 1 < t.size();
        const char next = has_next ? t[i + 1] : '\0';
        switch (state) {
            case start:
                if ((n = add()) == nullptr) return false;
                state = name;
                if (!separator(c)) --i;
                break;
            case name:
                if (c == '$') {
                    state = name_quote;
                } else if (c == '=') {
                    if (has_next && next == '=')
                        state = name_quote;
                    else if (n->attrnam.length == 0)
                        return false;
                    else
                        state = value;
                } else if (separator(c)) {
                    if (!(has_next && next == c)) return false;
                    state = name_quote;
                } else if (c == ' ' && n->attrnam.length == 0) {
                } else if (!name_char(static_cast<unsigned char>(c)) || !add_within(&n->attrnam, c, OR_ATTRNAM_MAX)) {
                    return false;
                }
                break;
            case name_quote:
                if (!name_char(static_cast<unsigned char>(c)) || !add_within(&n->attrnam, c, OR_ATTRNAM_MAX)) return false;
                state = name;
                break;
            case value:
                if (c == '$') {
                    state = value_quote;
                } else if (c == '=') {
                    if (!(has_next && next == '=')) return false;
                    state = value_quote;
                } else if (separator(c)) {
                    if (!has_next) {
                        state = start;
                    } else if (next == '%' || next == '@') {
                        return true;
                    } else if (next == c) {
                        state = value_quote;
                    } else {
                        if ((n = add()) == nullptr) return false;
                        state = name;
                    }
                } else if (!add_within(&n->attrval, c, VSTRING_CAPACITY)) {
                    return false;
                }
                break;
            case value_quote:
                if (!add_within(&n->attrval, c, VSTRING_CAPACITY)) return false;
                state = value;
                break;
        }
    }
    return state == start || state == value;
}

}  // namespace vorl::x400

#endif
