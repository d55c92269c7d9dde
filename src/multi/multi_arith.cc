// multi_arith.cc - arithmetic on fixed-length multi-precision integers.
//
// Interface (vorl/multi.h): assignment, addition and subtraction with carry
// and borrow, schoolbook multiplication kept to the digit count, division
// with remainder (Knuth's algorithm D), comparison, significant digits and
// bits, and shifts by less than one digit.
//
// Every routine may write its result over an operand: the loops read digit
// i before they write digit i, and multiplication and division work in
// local arrays that are copied out at the end.  Digit counts outside what a
// number holds are refused (nothing changes, 0 is returned).  Nothing here
// reports.

#include <cstring>

#include "multi/multi_internal.h"
#include "vorl/multi.h"

using namespace vorl::multi;

namespace {

// One quotient digit of algorithm D: the window rem[0 .. n] (n + 1 digits,
// below div x base) loses q x div, q being the largest such digit.
MULTI_DIGIT quotient_digit(MULTI_DIGIT *rem, const MULTI_DIGIT *div, int32_t n) {
    const MULTI_DIGIT top = div[n - 1];
    MULTI_DIGIT q;
    if (top == MULTI_MAX_DIGIT)
        q = rem[n];
    else
        multi_digitdiv(&q, &rem[n - 1], top + 1);  // rem[n] <= top, so q fits
    rem[n] -= multi_subdigitmult(rem, rem, q, div, n);
    while (rem[n] != 0 || multi_cmp(rem, div, n) >= 0) {
        ++q;
        rem[n] -= multi_sub(rem, rem, div, n);
    }
    return q;
}

}  // namespace

