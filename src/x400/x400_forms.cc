// x400_forms.cc - the presentation form of O/R addresses (KEY = value
// pairs separated by ";") and global domain identifiers (C*ADMD*PRMD).
//
// Interface (vorl/x400/address.h): x400_presentation_to_avpl,
// x400_gblid_to_avpl.  Diagnostics: none; false on a syntax error.
#include <string_view>

#include "vorl/x400/address.h"
#include "x400_nodes.h"

using namespace vorl::x400;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Shortens the text in place; a text of blanks alone ends up with length 0, and the NUL is
// rewritten to stand at the new end.
void cut_trailing_blanks(vstring *v) {
    while (v->length > 0 && blank(v->body[v->length - 1])) --v->length;
    v->body[v->length] = '\0';
}

// Walks the text one character at a time as a state machine, adding one node per pair to out. "$"
// takes the next character literally, so "$;" puts a semicolon in a value. "C = US; ADMD = A"
// gives the nodes C with "US" and ADMD with "A".
bool parse_presentation(std::string_view t, int32_t precedence, NewNodes &out) {
    enum { before_name, name, name_quote, before_value, value, value_quote } state = before_name;
    ORattrvalue *n = nullptr;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        switch (state) {
            case before_name:
                if (blank(c)) break;
                if ((n = out.add(precedence)) == nullptr) return false;
                state = name;
                // Steps back so that the name state reads this character again, since it may be
                // "$" or "=". At i == 0 the unsigned index wraps and the loop's increment brings
                // it back to 0.
                --i;
                break;
            case name:
                if (c == '$') {
                    state = name_quote;
                } else if (c == '=') {
                    if (n->attrnam.length == 0) return false;
                    state = before_value;
                } else if (c == ';') {
                    return false;
                } else if (!blank(c) && !add_within(&n->attrnam, c, OR_ATTRNAM_MAX)) {
                    return false;
                }
                break;
            case name_quote:
                if (!add_within(&n->attrnam, c, OR_ATTRNAM_MAX)) return false;
                state = name;
                break;
            case before_value:
                if (blank(c)) break;
                state = value;
                --i;
                break;
            case value:
                if (c == '$') {
                    state = value_quote;
                } else if (c == ';') {
                    // Inner blanks were stored as they came, so those before the ";" can only be
                    // removed once the value ends.
                    cut_trailing_blanks(&n->attrval);
                    state = before_name;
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
    if (state == value) cut_trailing_blanks(&n->attrval);
    // Empty text, a final ";" and an empty last value ("C=") are accepted; a name without "=" or a
    // "$" with nothing after it fails.
    return state == before_name || state == before_value || state == value;
}

// Adds a node of the given name and value.
bool add_named(NewNodes &out, int32_t precedence, std::string_view name, std::string_view value) {
    ORattrvalue *n = out.add(precedence, 0, name);
    if (n == nullptr) return false;
    assign(&n->attrval, value);
    return true;
}

// Stops at the first value that ps_treat rejects; values before it have been treated by then.
bool treat_all(NewNodes &part, boolean psencode) {
    for (ORattrvalue *n = part.head; n != nullptr; n = n->link)
        if (!ps_treat(&n->attrval, psencode ? 1 : 0)) return false;
    return true;
}

}  // namespace

extern "C" {

boolean x400_presentation_to_avpl(const vstring *present, ORattrvalue **avpl, int32_t precedence,
                                  boolean psencode) {
    // Nodes gather in part, and avpl is touched only by commit, after both parsing and treatment
    // succeed.
    NewNodes part;
    if (!parse_presentation(view(*present), precedence, part) || !treat_all(part, psencode)) return false;
    part.commit(avpl);
    return true;
}

boolean x400_gblid_to_avpl(const vstring *id, ORattrvalue **avpl, int32_t precedence, boolean psencode) {
    const std::string_view t = view(*id);
    const size_t star = t.find('*');
    // Country and the text after the first "*" must both be non-empty, which also makes
    // rest.front() valid below.
    if (star == std::string_view::npos || star == 0 || star + 1 == t.size()) return false;
    const std::string_view rest = t.substr(star + 1);
    if (rest.front() == '*') return false;
    const size_t second = rest.find('*');
    NewNodes part;
    // Without a second "*", second is npos and substr takes all of rest as the ADMD.
    if (!add_named(part, precedence, "C", t.substr(0, star)) ||
        !add_named(part, precedence, "ADMD", rest.substr(0, second)))
        return false;
    // Only the first two stars separate: "C*A*P*Q" gives PRMD "P*Q", and "C*A*" gives a PRMD node
    // with an empty value.
    if (second != std::string_view::npos && !add_named(part, precedence, "PRMD", rest.substr(second + 1)))
        return false;
    if (!treat_all(part, psencode)) return false;
    part.commit(avpl);
    return true;
}

}  // extern "C"
