// mime_walk_bench.cc - walking a message as a tree of MIME parts: our walk
// from a line reader beside GMime's parser, on the same text.
//
// Inputs, made here deterministically, once per size and reused by every
// case of that size:
//  - the mix: multipart/mixed of repeated units, each holding a
//    multipart/mixed with a nested multipart/alternative (text/plain and
//    text/html), a plain text leaf, a quoted-printable leaf (soft breaks
//    and escapes), a base64 leaf of 76-column lines, a message/rfc822 with
//    a text body, and a multipart/digest of three messages.  48 units
//    (about 800 parts, under the walk's built-in part ceiling) whose
//    leaves grow with the size asked for: 64 MiB for the main case, 1, 16
//    and 128 MiB to show the cost growing linearly (bytes per second stays
//    flat);
//  - one message of 1,000 parts: a multipart/mixed of 999 small text
//    leaves.
// Lines end in LF and are at most 80 bytes.
//
// Ours: da_init, then da_down / da_rtxt / da_up through the whole tree,
// every leaf's lines read with da_rtxt, da_end; the line reader is a memchr
// for the LF and a copy into the reader's string (bench_reader.h).
//
// GMime: g_mime_parser_construct_message over a memory stream wrapping the
// text (not owned, not copied), then every leaf's raw (undecoded) content
// written to a null stream, descending into multiparts and message parts.
//
// Both sides count leaves and leaf bytes; the counts are checked to agree
// before timing, so both sides do the whole walk.
//
// The in-body scan: a plain message (no MIME) whose 64 MiB body is text
// with a uuencoded attachment of 64 KiB every 512 KiB and a BinHex block
// of 4 KiB every 2 MiB (also 16 MiB, to show the cost growing linearly).
// Ours: the walk with brindle 1, every attachment's lines decoded into a
// blob in memory (the decoder the analysis uses).  uudeview: "uudeview -i
// -p DIR" on the same text in a file, writing every uuencoded attachment
// into a fresh directory; the attachment counts are checked to agree.
// Both are timed in wall-clock time, since uudeview runs as a child.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench_inputs.h"
#include "bench_reader.h"
#include "gmime_side.h"
#include "mime_mix.h"
#include "vorl/mime/lookaside.h"
#include "vorl/mime/walk.h"
#include "vorl/util/encdec.h"

namespace {

// ---- inputs ------------------------------------------------------------------------

using mime_mix::Gen;
using mime_mix::make_many;
using mime_mix::make_mix;
using mime_mix::text_line;

// Inputs by key (a size for the mix, 0 for the 1,000 parts), made once.
const std::string &input(size_t key) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[key];
    if (!slot) slot = std::make_unique<std::string>(key ? make_mix(key) : make_many(999));
    return *slot;
}

using gmime_side::Totals;

// ---- ours --------------------------------------------------------------------------

void vorl_part(da_context *ctx, bench_reader::Cursor *c, da_part kind, bigvstring *line, Totals &t) {
    if (kind == da_part_monolithic) {
        da_flags flags = 0;
        while (da_rtxt(ctx, line, &flags, c, bench_reader::next_line) < 128) t.bytes += line->length;
        ++t.leaves;
    } else {
        da_part inner;
        while (da_down(ctx, c, bench_reader::next_line, &inner) == RP_OK) vorl_part(ctx, c, inner, line, t);
    }
    da_up(ctx, c, bench_reader::next_line);
}

Totals vorl_walk(const std::string &text) {
    static bigvstring line;
    Totals t;
    bench_reader::Cursor c{text.data(), text.size()};
    da_context *ctx = nullptr;
    da_init(&ctx, nullptr, false, 0);
    da_part kind;
    if (da_down(ctx, &c, bench_reader::next_line, &kind) == RP_OK) vorl_part(ctx, &c, kind, &line, t);
    if (ctx->max_exceeded) {
        std::fprintf(stderr, "mime_walk_bench: the walk hit a ceiling\n");
        std::abort();
    }
    da_end(&ctx);
    return t;
}

// ---- GMime -------------------------------------------------------------------------

Totals gmime_walk(GByteArray *a, GMimeStream *sink) {
    Totals t;
    auto leaf = [&](GMimePart *part) {
        GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
        GMimeStream *stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
        if (stream) {
            g_mime_stream_reset(stream);
            ssize_t n = g_mime_stream_write_to_stream(stream, sink);
            if (n > 0) t.bytes += n;
        }
        ++t.leaves;
    };
    gmime_side::with_message(a, [&](GMimeMessage *message) { gmime_side::for_each_message_leaf(message, leaf); });
    return t;
}

