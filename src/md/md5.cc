// md5.cc - the MD5 message digest (RFC 1321).
//
// Interface: MD5Init, MD5Update, MD5Final (vorl/md.h); md5_blocks for the
// framework.  MD5Final clears the context.  Whole blocks are compressed
// straight from the caller's bytes, the chaining words kept in registers
// from block to block; the 64 steps are unrolled at compile time, the sine
// constants being immediates.
//
// Diagnostics: none.

#include "md/md_internal.h"

namespace vorl::md {
namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Message word of step j: round 1 in order, then (1 + 5j), (5 + 3j), 7j mod 16.
constexpr unsigned word_of(unsigned j) {
    unsigned r = j / 16, k = j % 16;
    return r == 0 ? k : r == 1 ? (1 + 5 * k) % 16 : r == 2 ? (5 + 3 * k) % 16 : (7 * k) % 16;
}

}  // namespace

void md5_blocks(uint32_t buf[4], const unsigned char *blocks, std::size_t count) {
    uint32_t v[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (; count != 0; --count, blocks += 64) {
        const uint32_t start[4] = {v[0], v[1], v[2], v[3]};
        unroll<64>([&](auto step) __attribute__((always_inline)) {
            constexpr unsigned j = step;
            constexpr unsigned r = j / 16;
            // The roles a, b, c, d rotate by one each step; b is the word
            // computed last, so the terms without it are summed first.
            uint32_t &a = v[(64 - j) % 4];
            uint32_t b = v[(65 - j) % 4], c = v[(66 - j) % 4], d = v[(67 - j) % 4];
            uint32_t sum = a + load_le32(blocks + 4 * word_of(j)) + kT[j];
            if constexpr (r == 0) sum += d ^ (b & (c ^ d));
            else if constexpr (r == 1) sum = (sum + (~d & c)) + (d & b);  // disjoint bits: + is |
            else if constexpr (r == 2) sum += b ^ (c ^ d);
            else sum += c ^ (b | ~d);
            a = b + rol(sum, kShift[r][j % 4]);
        });
        for (int k = 0; k < 4; ++k) v[k] += start[k];
    }
    for (int k = 0; k < 4; ++k) buf[k] = v[k];
}

}  // namespace vorl::md

using namespace vorl::md;

extern "C" {

VORL_API void MD5Init(MD5_CTX *ctx) { md45_init(ctx); }

VORL_API void MD5Update(MD5_CTX *ctx, const unsigned char *bytes, unsigned int length) {
    md45_update<MD5_CTX, md5_blocks>(ctx, bytes, length);
}

VORL_API void MD5Final(unsigned char digest[16], MD5_CTX *ctx) {
    md45_final<MD5_CTX, md5_blocks>(digest, ctx);
}

}  // extern "C"
