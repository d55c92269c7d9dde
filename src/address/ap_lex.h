// ap_lex.h - the address lexer, inside the library.
//
// The input is a bigvstring followed by a chain of bigvstringl nodes, read
// in that order.  ap_next_token reads one token into tok and gathers
// comments into lx.comment on the way; false on a lexical error.  The text
// of an atom, a domain literal or a quoted string (cut at 252 characters)
// is tok.at[0..tok.length): most texts are read in place in the input;
// one that has to be rebuilt (escapes, line ends dropped, a text across
// two pieces of the input) is put together in tok.buf.  The text stays
// valid until the next call.
#ifndef VORL_SRC_ADDRESS_AP_LEX_H
#define VORL_SRC_ADDRESS_AP_LEX_H

#include <algorithm>
#include <cstdint>

#include "vorl/address/parse.h"

namespace vorl::address {

enum token_kind : uint8_t {
    tk_end = 0,
    tk_comma = 1,
    tk_colon = 2,
    tk_semicolon = 3,
    tk_less = 4,
    tk_greater = 5,
    tk_at = 6,
    tk_dot = 7,
    tk_atom = 8,
    tk_quoted = 9,
};

struct token {
    token_kind kind;
    boolean domlit;
    const char *at;  // the text of a word
    int32_t length;
    vstring buf;     // a text put together
};

// The read position: cur..end of the current piece, then the nodes from
// next on.
struct ap_input {
    const char *cur;
    const char *end;
    const bigvstringl *next;

    // Moves on to the next piece that holds text; false at the end.
    bool refill() {
        while (cur == end) {
            if (next == nullptr) return false;
            cur = next->val.body;
            end = cur + std::clamp<int32_t>(next->val.length, 0, BIGVSTRING_CAPACITY);
            next = next->link;
        }
        return true;
    }

    // The current byte, -1 at the end of the input.
    int peek() { return cur != end || refill() ? static_cast<unsigned char>(*cur) : -1; }
};

struct ap_lexer {
    ap_input in;
    vstring comment;  // gathered since the last address was completed
};

void ap_lex_start(ap_lexer &lx, const bigvstring *text, const bigvstringl *chain);
bool ap_next_token(ap_lexer &lx, token &tok);

}  // namespace vorl::address

#endif
