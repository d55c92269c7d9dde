// decode_groups.cc - the group decoders with skipped stretches: base64, the
// old base64 bit order, base32 and hexadecimal.
//
// Interface: decode_base64, decode_old_base64, decode_base32,
// decode_hexadecimal (util/encdec_internal.h).
//
// Characters are read through a 256-entry table: 0 and up a value, -1 the
// padding character, -2 "*", which opens and closes a stretch that is
// skipped (the run's quoted; it lasts across calls), -3 everything else,
// which is ignored wherever it stands.  A complete group writes the bytes
// its data values fill; a group of padding only ends the data: the run is
// finished and the rest of the input is ignored.  An incomplete group is
// carried to the next call in the run's overflow, and its characters are
// replayed as members of the group even when that call starts inside a
// skipped stretch (else a group split by a "*" stretch across two calls
// would lose its first part).  On the last call an incomplete group writes
// nothing and the output line is flushed with eol 0.
//
// Runs of whole groups of data characters, the bulk of any real input,
// are decoded a word at a time through tables of each character's value
// already placed in the group's number, straight into the output line
// whenever the byte sink would only append them.  Base64 goes 32 or 16
// characters a step where the processor has AVX2 or SSSE3
// (util/base64_path.h); a step ends the vector run before the first
// characters that are not all data, and the word-wise code goes on from
// there.  With AVX2 a byte is a data character unless the bit of its high
// nibble's class is set in its low nibble's entry (two lookups and one
// test a step); its value is the byte plus an offset chosen by the high
// nibble ("/" takes its neighbour's entry).  With SSSE3 bytes are checked
// and converted by range.  Multiply-adds pack four values into 24 bits and
// byte shuffles (and with AVX2 a lane permute) pack the groups' bytes.
// The nibble tables are made from the alphabet and checked against it
// when compiled.  The vector functions are compiled for their extensions
// alone and called only where the processor has them.
//
// Hexadecimal reads its digits with convertci; there "=" discards a digit
// held alone and the next digit, "==" ends the data, and "=" keeps that
// meaning inside skipped stretches.
//
// Diagnostics: none; no input is an error.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/base64_path.h"
#include "util/decode_internal.h"
#include "vorl/util/strings.h"

