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
// Diagnostics: none.

#include <algorithm>
#include <array>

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

// Many base64 groups: two at a time from one 8-byte load while 8 bytes
// can be read, so 6 source bytes give 8 characters in a single store.
inline void base64_groups(char *out, const unsigned char *p, size_t groups, size_t readable) {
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
                    if (!break_line(c)) return false;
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

}  // namespace

const encoder_ops base64_encoder = group_coder<3, 4, base64_group, base64_reach, '=', base64_groups>::ops;
const encoder_ops old_base64_encoder = group_coder<3, 4, old_base64_group, base64_reach, '='>::ops;
const encoder_ops base32_encoder = group_coder<5, 8, base32_group, base32_reach, '6'>::ops;
const encoder_ops hex_encoder = group_coder<1, 2, hex_group, hex_reach, '0'>::ops;

}  // namespace vorl::encdec
