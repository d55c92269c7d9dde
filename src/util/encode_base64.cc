// encode_base64.cc - the group encoders with a fixed alphabet: base64,
// the old base64 bit order, base32 and hexadecimal.
//
// Interface: base64_encoder, old_base64_encoder, base32_encoder,
// hex_encoder (util/encdec_internal.h).
//
// base64: three bytes make a 24-bit number written as four 6-bit
// characters, most significant first; old base64 takes the first byte as
// the least significant and writes the least significant 6 bits first.
// base32: five bytes, eight 5-bit characters, "6" as padding.  Hexadecimal:
// two upper-case digits per byte.  The last call completes a short group
// with zero bytes, writes the characters its bytes reach and pads the
// group.  Lines are cut at maxlen by the engine's character sink.
//
// Base64 writes its runs of whole groups straight into the line, 32 or 16
// characters a step where the processor has AVX2 or SSSE3
// (util/base64_path.h): each 32-bit lane gets the three bytes of one group
// laid out as (b1, b0, b2, b1), two masks and two 16-bit multiplies (the
// high half for the fields that move right, the low half for those that
// move left) put the four 6-bit fields into the lane's bytes, and each
// field becomes its character by adding an offset chosen by range.  The
// feed of each path is compiled whole for its instructions, the line
// loop included, so that a line costs no call into the vector code; the
// rest of the library keeps its baseline flags.
// Diagnostics: none.

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/base64_path.h"
#include "util/encdec_internal.h"

namespace vorl::encdec {

namespace {

// The alphabets; the last character pads.
constexpr char base64_encoding[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr char base32_encoding[34] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";

constexpr char hex_digits[] = "0123456789ABCDEF";

// Every pair of base64 characters for a 12-bit value, so that three bytes
// take two lookups.
constexpr auto base64_pairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (int v = 0; v < 4096; ++v) t[v] = {base64_encoding[v >> 6], base64_encoding[v & 63]};
    return t;
}();

inline void base64_group(char *out, const unsigned char *g) {
    uint32_t v = (uint32_t{g[0]} << 16) | (uint32_t{g[1]} << 8) | g[2];
    std::memcpy(out, base64_pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, base64_pairs[v & 4095].data(), 2);
}

// The vector steps: each encodes up to groups whole groups from p to out
// while the bytes it loads are among the readable ones, and returns the
// groups done.
using vector_groups = size_t (*)(char *out, const unsigned char *p, size_t groups, size_t readable);

inline size_t no_vector(char *, const unsigned char *, size_t, size_t) { return 0; }

// A field's offset to its character is found at index 13 below 26, else
// at the field minus 51 (0 for 26..51, 1..10 for the digits, 11 and 12
// for the last two).
constexpr int offset_index(int field) { return field < 26 ? 13 : field > 51 ? field - 51 : 0; }

constexpr auto field_offsets = [] {
    std::array<signed char, 16> t{};
    for (int v = 0; v < 64; ++v) t[offset_index(v)] = static_cast<signed char>(base64_encoding[v] - v);
    return t;
}();

constexpr bool field_offsets_exact() {
    for (int v = 0; v < 64; ++v)
        if (v + field_offsets[offset_index(v)] != base64_encoding[v]) return false;
    return true;
}
static_assert(field_offsets_exact());

// The constants of a step, 32 bytes each (a 16-character step reads the
// first half), built from the tables above.
struct alignas(32) step_constants {
    unsigned char order[32], offsets[32];
    uint32_t right_mask[8], right_shift[8], left_mask[8], left_shift[8];
    unsigned char above_digits[32], below_letters[32], letters[32];
};

constexpr step_constants make_step_constants() {
    step_constants k{};
    constexpr unsigned char order[16] = {1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10};
    for (size_t i = 0; i < 32; ++i) {
        k.order[i] = order[i % 16];
        k.offsets[i] = static_cast<unsigned char>(field_offsets[i % 16]);
        k.above_digits[i] = 51;
        k.below_letters[i] = 26;
        k.letters[i] = 13;
    }
    for (size_t i = 0; i < 8; ++i) {
        k.right_mask[i] = 0x0fc0fc00;  // the fields that move right: a (>> 10) and c (>> 6)
        k.right_shift[i] = 0x04000040;
        k.left_mask[i] = 0x003f03f0;  // the fields that move left: b (<< 4) and d (<< 8)
        k.left_shift[i] = 0x01000010;
    }
    return k;
}

constexpr step_constants step_k = make_step_constants();

// The constants' address, hidden from the optimiser so that a step reads
// them from memory rather than rebuilding each from immediates (once per
// line, which costs nearly as much as the line's steps).
inline const step_constants *constants() {
    const step_constants *k = &step_k;
    asm("" : "+r"(k));
    return k;
}

#if defined(__x86_64__)
#define VORL_SSSE3 __attribute__((target("ssse3")))
#define VORL_AVX2 __attribute__((target("avx2")))

VORL_SSSE3 inline __m128i constant128(const void *k) { return _mm_load_si128(static_cast<const __m128i *>(k)); }
VORL_AVX2 inline __m256i constant256(const void *k) { return _mm256_load_si256(static_cast<const __m256i *>(k)); }

// Four groups (the low 12 bytes of in) to 16 characters.
VORL_SSSE3 inline __m128i encode16(__m128i in, const step_constants *k) {
    in = _mm_shuffle_epi8(in, constant128(k->order));
    const __m128i right = _mm_mulhi_epu16(_mm_and_si128(in, constant128(k->right_mask)), constant128(k->right_shift));
    const __m128i left = _mm_mullo_epi16(_mm_and_si128(in, constant128(k->left_mask)), constant128(k->left_shift));
    const __m128i fields = _mm_or_si128(right, left);
    __m128i index = _mm_subs_epu8(fields, constant128(k->above_digits));
    index = _mm_or_si128(index,
                         _mm_and_si128(_mm_cmpgt_epi8(constant128(k->below_letters), fields), constant128(k->letters)));
    return _mm_add_epi8(fields, _mm_shuffle_epi8(constant128(k->offsets), index));
}

VORL_SSSE3 inline size_t encode_ssse3(char *out, const unsigned char *p, size_t groups, size_t readable) {
    const step_constants *k = constants();
    size_t g = 0;
    for (; g + 4 <= groups && g * 3 + 16 <= readable; g += 4, p += 12, out += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), encode16(in, k));
    }
    return g;
}