namespace vorl::encdec {
namespace {

constexpr signed char PAD = -1, SKIP = -2, IGNORED = -3;

using decoding_table = std::array<signed char, 256>;

constexpr decoding_table make_table(std::string_view alphabet, std::string_view folded, char pad) {
    decoding_table t{};
    t.fill(IGNORED);
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    for (size_t i = 0; i < folded.size(); ++i) t[static_cast<unsigned char>(folded[i])] = static_cast<signed char>(i);
    t[static_cast<unsigned char>(pad)] = PAD;
    t['*'] = SKIP;
    return t;
}

constexpr decoding_table base64_decoding =
    make_table("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "", '=');
// Base32 reads letters of either case.
constexpr decoding_table base32_decoding =
    make_table("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "abcdefghijklmnopqrstuvwxyz", '6');

static_assert(base64_decoding['/'] == 63 && base64_decoding['='] == PAD && base64_decoding['\n'] == IGNORED);
static_assert(base32_decoding['z'] == 25 && base32_decoding['5'] == 31 && base32_decoding['6'] == PAD);

// One group encoding: bits per character, characters and bytes per group,
// and the bit order (old base64 puts the first character lowest).
struct group_format {
    const decoding_table &table;
    int bits;
    int chars;
    int bytes;
    bool low_first;
};

constexpr group_format base64_format{base64_decoding, 6, 4, 3, false};
constexpr group_format old_base64_format{base64_decoding, 6, 4, 3, true};
constexpr group_format base32_format{base32_decoding, 5, 8, 5, false};

// The group being read: its raw characters (padding included), the data
// values among them and their accumulated bits.
struct group_state {
    int n = 0;
    int k = 0;
    uint64_t acc = 0;
    char raw[8];
};

// Per position in a group, each character's value already shifted into
// its place in the group's number; a character that is not a data value
// sets the top bit instead.
template <const group_format &F>
struct placed_values {
    static constexpr uint64_t bad = uint64_t{1} << 63;
    uint64_t at[F.chars][256];
    constexpr placed_values() : at{} {
        for (int j = 0; j < F.chars; ++j) {
            int shift = F.low_first ? F.bits * j : F.bits * (F.chars - 1 - j);
            for (int ch = 0; ch < 256; ++ch) {
                signed char v = F.table[static_cast<size_t>(ch)];
                at[j][ch] = v >= 0 ? static_cast<uint64_t>(v) << shift : bad;
            }
        }
    }
};

template <const group_format &F>
constexpr placed_values<F> placed{};

// For the AVX2 base64 step: the high nibbles whose data characters have
// the same set of low nibbles form a class with a bit of its own; a low
// nibble's entry holds the bits of the classes that do not take it.  roll
// holds each high nibble's offset from character to value.
struct nibble_tables {
    std::array<unsigned char, 16> lo{}, hi{};
    std::array<signed char, 16> roll{};
};

constexpr int base64_value(int ch) { return base64_decoding[static_cast<size_t>(ch)]; }

// "/" is looked up one entry below its high nibble.
constexpr int roll_index(int ch) { return (ch >> 4) - (ch == '/'); }

constexpr nibble_tables make_nibble_tables() {
    nibble_tables t;
    std::array<unsigned, 16> takes{};  // per high nibble, the low nibbles of its data characters
    for (int ch = 0; ch < 256; ++ch)
        if (base64_value(ch) >= 0) takes[ch >> 4] |= 1u << (ch & 15);
    std::array<unsigned, 8> classes{};
    int n = 0;
    for (int h = 0; h < 16; ++h) {
        int k = 0;
        while (k < n && classes[k] != takes[h]) ++k;
        if (k == n) classes[n++] = takes[h];  // more than eight classes fails to compile
        t.hi[h] = static_cast<unsigned char>(1u << k);
    }
    for (int l = 0; l < 16; ++l)
        for (int k = 0; k < n; ++k)
            if ((classes[k] >> l & 1) == 0) t.lo[l] = static_cast<unsigned char>(t.lo[l] | 1u << k);
    for (int ch = 0; ch < 256; ++ch)
        if (base64_value(ch) >= 0) t.roll[roll_index(ch)] = static_cast<signed char>(base64_value(ch) - ch);
    return t;
}

constexpr nibble_tables nibbles = make_nibble_tables();

constexpr bool nibble_tables_exact() {
    for (int ch = 0; ch < 256; ++ch) {
        bool data = (nibbles.lo[ch & 15] & nibbles.hi[ch >> 4]) == 0;
        if (data != (base64_value(ch) >= 0)) return false;
        if (data && ch + nibbles.roll[roll_index(ch)] != base64_value(ch)) return false;
    }
    return true;
}
static_assert(nibble_tables_exact());

#if defined(__x86_64__)
#define VORL_SSSE3 __attribute__((target("ssse3")))
#define VORL_AVX2 __attribute__((target("avx2")))
#define VORL_ALWAYS_INLINE inline __attribute__((always_inline))

// Sixteen characters a step, checked and turned into values by range, the
// values packed by multiply-adds and a byte shuffle.  Stores 16 bytes, of
// which 12 count.
VORL_SSSE3 VORL_ALWAYS_INLINE bool decode16(const char *p, unsigned char *o) {
    auto in_range = [](__m128i c, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i upper = in_range(c, 'A', 'Z'), lower = in_range(c, 'a', 'z'), digit = in_range(c, '0', '9');
    const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+')), slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
    const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
    if (_mm_movemask_epi8(valid) != 0xffff) return false;
    __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
    shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
    shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
    shift = _mm_or_si128(shift, _mm_and_si128(plus, _mm_set1_epi8(62 - '+')));
    shift = _mm_or_si128(shift, _mm_and_si128(slash, _mm_set1_epi8(63 - '/')));
    const __m128i values = _mm_add_epi8(c, shift);
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups24 = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(groups24, order));
    return true;
}

VORL_SSSE3 VORL_ALWAYS_INLINE size_t decode_sixteens(const char *p, size_t groups, unsigned char *o) {
    size_t g = 0;
    for (; g + 4 <= groups && decode16(p, o); g += 4, p += 16, o += 12) {
    }
    return g;
}

VORL_SSSE3 size_t decode_ssse3(const char *p, size_t groups, unsigned char *o) {
    return decode_sixteens(p, groups, o);
}

template <typename T>
VORL_AVX2 VORL_ALWAYS_INLINE __m256i table256(const std::array<T, 16> &t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t.data())));
}

// Thirty-two characters a step; stores 32 bytes, of which 24 count.  What
// is left (or the step that holds another character) goes on sixteen at a
// time.  Long inputs come from memory faster with the lines a kilobyte
// ahead asked for.
VORL_AVX2 size_t decode_avx2(const char *p, size_t groups, unsigned char *o) {
    const __m256i lo_table = table256(nibbles.lo), hi_table = table256(nibbles.hi);
    const __m256i roll_table = table256(nibbles.roll);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i order =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    size_t g = 0;
    for (; g + 8 <= groups; g += 8, p += 32, o += 24) {
        _mm_prefetch(p + 1024, _MM_HINT_T0);
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
        const __m256i lo = _mm256_and_si256(c, nibble);
        const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lo_table, lo), _mm256_shuffle_epi8(hi_table, hi));
        if (!_mm256_testz_si256(bad, bad)) break;
        const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
        const __m256i values = _mm256_add_epi8(c, _mm256_shuffle_epi8(roll_table, _mm256_add_epi8(hi, slash)));
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups24 = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups24, order), gather);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), packed);
    }
    return g + decode_sixteens(p, groups - g, o);
}

