// x400_escapes_fuzz.cc - both escape codecs on arbitrary text: the
// PrintableString escapes and the brace notation, each way.  Results stay
// within 252 characters; 7-bit text whose escape form fits decodes back to
// itself; octets written as braces decode back to themselves when they
// fit.  The first byte chooses the flags and the start position.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorl/x400/strings.h"
#include "x400_fuzz_kit.h"

using namespace x400fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t opts = data[0];
    const vstring src = text<vstring>(data + 1, size - 1);
    vstring enc, dec;
    const int r = x400_ascii_to_printablestring(&enc, &src);
    check(enc.length <= VSTRING_CAPACITY && r >= -1 && r <= 1, "escape result");
    check(x400_is_printablestring(&enc), "escapes are a PrintableString");
    check(x400_printablestring_to_ascii(&dec, &enc), "escapes decode");
    if (r == 1) check(dec.length == src.length && std::memcmp(dec.body, src.body, src.length) == 0, "round trip");
    x400_printablestring_to_ascii(&dec, &src);
    check(dec.length <= VSTRING_CAPACITY, "decoded length");

    // Appending (flag 1 clear) behind a prefix of the input's own bytes.
    const bool replace = (opts & X400_TELETEX_REPLACE) != 0;
    vstring braces = text<vstring>(data + 1, replace ? 0 : std::min<size_t>(size - 1, opts >> 2));
    const int32_t before = braces.length;
    const bool fit = x400_teletexstring_to_ascii(&braces, &src, opts & 3);
    check(braces.length <= VSTRING_CAPACITY, "brace length");
    vstring octets;
    const bool back = x400_ascii_to_teletexstring(&octets, &braces, before + 1);
    if (fit) {
        check(back, "braces decode");
        check(octets.length == src.length && std::memcmp(octets.body, src.body, src.length) == 0, "brace round trip");
    }
    x400_ascii_to_teletexstring(&octets, &src, opts);
    check(octets.length <= VSTRING_CAPACITY, "octets length");
    return 0;
}
