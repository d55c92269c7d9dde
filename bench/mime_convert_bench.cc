// mime_convert_bench.cc - rewriting a message part by part: da_convert with
// a callback that copies every leaf beside GMime parsing the message and
// writing it out again, on the same text.
//
// Input: the 64 MiB mix of the MIME benchmarks (bench_mime_mix.h, the mix
// of the walk benchmark), made once; also 1, 16 and 128 MiB of the same
// mix to show the cost growing linearly (bytes per second stays flat).
//
// Ours: da_convert over a line reader (a memchr for the LF and a copy,
// bench_reader.h) and a line writer that counts the bytes; the callback
// writes the boundary in front of each leaf and answers 136, so the driver
// copies the leaf's header and body.  Every container gets a new header
// with a fresh boundary.
//
// GMime: g_mime_parser_construct_message over a memory stream wrapping the
// text (not owned, not copied), then g_mime_object_write_to_stream of the
// whole message to a null stream.
//
// Both sides' output sizes are compared once before timing: they must lie
// within 5% of each other (boundaries and header folding differ), so both
// sides write the whole message.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "mime_mix.h"
#include "bench_reader.h"
#include "gmime_side.h"
#include "vorl/header/writer.h"
#include "vorl/mime/convert.h"
#include "vorl/mime/lookaside.h"

namespace {

const std::string &input(size_t size) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[size];
    if (!slot) slot = std::make_unique<std::string>(mime_mix::make_mix(size));
    return *slot;
}

// ---- ours --------------------------------------------------------------------------

rp_replyval count_line(void *context, const bigvstring *line, da_flags) {
    *static_cast<int64_t *>(context) += line->length;
    return 9;
}

rp_replyval copy_part(da_context *, he_line_buffer **, he_line_buffer **, he_line_buffer **, bigvstring *, bigvstring *,
                      bigvstring *, bigvstring *, void *, he_read_line_routine, void *wcontext1,
                      da_write_line_routine write_line, void *mcontext1, da_do_marker_routine outer_marker, boolean,
                      int32_t *, vstring *, boolean *, boolean) {
    const rp_replyval s = outer_marker(mcontext1, wcontext1, write_line);
    return s >= 128 ? s : 136;
}

int64_t vorl_convert(const std::string &text) {
    bench_reader::Cursor c{text.data(), text.size()};
    int64_t written = 0;
    vstring reason;
    const rp_replyval s =
        da_convert(0, 0, &c, bench_reader::next_line, &written, count_line, copy_part, &reason, FALSE);
    if (s != 138) {
        std::fprintf(stderr, "mime_convert_bench: da_convert gave %d: %.*s\n", s, reason.length, reason.body);
        std::abort();
    }
    return written;
}

// ---- GMime -------------------------------------------------------------------------

GByteArray *gmime_array(size_t size) { return gmime_side::array_of<input>(size); }

int64_t gmime_convert(GByteArray *a) {
    GMimeStream *sink = gmime_side::null_sink();
    int64_t written = 0;
    gmime_side::with_message(a, [&](GMimeMessage *message) {
        if (!message) return;
        const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, sink);
        if (n > 0) written = n;
    });
    return written;
}

// ---- cases -------------------------------------------------------------------------

void check_agree(size_t size) {
    static std::map<size_t, bool> checked;
    if (checked[size]) return;
    checked[size] = true;
    const int64_t ours = vorl_convert(input(size)), theirs = gmime_convert(gmime_array(size));
    if (ours < theirs * 95 / 100 || ours > theirs * 105 / 100) {
        std::fprintf(stderr, "mime_convert_bench: %lld bytes written, GMime %lld\n", static_cast<long long>(ours),
                     static_cast<long long>(theirs));
        std::abort();
    }
}

void run_vorl(benchmark::State &state, size_t size) {
    da_init_lookaside_caches();
    check_agree(size);
    const std::string &text = input(size);
    int64_t written = 0;
    for (auto _ : state) benchmark::DoNotOptimize(written = vorl_convert(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["written"] = static_cast<double>(written);
}

void run_gmime(benchmark::State &state, size_t size) {
    check_agree(size);
    GByteArray *a = gmime_array(size);
    int64_t written = 0;
    for (auto _ : state) benchmark::DoNotOptimize(written = gmime_convert(a));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a->len));
    state.counters["written"] = static_cast<double>(written);
}

constexpr size_t MiB = size_t{1} << 20;

void BM_mix_vorl(benchmark::State &s) { run_vorl(s, 64 * MiB); }
void BM_mix_gmime(benchmark::State &s) { run_gmime(s, 64 * MiB); }
void BM_size_vorl(benchmark::State &s) { run_vorl(s, static_cast<size_t>(s.range(0)) * MiB); }
void BM_size_gmime(benchmark::State &s) { run_gmime(s, static_cast<size_t>(s.range(0)) * MiB); }

}  // namespace

BENCHMARK(BM_mix_vorl)->Name("mime_convert_mix_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mix_gmime)->Name("mime_convert_mix_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_size_vorl)->Name("mime_convert_size_mib/vorl")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_size_gmime)->Name("mime_convert_size_mib/gmime")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
