// encode_fuzz.cc - the transfer encoders and the one-call wrappers.
//
// The first bytes choose the encoding (an unknown number included), the
// terminator convention (an invalid one included), the line length and the
// file name; the rest is fed to encode_bigvstring in pieces whose lengths
// and line ends come from the input.  The same bytes then go through
// encdec_one and hugeencdec_one in both directions.  Nothing may crash or
// overrun, every line handed over fits a bigvstring, and a run ends
// finished after its last call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace {

rp_replyval check_line(void *, const bigvstring *line, da_flags flags) {
    if (line->length < 0 || line->length > BIGVSTRING_CAPACITY || flags > 1) abort();
    return RP_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    auto encoding = static_cast<content_encodings>(data[0] % (CONTENT_ENCODING_COUNT + 1) - 1);
    auto terminator = static_cast<encdec_terminators>(data[1] % 7);
    int32_t maxlen = static_cast<int16_t>(data[2] | data[3] << 8) * (data[4] & 0x80 ? 4 : 1);
    size_t name_length = data[4] & 0x1f;
    data += 5;
    size -= 5;
    name_length = name_length < size ? name_length : size;
    vstring name;
    name.length = static_cast<int32_t>(name_length);
    std::memcpy(name.body, data, name_length);

    encdec_type rec;
    encdec_init(&rec, TRUE, encoding, terminator, maxlen, &name);
    bigvstring piece;
    size_t at = name_length;
    while (at < size) {
        uint8_t control = data[at++];
        size_t n = control & 0x3f;
        if (control & 0x40) n *= 97;
        n = n < size - at ? n : size - at;
        std::memcpy(piece.body, data + at, n);
        piece.length = static_cast<int32_t>(n);
        at += n;
        encode_bigvstring(&piece, control & 0x80, at >= size, nullptr, check_line, &rec);
    }
    piece.length = 0;
    encode_bigvstring(&piece, FALSE, TRUE, nullptr, check_line, &rec);
    if (!rec.finished) abort();

    size_t n = size < BIGVSTRING_CAPACITY ? size : BIGVSTRING_CAPACITY;
    for (boolean encode : {TRUE, FALSE}) {
        bigvstring line;
        std::memcpy(line.body, data, n);
        line.length = static_cast<int32_t>(n);
        encdec_one(encode, encoding, &line, static_cast<int32_t>(name_length), name_length & 1);
        if (line.length < 0 || line.length > BIGVSTRING_CAPACITY) abort();
        hugevstring huge;
        size_t h = size < HUGEVSTRING_CAPACITY ? size : HUGEVSTRING_CAPACITY;
        std::memcpy(huge.body, data, h);
        huge.length = static_cast<int32_t>(h);
        hugeencdec_one(encode, encoding, &huge, 0, FALSE);
        if (huge.length < 0 || huge.length > HUGEVSTRING_CAPACITY) abort();
    }
    return 0;
}
