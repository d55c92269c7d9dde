// sha1.cc - the SHA-1 message digest (FIPS 180-1).
//
// Interface: SHA1Init, SHA1Update, SHA1Final, SHA1Transform (vorl/md.h).
// Words and the length are big-endian.  SHA1Final clears the context and
// its work bytes.  Whole blocks are compressed straight from the caller's
// bytes, by the processor's SHA extensions where it has them
// (sha1_accel.cc), otherwise by the portable routine here: 80 steps
// unrolled at compile time over a 16-word rolling schedule.  The choice is
// made once; sha1_force_portable overrides it for the tests.
//
// Diagnostics: none.

#include <cpuid.h>

#include <atomic>

#include "md/md_internal.h"

namespace vorl::md {
namespace {

std::atomic<bool> force_portable{false};

void compress_portable(uint32_t state[5], const unsigned char block[64]) {
    uint32_t w[16];
    for (int k = 0; k < 16; ++k) w[k] = load_be32(block + 4 * k);
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
    unroll<80>([&](auto step) __attribute__((always_inline)) {
        constexpr unsigned j = step;
        // Roles rotate: a, b, c, d, e of step j sit at v[(5 - j % 5 + k) % 5].
        constexpr unsigned ia = (80 - j) % 5, ib = (81 - j) % 5, ic = (82 - j) % 5,
                           id = (83 - j) % 5, ie = (84 - j) % 5;
        if constexpr (j >= 16)
            w[j % 16] = rol(w[(j + 13) % 16] ^ w[(j + 8) % 16] ^ w[(j + 2) % 16] ^ w[j % 16], 1);
        uint32_t b = v[ib], c = v[ic], d = v[id];
        uint32_t f, k;
        if constexpr (j < 20) f = d ^ (b & (c ^ d)), k = 0x5a827999;
        else if constexpr (j < 40) f = b ^ c ^ d, k = 0x6ed9eba1;
        else if constexpr (j < 60) f = (b & c) | (d & (b | c)), k = 0x8f1bbcdc;
        else f = b ^ c ^ d, k = 0xca62c1d6;
        v[ie] += rol(v[ia], 5) + f + k + w[j % 16];
        v[ib] = rol(b, 30);
    });
    for (int k = 0; k < 5; ++k) state[k] += v[k];
    wipe(w, sizeof w);
}

}  // namespace

bool sha1_accel_supported() {
    // Read from the processor's identification leaves, which every
    // compiler we build with understands: SSSE3 and SSE4.1 in leaf 1, the
    // SHA extensions in leaf 7.
    static const bool supported = [] {
        unsigned int a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
        const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        const bool sha = (b & (1u << 29)) != 0;
        return ssse3 && sse41 && sha;
    }();
    return supported;
}

void sha1_force_portable(bool on) { force_portable.store(on, std::memory_order_relaxed); }

bool sha1_accelerated() { return sha1_accel_supported() && !force_portable.load(std::memory_order_relaxed); }

void sha1_blocks(uint32_t state[5], const unsigned char *blocks, std::size_t count) {
    if (count == 0) return;
    if (sha1_accelerated()) return sha1_blocks_accel(state, blocks, count);
    for (; count != 0; --count, blocks += 64) compress_portable(state, blocks);
}

}  // namespace vorl::md

using namespace vorl::md;

extern "C" {

VORL_API void SHA1Transform(uint32_t state[5], const unsigned char block[64]) {
    sha1_blocks(state, block, 1);
}

VORL_API void SHA1Init(SHA1_CTX *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = ctx->count[1] = 0;
}

VORL_API void SHA1Update(SHA1_CTX *ctx, const unsigned char *bytes, unsigned int length) {
    unsigned fill = (ctx->count[0] >> 3) & 63;
    uint32_t bits = uint32_t(length) << 3;
    ctx->count[0] += bits;
    if (ctx->count[0] < bits) ctx->count[1]++;
    ctx->count[1] += uint32_t(length) >> 29;
    if (fill != 0) {
        unsigned take = 64 - fill;
        if (length < take) {
            memcpy(ctx->buffer + fill, bytes, length);
            return;
        }
        memcpy(ctx->buffer + fill, bytes, take);
        sha1_blocks(ctx->state, ctx->buffer, 1);
        bytes += take;
        length -= take;
    }
    sha1_blocks(ctx->state, bytes, length / 64);
    bytes += length & ~63u;
    length &= 63;
    if (length != 0) memcpy(ctx->buffer, bytes, length);
}

VORL_API void SHA1Final(unsigned char digest[20], SHA1_CTX *ctx) {
    static const unsigned char padding[64] = {0x80};
    unsigned char count[8];
    store_be32(count, ctx->count[1]);
    store_be32(count + 4, ctx->count[0]);
    unsigned fill = (ctx->count[0] >> 3) & 63;
    SHA1Update(ctx, padding, fill < 56 ? 56 - fill : 120 - fill);
    SHA1Update(ctx, count, 8);
    for (int k = 0; k < 5; ++k) store_be32(digest + 4 * k, ctx->state[k]);
    wipe(ctx, sizeof *ctx);
    wipe(count, sizeof count);
}

}  // extern "C"
