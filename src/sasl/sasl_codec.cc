// sasl_codec.cc - base64 of exchange data, the UTF-8 check and the
// erasing of passwords.
//
// Interface (vorl/sasl/sasl.h): sasl_encode64, sasl_decode64,
// sasl_utf8verify, sasl_erasepass; also the services table's encode64,
// decode64, utf8verify and erasepass slots.
//
// Encoding (RFC 4648 alphabet, "=" padding) writes a group of four
// characters only while it and the closing NUL fit in outmax, so a short
// buffer cuts the text after its last whole group; it never fails.
//
// Decoding reads groups of four characters.  The first two of a group must
// be in the alphabet (else SASL_BADPROT); padding, or any other character
// outside the alphabet, in the third or fourth place ends the text
// successfully and whatever follows is ignored.  The bytes and their NUL
// must fit in outmax, else SASL_BUFOVER (the bytes written so far are then
// neither terminated nor counted).  Nothing is ever written at or beyond
// out + outmax.
//
// The UTF-8 check is a well-formedness scan only: a stop byte (NUL, LF, CR,
// 0xFE, 0xFF) before the end of the text, a continuation byte where none
// is expected or a missing continuation byte fails; a sequence cut short
// by the end of the text passes, and so do the lead bytes of five and six
// byte sequences.
//
// Diagnostics: none beyond the result codes.

#include <bit>
#include <cstdint>
#include <cstring>

#include "sasl/sasl_internal.h"

namespace {

constexpr char sasl_base64e[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 127 marks a byte outside the alphabet ("=" included); values 0 to 63
// never have bit 0x40 set, so one test covers four lookups.
constexpr unsigned char kBad = 127;
constexpr struct Base64Inverse {
    unsigned char v[256];
    constexpr Base64Inverse() : v{} {
        for (unsigned char &c : v) c = kBad;
        for (int k = 0; k < 64; ++k) v[(unsigned char)sasl_base64e[k]] = (unsigned char)k;
    }
} sasl_base64d;

constexpr bool bad(unsigned char value) { return (value & 0x40) != 0; }

// Byte classes: the length of the sequence a lead byte starts, kCont for a
// continuation byte, kStop for the bytes that end the scan.
constexpr unsigned char kCont = 32, kStop = 64;
constexpr struct Utf8Classes {
    unsigned char v[256];
    constexpr Utf8Classes() : v{} {
        for (int b = 0; b < 256; ++b)
            v[b] = b == 0x00 || b == 0x0A || b == 0x0D || b == 0xFE || b == 0xFF ? kStop
                   : b >= 0x80 && b <= 0xBF                                    ? kCont
                   : b >= 0xC0 && b <= 0xDF                                    ? 2
                   : b >= 0xE0 && b <= 0xEF                                    ? 3
                   : b >= 0xF0 && b <= 0xF7                                    ? 4
                   : b >= 0xF8 && b <= 0xFB                                    ? 5
                   : b >= 0xFC && b <= 0xFD                                    ? 6
                                                                               : 1;
    }
} utf8_table;

// Two characters for every 12 bits: a group of three bytes takes two
// lookups.
constexpr struct Base64Pairs {
    char v[4096][2];
    constexpr Base64Pairs() : v{} {
        for (int k = 0; k < 4096; ++k) {
            v[k][0] = sasl_base64e[k >> 6];
            v[k][1] = sasl_base64e[k & 63];
        }
    }
} pairs;

// The four characters of the three bytes a, b, c.
inline void encode_group(unsigned a, unsigned b, unsigned c, char *out) {
    const uint32_t v = (a << 16) | (b << 8) | c;
    memcpy(out, pairs.v[v >> 12], 2);
    memcpy(out + 2, pairs.v[v & 0xfff], 2);
}

// For whole groups: each character's bits already in place in the three
// output bytes (first byte lowest), and bit 24 for a character outside the
// alphabet, so a group is four lookups and one OR.
constexpr uint32_t kOutside = 1u << 24;
constexpr struct Base64Placed {
    uint32_t v[4][256];
    constexpr Base64Placed() : v{} {
        for (int c = 0; c < 256; ++c) {
            const uint32_t x = sasl_base64d.v[c];
            if (bad((unsigned char)x)) {
                for (auto &place : v) place[c] = kOutside;
                continue;
            }
            v[0][c] = x << 2;
            v[1][c] = (x >> 4) | ((x & 15) << 12);
            v[2][c] = ((x >> 2) << 8) | ((x & 3) << 22);
            v[3][c] = x << 16;
        }
    }
} placed;

inline uint32_t group_bits(const unsigned char *p) {
    return placed.v[0][p[0]] | placed.v[1][p[1]] | placed.v[2][p[2]] | placed.v[3][p[3]];
}

}  // namespace

VORL_API int sasl_encode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen) {
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    unsigned written = 0;
    if (outmax == 0 || out == nullptr) {
        if (outlen != nullptr) *outlen = 0;
        return SASL_OK;
    }
    // Whole groups that fit with the NUL after them.
    unsigned room = (outmax - 1) / 4;
    unsigned groups = inlen / 3 < room ? inlen / 3 : room;
    char *o = out;
    for (unsigned g = 0; g < groups; ++g, p += 3, o += 4) encode_group(p[0], p[1], p[2], o);
    written = groups * 4;
    unsigned rest = inlen - groups * 3;
    if (rest > 0 && rest < 3 && groups < room) {
        encode_group(p[0], rest == 2 ? p[1] : 0, 0, o);
        o[3] = '=';
        if (rest == 1) o[2] = '=';
        written += 4;
    }
    out[written] = '\0';
    if (outlen != nullptr) *outlen = written;
    return SASL_OK;
}

