// mime_analysis_bench.cc - analysing a whole message: our da_gmessage
// (statistics and an MD5 of every part) beside GMime parsing the message,
// decoding every leaf and taking its MD5 with GChecksum, on the same text.
//
// Inputs, made once per size:
//  - the 64 MiB mix of bench/mime_walk_bench.cc (bench/mime_mix.h);
//  - a message with one base64 attachment of 1 MiB and of 128 MiB,
//    analysed with the body read into blobs: the bytes per second of the
//    two sizes show that the cost grows linearly (a blob grows by half its
//    capacity up to 331,565 bytes, then the next one is chained).
//
// Ours: da_gmessage with save_flags_ 256 (a description for every part),
// statistics, digest operation 32 (MD5 of every part), then
// da_dispose_describe_list.  For the attachment cases also read_into_chunks_
// (the decoded body in blobs).  The line reader is bench_reader.h's.
//
// GMime: g_mime_parser_construct_message over a memory stream wrapping the
// text, then for every leaf the content written decoded
// (g_mime_data_wrapper_write_to_stream) through a GMimeFilterChecksum
// (GChecksum MD5) into a null stream, and the digest taken; for the
// attachment cases into a memory stream as well, so that both sides keep
// the decoded body.
//
// Both sides count leaves; the counts are checked to agree before timing.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_reader.h"
#include "gmime_side.h"
#include "mime_mix.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/lookaside.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t MiB = size_t{1} << 20;

std::string make_attachment(size_t size) {
    mime_mix::Gen g(0x61747461u + size);
    std::string o = "From: bench@example.org\nTo: rcpt@example.net\nSubject: an attachment\nMIME-Version: 1.0\n"
                    "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";
    o.reserve(size * 4 / 3 + size / 38 + 4096);
    mime_mix::fill(o, g, size * 4 / 3, mime_mix::b64_line);
    return o;
}

// Inputs by key: a size for the mix; a size + 1 for an attachment.
const std::string &input(size_t key) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[key];
    if (!slot)
        slot = std::make_unique<std::string>(key % 2 ? make_attachment(key - 1) : mime_mix::make_mix(key));
    return *slot;
}

struct Totals {
    int64_t leaves = 0;
    int64_t bytes = 0;
};

// ---- ours --------------------------------------------------------------------------

Totals vorl_analyse(const std::string &text, boolean keep_bodies) {
    Totals t;
    bench_reader::Cursor c{text.data(), text.size()};
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    static const vstring empty = {};
    const rp_replyval s = da_gmessage(&first, &last, &digests, keep_bodies, 256, true, 32, 80, nullptr, &empty,
                                      &empty, &empty, &empty, &empty, &empty, &empty, &empty, da_message_keep,
                                      da_multipart_keep, 0, 0, 0, 0, 0, 0, 0, &c, bench_reader::next_line, nullptr,
                                      nullptr, nullptr, 0);
    if (s != 9) {
        std::fprintf(stderr, "mime_analysis_bench: da_gmessage gave %d\n", s);
        std::abort();
    }
    for (const da_describe *d = first; d != nullptr; d = d->next)
        if (d->is_structured == da_part_monolithic) {
            ++t.leaves;
            t.bytes += d->low_char_count + d->printable_char_count + d->high_char_count;
        }
    da_dispose_describe_list(&first);
    dispose_vstringl_list(&digests);
    return t;
}

// ---- GMime -------------------------------------------------------------------------

Totals gmime_analyse(GByteArray *a, bool keep_bodies) {
    Totals t;
    auto leaf = [&](GMimePart *part) {
        GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
        if (wrapper) {
            GMimeStream *sink = keep_bodies ? g_mime_stream_mem_new() : g_mime_stream_null_new();
            GMimeStream *filtered = g_mime_stream_filter_new(sink);
            GMimeFilter *md5 = g_mime_filter_checksum_new(G_CHECKSUM_MD5);
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), md5);
            const ssize_t n = g_mime_data_wrapper_write_to_stream(wrapper, filtered);
            g_mime_stream_flush(filtered);
            char *digest = g_mime_filter_checksum_get_string(GMIME_FILTER_CHECKSUM(md5));
            benchmark::DoNotOptimize(digest);
            g_free(digest);
            if (n > 0) t.bytes += n;
            g_object_unref(md5);
            g_object_unref(filtered);
            g_object_unref(sink);
        }
        ++t.leaves;
    };
    gmime_side::with_message(a, [&](GMimeMessage *message) { gmime_side::for_each_message_leaf(message, leaf); });
    return t;
}

GByteArray *gmime_array(size_t key) {
    static const bool set_up = (g_mime_init(), true);
    (void)set_up;
    return gmime_side::array_of<input>(key);
}

// ---- cases -------------------------------------------------------------------------

void check_agree(size_t key, const Totals &ours, const Totals &theirs) {
    static std::map<size_t, bool> checked;
    if (checked[key]) return;
    checked[key] = true;
    if (ours.leaves != theirs.leaves) {
        std::fprintf(stderr, "mime_analysis_bench: %lld leaves analysed, GMime %lld\n",
                     static_cast<long long>(ours.leaves), static_cast<long long>(theirs.leaves));
        std::abort();
    }
}

void report(benchmark::State &state, const std::string &text, const Totals &t) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["leaves"] = static_cast<double>(t.leaves);
}

void run_vorl(benchmark::State &state, size_t key, bool keep_bodies) {
    da_init_lookaside_caches();
    const std::string &text = input(key);
    const Totals t = vorl_analyse(text, keep_bodies);
    check_agree(key, t, gmime_analyse(gmime_array(key), keep_bodies));
    for (auto _ : state) benchmark::DoNotOptimize(vorl_analyse(text, keep_bodies));
    report(state, text, t);
}

void run_gmime(benchmark::State &state, size_t key, bool keep_bodies) {
    const std::string &text = input(key);
    GByteArray *a = gmime_array(key);
    const Totals t = gmime_analyse(a, keep_bodies);
    for (auto _ : state) benchmark::DoNotOptimize(gmime_analyse(a, keep_bodies));
    report(state, text, t);
}

void BM_mix_vorl(benchmark::State &s) { run_vorl(s, 64 * MiB, false); }
void BM_mix_gmime(benchmark::State &s) { run_gmime(s, 64 * MiB, false); }
void BM_attachment_vorl(benchmark::State &s) { run_vorl(s, static_cast<size_t>(s.range(0)) * MiB + 1, true); }
void BM_attachment_gmime(benchmark::State &s) { run_gmime(s, static_cast<size_t>(s.range(0)) * MiB + 1, true); }

}  // namespace

BENCHMARK(BM_mix_vorl)->Name("mime_analysis_mix_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mix_gmime)->Name("mime_analysis_mix_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attachment_vorl)
    ->Name("mime_analysis_attachment_mib/vorl")
    ->Arg(1)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attachment_gmime)
    ->Name("mime_analysis_attachment_mib/gmime")
    ->Arg(1)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);