// The same eight groups a step, each half loaded from its own 12 bytes; a
// last four groups with SSSE3.
VORL_AVX2 inline size_t encode_avx2(char *out, const unsigned char *p, size_t groups, size_t readable) {
    const step_constants *k = constants();
    size_t g = 0;
    for (; g + 8 <= groups && g * 3 + 28 <= readable; g += 8, p += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
        const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1),
                                               constant256(k->order));
        const __m256i right =
            _mm256_mulhi_epu16(_mm256_and_si256(in, constant256(k->right_mask)), constant256(k->right_shift));
        const __m256i left =
            _mm256_mullo_epi16(_mm256_and_si256(in, constant256(k->left_mask)), constant256(k->left_shift));
        const __m256i fields = _mm256_or_si256(right, left);
        __m256i index = _mm256_subs_epu8(fields, constant256(k->above_digits));
        index = _mm256_or_si256(
            index, _mm256_and_si256(_mm256_cmpgt_epi8(constant256(k->below_letters), fields), constant256(k->letters)));
        const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(constant256(k->offsets), index));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), chars);
    }
    return g == groups ? g : g + encode_ssse3(out, p, groups - g, readable - g * 3);
}
#endif

// Many base64 groups: as many as the vector step takes, then two at a
// time from one 8-byte load while 8 bytes can be read, so 6 source bytes
// give 8 characters in a single store.
template <vector_groups Vector>
inline void base64_groups(char *out, const unsigned char *p, size_t groups, size_t readable) {
    const size_t done = Vector(out, p, groups, readable);
    if (done == groups) return;
    p += done * 3;
    out += done * 4;
    groups -= done;
    readable -= done * 3;
    size_t i = 0;
    for (; i + 2 <= groups && i * 3 + 8 <= readable; i += 2, p += 6, out += 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        uint32_t a = static_cast<uint32_t>(v >> 40), b = static_cast<uint32_t>(v >> 16) & 0xffffff;
        char chars[8];
        std::memcpy(chars, base64_pairs[a >> 12].data(), 2);
        std::memcpy(chars + 2, base64_pairs[a & 4095].data(), 2);
        std::memcpy(chars + 4, base64_pairs[b >> 12].data(), 2);
        std::memcpy(chars + 6, base64_pairs[b & 4095].data(), 2);
        std::memcpy(out, chars, 8);
    }
    for (; i < groups; ++i, p += 3, out += 4) base64_group(out, p);
}

