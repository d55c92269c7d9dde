// sasl_codec_fuzz.cc - the SASL exchange codecs on arbitrary bytes.
//
// The first byte picks an output limit (0 to 255, or the decoder's full
// need); the rest is decoded as base64 into a buffer of exactly that size
// with guard bytes behind, checked with the UTF-8 scan, and encoded and
// decoded back.  Nothing may be written at or beyond the limit; an encoding
// with room for the whole text decodes back to the input; one cut short
// ends at a group boundary and decodes to a prefix of the input; a
// successful decoding re-encodes to text that decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorl/sasl/sasl.h"

namespace {

constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 16;

// A buffer of `max` bytes followed by guard bytes.
struct Guarded {
    std::vector<char> buf;
    unsigned max;
    explicit Guarded(unsigned n) : buf(n + kGuardBytes, char(kGuard)), max(n) {}
    char *data() { return buf.data(); }
    void check() const {
        for (std::size_t k = max; k < buf.size(); ++k)
            if ((unsigned char)buf[k] != kGuard) __builtin_trap();
    }
};

void expect(bool ok) {
    if (!ok) __builtin_trap();
}

// Decodes text (which must succeed) into exactly its size and returns it.
std::vector<char> decode_all(const char *text, unsigned len) {
    Guarded out(len / 4 * 3 + 3 + 1);
    unsigned n = 0;
    expect(sasl_decode64(text, len, out.data(), out.max, &n) == SASL_OK);
    out.check();
    expect(n < out.max && out.buf[n] == '\0');
    return std::vector<char>(out.buf.begin(), out.buf.begin() + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const char *in = reinterpret_cast<const char *>(data + 1);
    const unsigned inlen = unsigned(size - 1);
    const unsigned limit = data[0] == 255 ? inlen / 4 * 3 + 4 : data[0];

    // Decoding under the chosen limit.
    Guarded dec(limit);
    unsigned declen = 0xFFFFFFFF;
    int rc = sasl_decode64(in, inlen, dec.data(), dec.max, &declen);
    dec.check();
    expect(rc == SASL_OK || rc == SASL_BADPROT || rc == SASL_BUFOVER);
    if (rc == SASL_OK) {
        expect(declen < dec.max && dec.buf[declen] == '\0');
        // Re-encoded, the bytes decode to themselves.
        Guarded enc((declen + 2) / 3 * 4 + 1);
        unsigned enclen = 0;
        expect(sasl_encode64(dec.data(), declen, enc.data(), enc.max, &enclen) == SASL_OK);
        enc.check();
        expect(decode_all(enc.data(), enclen) == std::vector<char>(dec.buf.begin(), dec.buf.begin() + declen));
    } else {
        expect(declen == 0xFFFFFFFF);
    }

    // The UTF-8 scan, by length and up to the first NUL.
    if (inlen > 0) sasl_utf8verify(in, inlen);  // 0 would mean "up to a NUL"
    std::vector<char> text(in, in + inlen);
    text.push_back('\0');
    sasl_utf8verify(text.data(), 0);

    // Encoding with room for everything, then under the chosen limit.
    const unsigned full = (inlen + 2) / 3 * 4;
    Guarded whole(full + 1);
    unsigned len = 0;
    expect(sasl_encode64(in, inlen, whole.data(), whole.max, &len) == SASL_OK);
    whole.check();
    expect(len == full && whole.buf[len] == '\0');
    expect(decode_all(whole.data(), len) == std::vector<char>(in, in + inlen));

    Guarded cut(limit);
    len = 0xFFFFFFFF;
    expect(sasl_encode64(in, inlen, cut.data(), cut.max, &len) == SASL_OK);
    cut.check();
    if (limit == 0) {
        expect(len == 0);
    } else {
        expect(len % 4 == 0 && len < limit && cut.buf[len] == '\0');
        expect(memcmp(cut.data(), whole.data(), len) == 0);
    }
    return 0;
}
