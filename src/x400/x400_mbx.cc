// x400_mbx.cc - the /KEY=value/ text form of O/R addresses: its reader
// and its writer.
//
// Interface (vorl/x400/address.h, vorl/x400/avpl.h): x400_mbx_to_avpl,
// x400_avpl_to_mbx.  Diagnostics: none; false on a syntax error or text
// that does not fit.
//
// Attributes are separated by "/" or ";" in any mix; "$" quotes the next
// character; a doubled separator or "=" stands for one of itself; "/" or
// ";" before "@" or "%" ends the O/R text.  The writer quotes every
// separator, so any list it writes reads back the same.
#include <string_view>

#include "vorl/x400/address.h"
#include "vorl/x400/strings.h"
#include "x400_nodes.h"
#include "x400_text.h"

using namespace vorl::x400;

namespace {

bool name_char(unsigned char c) { return is_printablechar_array[c] == 2 || c == '_'; }
bool separator(char c) { return c == '/' || c == ';'; }

// Parses mbx into a new list in text order; false on a syntax error.
bool parse_mbx(std::string_view t, int32_t precedence, NewNodes &out) {
    enum { start, name, name_quote, value, value_quote } state = start;
    ORattrvalue *n = nullptr;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        const bool has_next = i + 1 < t.size();
        const char next = has_next ? t[i + 1] : '\0';
        switch (state) {
            case start:
                if ((n = out.add(precedence)) == nullptr) return false;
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
                        if ((n = out.add(precedence)) == nullptr) return false;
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

// Appends text with "$" before each character of quoted.
bool append_quoted(vstring *out, std::string_view text, std::string_view quoted) {
    for (char c : text) {
        if (quoted.find(c) != std::string_view::npos && !append(out, '$')) return false;
        if (!append(out, c)) return false;
    }
    return true;
}

bool write_mbx(const ORattrvalue *list, vstring *out, boolean usekeytable, int32_t keyfirst, int32_t keylast,
               const ORkeyname *keytable) {
    for (const ORattrvalue *n = list; n != nullptr; n = n->link) {
        if (!append(out, '/')) return false;
        const int32_t k = n->keycode % 1000;
        if (usekeytable && keytable != nullptr && k != 0 && k >= keyfirst && k <= keylast) {
            const ORkeyname &key = keytable[k - keyfirst];
            const std::string_view word(key.body, static_cast<size_t>(std::min(std::max(key.length, 0), 18)));
            if (!append_quoted(out, word, "%/=;$")) return false;
            if ((word.empty() || word.back() != '.') && n->attrnam.length > 0 && !append(out, '.')) return false;
        }
        // A blank that begins a name is quoted, or the reader would skip it.
        if (n->attrnam.length > 0 && n->attrnam.body[0] == ' ' && out->body[out->length - 1] == '/' &&
            !append(out, '$'))
            return false;
        if (!append_quoted(out, view(n->attrnam), "%/=;$") || !append(out, '=') ||
            !append_quoted(out, view(n->attrval), "/=;$"))
            return false;
    }
    return append(out, '/');
}

}  // namespace

extern "C" {

boolean x400_mbx_to_avpl(const vstring *mbx, ORattrvalue **avpl, boolean rhs_order, int32_t precedence,
                         int32_t psencode) {
    NewNodes part;
    if (!parse_mbx(view(*mbx), precedence, part)) return false;
    if (rhs_order) part.reverse();
    for (ORattrvalue *n = part.head; n != nullptr; n = n->link)
        if (!ps_treat(&n->attrval, psencode)) return false;
    part.commit(avpl);
    return true;
}

boolean x400_avpl_to_mbx(ORattrvalue *avpl, vstring *mbx, boolean rhs_order, boolean usekeytable,
                         int32_t keyfirst, int32_t keylast, const ORkeyname *keytable) {
    if (avpl == nullptr) return true;
    const vstring before = *mbx;
    ORattrvalue *list = rhs_order ? reverse_list(avpl) : avpl;
    const bool fits = write_mbx(list, mbx, usekeytable, keyfirst, keylast, keytable);
    if (rhs_order) reverse_list(list);
    if (!fits) *mbx = before;
    return fits;
}

}  // extern "C"
