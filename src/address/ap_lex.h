// ap_lex.h - the address lexer, inside the library.
//
// The input is a bigvstring followed by a chain of bigvstringl nodes, read
// in that order.  ap_next_token reads one token into tok (its text in
// tok.text, cut at 252 characters, for atoms, domain literals and quoted
// strings) and gathers comments into lx.comment on the way; false on a
// lexical error.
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
    vstring text;
};

// The read position: p[i..n) of the current text, then the nodes from next on.
struct ap_input {
    const char *p;
    int32_t n;
    int32_t i;
    const bigvstringl *next;

    // The current byte, -1 at the end of the input.
    int peek() {
        while (i >= n) {
            if (next == nullptr) return -1;
            p = next->val.body;
            n = std::clamp<int32_t>(next->val.length, 0, BIGVSTRING_CAPACITY);
            i = 0;
            next = next->link;
        }
        return static_cast<unsigned char>(p[i]);
    }
};

struct ap_lexer {
    ap_input in;
    vstring comment;  // gathered since the last address was completed
};

void ap_lex_start(ap_lexer &lx, const bigvstring *text, const bigvstringl *chain);
bool ap_next_token(ap_lexer &lx, token &tok);

}  // namespace vorl::address

#endif
