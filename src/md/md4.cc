// md4.cc - the MD4 message digest (RFC 1320).
//
// Interface: MD4Init, MD4Update, MD4Final (vorl/md.h); md4_blocks for the
// framework.  MD4Final clears the context.  Whole blocks are compressed
// straight from the caller's bytes, the chaining words kept in registers
// from block to block; the 48 steps are unrolled at compile time.
//
// Diagnostics: none.

#include "md/md_internal.h"

namespace vorl::md {
namespace {

constexpr uint32_t kRoundConstant[3] = {0, 0x5a827999, 0x6ed9eba1};
constexpr unsigned kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
constexpr unsigned kWord3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// Message word of step j: in order, by columns (0 4 8 12 1 5 ...), bit-reversed.
constexpr unsigned word_of(unsigned j) {
    unsigned r = j / 16, k = j % 16;
    return r == 0 ? k : r == 1 ? (k % 4) * 4 + k / 4 : kWord3[k];
}

}  // namespace

void md4_blocks(uint32_t buf[4], const unsigned char *blocks, std::size_t count) {
    uint32_t v[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (; count != 0; --count, blocks += 64) {
        const uint32_t start[4] = {v[0], v[1], v[2], v[3]};
        unroll<48>([&](auto step) __attribute__((always_inline)) {
            constexpr unsigned j = step;
            constexpr unsigned r = j / 16;
            uint32_t &a = v[(48 - j) % 4];
            uint32_t b = v[(49 - j) % 4], c = v[(50 - j) % 4], d = v[(51 - j) % 4];
            // b is the word computed last: everything without it is summed
            // first, so that each step waits on b for as few operations as
            // possible.
            uint32_t sum = a + load_le32(blocks + 4 * word_of(j)) + kRoundConstant[r];
            if constexpr (r == 0) sum += d ^ (b & (c ^ d));
            else if constexpr (r == 1) sum += (c & d) + (b & (c ^ d));  // majority; the terms share no bit
            else sum += b ^ (c ^ d);
            a = rol(sum, kShift[r][j % 4]);
        });
        for (int k = 0; k < 4; ++k) v[k] += start[k];
    }
    for (int k = 0; k < 4; ++k) buf[k] = v[k];
}

}  // namespace vorl::md

using namespace vorl::md;

extern "C" {

VORL_API void MD4Init(MD4_CTX *ctx) { md45_init(ctx); }

VORL_API void MD4Update(MD4_CTX *ctx, const unsigned char *bytes, unsigned int length) {
    md45_update<MD4_CTX, md4_blocks>(ctx, bytes, length);
}

VORL_API void MD4Final(unsigned char digest[16], MD4_CTX *ctx) {
    md45_final<MD4_CTX, md4_blocks>(digest, ctx);
}

}  // extern "C"