#endif

// Decodes up to groups whole groups of data characters from p into o and
// returns how many were whole.  Each group is read with one load and
// written with one 8-byte store, of which its bytes count, so o needs 8
// bytes of room beyond the groups' bytes.  Kept apart from the decoder's
// state so that the stores into o cannot make the compiler reload it.
// Base64 goes through the vector steps first (their stores reach no
// further).
template <const group_format &F>
size_t decode_groups(const char *p, size_t groups, unsigned char *o) {
    size_t g = 0;
#if defined(__x86_64__)
    if constexpr (&F == &base64_format) {
        switch (base64_current_path()) {
        case base64_path::avx2: g = decode_avx2(p, groups, o); break;
        case base64_path::ssse3: g = decode_ssse3(p, groups, o); break;
        case base64_path::scalar: break;
        }
        p += g * F.chars;
        o += g * F.bytes;
    }
#endif
    using chars_word = std::conditional_t<F.chars == 8, uint64_t, uint32_t>;
    static_assert(sizeof(chars_word) == F.chars && std::endian::native == std::endian::little);
    const auto &at = placed<F>.at;
    if constexpr (F.chars == 4) {
        // Two groups a step: eight characters in, six bytes out.
        for (; g + 2 <= groups; g += 2, p += 8, o += 6) {
            uint64_t w;
            std::memcpy(&w, p, sizeof w);
            uint64_t a = at[0][w & 255] | at[1][w >> 8 & 255] | at[2][w >> 16 & 255] | at[3][w >> 24 & 255];
            uint64_t b = at[0][w >> 32 & 255] | at[1][w >> 40 & 255] | at[2][w >> 48 & 255] | at[3][w >> 56];
            if ((a | b) & placed_values<F>::bad) break;
            uint64_t bytes = F.low_first ? a | b << 24 : __builtin_bswap64((a << 24 | b) << 16);
            std::memcpy(o, &bytes, sizeof bytes);
        }
    }
    for (; g < groups; ++g, p += F.chars, o += F.bytes) {
        chars_word w;
        std::memcpy(&w, p, sizeof w);
        uint64_t acc = 0;
        for (int j = 0; j < F.chars; ++j) acc |= at[j][static_cast<unsigned char>(w >> (8 * j))];
        if (acc & placed_values<F>::bad) return g;
        uint64_t bytes = F.low_first ? acc : __builtin_bswap64(acc << (64 - 8 * F.bytes));
        std::memcpy(o, &bytes, sizeof bytes);
    }
    return groups;
}

template <const group_format &F>
class group_decoder {
public:
    explicit group_decoder(const decode_call &c) : c_(c), out_(c) {}

    void run() {
        encdec_type *rec = c_.rec;
        // The carried group comes first, outside any skipped stretch.
        std::string_view carried(rec->overflow.body, static_cast<size_t>(std::clamp<int32_t>(rec->overflow.length, 0, VSTRING_CAPACITY)));
        for (char ch : carried) {
            signed char v = F.table[static_cast<unsigned char>(ch)];
            if ((v >= 0 || v == PAD) && !member(ch, v)) return end_of_data();
        }
        std::string_view in = input_of(c_);
        for (size_t i = 0; i < in.size();) {
            if (g_.n == 0 && rec->quoted == 0) {
                i += whole_groups(in.data() + i, in.size() - i);
                if (i == in.size()) break;
            }
            char ch = in[i++];
            signed char v = F.table[static_cast<unsigned char>(ch)];
            if (rec->quoted != 0) {
                if (v == SKIP) rec->quoted = 0;
            } else if (v == SKIP) {
                rec->quoted = 1;
            } else if (v != IGNORED && !member(ch, v)) {
                return end_of_data();
            }
        }
        if (c_.last) {
            out_.flush(0);
        } else {
            out_.drain();
            carry_group(rec, g_.raw, g_.n);
        }
    }

private:
    // Decodes the groups of data characters only that start p, straight
    // into the output line while the sink would only append them, else into
    // the staging area; returns the characters used.
    size_t whole_groups(const char *p, size_t n) {
        size_t used = 0;
        while (n - used >= static_cast<size_t>(F.chars)) {
            size_t groups = (n - used) / F.chars;
            const int32_t direct = direct_groups();
            unsigned char *o;
            if (direct > 0) {
                groups = std::min(groups, static_cast<size_t>(direct));
                o = reinterpret_cast<unsigned char *>(c_.rec->buffer.body + c_.rec->buffer.length);
            } else {
                if (direct == 0) groups = 1;
                if (out_.room() < F.bytes + slack) out_.drain();
                groups = std::min(groups, (out_.room() - slack) / F.bytes);
                o = out_.reserve(0);
            }
            size_t done = decode_groups<F>(p + used, groups, o);
            if (direct > 0)
                c_.rec->buffer.length += static_cast<int32_t>(done * F.bytes);
            else
                out_.commit(done * F.bytes);
            used += done * F.chars;
            if (done < groups) break;
        }
        return used;
    }

