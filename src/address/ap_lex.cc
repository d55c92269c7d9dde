// ap_lex.cc - the address lexer: tokens, comments and atom characters.
//
// Interface: isatomchar_array and ap_isatomchar (vorl/address/parse.h);
// ap_lex_start and ap_next_token (ap_lex.h) for the parser.
//
// Blanks, tabs, CR and LF separate tokens.  The specials , : ; < > @ .
// are tokens of their own; an atom runs while ap_isatomchar holds.  In a
// quoted string a backslash is dropped and the byte after it kept; an
// input that ends inside the string ends it.  A domain literal keeps its
// brackets and its backslash escapes as written.  A comment, from "(" to
// its matching ")", is no token: it is appended verbatim (escapes kept)
// to the gathered comment text, after a blank when text is there already,
// and dropped whole when it would take that text past 251 characters.
// CR and LF never enter a text: they are dropped everywhere, also right
// after a backslash (the backslash goes with them).  NUL is a lexical
// error everywhere, inside quoted strings, literals and comments too, so
// no parsed text ever holds one.
//
// Diagnostics: none; a lexical error is the false result.
#include <cstring>

#include "address/ap_lex.h"

namespace vorl::address {
namespace {

constexpr int32_t kTextMax = VSTRING_CAPACITY;
constexpr int32_t kCommentMax = 251;

bool is_line_end(int c) { return c == '\r' || c == '\n'; }

void put(vstring &t, int c) {
    if (t.length < kTextMax) t.body[t.length++] = static_cast<char>(c);
}

// After the opening quote.
bool quoted_string(ap_input &in, vstring &t) {
    for (;;) {
        int c = in.peek();
        if (c < 0) return true;  // an open quote at the end closes itself
        ++in.i;
        if (c == '"') return true;
        if (c == '\\') {
            c = in.peek();
            if (c < 0) return false;
            ++in.i;
        }
        if (c == 0) return false;
        if (!is_line_end(c)) put(t, c);
    }
}

// After the opening bracket, which is in t already.
bool domain_literal(ap_input &in, vstring &t) {
    for (;;) {
        int c = in.peek();
        if (c < 0 || c == 0 || c == '[') return false;
        ++in.i;
        if (c == '\\') {
            c = in.peek();
            if (c <= 0) return false;
            ++in.i;
            if (!is_line_end(c)) {
                put(t, '\\');
                put(t, c);
            }
            continue;
        }
        if (!is_line_end(c)) put(t, c);
        if (c == ']') return true;
    }
}

// A comment gathered at lx.comment's end; "(" not yet consumed.  The text
// is counted past the room a vstring has, then dropped when too long.
bool comment(ap_lexer &lx) {
    vstring &g = lx.comment;
    const int32_t before = g.length;
    int32_t length = before;
    auto add = [&](int c) {
        if (length < kTextMax) g.body[length] = static_cast<char>(c);
        ++length;
    };
    if (before > 0) add(' ');
    int depth = 0;
    for (;;) {
        int c = lx.in.peek();
        if (c <= 0) return false;  // open at the end, or a NUL
        ++lx.in.i;
        if (c == '\\') {
            int e = lx.in.peek();
            if (e <= 0) return false;
            ++lx.in.i;
            if (!is_line_end(e)) {
                add('\\');
                add(e);
            }
            continue;
        }
        if (is_line_end(c)) continue;
        add(c);
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) break;
    }
    g.length = length > kCommentMax ? before : length;
    return true;
}

// The rest of an atom, a run of atom bytes at a time.
void atom(ap_input &in, vstring &t) {
    while (in.peek() >= 0) {
        int32_t from = in.i, to = from;
        while (to < in.n && isatomchar_array[static_cast<unsigned char>(in.p[to])]) ++to;
        int32_t take = std::min(to - from, kTextMax - t.length);
        memcpy(t.body + t.length, in.p + from, static_cast<size_t>(take));
        t.length += take;
        in.i = to;
        if (to < in.n) return;
    }
}

// Token kinds of the single-character specials, 0 for others.
constexpr token_kind special_kind(int c) {
    switch (c) {
        case ',': return tk_comma;
        case ':': return tk_colon;
        case ';': return tk_semicolon;
        case '<': return tk_less;
        case '>': return tk_greater;
        case '@': return tk_at;
        case '.': return tk_dot;
        default: return tk_end;
    }
}

}  // namespace

void ap_lex_start(ap_lexer &lx, const bigvstring *text, const bigvstringl *chain) {
    lx.in.p = text == nullptr ? "" : text->body;
    lx.in.n = text == nullptr ? 0 : std::clamp<int32_t>(text->length, 0, BIGVSTRING_CAPACITY);
    lx.in.i = 0;
    lx.in.next = chain;
    lx.comment.length = 0;
}

bool ap_next_token(ap_lexer &lx, token &tok) {
    ap_input &in = lx.in;
    tok.domlit = FALSE;
    tok.text.length = 0;
    for (;;) {
        int c = in.peek();
        if (c < 0) {
            tok.kind = tk_end;
            return true;
        }
        if (c == ' ' || c == '\t' || is_line_end(c)) {
            ++in.i;
            continue;
        }
        if (c == '(') {
            if (!comment(lx)) return false;
            continue;
        }
        if (token_kind k = special_kind(c); k != tk_end) {
            ++in.i;
            tok.kind = k;
            return true;
        }
        if (c == ')' || c == '\\' || c == ']' || c <= ' ') return false;
        ++in.i;
        if (c == '"') {
            tok.kind = tk_quoted;
            return quoted_string(in, tok.text);
        }
        tok.kind = tk_atom;
        put(tok.text, c);
        if (c == '[') {
            tok.domlit = TRUE;
            return domain_literal(in, tok.text);
        }
        atom(in, tok.text);
        return true;
    }
}

}  // namespace vorl::address

// Every byte above 32 except the specials " ( ) , . : ; < > @ [ \ ].
const unsigned char isatomchar_array[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1,  // 0x20  ! # $ % & ' * + - /
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1,  // 0x30  digits = ?
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x40  A-O
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1,  // 0x50  P-Z ^ _
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x70  DEL included
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x80
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x90
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xa0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xb0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xc0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xd0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xe0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xf0
};

boolean ap_isatomchar(unsigned char c) { return isatomchar_array[c] ? TRUE : FALSE; }
