// api_decode_message_bench.cc - a message taken apart into decoded MIME
// parts: VORL_decode_message through its input routine beside GMime
// parsing the same text and decoding every part.
//
// Input: the MIME mix of the MIME benchmarks (mime_mix.h: 48 units of
// nested multiparts, plain, quoted-printable and base64 leaves, an
// enclosed message and a digest; lines of at most 80 bytes ending in LF)
// at 16 MiB for the main case, and 1 and 64 MiB to show the cost growing
// linearly (bytes per second stays flat); and one message of 1,000 parts.
//
// Ours: VORL_decode_message with an input routine that finds the next LF
// with memchr and copies the line into the call's buffer; the header
// routine counts the part and disposes of its handle; the line and block
// routines count the decoded bytes.
//
// GMime: g_mime_parser_construct_message over a memory stream wrapping the
// text (not owned, not copied), then every leaf's content decoded (its
// transfer encoding removed by the data wrapper) into a null stream.
//
// The leaf counts are checked to agree before timing.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "gmime_side.h"
#include "mime_mix.h"
#include "vorl/api/decode.h"
#include "vorl/mime/lookaside.h"
#include "vorl/status.h"

namespace {

const std::string &input(size_t key) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[key];
    if (!slot) slot = std::make_unique<std::string>(key ? mime_mix::make_mix(key) : mime_mix::make_many(999));
    return *slot;
}

using gmime_side::Totals;

// ---- ours ------------------------------------------------------------------

struct Source {
    const char *p;
    size_t n;
    Totals t;
};

int32_t read_line(void *passed, char *buffer, int32_t *length) {
    auto *s = static_cast<Source *>(passed);
    if (s->n == 0) return VORL__EOF;
    const void *lf = memchr(s->p, '\n', s->n);
    size_t len = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - s->p) + 1 : s->n;
    if (len > static_cast<size_t>(*length)) len = static_cast<size_t>(*length);
    memcpy(buffer, s->p, len);
    *length = static_cast<int32_t>(len);
    s->p += len;
    s->n -= len;
    return VORL__OK;
}

int32_t take_header(void *passed, api_header_handle handle, int32_t kind, int32_t, int32_t) {
    if (kind != VORL_DECODE_CONTAINER) ++static_cast<Source *>(passed)->t.leaves;
    VORL_dispose_header(&handle);
    return VORL__OK;
}

int32_t count_bytes(void *passed, const char *, int32_t length, int32_t) {
    static_cast<Source *>(passed)->t.bytes += length;
    return VORL__OK;
}

Totals vorl_decode(const std::string &text) {
    Source s{text.data(), text.size(), {}};
    if (VORL_decode_message(nullptr, &s, 0, read_line, take_header, count_bytes, count_bytes) != VORL__OK) {
        std::fprintf(stderr, "api_decode_message_bench: the call failed\n");
        std::abort();
    }
    return s.t;
}

// ---- GMime -----------------------------------------------------------------

Totals gmime_decode(GByteArray *a, GMimeStream *sink) {
    Totals t;
    auto leaf = [&](GMimePart *part) {
        GMimeDataWrapper *content = g_mime_part_get_content(part);
        if (content) {
            const ssize_t n = g_mime_data_wrapper_write_to_stream(content, sink);
            if (n > 0) t.bytes += n;
        }
        ++t.leaves;
    };
    gmime_side::with_message(a, [&](GMimeMessage *message) { gmime_side::for_each_message_leaf(message, leaf); });
    return t;
}

// ---- cases -----------------------------------------------------------------

GByteArray *gmime_array(size_t key) { return gmime_side::array_of<input>(key); }

void run_vorl(benchmark::State &state, size_t key) {
    da_init_lookaside_caches();
    const std::string &text = input(key);
    Totals t = vorl_decode(text);
    gmime_side::check_agree("api_decode_message_bench", "decoded", key, t,
                             gmime_decode(gmime_array(key), gmime_side::null_sink()));
    for (auto _ : state) benchmark::DoNotOptimize(vorl_decode(text));
    gmime_side::report(state, text, t, "decoded_bytes");
}

void run_gmime(benchmark::State &state, size_t key) {
    const std::string &text = input(key);
    GByteArray *a = gmime_array(key);
    Totals t = gmime_decode(a, gmime_side::null_sink());
    for (auto _ : state) benchmark::DoNotOptimize(gmime_decode(a, gmime_side::null_sink()));
    gmime_side::report(state, text, t, "decoded_bytes");
}

constexpr size_t MiB = size_t{1} << 20;

void BM_vorl_decode_mix(benchmark::State &state) { run_vorl(state, 16 * MiB); }
void BM_gmime_decode_mix(benchmark::State &state) { run_gmime(state, 16 * MiB); }
void BM_vorl_decode_mix_sized(benchmark::State &state) { run_vorl(state, static_cast<size_t>(state.range(0)) * MiB); }
void BM_gmime_decode_mix_sized(benchmark::State &state) {
    run_gmime(state, static_cast<size_t>(state.range(0)) * MiB);
}
void BM_vorl_decode_1000_parts(benchmark::State &state) { run_vorl(state, 0); }
void BM_gmime_decode_1000_parts(benchmark::State &state) { run_gmime(state, 0); }

BENCHMARK(BM_vorl_decode_mix)->Name("decode_message_mix_16mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gmime_decode_mix)->Name("decode_message_mix_16mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vorl_decode_mix_sized)->Name("decode_message_mix_mib/vorl")->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gmime_decode_mix_sized)
    ->Name("decode_message_mix_mib/gmime")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vorl_decode_1000_parts)->Name("decode_message_1000_parts/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gmime_decode_1000_parts)->Name("decode_message_1000_parts/gmime")->Unit(benchmark::kMicrosecond);

}  // namespace
