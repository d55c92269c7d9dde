// x400_strings.cc - X.400 character classes and the escape and brace
// notations of attribute values.
//
// Interface (vorl/x400/strings.h): the class tables and tests,
// x400_is_labelledinteger, x400_ascii_to_printablestring,
// x400_printablestring_to_ascii, x400_teletexstring_to_ascii,
// x400_ascii_to_teletexstring.  Diagnostics: none; results only.
//
// An escape is always written whole: when it does not fit into the 252
// characters of the result, the text stops before it.  Appended brace text
// counts what the result already holds, so it never ends cut.
#include "vorl/x400/strings.h"

#include <array>
#include <string_view>

#include "vorl/util/search.h"
#include "x400_text.h"

using namespace vorl::x400;

namespace {

using Table = std::array<int, 256>;

// Characters in neither set stay 0. The ones are written last, so a character in both sets ends as
// 1. The cast to unsigned char keeps octets above 127 from giving a negative index.
constexpr Table make_table(std::string_view twos, std::string_view ones) {
    Table t{};
    for (char c : twos) t[static_cast<unsigned char>(c)] = 2;
    for (char c : ones) t[static_cast<unsigned char>(c)] = 1;
    return t;
}

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

// Parentheses get 1 and the other members 2. Both values pass a test for nonzero, but the
// converters test for 2, because "(" opens an escape and cannot stand for itself.
constexpr Table make_printable() {
    Table t = make_table(kUpper, "()");
    for (char c : kLower) t[static_cast<unsigned char>(c)] = 2;
    for (char c : kDigits) t[static_cast<unsigned char>(c)] = 2;
    for (char c : std::string_view(" '+,-./:=?")) t[static_cast<unsigned char>(c)] = 2;
    return t;
}

constexpr Table make_members(std::initializer_list<std::string_view> sets) {
    Table t{};
    for (std::string_view s : sets)
        for (char c : s) t[static_cast<unsigned char>(c)] = 1;
    return t;
}

constexpr Table kPrintable = make_printable();
constexpr Table kNumeric = make_members({kDigits});
constexpr Table kAlpha = make_members({kUpper, kLower});
constexpr Table kHex = make_members({kDigits, "ABCDEF", "abcdef"});
constexpr Table kAlnum = make_members({kDigits, kUpper, kLower});

// An empty string passes, so the string tests built on this are true for one.
bool all_of(const vstring *s, const int *table) {
    for (unsigned char c : view(*s))
        if (table[c] == 0) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The escape letter of a character, 0 when it has none.
char escape_letter(unsigned char c) {
    // Must stay in step with letter_value: a letter added here alone would be written but not read
    // back.
    switch (c) {
        case '!': return 'b';
        case '"': return 'q';
        case '%': return 'p';
        case '(': return 'l';
        case ')': return 'r';
        case '@': return 'a';
        case '_': return 'u';
        default: return 0;
    }
}

// The character an escape letter stands for, 0 when none.
char letter_value(unsigned char c) {
    // The fold makes "(A)" and "(a)" both read as "@", though escape_letter gives lower case only.
    switch (lower(c)) {
        case 'a': return '@';
        case 'b': return '!';
        case 'l': return '(';
        case 'p': return '%';
        case 'q': return '"';
        case 'r': return ')';
        case 'u': return '_';
        default: return 0;
    }
}

// Writes the three decimal digits of an octet.
void put_code(char *out, unsigned char c) {
    // 7 gives "007" and 200 gives "200". The fixed width lets the readers count digits instead of
    // looking for an end. No NUL is written.
    out[0] = static_cast<char>('0' + c / 100);
    out[1] = static_cast<char>('0' + c / 10 % 10);
    out[2] = static_cast<char>('0' + c % 10);
}

}  // namespace

// The exported tables are plain arrays initialised from the tables above.
#define X400_ROW(t, b) t[b + 0], t[b + 1], t[b + 2], t[b + 3], t[b + 4], t[b + 5], t[b + 6], t[b + 7], t[b + 8], t[b + 9], t[b + 10], t[b + 11], t[b + 12], t[b + 13], t[b + 14], t[b + 15]
// Sixteen rows of sixteen, at offsets 0 to 240, give the 256 initialisers.
#define X400_ALL(t) X400_ROW(t, 0), X400_ROW(t, 16), X400_ROW(t, 32), X400_ROW(t, 48), X400_ROW(t, 64), X400_ROW(t, 80), X400_ROW(t, 96), X400_ROW(t, 112), X400_ROW(t, 128), X400_ROW(t, 144), X400_ROW(t, 160), X400_ROW(t, 176), X400_ROW(t, 192), X400_ROW(t, 208), X400_ROW(t, 224), X400_ROW(t, 240)

extern "C" {

const int is_printablechar_array[256] = {X400_ALL(kPrintable)};
const int is_numericchar_array[256] = {X400_ALL(kNumeric)};
const int is_alphachar_array[256] = {X400_ALL(kAlpha)};
const int is_hexchar_array[256] = {X400_ALL(kHex)};
const int is_alphanumericchar_array[256] = {X400_ALL(kAlnum)};

#undef X400_ALL
#undef X400_ROW

// Returns the class, not just truth: 2 for "A", 1 for "(", 0 for "@". The cast reduces the
// argument modulo 256, so a char passed as a negative int still finds its entry.
int x400_is_printablechar(int c) { return is_printablechar_array[static_cast<unsigned char>(c)]; }
boolean x400_is_numericchar(int c) { return is_numericchar_array[static_cast<unsigned char>(c)] != 0; }
boolean x400_is_alphachar(int c) { return is_alphachar_array[static_cast<unsigned char>(c)] != 0; }
boolean x400_is_hexchar(int c) { return is_hexchar_array[static_cast<unsigned char>(c)] != 0; }
boolean x400_is_alphanumericchar(int c) { return is_alphanumericchar_array[static_cast<unsigned char>(c)] != 0; }

boolean x400_is_printablestring(const vstring *s) { return all_of(s, is_printablechar_array); }
boolean x400_is_numericstring(const vstring *s) { return all_of(s, is_numericchar_array); }
boolean x400_is_alphastring(const vstring *s) { return all_of(s, is_alphachar_array); }
boolean x400_is_hexstring(const vstring *s) { return all_of(s, is_hexchar_array); }
boolean x400_is_alphanumericstring(const vstring *s) { return all_of(s, is_alphanumericchar_array); }

// Scans once from left to right. In "abc(12)" the label stops at index 3, the digits run to index
// 6, and the ")" there must be the last character.
boolean x400_is_labelledinteger(const vstring *s) {
    const std::string_view t = view(*s);
    size_t i = 0;
    while (i < t.size() && (kAlpha[static_cast<unsigned char>(t[i])] != 0 || t[i] == '-' ||
                            (t[i] >= '1' && t[i] <= '9')))
        ++i;
    if (i == t.size() || t[i] != '(') return false;
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // The length is compared first, so t[i] is not read when the digits run to the end of the
    // text.
    return i + 1 == t.size() && t[i] == ')';
}

// Gives 1 when all of src was converted, 0 when it stopped for lack of room, and -1 when an octet
// of 128 or more was dropped before the end or the stop. dst is cleared before src is read, so
// they must be different strings.
int x400_ascii_to_printablestring(vstring *dst, const vstring *src) {
    assign(dst, {});
    bool eight_bit = false;
    for (unsigned char c : view(*src)) {
        char piece[5];
        size_t n = 0;
        if (c >= 128) {
            eight_bit = true;
            continue;
        }
        // Letters are tried before numbers, so "a@b" becomes "a(a)b", while "#", which has no
        // letter, becomes "(035)" below.
        if (const char letter = escape_letter(c); letter != 0) {
            piece[0] = '(', piece[1] = letter, piece[2] = ')', n = 3;
        } else if (kPrintable[c] == 2) {
            piece[0] = static_cast<char>(c), n = 1;
        } else {
            piece[0] = '(', put_code(piece + 1, c), piece[4] = ')', n = 5;
        }
        // Checked for the whole piece because append would cut it silently: at length 250 a
        // three-character escape would need 253 places, so the text ends at 250.
        if (dst->length + static_cast<int32_t>(n) > VSTRING_CAPACITY) return eight_bit ? -1 : 0;
        append(dst, std::string_view(piece, n));
    }
    return eight_bit ? -1 : 1;
}

// Walks a state machine over src. A malformed escape puts the source text back into dst. Input
// that ends inside an escape also gives false, but dst keeps what was decoded: "a(b" leaves "a!".
boolean x400_printablestring_to_ascii(vstring *dst, const vstring *src) {
    enum { text, escape, second, third, close } state = text;
    int value = 0;
    assign(dst, {});
    for (unsigned char c : view(*src)) {
        bool bad = false;
        switch (state) {
            case text:
                if (c == '(')
                    state = escape;
                else
                    append(dst, static_cast<char>(c));
                break;
            case escape:
                if (const char v = letter_value(c); v != 0) {
                    append(dst, v);
                    state = close;
                } else if (is_digit(static_cast<char>(c))) {
                    // "(065)" adds up as 0, then 60, then 65, which is "A".
                    value = 100 * (c - '0');
                    state = second;
                } else {
                    bad = true;
                }
                break;
            case second:
            case third:
                if (!is_digit(static_cast<char>(c))) {
                    bad = true;
                } else if (state == second) {
                    value += 10 * (c - '0');
                    state = third;
                } else {
                    // The sum can reach 999 and is reduced to an octet, so 321 also gives 65. The
                    // character is stored before its ")" is seen; if that is missing, the bad
                    // branch overwrites it.
                    append(dst, static_cast<char>((value + (c - '0')) % 256));
                    state = close;
                }
                break;
            case close:
                if (c == ')')
                    state = text;
                else
                    bad = true;
                break;
        }
        if (bad) {
            assign(dst, view(*src));
            return false;
        }
    }
    return state == text;
}

boolean x400_teletexstring_to_ascii(vstring *dst, const vstring *src, int32_t flags) {
    const bool replace = (flags & X400_TELETEX_REPLACE) != 0;
    boolean result = true;
    // The text already in dst is decoded and compared with src. A match makes the result false,
    // but the conversion below still runs. When appending, the last character of dst is left out,
    // so "abc/" is compared as "abc".
    if ((flags & X400_TELETEX_CANCEL) != 0) {
        vstring before, decoded;
        assign(&before, view(*dst).substr(0, replace || dst->length == 0 ? dst->length : dst->length - 1));
        if (x400_printablestring_to_ascii(&decoded, &before) && vstringequal(&decoded, 0, src, 0)) result = false;
    }
    // The room left for the brace text: appended text shares dst's 252.
    const int32_t room = VSTRING_CAPACITY - (replace ? 0 : dst->length);
    // Built apart from dst, which therefore stays unchanged until src has been read to its end.
    vstring t;
    assign(&t, {});
    bool open = false;
    for (unsigned char c : view(*src)) {
        // Braces and parentheses are not of class 2 and so are written as codes, "{" as "{123}". A
        // brace in the result thus belongs to the notation.
        if (kPrintable[c] == 2) {
            if (open) append(&t, '}'), open = false;
            if (t.length >= room)
                result = false;
            else
                append(&t, static_cast<char>(c));
        } else if (t.length < room - (open ? 5 : 4)) {
            // A new group takes five places, two braces and three digits. With a room of 10 it can
            // start at length 5 at the latest, so the closing brace is appended without a check of
            // its own.
            char code[3];
            put_code(code, c);
            // Neighbouring octets share one group: 228 and 246 become "{228246}".
            if (!open) append(&t, '{'), open = true;
            append(&t, std::string_view(code, 3));
        } else {
            // Only this octet is left out; the loop goes on, and a later character may still fit.
            result = false;
        }
    }
    if (open) append(&t, '}');
    if (replace)
        assign(dst, view(t));
    else
        append(dst, view(t));
    return result;
}

boolean x400_ascii_to_teletexstring(vstring *dst, const vstring *src, int32_t src_start) {
    const std::string_view all = view(*src);
    // src_start counts from 1, and lower values act as 1. The bound by the size matters because
    // substr throws when its start lies past the end.
    const std::string_view s = all.substr(std::min(static_cast<size_t>(std::max(src_start, 1) - 1), all.size()));
    enum { text, start, second, third, more } state = text;
    int value = 0;
    assign(dst, {});
    for (char c : s) {
        if (state == text) {
            if (c == '{')
                state = start;
            else
                append(dst, c);
            continue;
        }
        // "}" is accepted only after a complete code, so "{}" and "{12}" fail, while "{228246}"
        // passes here once, after its second code.
        if (state == more && c == '}') {
            state = text;
        } else if (!is_digit(c)) {
            // On failure dst receives the undecoded text from src_start on, not the whole of src.
            assign(dst, s);
            return false;
        } else if (state == start || state == more) {
            value = 100 * (c - '0'), state = second;
        } else if (state == second) {
            value += 10 * (c - '0'), state = third;
        } else {
            append(dst, static_cast<char>((value + (c - '0')) % 256)), state = more;
        }
    }
    // False when the text ends inside a brace group; the octets decoded so far stay in dst.
    return state == text;
}

}  // extern "C"
