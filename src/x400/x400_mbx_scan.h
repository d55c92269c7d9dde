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

// Characters that a name or a value takes as they stand, whatever follows.
inline bool plain_in_name(unsigned char c) {
    return c != '$' && c != '=' && c != ' ' && !separator(static_cast<char>(c)) && name_char(c);
}
inline bool plain_in_value(char c) { return c != '$' && c != '=' && !separator(c); }

// Appends the run of plain characters that begins at t[i] to s, which
// holds at most max of them; the index of the run's last character, or
// npos when it does not fit.
template <typename S, typename Plain>
size_t take_run(S *s, std::string_view t, size_t i, int32_t max, Plain plain) {
    // Runs are short: a plain copy loop beats a call to memcpy.
    char *to = s->body + s->length;
    const size_t room = static_cast<size_t>(max - s->length);
    size_t n = 0;
    for (; i < t.size() && plain(t[i]); ++i, ++n) {
        if (n == room) return std::string_view::npos;
        to[n] = t[i];
    }
    s->length += static_cast<int32_t>(n);
    s->body[s->length] = '\0';
    return i - 1;
}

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
                if (plain_in_name(static_cast<unsigned char>(c))) {
                    i = take_run(&n->attrnam, t, i, OR_ATTRNAM_MAX,
                                 [](char x) { return plain_in_name(static_cast<unsigned char>(x)); });
                    if (i == std::string_view::npos) return false;
                } else if (c == '$') {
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
                if (plain_in_value(c)) {
                    i = take_run(&n->attrval, t, i, VSTRING_CAPACITY, plain_in_value);
                    if (i == std::string_view::npos) return false;
                } else if (c == '$') {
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
