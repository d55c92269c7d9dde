// md_internal.h - helpers shared by the digest modules.
//
// Byte-order loads and stores, rotation, compile-time unrolling of the
// step sequences, the block routines of MD4, MD5 and SHA-1, the lengths
// of each algorithm's digest and chaining state, and wiping of key
// material.

#ifndef VORL_MD_MD_INTERNAL_H
#define VORL_MD_MD_INTERNAL_H

#include <string.h>

#include <bit>
#include <cstddef>
#include <utility>

#include "vorl/md.h"

namespace vorl::md {

inline uint32_t rol(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

inline uint32_t load_le32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
}
inline uint32_t load_be32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return std::endian::native == std::endian::big ? v : __builtin_bswap32(v);
}
inline void store_le32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
inline void store_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Calls f(std::integral_constant<size_t, I>) for I = 0 .. N-1 in order, so
// that every step sees its table entries as constants: straight-line code.
template <class F, std::size_t... I>
inline __attribute__((always_inline)) void unroll_impl(F &&f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
}
template <std::size_t N, class F>
inline __attribute__((always_inline)) void unroll(F &&f) {
    unroll_impl(f, std::make_index_sequence<N>{});
}

// The compressions of count whole 64-byte blocks (input words least
// significant byte first), read straight from the caller's bytes.
void md4_blocks(uint32_t buf[4], const unsigned char *blocks, std::size_t count);
void md5_blocks(uint32_t buf[4], const unsigned char *blocks, std::size_t count);

// SHA-1 over count whole 64-byte blocks.  Four routines compute the same
// compression: plain C++ (any processor), two with the message schedule
// computed four words at a time in vector registers (one block with SSSE3;
// two blocks side by side with AVX2, the steps using BMI1 and BMI2), and
// the processor's SHA extensions.  sha1_blocks takes the best routine this
// processor supports, chosen once, unless sha1_force_path chose another
// (a switch for the tests and benchmarks: a path that is not supported is
// refused and the choice left as it was).
enum class Sha1Path { plain, ssse3, avx2, shaext };
void sha1_blocks(uint32_t state[5], const unsigned char *blocks, std::size_t count);
void sha1_blocks_plain(uint32_t state[5], const unsigned char *blocks, std::size_t count);
void sha1_blocks_ssse3(uint32_t state[5], const unsigned char *blocks, std::size_t count);
void sha1_blocks_avx2(uint32_t state[5], const unsigned char *blocks, std::size_t count);
void sha1_blocks_accel(uint32_t state[5], const unsigned char *blocks, std::size_t count);
bool sha1_path_supported(Sha1Path path);
Sha1Path sha1_best_path();
bool sha1_force_path(Sha1Path path);
void sha1_reset_path();
Sha1Path sha1_path();
const char *sha1_path_name(Sha1Path path);

// Step J (0 .. 79) of the SHA-1 compression: e gains the step's sum, b is
// rotated; the caller rotates the roles of the five words from step to
// step instead of moving values.  wk is the step's schedule word with its
// round constant added.
//
// Bmi (only in routines compiled for BMI1 and BMI2): b is first rotated
// into a fresh register (rorx), so that the round function may consume
// b's own register; the first round's selection then takes an and-not and
// an and, the parity rounds two XORs, and neither needs a copy.  Both are
// written as x86 instructions because the compiler would fold them back
// into forms that copy c.
template <unsigned J, bool Bmi>
inline __attribute__((always_inline)) void sha1_step(uint32_t a, uint32_t &b, uint32_t c, uint32_t d, uint32_t &e,
                                                     uint32_t wk) {
    uint32_t b30 = 0, f;
    if constexpr (Bmi) b30 = rol(b, 30);
    if constexpr (J < 20 && Bmi) {
        uint32_t nbd;
        asm("andn %2, %1, %0" : "=r"(nbd) : "r"(b), "rm"(d));
        f = (b & c) + nbd;
    } else if constexpr (J < 20) {
        f = d ^ (b & (c ^ d));
    } else if constexpr ((J < 40 || J >= 60) && Bmi) {
        asm("xorl %2, %0\n\txorl %3, %0" : "=r"(f) : "0"(b), "r"(c), "r"(d));
    } else if constexpr (J < 40 || J >= 60) {
        f = b ^ c ^ d;
    } else {
        f = (b & c) + (d & (b ^ c));
    }
    e += rol(a, 5) + f + wk;
    b = Bmi ? b30 : rol(b, 30);
}

// The round constant of step J.
template <unsigned J>
inline constexpr uint32_t sha1_k = J < 20 ? 0x5a827999 : J < 40 ? 0x6ed9eba1 : J < 60 ? 0x8f1bbcdc : 0xca62c1d6;

