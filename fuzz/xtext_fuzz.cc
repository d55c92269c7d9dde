// xtext_fuzz.cc - xtext decoding and encoding of arbitrary bytes.
//
// The first byte picks a severity and the second a limit; the rest is fed
// to both decoders and, as raw text and as display form, to the encoder.
// None may crash or overrun, and whenever a value decodes and re-encodes
// without loss (under any severity but 1), decoding the re-encoded xtext gives the same display form.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "vorl/util/strings.h"
#include "vorl/util/xtext.h"

namespace {

bool same(const vstring &a, const vstring &b) {
    return a.length == b.length && memcmp(a.body, b.body, static_cast<size_t>(a.length)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int32_t severity = static_cast<int8_t>(data[0]) % 8;
    const int32_t limit = static_cast<int8_t>(data[1]) * 2;
    const char *text = reinterpret_cast<const char *>(data + 2);
    const int32_t n = static_cast<int32_t>(size - 2);

    auto big = std::make_unique<bigvstring>();
    auto bigout = std::make_unique<bigvstring>();
    biginitstring(big.get(), text, n);
    bigdecode_xtext(bigout.get(), big.get());
    bigdecode_xtext(big.get(), big.get());

    vstring src, shown, wire, again;
    initstring(&src, text, n);
    encode_xtext(&wire, &src, limit, severity);
    encode_xtext(&wire, &src, -limit, severity);
    // Severity 1 leaves out a leading "rfc822;", so it is not a round trip.
    if (decode_xtext(&shown, &src) && severity != 1 && encode_xtext(&wire, &shown, 0, severity)) {
        if (!decode_xtext(&again, &wire) || !same(again, shown)) __builtin_trap();
    }
    encode_xtext(&src, &src, limit, severity);
    return 0;
}
