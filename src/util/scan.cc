// scan.cc - prefixes, white space and the scanners of counted strings.
//
// prfix2, bigprfix2 and sufix2 compare a keyword with the text at a
// position without regard to case; skipwhitespace and bigskipwhitespace
// move a position over blanks and tabs; getnum, getreal and vorl_getstr read
// an integer, a real and a string up to a terminator; util_getutf8 decodes
// one UTF-8 sequence.  Positions are 1-based; one below 1 is read as 1.
// Every read goes through a cursor that returns a blank, and notes that the
// string ended, past the end of the text, so no scanner reads outside it.
//
// Diagnostics: the scanners return false (see vorl/util/scan.h); integer
// arithmetic is checked before it could overflow.

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/charset.h"
#include "util/power10.h"
#include "util/vstring_impl.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl {
namespace {

inline bool is_white(char c) { return c == ' ' || c == '\t'; }

template <sized_string S>
std::string_view text_of(const S *st) {
    return {st->body, static_cast<size_t>(text_length(*st))};
}

// A read position in a text: pos is 1-based and never beyond length + 1.
class Cursor {
public:
    Cursor(std::string_view text, int32_t pos)
        : text_(text), pos_(std::clamp<int64_t>(pos, 1, static_cast<int64_t>(text.size()) + 1)) {}

    // Skips white space; true when a character remains.
    bool skip_white() {
        while (pos_ <= size() && is_white(text_[pos_ - 1])) ++pos_;
        return pos_ <= size();
    }

    // The next character; past the end a blank, and the string has ended.
    char next() {
        if (pos_ <= size()) return text_[pos_++ - 1];
        ended_ = true;
        return ' ';
    }

    bool ended() const { return ended_; }
    bool at_end() const { return pos_ > size(); }
    int32_t pos() const { return static_cast<int32_t>(pos_); }

private:
    int64_t size() const { return static_cast<int64_t>(text_.size()); }

    std::string_view text_;
    int64_t pos_;
    bool ended_ = false;
};

template <sized_string S>
boolean prefix_at(const char *cmd, int32_t len, const S *cmdbuf, int32_t start) {
    const std::string_view text = text_of(cmdbuf);
    if (start < 1 || len < 0 || (len > 0 && cmd == nullptr)) return FALSE;
    if (static_cast<int64_t>(text.size()) - (start - 1) < len) return FALSE;
    for (int32_t k = 0; k < len; ++k) {
        const auto a = static_cast<unsigned char>(text[start - 1 + k]);
        const auto b = static_cast<unsigned char>(cmd[k]);
        if (convert_to_lowercase[a] != convert_to_lowercase[b]) return FALSE;
    }
    return TRUE;
}

template <sized_string S>
boolean skip_white_at(const S *line, int32_t *pos) {
    const std::string_view text = text_of(line);
    if (*pos > static_cast<int32_t>(text.size()) + 1) return FALSE;
    Cursor cursor(text, *pos);
    const bool left = cursor.skip_white();
    *pos = cursor.pos();
    return left;
}

bool is_exponent_letter(char c) {
    return c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q';
}

bool opens_exponent(char c) { return c == '+' || c == '-' || c == '_' || (c >= '0' && c <= '9'); }

// The digits of getreal: at most eight significant digits are kept in the
// mantissa; later integer digits raise the exponent, later fraction digits
// are dropped.
struct DecimalMantissa {
    int64_t mantissa = 0;
    int64_t exponent = 0;

    char read_digits(Cursor &cursor, char c, bool fraction) {
        for (;; c = cursor.next()) {
            if (c == '_') continue;
            if (c < '0' || c > '9') return c;
            if (mantissa < 10000000) {
                mantissa = mantissa * 10 + (c - '0');
                if (fraction) --exponent;
            } else if (!fraction) {
                ++exponent;
            }
        }
    }
};

// sign x mantissa x 10^exponent, or false outside the range of a
// single-precision real.
bool scale_real(bool negative, const DecimalMantissa &number, double *val) {
    if (number.mantissa == 0) {
        *val = 0.0;
        return true;
    }
    const double magnitude = log10(static_cast<double>(number.mantissa)) + static_cast<double>(number.exponent);
    if (magnitude > 38.2304489 || magnitude < -37.9299621) return false;
    long double mantissa = static_cast<long double>(number.mantissa);
    int exponent = static_cast<int>(number.exponent);
    if (exponent < -37) {
        mantissa /= pow10_extended(38);
        exponent += 38;
    } else if (exponent > 37) {
        mantissa *= pow10_extended(38);
        exponent -= 38;
    }
    mantissa = exponent < 0 ? mantissa / pow10_extended(-exponent) : mantissa * pow10_extended(exponent);
    *val = static_cast<double>(negative ? -mantissa : mantissa);
    return true;
}

}  // namespace
}  // namespace vorl

using namespace vorl;

