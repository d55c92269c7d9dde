// multi_internal.h - the digit-level steps of the multi-precision routines.
//
// multi_digitmult: the 64-bit product of two digits as two digits (high,
// low).  multi_digitdiv: a two-digit number divided by a normalised digit
// (top bit set) whose quotient fits one digit.  multi_adddigitmult:
// a = b + c x d over `digits` digits, returning the carry digit;
// multi_subdigitmult: a = b - c x d, returning the borrow digit.  a may be
// the same array as b.
//
// count_ok: the digit counts a routine accepts (1 to its limit); a call
// with any other count is refused and changes nothing.
#ifndef VORL_MULTI_MULTI_INTERNAL_H
#define VORL_MULTI_MULTI_INTERNAL_H

#include "vorl/multi.h"

namespace vorl::multi {

inline constexpr bool count_ok(int32_t digits, int32_t limit = MULTI_MAX_DIVIDEND_DIGITS) {
    return digits >= 1 && digits <= limit;
}

inline void multi_digitmult(MULTI_DIGIT a[2], MULTI_DIGIT b, MULTI_DIGIT c) {
    const uint64_t p = static_cast<uint64_t>(b) * c;
    a[0] = static_cast<MULTI_DIGIT>(p);
    a[1] = static_cast<MULTI_DIGIT>(p >> 32);
}

// *a = b / c with b = {low, high}; the caller makes sure that high < c.
inline void multi_digitdiv(MULTI_DIGIT *a, const MULTI_DIGIT b[2], MULTI_DIGIT c) {
    const uint64_t n = (static_cast<uint64_t>(b[1]) << 32) | b[0];
    *a = static_cast<MULTI_DIGIT>(n / c);
}

inline MULTI_DIGIT multi_adddigitmult(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c,
                                      const MULTI_DIGIT *d, int32_t digits) {
    uint64_t carry = 0;
    for (int32_t i = 0; i < digits; ++i) {
        const uint64_t t = static_cast<uint64_t>(c) * d[i] + b[i] + carry;
        a[i] = static_cast<MULTI_DIGIT>(t);
        carry = t >> 32;
    }
    return static_cast<MULTI_DIGIT>(carry);
}

inline MULTI_DIGIT multi_subdigitmult(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c,
                                      const MULTI_DIGIT *d, int32_t digits) {
    uint64_t borrow = 0;
    for (int32_t i = 0; i < digits; ++i) {
        const uint64_t p = static_cast<uint64_t>(c) * d[i] + borrow;  // below 2^64
        const MULTI_DIGIT low = static_cast<MULTI_DIGIT>(p);
        borrow = (p >> 32) + (b[i] < low ? 1u : 0u);
        a[i] = b[i] - low;
    }
    return static_cast<MULTI_DIGIT>(borrow);
}

}  // namespace vorl::multi

#endif
