// he_quote.h - what the two header readers share: the quote state of the
// line being built, starting a line, appending text to a line's segments,
// and the rules that take a label apart.
//
// The quote state follows the text appended to a structured line: a double
// quote outside comments opens or closes a quoted string, "(" outside a
// quoted string opens a comment (they nest), ")" closes one, and a
// backslash inside a quoted string or a comment makes the next character
// literal.  Only structured lines ask for it (a continuation keeps its
// white space inside a quoted string), so the readers feed it for those
// alone; known labels hold none of its characters, so a line's state after
// its label is the state of a fresh line.
//
// Text goes to the line's current segment, the last overflow node when
// there is one, else the main text; a full segment (8192 characters) is
// continued in a new node linked at the end of the chain.  Every segment
// stays NUL-terminated behind its length.
//
// Diagnostics: none.  An exhausted heap gives a null line (start_line) or
// drops the text that needed a new node.
#ifndef VORL_HEADER_HE_QUOTE_H
#define VORL_HEADER_HE_QUOTE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "header/he_internal.h"
#include "vorl/header/model.h"

namespace vorl::header {

struct quote_state {
    bool in_quote = false;
    bool escaped = false;
    int32_t depth = 0;

    // Follows n appended bytes.
    void feed(const char *p, size_t n) {
        size_t i = 0;
        while (i < n) {
            if (escaped) {
                escaped = false;
                ++i;
                continue;
            }
            i = next_special(p, i, n);
            if (i >= n) break;
            switch (p[i]) {
                case '"':
                    if (depth == 0) in_quote = !in_quote;
                    break;
                case '(':
                    if (!in_quote && depth < INT32_MAX) ++depth;
                    break;
                case ')':
                    if (depth > 0) --depth;
                    break;
                default:  // the backslash
                    if (in_quote || depth > 0) escaped = true;
                    break;
            }
            ++i;
        }
    }
    static uint64_t has(uint64_t w, unsigned char b) {
        const uint64_t y = w ^ (0x0101010101010101ull * b);
        return (y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull;
    }
    static bool special(char c) { return c == '"' || c == '(' || c == ')' || c == '\\'; }
    // The first of '"', '(', ')' and '\\' in p[i..n), else n; eight bytes a step.
    static size_t next_special(const char *p, size_t i, size_t n) {
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (has(w, '"') | has(w, '(') | has(w, ')') | has(w, '\\')) break;
        }
        while (i < n && !special(p[i])) ++i;
        return i;
    }
    // Inside a quoted string or just after an escaping backslash: where a
    // structured field keeps its folding white space.
    bool keeps_blanks() const { return in_quote || escaped; }
};

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Types whose text is free text; every other type is a structured field.
inline bool is_structured(he_line_types type) {
    he_rewrite_codes code = he_rewrite_flags[type];
    return code != no_rewriting && code != rewrite_text;
}

// The longest label, colon included, that is looked up; a longer one is an
// he_other line.
constexpr size_t kMaxLookedUpLabel = HEADERVSTRING_CAPACITY - 1;
// The most digits of a numeric label prefix.
constexpr size_t kMaxPrefixDigits = 6;

// The count of leading decimal digits of p[0..n), at most six; *value
// takes their value (-1 when there are none).
inline size_t prefix_digits(const char *p, size_t n, int32_t *value) {
    size_t k = 0;
    int32_t v = 0;
    while (k < n && k < kMaxPrefixDigits && p[k] >= '0' && p[k] <= '9') v = v * 10 + (p[k++] - '0');
    *value = k == 0 ? -1 : v;
    return k;
}

// The type of a label with its colon, the digits before it left off.
inline he_line_types classify_label(std::string_view label) {
    return label.size() > kMaxLookedUpLabel ? he_other : label_type(label);
}

// A fresh line of a type: empty text, no overflow, prefix as given, no
// value, flags cleared; not linked anywhere.  Null when the heap is out.
he_line_buffer *start_line(he_line_types type, int32_t prefix);

// Appends n bytes to the line's current segment; *last is the last node of
// its overflow chain (null when none) and follows new nodes.
void append_text(he_line_buffer *line, bigvstringl **last, const char *p, size_t n);

// Links a line at the end of a type list whose last line is tail (null for
// an empty list).
inline void link_at_end(he_line_buffer **header, he_line_types type, he_line_buffer *tail,
                        he_line_buffer *line) {
    line->lnext = nullptr;
    line->lprev = tail;
    if (tail != nullptr)
        tail->lnext = line;
    else
        header[type] = line;
}

}  // namespace vorl::header

#endif
