// multi_text.cc - reading multi-precision numbers from text and writing them.
//
// Interface (vorl/multi.h): multi_getnum, multi_catinteger,
// multi_bigcatinteger.
//
// Reading: blanks are skipped, then digits of the current base (10 at
// first; "_" is ignored) build the value.  A "%" after a number makes it the
// base of what follows (2 to 36, the radix form 16%FF, repeatable).  The
// character that ends the number must be a terminator unless the line is
// exhausted; past the end of the line the reader sees a blank.  Writing:
// remainders of repeated division by the base, most significant first,
// with "0" in front of a leading letter.  Nothing here reports.

#include <algorithm>

#include "multi/multi_internal.h"
#include "util/charset.h"
#include "util/vstring_impl.h"
#include "vorl/multi.h"
#include "vorl/util/scan.h"

using namespace vorl::multi;

namespace {

// The value of c as a digit, or 99 when it is none.
int32_t digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The most characters a number of 32 digits takes: 1,024 binary digits.
constexpr int32_t most_characters = MULTI_MAX_DIVIDEND_DIGITS * MULTI_DIGIT_BITS;

// The characters of x in base, most significant first; returns their count.
int32_t number_text(char *out, const MULTI_DIGIT *x, int32_t digits, int32_t base) {
    static constexpr char symbols[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    MULTI_DIGIT work[MULTI_MAX_DIVIDEND_DIGITS];
    multi_assign(work, x, digits);
    char reversed[most_characters + 1];
    int32_t n = 0;
    do {
        MULTI_DIGIT rem = 0;
        multi_divdigit(work, &rem, work, digits, static_cast<MULTI_DIGIT>(base));
        reversed[n++] = symbols[rem];
    } while (!multi_zero(work, digits));
    int32_t k = 0;
    if (reversed[n - 1] > '9') out[k++] = '0';
    while (n > 0) out[k++] = reversed[--n];
    return k;
}

template <class S>
void cat_number(S *outputstring, const MULTI_DIGIT *x, int32_t digits, int32_t base) {
    if (outputstring == nullptr || x == nullptr || !count_ok(digits)) return;
    if (base < 2 || base > 36) base = 10;
    char text[most_characters + 2];
    const int32_t n = number_text(text, x, digits, base);
    vorl::cs_append_bytes(outputstring, text, n);
    if (outputstring->length >= 0) outputstring->body[outputstring->length] = '\0';
}

}  // namespace

extern "C" {

boolean multi_getnum(const vstring *line, int32_t *ptr, MULTI_DIGIT *val, int32_t digits, const charset *terms) {
    if (line == nullptr || ptr == nullptr || val == nullptr || !count_ok(digits)) return FALSE;
    if (*ptr < 1) *ptr = 1;
    if (!skipwhitespace(line, ptr)) return FALSE;
    const int32_t len = vorl::text_length(*line);
    MULTI_DIGIT value[MULTI_MAX_DIVIDEND_DIGITS] = {};
    MULTI_DIGIT base = 10;
    int32_t pos = *ptr;
    for (;;) {
        const bool exhausted = pos > len;
        const unsigned char c = exhausted ? ' ' : static_cast<unsigned char>(line->body[pos - 1]);
        pos = exhausted ? len + 1 : pos + 1;
        const int32_t d = digit_value(c);
        if (c == '_') continue;
        if (static_cast<MULTI_DIGIT>(d) < base) {
            // value = value x base + d, failing when it no longer fits.
            MULTI_DIGIT sum[MULTI_MAX_DIVIDEND_DIGITS] = {};
            sum[0] = static_cast<MULTI_DIGIT>(d);
            if (multi_adddigitmult(sum, sum, base, value, digits) != 0) {
                *ptr = pos;
                return FALSE;
            }
            multi_assign(value, sum, digits);
            continue;
        }
        if (c == '%' && !exhausted) {
            if (multi_digits(value, digits) > 1 || value[0] < 2 || value[0] > 36) {
                *ptr = pos;
                return FALSE;
            }
            base = value[0];
            multi_assignzero(value, digits);
            continue;
        }
        *ptr = pos;
        multi_assign(val, value, digits);
        return (exhausted || vorl::charset_has(terms, c)) ? TRUE : FALSE;
    }
}

void multi_catinteger(vstring *outputstring, const MULTI_DIGIT *x, int32_t digits, int32_t base) {
    cat_number(outputstring, x, digits, base);
}

void multi_bigcatinteger(bigvstring *outputstring, const MULTI_DIGIT *x, int32_t digits, int32_t base) {
    cat_number(outputstring, x, digits, base);
}

}  // extern "C"
