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
// One table of byte classes picks what a byte starts.  An atom, or a
// quoted string without escapes and line ends, that ends inside the piece
// of the input it starts in is handed out in place, found in one scan; any
// other word text is put together in the token's buffer.
//
// Diagnostics: none; a lexical error is the false result.
#include <cstring>

#include "address/ap_lex.h"

namespace vorl::address {
namespace {

constexpr int32_t kTextMax = VSTRING_CAPACITY;
constexpr int32_t kCommentMax = 251;

// What a byte starts: the kinds of the specials (1 to 7), an atom (8), a
// quoted string (9), or one of these.
enum : uint8_t { bc_error = 0, bc_blank = 10, bc_comment = 11, bc_literal = 12 };

constexpr uint8_t byte_class(int c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': return bc_blank;
        case ',': return tk_comma;
        case ':': return tk_colon;
        case ';': return tk_semicolon;
        case '<': return tk_less;
        case '>': return tk_greater;
        case '@': return tk_at;
        case '.': return tk_dot;
        case '"': return tk_quoted;
        case '(': return bc_comment;
        case '[': return bc_literal;
        case ')': case '\\': case ']': return bc_error;
        default: return c > ' ' ? uint8_t{tk_atom} : uint8_t{bc_error};
    }
}

struct byte_table {
    uint8_t start[256];  // byte_class
    bool plain[256];     // taken as it is inside a quoted string
};

constexpr byte_table make_table() {
    byte_table t{};
    for (int c = 0; c < 256; ++c) {
        t.start[c] = byte_class(c);
        t.plain[c] = c != '"' && c != '\\' && c != '\r' && c != '\n' && c != 0;
    }
    return t;
}

constexpr byte_table kBytes = make_table();

bool is_line_end(int c) { return c == '\r' || c == '\n'; }

void put(vstring &t, int c) {
    if (t.length < kTextMax) t.body[t.length++] = static_cast<char>(c);
}

// Starts tok.buf with from..to, cut at the capacity.
void start_buf(token &tok, const char *from, const char *to) {
    int32_t n = std::min(static_cast<int32_t>(to - from), kTextMax);
    memcpy(tok.buf.body, from, static_cast<size_t>(n));
    tok.buf.length = n;
}

// The word is the text put together in tok.buf.
bool from_buf(token &tok, bool ok) {
    tok.at = tok.buf.body;
    tok.length = tok.buf.length;
    return ok;
}

// The word is from..to of the input, cut at the capacity.
void in_place(token &tok, const char *from, const char *to) {
    tok.at = from;
    tok.length = std::min(static_cast<int32_t>(to - from), kTextMax);
}

// The rest of a quoted string, a byte at a time; its text so far is in t.
bool quoted_rest(ap_input &in, vstring &t) {
    for (;;) {
        int c = in.peek();
        if (c < 0) return true;  // an open quote at the end closes itself
        ++in.cur;
        if (c == '"') return true;
        if (c == '\\') {
            c = in.peek();
            if (c < 0) return false;
            ++in.cur;
        }
        if (c == 0) return false;
        if (!is_line_end(c)) put(t, c);
    }
}

// After the opening quote: a text without escapes and line ends that
// closes in this piece of the input is read in place.
bool quoted_string(ap_input &in, token &tok) {
    const char *from = in.cur, *q = from;
    while (q != in.end && kBytes.plain[static_cast<unsigned char>(*q)]) ++q;
    if (q != in.end && *q == '"') {
        in_place(tok, from, q);
        in.cur = q + 1;
        return true;
    }
    start_buf(tok, from, q);
    in.cur = q;
    return from_buf(tok, quoted_rest(in, tok.buf));
}

// After the opening bracket, which is in t already.
bool domain_literal(ap_input &in, vstring &t) {
    for (;;) {
        int c = in.peek();
        if (c < 0 || c == 0 || c == '[') return false;
        ++in.cur;
        if (c == '\\') {
            c = in.peek();
            if (c <= 0) return false;
            ++in.cur;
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
        ++lx.in.cur;
        if (c == '\\') {
            int e = lx.in.peek();
            if (e <= 0) return false;
            ++lx.in.cur;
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

// An atom from its first byte on.  One that ends inside this piece of the
// input is read in place; one that reaches the piece's end goes on in the
// next pieces, a run of atom bytes at a time.
bool atom(ap_input &in, token &tok) {
    tok.kind = tk_atom;
    const char *from = in.cur, *q = from + 1;
    while (q != in.end && isatomchar_array[static_cast<unsigned char>(*q)]) ++q;
    in.cur = q;
    if (q != in.end || in.next == nullptr) {
        in_place(tok, from, q);
        return true;
    }
    start_buf(tok, from, q);
    vstring &t = tok.buf;
    while (in.refill()) {
        q = in.cur;
        while (q != in.end && isatomchar_array[static_cast<unsigned char>(*q)]) ++q;
        int32_t take = std::min(static_cast<int32_t>(q - in.cur), kTextMax - t.length);
        memcpy(t.body + t.length, in.cur, static_cast<size_t>(take));
        t.length += take;
        bool ended = q != in.end;
        in.cur = q;
        if (ended) break;
    }
    return from_buf(tok, true);
}

}  // namespace

void ap_lex_start(ap_lexer &lx, const bigvstring *text, const bigvstringl *chain) {
    lx.in.cur = text == nullptr ? "" : text->body;
    lx.in.end = lx.in.cur + (text == nullptr ? 0 : std::clamp<int32_t>(text->length, 0, BIGVSTRING_CAPACITY));
    lx.in.next = chain;
    lx.comment.length = 0;
}

bool ap_next_token(ap_lexer &lx, token &tok) {
    ap_input &in = lx.in;
    tok.domlit = FALSE;
    tok.length = 0;
    for (;;) {
        if (in.cur == in.end && !in.refill()) {
            tok.kind = tk_end;
            return true;
        }
        const uint8_t k = kBytes.start[static_cast<unsigned char>(*in.cur)];
        if (k == bc_blank) {
            ++in.cur;
            continue;
        }
        if (k == tk_atom) return atom(in, tok);
        if (k < tk_atom && k != bc_error) {
            ++in.cur;
            tok.kind = static_cast<token_kind>(k);
            return true;
        }
        if (k == tk_quoted) {
            ++in.cur;
            tok.kind = tk_quoted;
            return quoted_string(in, tok);
        }
        if (k == bc_comment) {
            if (!comment(lx)) return false;
            continue;
        }
        if (k != bc_literal) return false;  // ) \ ] and control bytes
        ++in.cur;
        tok.kind = tk_atom;
        tok.domlit = TRUE;
        tok.buf.body[0] = '[';
        tok.buf.length = 1;
        return from_buf(tok, domain_literal(in, tok.buf));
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