// The 80 steps of one block on state; wk(std::integral_constant<J>) gives
// W[J] + K[J] and is called for J = 0 .. 79 in order.
template <bool Bmi = false, class Wk>
inline __attribute__((always_inline)) void sha1_steps(uint32_t state[5], Wk &&wk) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    unroll<16>([&](auto group) __attribute__((always_inline)) {
        constexpr unsigned j = 5 * group;
        sha1_step<j, Bmi>(a, b, c, d, e, wk(std::integral_constant<unsigned, j>{}));
        sha1_step<j + 1, Bmi>(e, a, b, c, d, wk(std::integral_constant<unsigned, j + 1>{}));
        sha1_step<j + 2, Bmi>(d, e, a, b, c, wk(std::integral_constant<unsigned, j + 2>{}));
        sha1_step<j + 3, Bmi>(c, d, e, a, b, wk(std::integral_constant<unsigned, j + 3>{}));
        sha1_step<j + 4, Bmi>(b, c, d, e, a, wk(std::integral_constant<unsigned, j + 4>{}));
    });
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// Bytes of the digest of alg, 0 for the names without state.
inline int32_t digest_length(md_algorithms alg) {
    switch (alg) {
    case md2: case md4: case md5: case rmd128: return 16;
    case sha: case rmd160: return 20;
    default: return 0;
    }
}

// Bytes of the chaining state handed out by md_get_context.
inline int32_t context_length(md_algorithms alg) {
    switch (alg) {
    case md2: return int32_t(sizeof(MD2_CTX));
    case md4: case md5: case rmd128: return 16;
    case sha: case rmd160: return 20;
    default: return 0;
    }
}

inline bool has_state(md_algorithms alg) { return digest_length(alg) != 0; }

// Clears memory that held key material; the store is never optimised away.
inline void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }

// MD4 and MD5 start from the same chaining words and an empty count.
template <class Ctx>
void md45_init(Ctx *ctx) {
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    ctx->i[0] = ctx->i[1] = 0;
}

// The shared body of the MD4 and MD5 update and final routines (their
// records have the same layout and differ only in the block routine).
template <class Ctx, void (*Blocks)(uint32_t *, const unsigned char *, std::size_t)>
void md45_update(Ctx *ctx, const unsigned char *bytes, unsigned int length) {
    unsigned fill = (ctx->i[0] >> 3) & 63;
    uint32_t bits = uint32_t(length) << 3;
    ctx->i[0] += bits;
    if (ctx->i[0] < bits) ctx->i[1]++;
    ctx->i[1] += uint32_t(length) >> 29;
    if (fill != 0) {
        unsigned take = 64 - fill;
        if (length < take) {
            memcpy(ctx->in + fill, bytes, length);
            return;
        }
        memcpy(ctx->in + fill, bytes, take);
        Blocks(ctx->buf, ctx->in, 1);
        bytes += take;
        length -= take;
    }
    Blocks(ctx->buf, bytes, length / 64);
    bytes += length & ~63u;
    length &= 63;
    if (length != 0) memcpy(ctx->in, bytes, length);
}

template <class Ctx, void (*Blocks)(uint32_t *, const unsigned char *, std::size_t)>
void md45_final(unsigned char digest[16], Ctx *ctx) {
    static const unsigned char padding[64] = {0x80};
    unsigned char count[8];
    store_le32(count, ctx->i[0]);
    store_le32(count + 4, ctx->i[1]);
    unsigned fill = (ctx->i[0] >> 3) & 63;
    unsigned padlen = fill < 56 ? 56 - fill : 120 - fill;
    md45_update<Ctx, Blocks>(ctx, padding, padlen);
    md45_update<Ctx, Blocks>(ctx, count, 8);
    for (int k = 0; k < 4; ++k) store_le32(digest + 4 * k, ctx->buf[k]);
    wipe(ctx, sizeof *ctx);
}

// Framework steps shared by the HMAC, boundary and S/Key modules
// (md_framework.cc).  feed hands any number of bytes to md's digest;
// finish_raw finishes it into out (MD_MAX_DIGEST_LENGTH bytes) and returns
// the digest length (0 for the names without state); load_chaining starts
// alg from a stored chaining state of context_length(alg) bytes with the
// counters set as after one 64-byte block.
void feed(md_type *md, const unsigned char *bytes, std::size_t length);
int32_t finish_raw(md_type *md, unsigned char *out);
void load_chaining(md_type *md, md_algorithms alg, const unsigned char *state);

}  // namespace vorl::md

#endif