// ---- cases -------------------------------------------------------------------------

GByteArray *gmime_array(size_t key) { return gmime_side::array_of<input>(key); }

void run_vorl(benchmark::State &state, size_t key) {
    da_init_lookaside_caches();
    const std::string &text = input(key);
    Totals t = vorl_walk(text);
    gmime_side::check_agree("mime_walk_bench", "walked", key, t,
                             gmime_walk(gmime_array(key), gmime_side::null_sink()));
    for (auto _ : state) benchmark::DoNotOptimize(vorl_walk(text));
    gmime_side::report(state, text, t, "leaf_bytes");
}

void run_gmime(benchmark::State &state, size_t key) {
    const std::string &text = input(key);
    GByteArray *a = gmime_array(key);
    Totals t = gmime_walk(a, gmime_side::null_sink());
    for (auto _ : state) benchmark::DoNotOptimize(gmime_walk(a, gmime_side::null_sink()));
    gmime_side::report(state, text, t, "leaf_bytes");
}

constexpr size_t MiB = size_t{1} << 20;

// ---- the in-body scan ---------------------------------------------------------------

void uu_block(std::string &o, Gen &g, int n, size_t bytes) {
    static const char digits[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
    o += "begin 644 file" + std::to_string(n) + ".bin\n";
    std::string data;
    for (size_t i = 0; i < bytes; ++i) data += static_cast<char>(g.next() >> 7);
    for (size_t i = 0; i < data.size(); i += 45) {
        size_t k = std::min<size_t>(45, data.size() - i);
        o += digits[k];
        for (size_t j = 0; j < k; j += 3) {
            auto at = [&](size_t x) { return x < k ? static_cast<unsigned char>(data[i + x]) : 0u; };
            unsigned v = at(j) << 16 | at(j + 1) << 8 | at(j + 2);
            for (int s = 18; s >= 0; s -= 6) o += digits[(v >> s) & 63];
        }
        o += '\n';
    }
    o += "`\nend\n";
}

void binhex_block(std::string &o, Gen &g, size_t bytes) {
    static const char alphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    o += "(This file must be converted with BinHex 4.0)\n:";
    for (size_t i = 0, col = 1; i < bytes * 4 / 3; ++i, ++col) {
        o += alphabet[g.next() % 64];
        if (col == 64) {
            o += '\n';
            col = 0;
        }
    }
    o += ":\n";
}

std::string make_scan(size_t size) {
    Gen g(33);
    std::string o = "From: someone@example.com\nSubject: files\n\n";
    o.reserve(size + MiB);
    int n = 0;
    size_t next_uu = 256 * 1024, next_bh = MiB;
    while (o.size() < size) {
        text_line(o, g);
        if (o.size() >= next_uu) {
            uu_block(o, g, n++, 64 * 1024);
            next_uu += 512 * 1024;
        }
        if (o.size() >= next_bh) {
            binhex_block(o, g, 4096);
            next_bh += 2 * MiB;
        }
    }
    return o;
}

const std::string &scan_input(size_t size) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[size];
    if (!slot) slot = std::make_unique<std::string>(make_scan(size));
    return *slot;
}

void to_blob(void *context1, const bigvstring *line, int32_t) {
    static_cast<std::string *>(context1)->append(line->body, static_cast<size_t>(line->length));
}

