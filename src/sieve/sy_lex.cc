// sy_lex.cc - the lexer of the expression language.
//
// Reads characters from the source (the big string, its continuation chain
// and the innermost open include file) and turns them into tokens: numbers
// with radix forms (16%ff) and size letters (5k), strings with backslash
// escapes, multi-line text blocks (text: ... a lone "."), names, keywords
// (:name), reserved words, operators and the "(:" ... ":)" groups that
// close every parenthesis still open.  Comments are "#" to the line end
// and "/* ... */".  A "%" read at a line start begins a directive line when
// directives are enabled.
//
// Interface: sy_getexpchar, sy_getelement, sy_is_blank, sy_skip_blanks,
// sy_store_text (sy_lex.h).
//
// Diagnostics (through sy_parse_error): "NULL characters not allowed in
// expressions", "End of expression reached in the middle of a text block",
// "Integer base is outside of legal range", "Integer value outside of legal
// range", "Open string at end of expression", "Attempt to use reserved word
// \"then\"", "Too many parenthetical groups", "Open comment at end of
// expression", "Illegal character found in expression".
#include <cstring>
#include <string_view>

#include "sy_lex.h"
#include "vorl/os/files.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t int_max = 2147483647;

// The next raw character past the primary text: include files, then the
// continuation chain; -1 at the end.
int32_t read_raw_slow(sy_parse_state *st) {
    while (st->file_depth > 0) {
        if (st->filecharindex <= st->file_line.length)
            return static_cast<unsigned char>(st->file_line.body[st->filecharindex++ - 1]);
        FILE *f = st->files[st->file_depth - 1];
        if (readbigvstring(f, &st->file_line, 0)) {
            if (st->file_line.length > BIGVSTRING_CAPACITY - 1) st->file_line.length = BIGVSTRING_CAPACITY - 1;
            st->file_line.body[st->file_line.length++] = '\n';
            st->filecharindex = 1;
            continue;
        }
        os_close_file(f);
        st->files[--st->file_depth] = nullptr;
        st->file_line.length = 0;
        st->filecharindex = 1;
    }
    if (st->location == inprimary) {
        if (st->expstring != nullptr && st->charindex <= st->expstring->length)
            return static_cast<unsigned char>(st->expstring->body[st->charindex++ - 1]);
        st->location = insecondary;
        st->charindex = 1;
    }
    while (st->expover != nullptr && st->charindex > st->expover->val.length) {
        st->expover = st->expover->link;
        st->charindex = 1;
    }
    if (st->expover == nullptr) return -1;
    return static_cast<unsigned char>(st->expover->val.body[st->charindex++ - 1]);
}

// The next raw character of the source, or -1 at its end.  The common case
// (no include file open, characters left in the current piece) is inline.
inline int32_t read_raw(sy_parse_state *st) {
    if (st->file_depth == 0) {
        const char *body = nullptr;
        int32_t length = 0;
        if (st->location == inprimary) {
            if (st->expstring != nullptr) {
                body = st->expstring->body;
                length = st->expstring->length;
            }
        } else if (st->expover != nullptr) {
            body = st->expover->val.body;
            length = st->expover->val.length;
        }
        if (st->charindex <= length) return static_cast<unsigned char>(body[st->charindex++ - 1]);
    }
    return read_raw_slow(st);
}

