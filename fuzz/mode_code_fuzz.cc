// Fuzz target: the content-mode engine over random bytes, for a conversion
// picked by the first byte, fed in blocks whose sizes come from the input
// (both streams interleaved where the conversion reads two).  Checks that
// every failure is 201 with a text, that no block follows a stream's last
// block, and (under the sanitizers) that mode_end frees everything.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorl/mime/mode.h"

namespace {

struct outputs {
    int lasts[2];
};

rp_replyval writer(void *c, const bigvstring *b, int32_t stream, boolean last, vstring *)
{
    outputs *o = static_cast<outputs *>(c);
    if (stream < 0 || stream > 1 || b->length < 0 || b->length > BIGVSTRING_CAPACITY || o->lasts[stream])
        std::abort();
    if (last) o->lasts[stream] = 1;
    return 9;
}

const int8_t pairs[][2] = {{7, 10}, {8, 10}, {10, 7}, {10, 8}, {7, 9}, {8, 9}, {9, 7}, {9, 8}, {9, 10},
                           {10, 9}, {7, 6}, {8, 6}, {10, 6}, {9, 6}, {6, 10}, {6, 9}, {7, 8}};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    static mode_type m;
    const int8_t *p = pairs[data[0] % (sizeof pairs / sizeof pairs[0])];
    unsigned split = data[1];
    data += 2, size -= 2;
    if (mode_init(&m, content_modes(p[0]), content_modes(p[1]), 0, nullptr) != 9) std::abort();
    m.do_checksums = split & 1;
    outputs o{};
    static bigvstring block;
    vstring reason{};
    size_t pos = 0;
    bool done[2] = {false, m.allowed < 1};
    unsigned step = 0;
    rp_replyval r = 9;
    while (!(done[0] && done[1]) && r == 9) {
        int s = done[0] ? 1 : done[1] ? 0 : int((split >> (step % 8)) & 1);
        size_t n = 1 + (split * 131 + step * 17) % 3000;
        if (n > size - pos) n = size - pos;
        block.length = int32_t(n);
        std::memcpy(block.body, data + pos, n);
        pos += n;
        bool last = pos == size || (s == 1 && step % 5 == 4);
        reason.length = 0;
        r = mode_code(&block, s, last, &o, writer, &m, &reason);
        if (r != 9 && (r != 201 || reason.length <= 0)) std::abort();
        done[s] = done[s] || last;
        if (pos == size) done[0] = done[1] = true;
        step++;
    }
    mode_end(&m);
    return 0;
}