VORL_API int sasl_decode64(const char *in, unsigned inlen, char *out, unsigned outmax, unsigned *outlen) {
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    const unsigned char *end = p + inlen;
    const unsigned char *d = sasl_base64d.v;
    unsigned n = 0;
    if (inlen != 0 && in == nullptr) return SASL_BADPROT;
    // Pairs of whole groups while an 8-byte store fits, then single groups
    // while three bytes and a NUL fit.
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8 && n + 9 <= outmax) {
            const uint32_t lo = group_bits(p), hi = group_bits(p + 4);
            if ((lo | hi) & kOutside) break;
            const uint64_t v = lo | uint64_t(hi) << 24;
            memcpy(out + n, &v, 8);
            n += 6;
            p += 8;
        }
    }
    while (end - p >= 4 && n + 4 <= outmax) {
        const uint32_t v = group_bits(p);
        if (v & kOutside) break;
        out[n] = char(v);
        out[n + 1] = char(v >> 8);
        out[n + 2] = char(v >> 16);
        n += 3;
        p += 4;
    }
    // The group that ends the text, a short buffer or a short tail.
    while (p != end) {
        if (end - p < 2) return SASL_BADPROT;
        unsigned a = d[p[0]], b = d[p[1]];
        if (bad((unsigned char)(a | b))) return SASL_BADPROT;
        if (n >= outmax) return SASL_BUFOVER;
        out[n++] = char((a << 2) | (b >> 4));
        unsigned c = end - p > 2 ? d[p[2]] : kBad;
        if (bad((unsigned char)c)) break;
        if (n >= outmax) return SASL_BUFOVER;
        out[n++] = char(((b & 15) << 4) | (c >> 2));
        unsigned e = end - p > 3 ? d[p[3]] : kBad;
        if (bad((unsigned char)e)) break;
        if (n >= outmax) return SASL_BUFOVER;
        out[n++] = char(((c & 3) << 6) | e);
        p += 4;
    }
    if (n >= outmax) return SASL_BUFOVER;
    out[n] = '\0';
    if (outlen != nullptr) *outlen = n;
    return SASL_OK;
}

VORL_API int sasl_utf8verify(const char *str, unsigned len) {
    if (str == nullptr) return len == 0 ? SASL_OK : SASL_BADPROT;
    if (len == 0) len = unsigned(strlen(str));
    const auto *p = reinterpret_cast<const unsigned char *>(str);
    unsigned expected = 0;
    for (unsigned k = 0; k < len; ++k) {
        unsigned cls = utf8_table.v[p[k]];
        if (cls == kStop) return SASL_BADPROT;  // a stop byte before the end
        if (cls == kCont) {
            if (expected == 0) return SASL_BADPROT;
            --expected;
        } else {
            if (expected > 0) return SASL_BADPROT;
            expected = cls - 1;
        }
    }
    return SASL_OK;
}

VORL_API void sasl_erasepass(char *pass, unsigned len) {
    if (pass != nullptr && len != 0) explicit_bzero(pass, len);
}
