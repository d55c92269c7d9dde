// rmd_lines.h - the two-line compression shared by RIPEMD-128 and -160.
//
// rmd_compress<W> runs W rounds of 16 steps on each of two lines, the left
// with the Boolean functions f1 .. fW, the right with fW .. f1, each with
// its word order, rotation amounts and round constant, and combines the
// lines into the W chaining words.  W = 4 is RIPEMD-128, W = 5 RIPEMD-160
// (whose steps also add the fifth word and rotate C by 10).  Every step is
// expanded at compile time, so the tables below become immediates.

#ifndef VORL_MD_RMD_LINES_H
#define VORL_MD_RMD_LINES_H

#include "md/md_internal.h"

namespace vorl::md {
namespace rmd {

constexpr unsigned char kWordLeft[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15, 3,  12, 0, 9,
    5, 2, 14, 11, 8,  3,  10, 14, 4, 9, 15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0, 8,
    12, 4, 13, 3, 7,  15, 14, 5,  6, 2, 4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr unsigned char kWordRight[80] = {
    5,  14, 7,  0,  9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3, 7, 0,  13, 5,  10, 14, 15, 8,
    12, 4,  9,  1,  2, 15, 5,  1,  3,  7,  14, 6,  9,  11, 8,  12, 2,  10, 0, 4, 13, 8,  6,  4,  1,  3,  11,
    15, 0,  5,  12, 2, 13, 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6, 2, 13, 14, 0,  3,  9,  11};
constexpr unsigned char kShiftLeft[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15,
    9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15,
    9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr unsigned char kShiftRight[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
    7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6,  14, 6,  9,  12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t kConstLeft[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
// The right line's constants; RIPEMD-128 ends its four rounds with 0.
constexpr uint32_t kConstRight160[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};
constexpr uint32_t kConstRight128[4] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x00000000};

// a + f(x, y, z) for the Boolean functions f1 .. f5.  x is the word
// computed last; the terms without it are added to a first, so that a step
// waits on x for as few operations as possible.
template <unsigned F>
inline __attribute__((always_inline)) uint32_t add_f(uint32_t a, uint32_t x, uint32_t y, uint32_t z) {
    if constexpr (F == 1) return a + (x ^ (y ^ z));
    else if constexpr (F == 2) return a + (z ^ (x & (y ^ z)));
    else if constexpr (F == 3) return a + ((x | ~y) ^ z);
    else if constexpr (F == 4) return (a + (y & ~z)) + (x & z);  // the two terms share no bit
    else return a + (x ^ (y | ~z));
}

// One step j of a line: the roles a .. e rotate by one position each step.
template <unsigned W, unsigned F, unsigned J>
inline __attribute__((always_inline)) void step(uint32_t *v, uint32_t word, uint32_t k, unsigned s) {
    constexpr unsigned ia = (W - J % W) % W, ib = (ia + 1) % W, ic = (ia + 2) % W, id = (ia + 3) % W;
    uint32_t sum = add_f<F>(v[ia] + word + k, v[ib], v[ic], v[id]);
    if constexpr (W == 5) {
        constexpr unsigned ie = (ia + 4) % W;
        v[ia] = rol(sum, s) + v[ie];
        v[ic] = rol(v[ic], 10);
    } else {
        v[ia] = rol(sum, s);
    }
}

}  // namespace rmd

template <unsigned W>
void rmd_compress(uint32_t *chain, const uint32_t *x) {
    using namespace rmd;
    uint32_t left[W], right[W];
    for (unsigned k = 0; k < W; ++k) left[k] = right[k] = chain[k];
    unroll<16 * W>([&](auto jj) __attribute__((always_inline)) {
        constexpr unsigned j = jj, r = j / 16;
        constexpr uint32_t kr = W == 5 ? kConstRight160[r] : kConstRight128[r % 4];
        step<W, r + 1, j>(left, x[kWordLeft[j]], kConstLeft[r], kShiftLeft[j]);
        step<W, W - r, j>(right, x[kWordRight[j]], kr, kShiftRight[j]);
    });
    uint32_t h[W];
    for (unsigned i = 0; i < W; ++i)
        h[i] = chain[(i + 1) % W] + left[(i + 2) % W] + right[(i + 3) % W];
    for (unsigned i = 0; i < W; ++i) chain[i] = h[i];
}

}  // namespace vorl::md

#endif