inline void old_base64_group(char *out, const unsigned char *g) {
    uint32_t v = g[0] | (uint32_t{g[1]} << 8) | (uint32_t{g[2]} << 16);
    for (int i = 0; i < 4; ++i) out[i] = base64_encoding[(v >> (6 * i)) & 63];
}

inline void base32_group(char *out, const unsigned char *g) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 8) | g[i];
    for (int i = 0; i < 8; ++i) out[i] = base32_encoding[(v >> (35 - 5 * i)) & 31];
}

inline void hex_group(char *out, const unsigned char *g) {
    out[0] = hex_digits[g[0] >> 4];
    out[1] = hex_digits[g[0] & 15];
}

// One group encoding: Bytes source bytes give Chars characters; a short
// group of k bytes at the end writes reach(k) characters and pads to Chars.
// Many groups of any encoding, one at a time; readable is the number of
// source bytes that may be read from p.
template <int Bytes, int Chars, void (*Encode)(char *, const unsigned char *)>
inline void each_group(char *out, const unsigned char *p, size_t groups, size_t) {
    for (size_t i = 0; i < groups; ++i, out += Chars, p += Bytes) Encode(out, p);
}

template <int Bytes, int Chars, void (*Encode)(char *, const unsigned char *), int (*Reach)(int),
          char Pad, void (*Bulk)(char *, const unsigned char *, size_t, size_t) = each_group<Bytes, Chars, Encode>>
