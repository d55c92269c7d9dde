// sieve_body_search_fuzz.cc - the body word search over random chunk
// records and random words.
//
// Input: a settings byte each for the folding table (0 to 11, so a bad
// table number is tried), the search type, the record alignment, the
// number of words and of omitted bytes; the omitted bytes; the words,
// each a length byte (above 127: (b - 127) * 5 bytes, so words longer
// than 255 bytes occur) and its bytes; then the body.  The body is either
// cut at line feeds and written through the chunk store (records as the
// store makes them, split into chunks at random), or laid raw into chunks
// behind the start mark with a chunk length taken from the input (any
// value, also past the data or negative), so that record lengths, marks
// and padding are arbitrary.
//
// Every search type runs over the list twice, once after a fresh start
// and once more carrying the buffer on.  Results stay in range: type 1 a
// word number whose count is 1, type 2 0 or 1, type 0 zero, counts never
// negative; nothing may read or write outside the buffer, hang or leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorl/mime/chunk.h"
#include "vorl/sieve/body_search.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct input {
    const uint8_t *data;
    size_t size, pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    size_t take(size_t n) {
        n = std::min(n, size - pos);
        pos += n;
        return n;
    }
};

void put_word(da_chunk *c, int32_t at, int32_t v) { std::memcpy(c->data + at, &v, sizeof v); }

void link(da_chunk **first, da_chunk **last, da_chunk *c) {
    c->prev = *last;
    c->next = nullptr;
    if (*last != nullptr)
        (*last)->next = c;
    else
        *first = c;
    *last = c;
}

// Raw chunks: each takes a 16-bit length (read as signed, or the full
// data size) and up to that many bytes of the input as its data.
void raw_chunks(input &in, da_chunk **first, da_chunk **last) {
    for (int n = 0; n < 6 && in.pos < in.size; ++n) {
        da_chunk *c = nullptr;
        da_new_chunk_cache(&c);
        if (c == nullptr) return;
        std::memset(c->data, 0, sizeof c->data);
        c->hdrs = 0;
        put_word(c, 0, -1);
        const uint8_t hi = in.byte(), lo = in.byte();
        int32_t length = static_cast<int16_t>(hi << 8 | lo);
        if (hi == 0x7f) length = da_chunk_data;
        const size_t at = in.pos, got = in.take(std::min<size_t>(std::max(length, 4) - 4, 2048));
        std::memcpy(c->data + 4, in.data + at, got);
        c->length = length;
        link(first, last, c);
    }
}

// Store chunks: lines cut at line feeds; a line starting with 0x01
// starts a new chunk first.
void store_chunks(input &in, da_chunk **first, da_chunk **last) {
    while (in.pos < in.size) {
        const size_t at = in.pos;
        size_t end = at;
        while (end < in.size && in.data[end] != '\n') ++end;
        in.pos = std::min(end + 1, in.size);
        if (end > at && in.data[at] == 0x01) {
            da_chunk *c = nullptr;
            da_new_chunk_cache(&c);
            if (c == nullptr) return;
            c->hdrs = 0;
            put_word(c, 0, -1);
            put_word(c, 4, -1);
            c->length = 4;
            link(first, last, c);
        }
        check(da_write_segment(first, last, reinterpret_cast<const char *>(in.data + at),
                               static_cast<int32_t>(end - at), 0));
    }
}

void run(search_context *ctx, da_chunk *list, int32_t type, int32_t words, int32_t align) {
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0) mm_search_start_chunk_search(ctx, align);
        const int32_t r = mm_search_chunk_list(ctx, list, type);
        std::vector<int32_t> counts;
        mm_search_get_occurrences_start(ctx);
        for (int32_t i = 0; i <= words; ++i) {
            int32_t v = -1;
            mm_search_get_occurrences(ctx, &v);
            check(v >= 0);
            counts.push_back(v);
        }
        check(counts.back() == 0);
        if (type == 0) check(r == 0);
        if (type == 2) check(r == 0 || r == 1);
        if (type == 1 && pass == 0) check(r == 0 || (r >= 1 && r <= words && counts[r - 1] == 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in{data, size};
    const int32_t table = in.byte() % 12, align = in.byte() & 1, nwords = in.byte() % 9;
    const bool raw = in.byte() & 1;
    const size_t nomit = in.byte() % 8;
    const size_t omit_at = in.pos, omitlen = in.take(nomit);

    search_context *ctx = nullptr;
    const int32_t init = mm_search_init(&ctx, table, in.data + omit_at, static_cast<int32_t>(omitlen));
    if (table > 10) {
        check(init == -1 && ctx == nullptr);
        return 0;
    }
    check(init == 0 && ctx != nullptr);
    for (int32_t i = 0; i < nwords; ++i) {
        const uint8_t b = in.byte();
        const size_t want = b > 127 ? static_cast<size_t>(b - 127) * 5 : b;
        const size_t at = in.pos, got = in.take(want);
        check(mm_search_add_word(ctx, in.data + at, static_cast<int32_t>(got)) == 0);
    }

    da_chunk *first = nullptr, *last = nullptr;
    if (raw)
        raw_chunks(in, &first, &last);
    else
        store_chunks(in, &first, &last);
    for (int32_t type = 0; type < 3; ++type) run(ctx, first, type, nwords, align);
    mm_search_dispose(ctx);
    da_dispose_chunk_list(&first);
    return 0;
}
