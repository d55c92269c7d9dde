// sha1.cc - the SHA-1 message digest (FIPS 180-1).
//
// Interface: SHA1Init, SHA1Update, SHA1Final, SHA1Transform (vorl/md.h);
// the choice of block routine (md_internal.h).  Words and the length are
// big-endian.  SHA1Final clears the context and its work bytes.  Whole
// blocks are compressed straight from the caller's bytes by the best
// routine the processor supports (sha1_accel.cc has those that use
// processor extensions; the order is SHA extensions, AVX2 with BMI1 and
// BMI2, SSSE3), otherwise by the plain one here: 80 steps unrolled at
// compile time over a 16-word rolling schedule, each word in a register
// until its first use and in memory after.  The choice is made once;
// sha1_force_path overrides it for the tests and benchmarks.
//
// Diagnostics: none.

#include <cpuid.h>

#include <atomic>

#include "md/md_internal.h"

namespace vorl::md {
namespace {

// The path in use; -1 until the first choice.
std::atomic<int> chosen_path{-1};

bool shaext_supported() {
    // Read from the processor's identification leaves, which every
    // compiler we build with understands: SSSE3 and SSE4.1 in leaf 1, the
    // SHA extensions in leaf 7.
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

}  // namespace

void sha1_blocks_plain(uint32_t state[5], const unsigned char *blocks, std::size_t count) {
    uint32_t w[16];
    for (; count != 0; --count, blocks += 64) {
        sha1_steps(state, [&](auto step) __attribute__((always_inline)) {
            constexpr unsigned j = step;
            if constexpr (j < 16) w[j] = load_be32(blocks + 4 * j);
            else w[j % 16] = rol(w[(j + 13) % 16] ^ w[(j + 8) % 16] ^ w[(j + 2) % 16] ^ w[j % 16], 1);
            // A word stays in a register for the three steps until its
            // first use as W[t-3], then lives in memory: its later uses are
            // operands of the XORs, leaving the registers to the working
            // words.
            if constexpr (j >= 3) asm("" : "+m"(w[(j - 3) % 16]));
            const uint32_t x = w[j % 16];
            return x + sha1_k<j>;
        });
    }
    wipe(w, sizeof w);
}

bool sha1_path_supported(Sha1Path path) {
    __builtin_cpu_init();
    switch (path) {
    case Sha1Path::plain: return true;
    case Sha1Path::ssse3: {
        static const bool ssse3 = __builtin_cpu_supports("ssse3");
        return ssse3;
    }
    case Sha1Path::avx2: {
        static const bool avx2 =
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
        return avx2;
    }
    case Sha1Path::shaext: {
        static const bool shaext = shaext_supported();
        return shaext;
    }
    }
    return false;
}

Sha1Path sha1_best_path() {
    for (Sha1Path path : {Sha1Path::shaext, Sha1Path::avx2, Sha1Path::ssse3})
        if (sha1_path_supported(path)) return path;
    return Sha1Path::plain;
}

bool sha1_force_path(Sha1Path path) {
    if (!sha1_path_supported(path)) return false;
    chosen_path.store(int(path), std::memory_order_relaxed);
    return true;
}

void sha1_reset_path() { chosen_path.store(int(sha1_best_path()), std::memory_order_relaxed); }

Sha1Path sha1_path() {
    int path = chosen_path.load(std::memory_order_relaxed);
    if (path < 0) {
        path = int(sha1_best_path());
        chosen_path.store(path, std::memory_order_relaxed);
    }
    return Sha1Path(path);
}

const char *sha1_path_name(Sha1Path path) {
    switch (path) {
    case Sha1Path::plain: return "plain";
    case Sha1Path::ssse3: return "ssse3";
    case Sha1Path::avx2: return "avx2";
    case Sha1Path::shaext: return "shaext";
    }
    return "";
}

void sha1_blocks(uint32_t state[5], const unsigned char *blocks, std::size_t count) {
    if (count == 0) return;
    switch (sha1_path()) {
    case Sha1Path::plain: return sha1_blocks_plain(state, blocks, count);
    case Sha1Path::ssse3: return sha1_blocks_ssse3(state, blocks, count);
    case Sha1Path::avx2: return sha1_blocks_avx2(state, blocks, count);
    case Sha1Path::shaext: return sha1_blocks_accel(state, blocks, count);
    }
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
