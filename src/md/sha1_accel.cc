// sha1_accel.cc - the SHA-1 compressions that use processor extensions.
//
// Interface (md_internal.h): sha1_blocks_ssse3, sha1_blocks_avx2 and
// sha1_blocks_accel compress whole 64-byte blocks into the five state
// words, exactly as the plain routine does.  Each is only called when the
// processor has its extensions (sha1.cc decides at run time).
//
// Vectorised schedule (SSSE3, AVX2): the message schedule is computed four
// words at a time, for one block in 128-bit registers or for two blocks
// side by side in 256-bit ones (block 0 in the low half), with the round
// constant added, into a small table the scalar steps read, one memory
// operand a step.  Words 16 to 31 use W[t] = rol(W[t-3] ^ W[t-8] ^ W[t-14]
// ^ W[t-16], 1) with the fourth lane mended for its dependence on the
// first; words 32 to 79 the equivalent W[t] = rol(W[t-6] ^ W[t-16] ^
// W[t-28] ^ W[t-32], 2), whose terms lie at least six words back.  The
// first sixteen words are loaded before the steps; then every fourth step
// (of the first block of a pair) computes the group sixteen words ahead,
// so that the vector work overlaps the steps.  The steps are the plain routine's
// (sha1_step), in the AVX2 routine with its BMI1 and BMI2 forms.
//
// SHA extensions: A B C D sit in one register with A in the highest lane,
// E in the highest lane of another; each group of four message words is
// loaded with W[t] in the highest lane.  Every group of four rounds takes
// E + W[t], W[t+1], W[t+2], W[t+3]; after the first group, E is the A word
// of the state before the previous group rotated by 30, which the next-E
// instruction adds.  The schedule keeps four groups in flight: group g + 4
// is msg2(msg1(W_g, W_g+1) ^ W_g+2, W_g+3), its three steps spread over
// groups g + 1 .. g + 3.
//
// Diagnostics: none.

#include <immintrin.h>

#include "md/md_internal.h"

namespace vorl::md {
namespace {

// ---- Vectorised schedule -------------------------------------------------

// Four words of each of Blocks blocks: 128 bits for one block, 256 for two.
typedef uint32_t Words1 __attribute__((vector_size(16)));
typedef uint32_t Words2 __attribute__((vector_size(32)));
typedef unsigned char Bytes1 __attribute__((vector_size(16)));
typedef unsigned char Bytes2 __attribute__((vector_size(32)));
template <unsigned Blocks>
struct Vectors {
    using words = Words1;
    using bytes = Bytes1;
};
template <>
struct Vectors<2> {
    using words = Words2;
    using bytes = Bytes2;
};
template <unsigned Blocks>
using Words = typename Vectors<Blocks>::words;
template <unsigned Blocks>
using Bytes = typename Vectors<Blocks>::bytes;

// The helpers below hand their vectors back through references: a 256-bit
// vector returned by value from a function compiled without AVX would take
// another calling convention.

// Shuffles within each block's four lanes, written for both widths: lane
// indices 0 .. 3 name x, 4 .. 7 name y (in the same block's half).
template <int I, int Half>
constexpr int lane2 = I + 4 * Half + 4 * (I >= 4);

template <int A, int B, int C, int D, class V>
inline __attribute__((always_inline)) void lanes(V &out, const V &x, const V &y) {
    if constexpr (sizeof(V) == 16) out = __builtin_shufflevector(x, y, A, B, C, D);
    else
        out = __builtin_shufflevector(x, y, lane2<A, 0>, lane2<B, 0>, lane2<C, 0>, lane2<D, 0>, lane2<A, 1>,
                                      lane2<B, 1>, lane2<C, 1>, lane2<D, 1>);
}

template <int N, class V>
inline __attribute__((always_inline)) void rolv(V &out, const V &x) {
    out = (x << N) | (x >> (32 - N));
}

// Words 4k .. 4k + 3 of each block, read big-endian.
template <unsigned Blocks>
inline __attribute__((always_inline)) void load_group(Words<Blocks> &out, const unsigned char *const block[Blocks],
                                                      int k) {
    Bytes<Blocks> b;
    if constexpr (Blocks == 1) {
        memcpy(&b, block[0] + 16 * k, 16);
        b = __builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    } else {
        Bytes1 lo, hi;
        memcpy(&lo, block[0] + 16 * k, 16);
        memcpy(&hi, block[1] + 16 * k, 16);
        b = __builtin_shufflevector(lo, hi, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17, 16,
                                    23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28);
    }
    out = (Words<Blocks>)b;
}

// The schedule of Blocks blocks with the round constants added, group by
// group (four words of each block): word t of block h goes to
// wk[(t / 4) * 4 * Blocks + 4 * h + t % 4].  The groups themselves stay in
// vector registers (at most nine are live); the routines wipe the table.
template <unsigned Blocks>
struct Schedule {
    using V = Words<Blocks>;
    V w[20];
    uint32_t *wk;
    const unsigned char *block[Blocks];