    // The store of each group is 8 bytes wide.
    static constexpr size_t slack = 8;

    // How many groups fit straight into the output line; -1 when they go
    // through the staging area, 0 when the line is about to be cut (one
    // group then goes through the staging area, whose sink cuts the line,
    // and the next ones straight into the new line).
    int32_t direct_groups() {
        if (plain_room(c_) < 0) return -1;
        out_.drain();
        const int32_t stored = static_cast<int32_t>(sizeof c_.rec->buffer.body - slack) - c_.rec->buffer.length;
        const int32_t room = std::min(plain_room(c_), stored);
        return room >= F.bytes ? room / F.bytes : 0;
    }

    void write_bytes(uint64_t acc, int count) {
        unsigned char *p = out_.reserve(static_cast<size_t>(count));
        for (int j = 0; j < count; ++j)
            p[j] = static_cast<unsigned char>(F.low_first ? acc >> (8 * j) : acc >> (8 * (F.bytes - 1 - j)));
        out_.commit(static_cast<size_t>(count));
    }

    // Adds a data value or a padding character; false when a group of
    // padding only is complete.
    bool member(char ch, signed char v) {
        g_.raw[g_.n++] = ch;
        if (v >= 0) {
            g_.acc = F.low_first ? g_.acc | static_cast<uint64_t>(v) << (F.bits * g_.k)
                                 : g_.acc << F.bits | static_cast<uint64_t>(v);
            ++g_.k;
        }
        if (g_.n < F.chars) return true;
        if (g_.k == 0) return false;
        uint64_t acc = F.low_first ? g_.acc : g_.acc << (F.bits * (F.chars - g_.k));
        write_bytes(acc, F.bytes * g_.k / F.chars);
        g_ = group_state{};
        return true;
    }

    void end_of_data() {
        c_.rec->finished = 1;
        out_.flush(0);
    }

    const decode_call &c_;
    byte_stage out_;
    group_state g_;
};

// Hexadecimal: a digit held alone is carried to the next call; the state
// after an "=" is not.
void decode_hex(const decode_call &c) {
    encdec_type *rec = c.rec;
    byte_stage out(c);
    int32_t held = -1;
    bool discard_next = false;
    if (rec->overflow.length > 0) {
        int32_t v = convertci(static_cast<unsigned char>(rec->overflow.body[0]));
        if (v >= 0) held = v;
    }
    for (char ch : input_of(c)) {
        int32_t v = convertci(static_cast<unsigned char>(ch));
        if (v == -1) {
            if (discard_next) {
                rec->finished = 1;
                return out.flush(0);
            }
            held = -1;
            discard_next = true;
        } else if (rec->quoted != 0) {
            if (v == -2) rec->quoted = 0;
        } else if (v == -2) {
            rec->quoted = 1;
        } else if (v >= 0) {
            if (discard_next)
                discard_next = false;
            else if (held < 0)
                held = v;
            else {
                out.put(static_cast<unsigned char>(held << 4 | v));
                held = -1;
            }
        }
    }
    if (c.last) return out.flush(0);
    out.drain();
    char digit = held >= 0 ? convertic(held) : 0;
    carry_group(rec, &digit, held >= 0 ? 1 : 0);
}

}  // namespace

void decode_base64(const decode_call &c) { group_decoder<base64_format>(c).run(); }
void decode_old_base64(const decode_call &c) { group_decoder<old_base64_format>(c).run(); }
void decode_base32(const decode_call &c) { group_decoder<base32_format>(c).run(); }
void decode_hexadecimal(const decode_call &c) { decode_hex(c); }

}  // namespace vorl::encdec
