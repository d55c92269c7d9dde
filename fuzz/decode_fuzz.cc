// decode_fuzz.cc - the transfer decoders on arbitrary input.
//
// The first byte picks the encoding (unknown numbers included) and the
// terminator convention, the second the line length (body or header use)
// and the seed of the cutting: the rest is handed to decode_bigvstring in
// pieces that end at every line feed and at lengths drawn from the seed,
// the last piece with last set.  No call may crash, overrun, return other
// than RP_OK, or hand over a line longer than maxlen; a finished run may
// hand over nothing more.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace {

struct Watch {
    const encdec_type *rec;
    size_t lines = 0;
};

void check_line(void *ctx, const bigvstring *line, int32_t eol) {
    auto *w = static_cast<Watch *>(ctx);
    if (line->length < 0 || line->length > w->rec->maxlen || (eol != 0 && eol != 1)) __builtin_trap();
    ++w->lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int encoding = data[0] % (CONTENT_ENCODING_COUNT + 2) - 1;
    const int terminator = data[0] / (CONTENT_ENCODING_COUNT + 2) % 7;
    const int32_t maxlen = data[1] & 0x80 ? -(data[1] & 0x3f) * 100 : (data[1] & 0x7f) * 70;
    uint32_t seed = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;

    auto rec = std::make_unique<encdec_type>();
    std::memset(rec.get(), 0xa5, sizeof *rec);
    encdec_init(rec.get(), FALSE, static_cast<content_encodings>(encoding),
                static_cast<encdec_terminators>(terminator), maxlen, nullptr);
    Watch watch{rec.get()};
    auto src = std::make_unique<bigvstring>();
    size_t at = 0;
    do {
        seed = seed * 1103515245u + 12345u;
        size_t most = 1 + (seed >> 16 & 1 ? (seed >> 17) % 9000 : (seed >> 17) % 100);
        size_t n = 0;
        while (at + n < size && n < most && n < BIGVSTRING_CAPACITY && data[at + n] != '\n') ++n;
        std::memcpy(src->body, data + at, n);
        src->length = static_cast<int32_t>(n);
        at += n;
        if (at < size && data[at] == '\n') ++at;
        const bool last = at >= size;
        const bool was_finished = rec->finished != 0;
        const size_t before = watch.lines;
        if (decode_bigvstring(src.get(), last, &watch, check_line, rec.get()) != RP_OK) __builtin_trap();
        if (was_finished && watch.lines != before) __builtin_trap();
    } while (at < size);
    return 0;
}