    template <unsigned G>
    inline __attribute__((always_inline)) void group() {
        const V zero = {};
        if constexpr (G < 4) {
            load_group<Blocks>(w[G], block, G);
        } else if constexpr (G < 8) {
            // x: W[t-3 .. t-1] and a zero lane, ^ W[t-8], ^ W[t-14], ^ W[t-16].
            V back3, back14;
            lanes<1, 2, 3, 4>(back3, w[G - 1], zero);
            lanes<2, 3, 4, 5>(back14, w[G - 4], w[G - 3]);
            const V x = back3 ^ w[G - 2] ^ back14 ^ w[G - 4];
            // Lane 3 still lacks W[t], lane 0's result: rol(x0, 1) rotated
            // once more.
            V first, once, twice;
            lanes<4, 5, 6, 0>(first, x, zero);
            rolv<1>(once, x);
            rolv<2>(twice, first);
            w[G] = once ^ twice;
        } else {
            V back6;
            lanes<2, 3, 4, 5>(back6, w[G - 2], w[G - 1]);
            rolv<2>(w[G], back6 ^ w[G - 4] ^ w[G - 7] ^ w[G - 8]);
        }
        const V sum = w[G] + sha1_k<4 * G>;
        memcpy(wk + 4 * Blocks * G, &sum, sizeof sum);
        // The steps read the table from memory, one operand each; without
        // this the compiler would pick the words out of the vector
        // registers, two instructions a word.
        asm volatile("" : : "r"(wk) : "memory");
    }
};

// The steps of block h.  With fill, each fourth step also computes the
// group sixteen words ahead (groups 4 .. 19), so that the vector work
// overlaps the steps and every word is stored long before it is read;
// groups 0 .. 3 must be in the table already.
template <unsigned Blocks, bool Fill>
inline __attribute__((always_inline)) void steps(uint32_t state[5], Schedule<Blocks> &s, unsigned h) {
    sha1_steps<Blocks == 2>(state, [&](auto step) __attribute__((always_inline)) {
        constexpr unsigned j = step;
        if constexpr (Fill && j % 4 == 0 && j / 4 + 4 < 20) s.template group<j / 4 + 4>();
        return s.wk[(j / 4) * 4 * Blocks + 4 * h + j % 4];
    });
}

template <unsigned Blocks>
inline __attribute__((always_inline)) void first_groups(Schedule<Blocks> &s) {
    s.template group<0>();
    s.template group<1>();
    s.template group<2>();
    s.template group<3>();
}

}  // namespace

__attribute__((target("ssse3"))) void sha1_blocks_ssse3(uint32_t state[5], const unsigned char *blocks,
                                                        std::size_t count) {
    alignas(16) uint32_t wk[80];
    Schedule<1> s;
    s.wk = wk;
    for (; count != 0; --count, blocks += 64) {
        s.block[0] = blocks;
        first_groups(s);
        steps<1, true>(state, s, 0);
    }
    wipe(wk, sizeof wk);
}

__attribute__((target("avx2,bmi,bmi2"))) void sha1_blocks_avx2(uint32_t state[5], const unsigned char *blocks,
                                                               std::size_t count) {
    alignas(32) uint32_t wk[160];
    Schedule<2> s;
    s.wk = wk;
    while (count != 0) {
        // A last odd block is scheduled twice and compressed once.
        const bool two = count >= 2;
        s.block[0] = blocks;
        s.block[1] = two ? blocks + 64 : blocks;
        first_groups(s);
        steps<2, true>(state, s, 0);
        if (two) steps<2, false>(state, s, 1);
        blocks += two ? 128 : 64;
        count -= two ? 2 : 1;
    }
    wipe(wk, sizeof wk);
}

namespace {

// ---- SHA extensions ------------------------------------------------------

#define VORL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

struct Lanes {
    __m128i abcd;  // the working state
    __m128i prev;  // the state before the previous group
    __m128i w[4];  // four groups of message words
};

// Rounds 4g .. 4g + 3 and this group's share of the schedule.
template <unsigned G>
VORL_SHA_TARGET inline __attribute__((always_inline)) void group(Lanes &s, __m128i e0) {
    __m128i e;
    if constexpr (G == 0) e = _mm_add_epi32(e0, s.w[0]);
    else e = _mm_sha1nexte_epu32(s.prev, s.w[G % 4]);
    s.prev = s.abcd;
    s.abcd = _mm_sha1rnds4_epu32(s.abcd, e, G / 5);
    if constexpr (G >= 3 && G <= 18) s.w[(G + 1) % 4] = _mm_sha1msg2_epu32(s.w[(G + 1) % 4], s.w[G % 4]);
    if constexpr (G >= 2 && G <= 17) s.w[(G + 2) % 4] = _mm_xor_si128(s.w[(G + 2) % 4], s.w[G % 4]);
    if constexpr (G >= 1 && G <= 16) s.w[(G + 3) % 4] = _mm_sha1msg1_epu32(s.w[(G + 3) % 4], s.w[G % 4]);
}

template <std::size_t... G>
VORL_SHA_TARGET inline __attribute__((always_inline)) void all_groups(Lanes &s, __m128i e0,
                                                                      std::index_sequence<G...>) {
    (group<G>(s, e0), ...);
}

}  // namespace

VORL_SHA_TARGET void sha1_blocks_accel(uint32_t state[5], const unsigned char *blocks, std::size_t count) {
    // Reverses the bytes of each word and the order of the words.
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    Lanes s;
    s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; count != 0; --count, blocks += 64) {
        const __m128i abcd_start = s.abcd;
        for (int k = 0; k < 4; ++k) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * k));
            s.w[k] = _mm_shuffle_epi8(bytes, order);
        }
        all_groups(s, e0, std::make_index_sequence<20>{});
        e0 = _mm_sha1nexte_epu32(s.prev, e0);
        s.abcd = _mm_add_epi32(s.abcd, abcd_start);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(s.abcd, 0x1b));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#undef VORL_SHA_TARGET

}  // namespace vorl::md
