// power10.h - powers of ten in extended precision.
//
// pow10_extended(n) is 10^n for n >= 0, built from the binary powers 10,
// 100, 10^4, 10^8, 10^16 and 10^32 (10^32 applied once more for every 64
// beyond) in long double, so that scaling a decimal mantissa by it loses no
// more than the last bits of the extended format.  The number readers and
// writers scale with it.
#ifndef VORL_UTIL_POWER10_H
#define VORL_UTIL_POWER10_H

namespace vorl {

inline long double pow10_extended(int n) {
    constexpr long double binary_powers[] = {1e1L, 1e2L, 1e4L, 1e8L, 1e16L, 1e32L};
    long double result = 1.0L;
    for (; n >= 64; n -= 32) result *= binary_powers[5];
    for (int bit = 0; bit < 6 && n > 0; ++bit, n >>= 1)
        if (n & 1) result *= binary_powers[bit];
    return result;
}

}  // namespace vorl

#endif