struct group_coder {
    // Whole groups straight into the line while they fit it.
    static bool feed(encode_call &c, const unsigned char *p, size_t n) {
        while (n > 0 && c.count > 0) {
            c.group[c.count++] = *p++;
            --n;
            if (c.count == Bytes) {
                c.count = 0;
                char out[Chars];
                Encode(out, c.group);
                if (!put_chars(c, out, Chars)) return false;
            }
        }
        bigvstring &buf = c.rec->buffer;
        while (n >= Bytes) {
            int32_t fit = (c.rec->maxlen - buf.length) / Chars;
            if (fit <= 0) {
                // A full line, and more follows: start the next one.
                if (buf.length >= c.rec->maxlen) {
                    if (!whole_lines(c, p, n)) return false;
                    if (n >= Bytes && !break_line(c)) return false;
                    continue;
                }
                char out[Chars];
                Encode(out, p);
                if (!put_chars(c, out, Chars)) return false;
                p += Bytes;
                n -= Bytes;
                continue;
            }
            size_t groups = std::min<size_t>(static_cast<size_t>(fit), n / Bytes);
            Bulk(buf.body + buf.length, p, groups, n);
            p += groups * Bytes;
            buf.length += static_cast<int32_t>(groups * Chars);
            n -= groups * Bytes;
        }
        for (; n > 0; --n) c.group[c.count++] = *p++;
        return true;
    }
    // With a full line in the buffer and whole lines of groups to follow:
    // each next line is encoded ahead while the line before it is still to
    // be handed over, then moved into the buffer by one copy (two stores
    // for the usual 64 characters), so that its characters have reached
    // the cache before the writer reads them: a wide read of narrower
    // stores still in flight waits for them, which costs more than the
    // copy (encoding straight into the buffer measured 8 to 10% slower).
    // The lines of a group encoding are never soft-broken and carry flags
    // 0, so the line end is decided once here and the writer is called
    // straight from the loop.  Ends with the buffer full and fewer than a
    // line's bytes left, or false when the writer failed.
    static bool whole_lines(encode_call &c, const unsigned char *&p, size_t &n) {
        const int32_t chars = c.rec->maxlen;
        if (chars % Chars != 0 || c.rec->buffer.length != chars) return true;
        const size_t groups = static_cast<size_t>(chars / Chars), bytes = groups * Bytes;
        line_sender out(c);
        const unsigned char *q = p;
        size_t left = n;
        char ahead[BIGVSTRING_CAPACITY];
        for (; left >= bytes; q += bytes, left -= bytes) {
            Bulk(ahead, q, groups, left);
            if (!out.send(chars)) break;
            if (chars == 64) {
                // The usual body line, in two halves (one store each where
                // the path has 32-byte registers).
                typedef char half_line __attribute__((vector_size(32), aligned(1), may_alias));
                const half_line a = *reinterpret_cast<const half_line *>(ahead);
                const half_line b = *reinterpret_cast<const half_line *>(ahead + 32);
                *reinterpret_cast<half_line *>(out.body()) = a;
                *reinterpret_cast<half_line *>(out.body() + 32) = b;
            } else
                std::memcpy(out.body(), ahead, static_cast<size_t>(chars));
        }
        p = q;
        n = left;
        return left < bytes;
    }
    static void carry(encode_call &c) { carry_bytes(c, c.group, c.count); }
    static bool close(encode_call &c) {
        if (c.count == 0) return true;
        int k = c.count;
        for (int i = k; i < Bytes; ++i) c.group[i] = 0;
        char out[Chars];
        Encode(out, c.group);
        for (int i = Reach(k); i < Chars; ++i) out[i] = Pad;
        c.count = 0;
        return put_chars(c, out, Chars);
    }
    static constexpr encoder_ops ops = {nullptr, feed, feed, nullptr, carry, close};
};

constexpr int base64_reach(int k) { return k + 1; }
constexpr int base32_reach(int k) { return (8 * k + 4) / 5; }
constexpr int hex_reach(int) { return 2; }

template <vector_groups Vector>
using base64_coder = group_coder<3, 4, base64_group, base64_reach, '=', base64_groups<Vector>>;

// The feed of each path, flattened: the line loop and the vector step
// compiled together for the path's instructions.
bool feed_scalar(encode_call &c, const unsigned char *p, size_t n) { return base64_coder<no_vector>::feed(c, p, n); }

#if defined(__x86_64__)
VORL_SSSE3 __attribute__((flatten)) bool feed_ssse3(encode_call &c, const unsigned char *p, size_t n) {
    return base64_coder<encode_ssse3>::feed(c, p, n);
}

VORL_AVX2 __attribute__((flatten)) bool feed_avx2(encode_call &c, const unsigned char *p, size_t n) {
    return base64_coder<encode_avx2>::feed(c, p, n);
}
#endif

bool base64_feed(encode_call &c, const unsigned char *p, size_t n) {
#if defined(__x86_64__)
    switch (base64_current_path()) {
    case base64_path::avx2: return feed_avx2(c, p, n);
    case base64_path::ssse3: return feed_ssse3(c, p, n);
    case base64_path::scalar: break;
    }
#endif
    return feed_scalar(c, p, n);
}

}  // namespace

const encoder_ops base64_encoder = {nullptr, base64_feed, base64_feed, nullptr, base64_coder<no_vector>::carry,
                                    base64_coder<no_vector>::close};
const encoder_ops old_base64_encoder = group_coder<3, 4, old_base64_group, base64_reach, '='>::ops;
const encoder_ops base32_encoder = group_coder<5, 8, base32_group, base32_reach, '6'>::ops;
const encoder_ops hex_encoder = group_coder<1, 2, hex_group, hex_reach, '0'>::ops;

}  // namespace vorl::encdec
