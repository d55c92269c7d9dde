// mailcrib_decode_bench.cc - the store's decoding of a stored message for
// display beside GMime's parse and decode of the same text.
//
// Input: the MIME mix of bench/mime_mix.h (nested multiparts, plain,
// quoted-printable and base64 leaves, enclosed messages, a digest), 16 MiB,
// made once; lines end in LF.
//
// Ours: MAILCRIB_message_decode over the text (every part shown, headers
// untrimmed): each part announced, every header field written (address
// fields parsed, one call per address), text leaves handed over as lines
// and base64 leaves decoded into blocks; the callbacks count leaves and
// body bytes.
//
// GMime: g_mime_parser_construct_message over a memory stream wrapping the
// text, then every header of every part visited, and every leaf's content
// decoded (its transfer encoding removed) into a null stream.
//
// The leaf counts are checked to agree before timing.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gmime_side.h"
#include "mime_mix.h"
#include "vorl/mailcrib/message_decode.h"
#include "vorl/mime/lookaside.h"

namespace {

constexpr size_t MiB = size_t{1} << 20;

const std::string &input() {
    static const std::string text = mime_mix::make_mix(16 * MiB);
    return text;
}

struct Totals {
    int64_t leaves = 0;
    int64_t bytes = 0;
    int64_t fields = 0;
};

// ---- ours ----

struct Reader {
    const char *p;
    size_t n;
    Totals t;
};

int32_t next_line(void *c, char *buffer, int32_t *length, da_flags *flags) {
    Reader *r = static_cast<Reader *>(c);
    if (r->n == 0) return 1;
    const void *lf = memchr(r->p, '\n', r->n);
    size_t len = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - r->p) + 1 : r->n;
    if (len > static_cast<size_t>(*length)) len = static_cast<size_t>(*length);
    memcpy(buffer, r->p, len);
    r->p += len, r->n -= len;
    *length = static_cast<int32_t>(len);
    *flags = 0;
    return 0;
}

int32_t start_part(void *c, int32_t, const char *, int32_t, const char *, int32_t, int32_t kind, int32_t, int32_t) {
    if (kind != MAILCRIB_PART_CONTAINER) ++static_cast<Reader *>(c)->t.leaves;
    return 0;
}

int32_t header(void *c, const char *, int32_t, const char *, int32_t, const char *, int32_t, int32_t) {
    ++static_cast<Reader *>(c)->t.fields;
    return 0;
}

int32_t line(void *c, const char *, int32_t length, da_flags) {
    static_cast<Reader *>(c)->t.bytes += length;
    return 0;
}

int32_t block(void *c, const bigvstring *b) {
    static_cast<Reader *>(c)->t.bytes += b->length;
    return 0;
}

Totals vorl_decode(const std::string &text) {
    Reader r{text.data(), text.size(), {}};
    if (MAILCRIB_message_decode(&r, 0, 0, next_line, start_part, header, line, block) != 0) {
        std::fprintf(stderr, "mailcrib_decode_bench: the decoding failed\n");
        std::abort();
    }
    return r.t;
}

// ---- GMime ----

void visit_headers(GMimeObject *object, Totals &t) {
    GMimeHeaderList *list = g_mime_object_get_header_list(object);
    const int n = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < n; ++i) {
        GMimeHeader *h = g_mime_header_list_get_header_at(list, i);
        benchmark::DoNotOptimize(g_mime_header_get_value(h));
        ++t.fields;
    }
}

void gmime_object(GMimeObject *object, GMimeStream *sink, Totals &t) {
    visit_headers(object, t);
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *m = GMIME_MULTIPART(object);
        for (int i = 0, n = g_mime_multipart_get_count(m); i < n; ++i)
            gmime_object(g_mime_multipart_get_part(m, i), sink, t);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) {
            visit_headers(GMIME_OBJECT(inner), t);
            if (GMimeObject *body = g_mime_message_get_mime_part(inner)) gmime_object(body, sink, t);
        }
    } else if (GMIME_IS_PART(object)) {
        ++t.leaves;
        if (GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(object))) {
            const ssize_t n = g_mime_data_wrapper_write_to_stream(content, sink);
            if (n > 0) t.bytes += n;
        }
    }
}

Totals gmime_decode(GByteArray *a, GMimeStream *sink) {
    Totals t;
    gmime_side::with_message(a, [&](GMimeMessage *message) {
        if (!message) return;
        visit_headers(GMIME_OBJECT(message), t);
        if (GMimeObject *body = g_mime_message_get_mime_part(message)) gmime_object(body, sink, t);
    });
    return t;
}

GByteArray *input_array() {
    static GByteArray *a = gmime_side::byte_array(input());
    return a;
}

void check_counts() {
    static const bool checked = [] {
        da_init_lookaside_caches();
        const Totals ours = vorl_decode(input());
        const Totals theirs = gmime_decode(input_array(), gmime_side::null_sink());
        if (ours.leaves != theirs.leaves) {
            std::fprintf(stderr, "mailcrib_decode_bench: %lld leaves decoded, GMime %lld\n",
                         static_cast<long long>(ours.leaves), static_cast<long long>(theirs.leaves));
            std::abort();
        }
        return true;
    }();
    (void)checked;
}

void BM_decode_vorl(benchmark::State &state) {
    check_counts();
    Totals t;
    for (auto _ : state) benchmark::DoNotOptimize(t = vorl_decode(input()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input().size()));
    state.counters["leaves"] = static_cast<double>(t.leaves);
    state.counters["body_bytes"] = static_cast<double>(t.bytes);
}

void BM_decode_gmime(benchmark::State &state) {
    check_counts();
    GMimeStream *sink = gmime_side::null_sink();
    Totals t;
    for (auto _ : state) benchmark::DoNotOptimize(t = gmime_decode(input_array(), sink));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input().size()));
    state.counters["leaves"] = static_cast<double>(t.leaves);
    state.counters["body_bytes"] = static_cast<double>(t.bytes);
}

}  // namespace

BENCHMARK(BM_decode_vorl)->Name("mailcrib_decode_mix_16mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_gmime)->Name("mailcrib_decode_mix_16mib/gmime")->Unit(benchmark::kMillisecond);
