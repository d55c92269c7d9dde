// md4.cc - the MD4 message digest (RFC 1320).
//
// Interface: MD4Init, MD4Update, MD4Final (vorl/md.h); md4_transform for
// the framework.  MD4Final clears the context.  The 48 steps are unrolled
// at compile time.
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

void md4_transform(uint32_t buf[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int k = 0; k < 16; ++k) x[k] = load_le32(block + 4 * k);
    uint32_t v[4] = {buf[0], buf[1], buf[2], buf[3]};
    unroll<48>([&](auto step) {
        constexpr unsigned j = step;
        constexpr unsigned r = j / 16;
        uint32_t &a = v[(48 - j) % 4];
        uint32_t b = v[(49 - j) % 4], c = v[(50 - j) % 4], d = v[(51 - j) % 4];
        uint32_t f;
        if constexpr (r == 0) f = d ^ (b & (c ^ d));
        else if constexpr (r == 1) f = (b & c) | (d & (b | c));
        else f = b ^ c ^ d;
        a = rol(a + f + x[word_of(j)] + kRoundConstant[r], kShift[r][j % 4]);
    });
    for (int k = 0; k < 4; ++k) buf[k] += v[k];
}

}  // namespace vorl::md

using namespace vorl::md;

extern "C" {

VORL_API void MD4Init(MD4_CTX *ctx) {
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    ctx->i[0] = ctx->i[1] = 0;
}

VORL_API void MD4Update(MD4_CTX *ctx, const unsigned char *bytes, unsigned int length) {
    md45_update<MD4_CTX, md4_transform>(ctx, bytes, length);
}

VORL_API void MD4Final(unsigned char digest[16], MD4_CTX *ctx) {
    md45_final<MD4_CTX, md4_transform>(digest, ctx);
}

}  // extern "C"