// Walks the scanned message; the number of uuencoded attachments decoded.
int64_t vorl_scan(const std::string &text, int64_t *blob_bytes) {
    static bigvstring line;
    static std::string blob;
    bench_reader::Cursor c{text.data(), text.size()};
    da_context *ctx = nullptr;
    da_init(&ctx, nullptr, false, 0);
    ctx->brindle = 1;
    int64_t files = 0;
    da_part kind;
    if (da_down(ctx, &c, bench_reader::next_line, &kind) == RP_OK) {
        while (da_down(ctx, &c, bench_reader::next_line, &kind) == RP_OK) {
            da_level *b = ctx->level_bottom;
            da_flags flags = 0;
            if (b->encoding > 0) {
                encdec_type rec;
                encdec_init(&rec, false, b->encoding, encdec_term_NONE, 8190, nullptr);
                blob.clear();
                while (da_rtxt(ctx, &line, &flags, &c, bench_reader::next_line) < 128) {
                    if (line.length > 0 && line.body[line.length - 1] == '\n') --line.length;
                    decode_bigvstring(&line, false, &blob, to_blob, &rec);
                }
                line.length = 0;
                decode_bigvstring(&line, true, &blob, to_blob, &rec);
                *blob_bytes += static_cast<int64_t>(blob.size());
                if (b->encoding == content_encoding_uuencode) ++files;
            } else {
                while (da_rtxt(ctx, &line, &flags, &c, bench_reader::next_line) < 128) {
                }
            }
            da_up(ctx, &c, bench_reader::next_line);
        }
        da_up(ctx, &c, bench_reader::next_line);
    }
    da_end(&ctx);
    return files;
}

// uudeview over the text in a file: the number of files it wrote.
int64_t uudeview_scan(const std::string &path, const std::string &dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string cmd = "uudeview -i -p " + dir + " " + path + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "mime_walk_bench: uudeview failed (install the uudeview package)\n");
        std::abort();
    }
    int64_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

std::string scan_file(size_t size) {
    std::string path = std::filesystem::temp_directory_path() / ("mime_walk_bench_scan_" + std::to_string(size) + ".txt");
    if (!std::filesystem::exists(path)) {
        std::ofstream f(path, std::ios::binary);
        f << scan_input(size);
    }
    return path;
}

void run_scan_vorl(benchmark::State &state, size_t size) {
    da_init_lookaside_caches();
    const std::string &text = scan_input(size);
    int64_t bytes = 0;
    int64_t files = vorl_scan(text, &bytes);
    std::string dir = std::filesystem::temp_directory_path() / "mime_walk_bench_uu";
    int64_t theirs = uudeview_scan(scan_file(size), dir);
    if (files != theirs) {
        std::fprintf(stderr, "mime_walk_bench: %lld attachments decoded, uudeview %lld\n",
                     static_cast<long long>(files), static_cast<long long>(theirs));
        std::abort();
    }
    for (auto _ : state) {
        int64_t b = 0;
        benchmark::DoNotOptimize(vorl_scan(text, &b));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["attachments"] = static_cast<double>(files);
    state.counters["decoded_bytes"] = static_cast<double>(bytes);
}

void run_scan_uudeview(benchmark::State &state, size_t size) {
    const std::string &text = scan_input(size);
    std::string path = scan_file(size);
    std::string dir = std::filesystem::temp_directory_path() / "mime_walk_bench_uu";
    int64_t files = 0;
    for (auto _ : state) benchmark::DoNotOptimize(files = uudeview_scan(path, dir));
    std::filesystem::remove_all(dir);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["attachments"] = static_cast<double>(files);
}

void BM_scan_vorl(benchmark::State &s) { run_scan_vorl(s, static_cast<size_t>(s.range(0)) * MiB); }
void BM_scan_uudeview(benchmark::State &s) { run_scan_uudeview(s, static_cast<size_t>(s.range(0)) * MiB); }

void BM_mix_vorl(benchmark::State &s) { run_vorl(s, 64 * MiB); }
void BM_mix_gmime(benchmark::State &s) { run_gmime(s, 64 * MiB); }
void BM_size_vorl(benchmark::State &s) { run_vorl(s, static_cast<size_t>(s.range(0)) * MiB); }
void BM_size_gmime(benchmark::State &s) { run_gmime(s, static_cast<size_t>(s.range(0)) * MiB); }
void BM_parts_vorl(benchmark::State &s) { run_vorl(s, 0); }
void BM_parts_gmime(benchmark::State &s) { run_gmime(s, 0); }

}  // namespace

BENCHMARK(BM_mix_vorl)->Name("mime_walk_mix_64mib/vorl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mix_gmime)->Name("mime_walk_mix_64mib/gmime")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_size_vorl)->Name("mime_walk_size_mib/vorl")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_size_gmime)->Name("mime_walk_size_mib/gmime")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parts_vorl)->Name("mime_walk_1000_parts/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parts_gmime)->Name("mime_walk_1000_parts/gmime")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scan_vorl)->Name("mime_walk_brindle_scan_mib/vorl")->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_uudeview)->Name("mime_walk_brindle_scan_mib/uudeview")->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