extern "C" {

void multi_assign(MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t digits) {
    if (!count_ok(digits) || a == b) return;
    std::memmove(a, b, static_cast<size_t>(digits) * sizeof(MULTI_DIGIT));
}

void multi_assignzero(MULTI_DIGIT *a, int32_t digits) {
    if (!count_ok(digits)) return;
    std::memset(a, 0, static_cast<size_t>(digits) * sizeof(MULTI_DIGIT));
}

void multi_assigndigit(MULTI_DIGIT *a, MULTI_DIGIT b, int32_t digits) {
    if (!count_ok(digits)) return;
    multi_assignzero(a, digits);
    a[0] = b;
}

MULTI_DIGIT multi_add(MULTI_DIGIT *a, const MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits) {
    if (!count_ok(digits)) return 0;
    uint64_t carry = 0;
    for (int32_t i = 0; i < digits; ++i) {
        const uint64_t t = static_cast<uint64_t>(b[i]) + c[i] + carry;
        a[i] = static_cast<MULTI_DIGIT>(t);
        carry = t >> 32;
    }
    return static_cast<MULTI_DIGIT>(carry);
}

MULTI_DIGIT multi_adddigit(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c, int32_t digits) {
    if (!count_ok(digits)) return 0;
    uint64_t carry = c;
    for (int32_t i = 0; i < digits; ++i) {
        const uint64_t t = static_cast<uint64_t>(b[i]) + carry;
        a[i] = static_cast<MULTI_DIGIT>(t);
        carry = t >> 32;
    }
    return static_cast<MULTI_DIGIT>(carry);
}

MULTI_DIGIT multi_sub(MULTI_DIGIT *a, const MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits) {
    if (!count_ok(digits)) return 0;
    MULTI_DIGIT borrow = 0;
    for (int32_t i = 0; i < digits; ++i) {
        const uint64_t take = static_cast<uint64_t>(c[i]) + borrow;
        borrow = b[i] < take ? 1 : 0;
        a[i] = static_cast<MULTI_DIGIT>(b[i] - take);
    }
    return borrow;
}

MULTI_DIGIT multi_subdigit(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c, int32_t digits) {
    if (!count_ok(digits)) return 0;
    uint64_t take = c;
    for (int32_t i = 0; i < digits; ++i) {
        const MULTI_DIGIT borrow = b[i] < take ? 1 : 0;
        a[i] = static_cast<MULTI_DIGIT>(b[i] - take);
        take = borrow;
    }
    return static_cast<MULTI_DIGIT>(take);
}

void multi_mult(MULTI_DIGIT *a, const MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits) {
    if (!count_ok(digits, MULTI_MAX_DIGITS)) return;
    MULTI_DIGIT work[2 * MULTI_MAX_DIGITS] = {};
    const int32_t bn = multi_digits(b, digits);
    const int32_t cn = multi_digits(c, digits);
    for (int32_t i = 0; i < bn; ++i)
        work[i + cn] += multi_adddigitmult(&work[i], &work[i], b[i], c, cn);
    multi_assign(a, work, digits);
}

void multi_multdigit(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c, int32_t digits) {
    if (!count_ok(digits)) return;
    uint64_t carry = 0;
    for (int32_t i = 0; i < digits; ++i) {
        const uint64_t t = static_cast<uint64_t>(b[i]) * c + carry;
        a[i] = static_cast<MULTI_DIGIT>(t);
        carry = t >> 32;
    }
}

void multi_div(MULTI_DIGIT *a, MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t cDigits, const MULTI_DIGIT *d,
               int32_t dDigits) {
    if (!count_ok(cDigits, MULTI_MAX_DIVIDEND_DIGITS) || !count_ok(dDigits, MULTI_MAX_DIGITS)) return;
    const int32_t n = multi_digits(d, dDigits);
    if (n == 0) return;
    // Normalise: the divisor's top digit gets its highest bit set.
    const int32_t shift = MULTI_DIGIT_BITS - multi_digitbits(d[n - 1]);
    MULTI_DIGIT rem[MULTI_MAX_DIVIDEND_DIGITS + 1];
    MULTI_DIGIT div[MULTI_MAX_DIGITS];
    MULTI_DIGIT quot[MULTI_MAX_DIVIDEND_DIGITS] = {};
    rem[cDigits] = multi_lshift(rem, c, shift, cDigits);
    multi_lshift(div, d, shift, n);
    for (int32_t i = cDigits - n; i >= 0; --i) quot[i] = quotient_digit(&rem[i], div, n);
    multi_assign(a, quot, cDigits);
    MULTI_DIGIT out[MULTI_MAX_DIGITS] = {};
    // The remainder lies in the low n digits of the window (all of the
    // shifted dividend when that is shorter than the divisor).
    multi_rshift(out, rem, shift, n < cDigits + 1 ? n : cDigits + 1);
    multi_assign(b, out, dDigits);
}

void multi_divdigit(MULTI_DIGIT *a, MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits, MULTI_DIGIT d) {
    if (!count_ok(digits) || d == 0) return;
    uint64_t rem = 0;
    for (int32_t i = digits - 1; i >= 0; --i) {
        const uint64_t t = (rem << 32) | c[i];
        a[i] = static_cast<MULTI_DIGIT>(t / d);
        rem = t % d;
    }
    *b = static_cast<MULTI_DIGIT>(rem);
}

int32_t multi_cmp(const MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t digits) {
    if (!count_ok(digits)) return 0;
    for (int32_t i = digits - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

int32_t multi_cmpdigit(const MULTI_DIGIT *a, MULTI_DIGIT b, int32_t digits) {
    if (!count_ok(digits)) return 0;
    if (multi_digits(a, digits) > 1) return 1;
    return a[0] == b ? 0 : (a[0] < b ? -1 : 1);
}

boolean multi_zero(const MULTI_DIGIT *a, int32_t digits) {
    if (!count_ok(digits)) return FALSE;
    return multi_digits(a, digits) == 0 ? TRUE : FALSE;
}

int32_t multi_digits(const MULTI_DIGIT *a, int32_t digits) {
    if (!count_ok(digits)) return 0;
    while (digits > 0 && a[digits - 1] == 0) --digits;
    return digits;
}

MULTI_DIGIT multi_lshift(MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t c, int32_t digits) {
    if (!count_ok(digits) || c < 0 || c >= MULTI_DIGIT_BITS) return 0;
    if (c == 0) {
        multi_assign(a, b, digits);
        return 0;
    }
    MULTI_DIGIT carry = 0;
    for (int32_t i = 0; i < digits; ++i) {
        const MULTI_DIGIT t = b[i];
        a[i] = (t << c) | carry;
        carry = t >> (MULTI_DIGIT_BITS - c);
    }
    return carry;
}

MULTI_DIGIT multi_rshift(MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t c, int32_t digits) {
    if (!count_ok(digits) || c < 0 || c >= MULTI_DIGIT_BITS) return 0;
    if (c == 0) {
        multi_assign(a, b, digits);
        return 0;
    }
    MULTI_DIGIT carry = 0;
    for (int32_t i = digits - 1; i >= 0; --i) {
        const MULTI_DIGIT t = b[i];
        a[i] = (t >> c) | carry;
        carry = t << (MULTI_DIGIT_BITS - c);
    }
    return carry;
}

int32_t multi_digitbits(MULTI_DIGIT a) { return a == 0 ? 0 : MULTI_DIGIT_BITS - __builtin_clz(a); }

MULTI_DIGIT *multi_pointer_to_multi(void *p) { return static_cast<MULTI_DIGIT *>(p); }

}  // extern "C"