// Blanks: space and tab, LF, VT, FF, CR (9 to 13).
inline bool is_blank(int32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// sy_getexpchar itself, inline for the lexer's own loops.
inline bool get_char(sy_parse_state *st, int mode) {
    st->linebreak = st->nextchar == '\r' || st->nextchar == '\n';
    int32_t c;
    do {
        c = read_raw(st);
        if (mode != noerror && c == 0) [[unlikely]] {
            st->nextchar = c;
            return sy_parse_error(st, "NULL characters not allowed in expressions");
        }
    } while (mode == skip && is_blank(c));
    st->nextchar = c;
    if (c != -1) {
        st->consumed++;
        st->window[st->windex] = static_cast<char>(c);
        if (++st->windex == sy_window_size) st->windex = 0;
        // Only "none", "some" and "a full ring" matter to the error report.
        if (st->wcount < sy_window_size) st->wcount++;
    }
    return true;
}

inline bool skip_blanks(sy_parse_state *st) { return !is_blank(st->nextchar) || get_char(st, skip); }

bool is_letter(int32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int32_t c) { return c >= '0' && c <= '9'; }
bool is_name_char(int32_t c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$'; }

// Value of c as a digit of any base up to 36, or 99.
int32_t digit_value(int32_t c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// A token made of characters already read: blanks after it are skipped.
bool end_on_lookahead(sy_parse_state *st) { return skip_blanks(st); }
// A token whose last character is current: it is consumed by a skip read.
bool end_consumed(sy_parse_state *st, int32_t token) {
    st->element.token = token;
    return get_char(st, skip);
}

// The token of an operator that may be followed by one of two characters.
bool operator_token(sy_parse_state *st, int32_t single, int32_t c1, int32_t t1, int32_t c2, int32_t t2) {
    if (!get_char(st, noskip)) return false;
    if (c1 >= 0 && st->nextchar == c1) return end_consumed(st, t1);
    if (c2 >= 0 && st->nextchar == c2) return end_consumed(st, t2);
    st->element.token = single;
    return end_on_lookahead(st);
}

// Digits of base |base| after optional signs into *v.
bool read_digits(sy_parse_state *st, int32_t base, int32_t *v) {
    int32_t sign = 1;
    while (st->nextchar == '+' || st->nextchar == '-') {
        if (st->nextchar == '-') sign = -sign;
        if (!get_char(st, noskip)) return false;
    }
    int32_t b = base < 0 ? -base : base;
    int32_t value = 0;
    for (;;) {
        int32_t c = st->nextchar;
        if (c == '_') {
            if (!get_char(st, noskip)) return false;
            continue;
        }
        int32_t d = digit_value(c);
        if (d >= b) break;
        if ((int_max - d) / b < value) return sy_parse_error(st, "Integer value outside of legal range");
        value = value * b + d;
        if (!get_char(st, noskip)) return false;
    }
    *v = value * sign;
    return true;
}

bool read_number(sy_parse_state *st) {
    int32_t v = 0;
    int32_t base = 10;
    bool radix_written = false;
    if (!read_digits(st, base, &v)) return false;
    while (st->nextchar == '%') {
        if (v < -36 || v > 36 || (v > -2 && v < 2))
            return sy_parse_error(st, "Integer base is outside of legal range");
        base = v;
        radix_written = true;
        if (!get_char(st, noskip)) return false;
        if (!read_digits(st, base, &v)) return false;
    }
    int32_t b = base < 0 ? -base : base;
    int32_t c = st->nextchar;
    int32_t mult = 0;
    if (b == 2 || b == 10) {
        bool decimal = radix_written && b == 10;
        if (c == 'k' || c == 'K') mult = decimal ? 1000 : 1024;
        if (c == 'm' || c == 'M') mult = decimal ? 1000000 : 1048576;
        if (c == 'g' || c == 'G') mult = decimal ? 1000000000 : 1073741824;
    }
    std::memset(&st->element, 0, sizeof st->element);
    if (mult != 0) {
        int32_t magnitude = v < 0 ? -v : v;
        if (int_max / mult < magnitude) return sy_parse_error(st, "Integer value outside of legal range");
        v *= mult;
        st->element.nval = v;
        return end_consumed(st, sy_numbop);
    }
    st->element.token = sy_numbop;
    st->element.nval = v;
    return end_on_lookahead(st);
}

// A string literal's next piece; the opening quote is already consumed.
bool read_string(sy_parse_state *st) {
    std::memset(&st->element, 0, sizeof st->element);
    st->fname.length = 0;
    st->string_continues = false;
    for (;;) {
        int32_t c = st->nextchar;
        if (c == -1) return sy_parse_error(st, "Open string at end of expression");
        if (c == '"') {
            if (!get_char(st, skip)) return false;
            break;
        }
        if (st->fname.length == VSTRING_CAPACITY) {
            st->element.sfake = true;
            st->string_continues = true;
            break;
        }
        if (c == '\\') {
            if (!get_char(st, noskip)) return false;
            c = st->nextchar;
            if (c == -1) return sy_parse_error(st, "Open string at end of expression");
            if (c == 'n' || c == 'N') c = '\n';
            if (c == 'r' || c == 'R') c = '\r';
            if (c == 't' || c == 'T') c = '\t';
        }
        st->fname.body[st->fname.length++] = static_cast<char>(c);
        if (!get_char(st, noskip)) return false;
    }
    st->fname.body[st->fname.length] = '\0';
    st->element.token = sy_stringop;
    sy_store_text(st, &st->element.sval, &st->fname);
    return true;
}

// The next piece of a text block.
bool read_text_block(sy_parse_state *st) {
    std::memset(&st->element, 0, sizeof st->element);
    st->element.token = sy_stringop;
    st->fname.length = 0;
    for (;;) {
        int32_t c = st->nextchar;
        if (c == -1) return sy_parse_error(st, "End of expression reached in the middle of a text block");
        if ((c == '\n' || c == '\r') && st->state == in_text_dot) {
            st->state = in_expression;
            sy_store_text(st, &st->element.sval, &st->fname);
            return get_char(st, skip);
        }
        if (st->fname.length == VSTRING_CAPACITY) {
            st->element.sfake = true;
            break;
        }
        if (c == '\n' || c == '\r') {
            st->fname.body[st->fname.length++] = static_cast<char>(c);
            st->state = in_text_bol;
        } else if (c == '.' && st->state == in_text_bol) {
            st->state = in_text_dot;
        } else {
            st->fname.body[st->fname.length++] = static_cast<char>(c);
            st->state = in_text_middle;
        }
        if (!get_char(st, noskip)) return false;
    }
    sy_store_text(st, &st->element.sval, &st->fname);
    return true;
}

// Letters, digits, "_" and "$" folded into fname.
bool read_word(sy_parse_state *st) {
    st->fname.length = 0;
    while (is_name_char(st->nextchar)) {
        if (st->fname.length < VSTRING_CAPACITY)
            st->fname.body[st->fname.length++] = static_cast<char>(lower_case(st->nextchar));
        if (!get_char(st, noskip)) return false;
    }
    st->fname.body[st->fname.length] = '\0';
    return true;
}

struct reserved_word {
    std::string_view name;
    int32_t token;
};
constexpr reserved_word reserved_words[] = {
    {"contains", sy_containsop}, {"contains_phrase", sy_contains_phraseop}, {"else", sy_elseop},
    {"elsif", sy_elsifop},       {"exitif", sy_exitifop},                   {"if", sy_ifop},
    {"is", sy_isop},             {"loop", sy_loopop},                       {"matches", sy_matchesop},
    {"not", sy_notop},           {"over", sy_gtop},                         {"require", sy_requireop},
    {"stop", sy_stopop},         {"template", sy_templateop},               {"under", sy_ltop},
};

// After "text": blanks and a comment on the same line, one CR and one LF.
bool start_text_block(sy_parse_state *st) {
    while (st->nextchar == ' ' || st->nextchar == '\f' || st->nextchar == '\v' || st->nextchar == '\t')
        if (!get_char(st, noskip)) return false;
    if (st->nextchar == '#')
        while (st->nextchar != '\n' && st->nextchar != '\r' && st->nextchar != -1)
            if (!get_char(st, noskip)) return false;
    if (st->nextchar == '\r' && !get_char(st, noskip)) return false;
    if (st->nextchar == '\n' && !get_char(st, noskip)) return false;
    st->state = in_text_bol;
    return read_text_block(st);
}

bool read_name(sy_parse_state *st) {
    if (!read_word(st)) return false;
    std::string_view name(st->fname.body, static_cast<size_t>(st->fname.length));
    std::memset(&st->element, 0, sizeof st->element);
    if (name == "text") {
        if (st->nextchar == ':' && !get_char(st, noskip)) return false;
        return start_text_block(st);
    }
    if (st->nextchar == ':') {
        if (!get_char(st, skip)) return false;
    } else if (!end_on_lookahead(st)) {
        return false;
    }
    if (name == "true" || name == "false") {
        st->element.token = sy_numbop;
        st->element.nval = name == "true" ? 1 : 0;
        return true;
    }
    if (name == "then") return sy_parse_error(st, "Attempt to use reserved word \"then\"");
    for (const reserved_word &w : reserved_words)
        if (w.name == name) {
            st->element.token = w.token;
            return true;
        }
    st->element.token = sy_funcop;
    sy_store_text(st, &st->element.fval, &st->fname);
    return true;
}

// After ":" (consumed): a keyword, ":)", ":=", ":=:" or ":".
bool read_colon(sy_parse_state *st) {
    int32_t c = st->nextchar;
    if (is_letter(c)) {
        if (!read_word(st)) return false;
        std::memset(&st->element, 0, sizeof st->element);
        st->element.token = sy_keywordop;
        sy_store_text(st, &st->element.kval, &st->fname);
        return end_on_lookahead(st);
    }
    if (c == ')') {
        int32_t &count = st->parencount[st->parenindex];
        if (count > 0) {
            count = 1 - count;
            if (count == 0 && st->parenindex > 1) st->parenindex--;
        }
        return end_consumed(st, sy_rparenop);
    }
    if (c == '=') {
        if (!get_char(st, noskip)) return false;
        if (st->nextchar == ':') return end_consumed(st, sy_exchop);
        st->element.token = sy_assop;
        return end_on_lookahead(st);
    }
    st->element.token = sy_colonop;
    return end_on_lookahead(st);
}

// After "(" (consumed): a group "(:" or a plain parenthesis.
bool read_lparen(sy_parse_state *st) {
    if (st->nextchar == ':') {
        if (st->parenindex >= sy_paren_levels) return sy_parse_error(st, "Too many parenthetical groups");
        st->parencount[++st->parenindex] = 1;
        return end_consumed(st, sy_lparenop);
    }
    st->parencount[st->parenindex]++;
    st->element.token = sy_lparenop;
    return end_on_lookahead(st);
}

bool read_comment_block(sy_parse_state *st) {
    int32_t prev = 0;
    for (;;) {
        if (!get_char(st, noskip)) return false;
        if (st->nextchar == -1) return sy_parse_error(st, "Open comment at end of expression");
        if (prev == '*' && st->nextchar == '/') return get_char(st, skip);
        prev = st->nextchar;
    }
}

// The token starting at the current character of active text; *again is
// set when a comment or directive was passed and reading must restart.
bool read_token(sy_parse_state *st, bool *again) {
    int32_t c = st->nextchar;
    *again = false;
    st->element.token = sy_eostop;
    if (c == -1) return true;
    if (is_digit(c)) return read_number(st);
    if (is_letter(c) || c == '$' || c == '_') return read_name(st);
    switch (c) {
    case '"':
        if (!get_char(st, noskip)) return false;
        return read_string(st);
    case '#':
        while (st->nextchar != '\n' && st->nextchar != '\r' && st->nextchar != -1)
            if (!get_char(st, noskip)) return false;
        *again = true;
        return skip_blanks(st);
    case '/':
        if (!get_char(st, noskip)) return false;
        if (st->nextchar == '*') {
            *again = true;
            return read_comment_block(st);
        }
        if (st->nextchar == '=') return end_consumed(st, sy_assdivop);
        st->element.token = sy_divop;
        return end_on_lookahead(st);
    case '*': return operator_token(st, sy_mulop, '=', sy_assmulop, -1, 0);
    case '%':
        if (st->linebreak && st->directives) {
            *again = true;
            return sy_directive(st);
        }
        return operator_token(st, sy_modop, '=', sy_assmodop, -1, 0);
    case '+': return operator_token(st, sy_addop, '+', sy_preincop, '=', sy_assaddop);
    case '-': return operator_token(st, sy_subop, '-', sy_predecop, '=', sy_asssubop);
    case '!': return operator_token(st, sy_notop, '=', sy_neop, -1, 0);
    case '~': return operator_token(st, sy_bnotop, '=', sy_neop, -1, 0);
    case '=': return operator_token(st, sy_assop, '=', sy_eqop, -1, 0);
    case '&': return operator_token(st, sy_bandop, '&', sy_andop, '=', sy_assandop);
    case '|': return operator_token(st, sy_borop, '|', sy_orop, '=', sy_assorop);
    case '^': return operator_token(st, sy_bxorop, '^', sy_xorop, '=', sy_assxorop);
    case '<':
        if (!get_char(st, noskip)) return false;
        if (st->nextchar == '=') return end_consumed(st, sy_leop);
        if (st->nextchar == '>') return end_consumed(st, sy_neop);
        if (st->nextchar == '<') return operator_token(st, sy_lshiftop, '=', sy_asslshop, -1, 0);
        st->element.token = sy_ltop;
        return end_on_lookahead(st);
    case '>':
        if (!get_char(st, noskip)) return false;
        if (st->nextchar == '=') return end_consumed(st, sy_geop);
        if (st->nextchar == '>') return operator_token(st, sy_rshiftop, '=', sy_assrshop, -1, 0);
        st->element.token = sy_gtop;
        return end_on_lookahead(st);
    case ':':
        if (!get_char(st, noskip)) return false;
        return read_colon(st);
    case '(':
        if (!get_char(st, noskip)) return false;
        return read_lparen(st);
    case ')':
        if (st->parencount[st->parenindex] > 0) st->parencount[st->parenindex]--;
        return end_consumed(st, sy_rparenop);
    case '[': return end_consumed(st, sy_lbrackop);
    case ']': return end_consumed(st, sy_rbrackop);
    case '{': return end_consumed(st, sy_lcurlop);
    case '}': return end_consumed(st, sy_rcurlop);
    case ',': return end_consumed(st, sy_commaop);
    case ';': return end_consumed(st, sy_semiop);
    case '?': return end_consumed(st, sy_questop);
    case '\'':
        // Inside a template the quote closes an embedded expression and
        // the template text goes on right behind it.
        st->element.token = sy_squoteop;
        return get_char(st, st->in_template ? noskip : skip);
    default: return sy_parse_error(st, "Illegal character found in expression");
    }
}

}  // namespace

bool sy_is_blank(int32_t c) { return is_blank(c); }

bool sy_skip_blanks(sy_parse_state *st) { return skip_blanks(st); }

bool sy_getexpchar(sy_parse_state *st, int mode) { return get_char(st, mode); }

bool sy_getelement(sy_parse_state *st) {
    if (st->state != in_expression) return read_text_block(st);
    if (st->string_continues) return read_string(st);
    int32_t &count = st->parencount[st->parenindex];
    if (count < 0) {
        std::memset(&st->element, 0, sizeof st->element);
        st->element.token = sy_rparenop;
        if (++count == 0 && st->parenindex > 1) st->parenindex--;
        return true;
    }
    for (;;) {
        std::memset(&st->element, 0, sizeof st->element);
        if (!st->conditional_state) {
            while (st->nextchar != -1 && !(st->nextchar == '%' && st->linebreak))
                if (!get_char(st, noskip)) return false;
            if (st->nextchar == -1) {
                st->element.token = sy_eostop;
                return true;
            }
            if (!sy_directive(st)) return false;
            continue;
        }
        bool again = false;
        if (!read_token(st, &again)) return false;
        if (!again) return true;
    }
}

void sy_store_text(sy_parse_state *st, segstring *seg, const vstring *text) {
    sy_copysegstring(seg, &st->list, text, &st->store);
}

}  // namespace vorl::sieve
