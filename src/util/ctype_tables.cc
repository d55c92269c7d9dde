// ctype_tables.cc - the four read-only character tables.
//
// convert_to_lowercase and convert_to_uppercase fold ASCII letters only and
// map every other byte to itself; ascii_ctype_table holds the class bits
// (ASCII_UPPER .. ASCII_XDIGIT, none for bytes 128 to 255); decode_base_table
// gives digit values for bases up to 36 and 127 for non-digits.  Each entry
// is computed at compile time by the rule below; no locale is consulted.

#include "vorl/util/strings.h"

namespace {

constexpr bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr unsigned char lower_of(int c) { return static_cast<unsigned char>(is_upper(c) ? c + 32 : c); }
constexpr unsigned char upper_of(int c) { return static_cast<unsigned char>(is_lower(c) ? c - 32 : c); }

constexpr unsigned char class_of(int c) {
    if (c >= 128) return 0;
    bool letter = is_upper(c) || is_lower(c);
    bool control = c < 32 || c == 127;
    int bits = 0;
    if (is_upper(c)) bits |= ASCII_UPPER;
    if (is_lower(c)) bits |= ASCII_LOWER;
    if (is_digit(c)) bits |= ASCII_DIGIT;
    if (c == ' ' || (c >= '\t' && c <= '\r')) bits |= ASCII_SPACE;
    if (!letter && !control && !is_digit(c) && c != ' ') bits |= ASCII_PUNCT;
    if (control) bits |= ASCII_CNTRL;
    if (c == ' ') bits |= ASCII_BLANK;
    if (is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= ASCII_XDIGIT;
    return static_cast<unsigned char>(bits);
}

constexpr unsigned char digit_of(int c) {
    if (is_digit(c)) return static_cast<unsigned char>(c - '0');
    if (is_upper(c)) return static_cast<unsigned char>(c - 'A' + 10);
    if (is_lower(c)) return static_cast<unsigned char>(c - 'a' + 10);
    return 127;
}

}  // namespace

// The 256 entries of a table, each the rule applied to its byte value.
#define VORL_ROW(f, r)                                                                          \
    f(r + 0), f(r + 1), f(r + 2), f(r + 3), f(r + 4), f(r + 5), f(r + 6), f(r + 7), f(r + 8),  \
        f(r + 9), f(r + 10), f(r + 11), f(r + 12), f(r + 13), f(r + 14), f(r + 15)
#define VORL_TABLE(f)                                                                            \
    VORL_ROW(f, 0), VORL_ROW(f, 16), VORL_ROW(f, 32), VORL_ROW(f, 48), VORL_ROW(f, 64),          \
        VORL_ROW(f, 80), VORL_ROW(f, 96), VORL_ROW(f, 112), VORL_ROW(f, 128), VORL_ROW(f, 144), \
        VORL_ROW(f, 160), VORL_ROW(f, 176), VORL_ROW(f, 192), VORL_ROW(f, 208), VORL_ROW(f, 224), \
        VORL_ROW(f, 240)

constexpr unsigned char convert_to_lowercase[256] = {VORL_TABLE(lower_of)};
constexpr unsigned char convert_to_uppercase[256] = {VORL_TABLE(upper_of)};
constexpr unsigned char ascii_ctype_table[256] = {VORL_TABLE(class_of)};
constexpr unsigned char decode_base_table[256] = {VORL_TABLE(digit_of)};

#undef VORL_TABLE
#undef VORL_ROW

static_assert(ascii_ctype_table[(unsigned char)' '] == (ASCII_SPACE | ASCII_BLANK));
static_assert(ascii_ctype_table[(unsigned char)'\t'] == (ASCII_SPACE | ASCII_CNTRL));
static_assert(ascii_ctype_table[(unsigned char)'A'] == (ASCII_UPPER | ASCII_XDIGIT));
static_assert(ascii_ctype_table[(unsigned char)'7'] == (ASCII_DIGIT | ASCII_XDIGIT));
