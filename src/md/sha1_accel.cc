// sha1_accel.cc - the SHA-1 compression with the processor's SHA extensions.
//
// Interface: sha1_blocks_accel (md_internal.h) compresses whole 64-byte
// blocks into the five state words, exactly as the portable routine does.
// Only called when the processor has the SHA, SSE4.1 and SSSE3 extensions
// (sha1.cc decides once at run time).
//
// Layout: A B C D sit in one register with A in the highest lane, E in the
// highest lane of another; each group of four message words is loaded with
// W[t] in the highest lane.  Every group of four rounds takes E + W[t],
// W[t+1], W[t+2], W[t+3]; after the first group, E is the A word of the
// state before the previous group rotated by 30, which the next-E
// instruction adds.  The schedule keeps four groups in flight: group g + 4
// is msg2(msg1(W_g, W_g+1) ^ W_g+2, W_g+3), its three steps spread over
// groups g + 1 .. g + 3.
//
// Diagnostics: none.

#include <immintrin.h>

#include "md/md_internal.h"

namespace vorl::md {
namespace {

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