boolean prfix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t start) {
    return prefix_at(cmd, len, cmdbuf, start);
}
boolean bigprfix2(const char *cmd, int32_t len, const bigvstring *cmdbuf, int32_t start) {
    return prefix_at(cmd, len, cmdbuf, start);
}

boolean sufix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t finish) {
    if (finish < 1 || len < 0 || finish < len || finish > text_length(*cmdbuf)) return FALSE;
    return prefix_at(cmd, len, cmdbuf, finish - len + 1);
}

boolean skipwhitespace(const vstring *line, int32_t *pos) { return skip_white_at(line, pos); }
boolean bigskipwhitespace(const bigvstring *line, int32_t *pos) { return skip_white_at(line, pos); }

charset scan_terms(const char *chars) {
    charset set{8, {}};
    for (; *chars; ++chars) {
        const auto c = static_cast<unsigned char>(*chars);
        set.bits[c / 32] |= 1u << (c % 32);
    }
    return set;
}

boolean getnum(const vstring *line, int32_t *ptr, int32_t *val, const charset *terms) {
    const int32_t options = *ptr;
    Cursor cursor(text_of(line), *ptr & 255);
    if (!cursor.skip_white()) {
        *ptr = cursor.pos();
        return FALSE;
    }
    int32_t base = 10, value = 0;
    char c = cursor.next();
    for (;;) {
        if ((base >= -1 && base <= 1) || base > 36 || base < -36) break;
        int32_t sign = 1;
        if (!(options & GETNUM_NO_SIGN))
            for (; c == '+' || c == '-'; c = cursor.next())
                if (c == '-') sign = -sign;
        const int32_t magnitude = std::abs(base);
        value = 0;
        for (;; c = cursor.next()) {
            if (c == '_') continue;
            const int32_t digit = decode_base_table[static_cast<unsigned char>(c)];
            if (digit >= magnitude) break;
            if ((INT32_MAX - digit) / magnitude < std::abs(value)) {
                *ptr = cursor.pos();
                return FALSE;
            }
            value = value * base + digit;
        }
        value *= sign;
        if ((options & GETNUM_NO_RADIX) || c != '%') {
            *ptr = cursor.pos();
            *val = value;
            return charset_has(terms, static_cast<unsigned char>(c)) || cursor.ended();
        }
        c = cursor.next();
        base = value;
    }
    *ptr = cursor.pos();
    return FALSE;
}

boolean getreal(const vstring *line, int32_t *ptr, double *val, const charset *terms) {
    Cursor cursor(text_of(line), *ptr);
    if (!cursor.skip_white()) {
        *ptr = cursor.pos();
        return FALSE;
    }
    char c = cursor.next();
    bool negative = false;
    for (; c == '+' || c == '-'; c = cursor.next())
        if (c == '-') negative = !negative;
    DecimalMantissa number;
    c = number.read_digits(cursor, c, false);
    if (c == '.') c = number.read_digits(cursor, cursor.next(), true);
    bool ends_well = charset_has(terms, static_cast<unsigned char>(c)) || cursor.ended();
    if (is_exponent_letter(c)) {
        int32_t at = cursor.pos(), exponent = 0;
        if (at > text_length(*line) || !opens_exponent(line->body[at - 1]) ||
            !getnum(line, &at, &exponent, terms)) {
            *ptr = at;
            return FALSE;
        }
        number.exponent += exponent;
        ends_well = true;
        cursor = Cursor(text_of(line), at);
    }
    *ptr = cursor.pos();
    if (!scale_real(negative, number, val)) return FALSE;
    return ends_well;
}

void vorl_getstr(const vstring *line, int32_t *ptr, vstring *val, const charset *terms) {
    Cursor cursor(text_of(line), *ptr);
    val->length = 0;
    for (cursor.skip_white(); !cursor.at_end();) {
        const char c = cursor.next();
        if (charset_has(terms, static_cast<unsigned char>(c))) break;
        cs_append_char(val, c);
    }
    *ptr = cursor.pos();
}

int32_t util_getutf8(const char *instradr, int32_t instrlength, int32_t *pos) {
    if (instradr == nullptr || *pos < 1 || *pos > instrlength) return -1;
    const auto *bytes = reinterpret_cast<const unsigned char *>(instradr);
    const unsigned char lead = bytes[*pos - 1];
    ++*pos;
    if (lead < 0x80) return lead;
    if (lead < 0xc0) return -2;
    if (lead >= 0xfe) return -3;
    // The continuation bytes a lead byte takes, and its payload bits.
    const int follow = lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : lead < 0xf8 ? 3 : lead < 0xfc ? 4 : 5;
    if (static_cast<int64_t>(*pos) - 1 + follow > instrlength) return -4;
    uint32_t code = lead & (0x3fu >> follow);
    for (int k = 0; k < follow; ++k) code = (code << 6) | (bytes[*pos - 1 + k] & 0x3fu);
    *pos += follow;
    return static_cast<int32_t>(code);
}
