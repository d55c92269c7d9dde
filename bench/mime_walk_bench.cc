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

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_inputs.h"
#include "bench_reader.h"
#include "vorl/mime/lookaside.h"
#include "vorl/mime/walk.h"

namespace {

// ---- inputs ------------------------------------------------------------------------

using bench_inputs::Gen;

constexpr int kUnits = 48;

const char *const kWords[] = {"message", "delivery", "the",    "of",      "queue",  "relay",  "and",
                              "status",  "report",   "header", "content", "a",      "to",     "server",
                              "mailbox", "transfer", "in",     "address", "domain", "notice", "for"};

// A text line of about 70 bytes with its LF.
void text_line(std::string &o, Gen &g) {
    size_t start = o.size();
    while (o.size() - start < 64) {
        o += kWords[g.below(sizeof kWords / sizeof *kWords)];
        o += ' ';
    }
    o.back() = '\n';
}

// A quoted-printable line: escapes, and a soft break on every third line.
void qp_line(std::string &o, Gen &g) {
    size_t start = o.size();
    while (o.size() - start < 60) {
        o += kWords[g.below(sizeof kWords / sizeof *kWords)];
        o += g.below(4) == 0 ? "=3D" : (g.below(5) == 0 ? "=E9 " : " ");
    }
    o += g.below(3) == 0 ? "=\n" : "\n";
}

void b64_line(std::string &o, Gen &g) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 76; ++i) o += a[g.below(64)];
    o += '\n';
}

// Lines of one kind until n more bytes are written.
template <typename Line>
void fill(std::string &o, Gen &g, size_t n, Line line) {
    size_t end = o.size() + n;
    do line(o, g);
    while (o.size() < end);
}

void leaf_header(std::string &o, const char *type, const char *encoding) {
    o += "Content-Type: ";
    o += type;
    o += "\n";
    if (encoding) {
        o += "Content-Transfer-Encoding: ";
        o += encoding;
        o += "\n";
    }
    o += "\n";
}

void boundary(std::string &o, const std::string &b, bool close = false) {
    o += "--" + b + (close ? "--\n" : "\n");
}

void small_message(std::string &o, Gen &g, int k, size_t body) {
    o += "From: sender" + std::to_string(k) + "@example.org\nTo: rcpt@example.net\nSubject: part " +
         std::to_string(k) + "\nMIME-Version: 1.0\n";
    leaf_header(o, "text/plain; charset=us-ascii", nullptr);
    fill(o, g, body, text_line);
}

// One unit of the mix with leaves of about `budget` bytes in all.
void unit(std::string &o, Gen &g, int k, size_t budget) {
    const std::string n = std::to_string(k);
    const std::string sub = "=_sub_" + n, alt = "=_alt_" + n, dig = "=_dig_" + n;
    o += "Content-Type: multipart/mixed; boundary=\"" + sub + "\"\n\n";
    boundary(o, sub);
    o += "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\n\n";
    boundary(o, alt);
    leaf_header(o, "text/plain; charset=us-ascii", "7bit");
    fill(o, g, budget / 10, text_line);
    boundary(o, alt);
    leaf_header(o, "text/html; charset=us-ascii", nullptr);
    o += "<html><body>\n";
    fill(o, g, budget / 10, text_line);
    o += "</body></html>\n";
    boundary(o, alt, true);
    boundary(o, sub, true);
    boundary(o, "=_top");
    leaf_header(o, "text/plain; charset=us-ascii", nullptr);
    fill(o, g, budget / 5, text_line);
    boundary(o, "=_top");
    leaf_header(o, "text/plain; charset=iso-8859-1", "quoted-printable");
    fill(o, g, budget / 5, qp_line);
    boundary(o, "=_top");
    o += "Content-Disposition: attachment; filename=\"data" + n + ".bin\"\n";
    leaf_header(o, "application/octet-stream", "base64");
    fill(o, g, budget / 4, b64_line);
    boundary(o, "=_top");
    leaf_header(o, "message/rfc822", nullptr);
    small_message(o, g, k, budget / 20);
    boundary(o, "=_top");
    o += "Content-Type: multipart/digest; boundary=\"" + dig + "\"\n\n";
    for (int i = 0; i < 3; ++i) {
        boundary(o, dig);
        o += "\n";
        small_message(o, g, k * 3 + i, budget / 30);
    }
    boundary(o, dig, true);
}

std::string make_mix(size_t size) {
    Gen g(0x6d696d65u + size);
    std::string o;
    o.reserve(size + size / 16 + 4096);
    o += "From: bench@example.org\nTo: rcpt@example.net\nSubject: the mix\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"=_top\"\n\nThis is a message in MIME format.\n";
    for (int k = 0; k < kUnits; ++k) {
        boundary(o, "=_top");
        unit(o, g, k, size / kUnits);
    }
    boundary(o, "=_top", true);
    return o;
}

std::string make_many(int leaves) {
    Gen g(1000);
    std::string o = "From: bench@example.org\nTo: rcpt@example.net\nSubject: many parts\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"=_many\"\n\n";
    for (int i = 0; i < leaves; ++i) {
        boundary(o, "=_many");
        leaf_header(o, "text/plain; charset=us-ascii", nullptr);
        fill(o, g, 200 + g.below(400), text_line);
    }
    boundary(o, "=_many", true);
    return o;
}

// Inputs by key (a size for the mix, 0 for the 1,000 parts), made once.
const std::string &input(size_t key) {
    static std::map<size_t, std::unique_ptr<std::string>> made;
    auto &slot = made[key];
    if (!slot) slot = std::make_unique<std::string>(key ? make_mix(key) : make_many(999));
    return *slot;
}

struct Totals {
    int64_t leaves = 0;
    int64_t bytes = 0;
};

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

void gmime_object(GMimeObject *object, GMimeStream *sink, Totals &t) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i) gmime_object(g_mime_multipart_get_part(multipart, i), sink, t);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
        if (body) gmime_object(body, sink, t);
    } else if (GMIME_IS_PART(object)) {
        GMimeDataWrapper *wrapper = g_mime_part_get_content(GMIME_PART(object));
        GMimeStream *stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
        if (stream) {
            g_mime_stream_reset(stream);
            ssize_t n = g_mime_stream_write_to_stream(stream, sink);
            if (n > 0) t.bytes += n;
        }
        ++t.leaves;
    }
}

Totals gmime_walk(GByteArray *a, GMimeStream *sink) {
    Totals t;
    GMimeStream *stream = g_mime_stream_mem_new_with_byte_array(a);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (body) gmime_object(body, sink, t);
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return t;
}

// ---- cases -------------------------------------------------------------------------

// The leaf counts both sides see, checked once per input.
void check_agree(size_t key, const Totals &ours, const Totals &theirs) {
    static std::map<size_t, bool> checked;
    if (checked[key]) return;
    checked[key] = true;
    if (ours.leaves != theirs.leaves) {
        std::fprintf(stderr, "mime_walk_bench: %lld leaves walked, GMime %lld\n",
                     static_cast<long long>(ours.leaves), static_cast<long long>(theirs.leaves));
        std::abort();
    }
}

GMimeStream *gmime_sink() {
    static GMimeStream *sink = (g_mime_init(), g_mime_stream_null_new());
    return sink;
}

GByteArray *gmime_array(size_t key) {
    static std::map<size_t, GByteArray *> arrays;
    GByteArray *&a = arrays[key];
    if (!a) {
        const std::string &text = input(key);
        a = g_byte_array_sized_new(static_cast<guint>(text.size()));
        g_byte_array_append(a, reinterpret_cast<const guint8 *>(text.data()), static_cast<guint>(text.size()));
    }
    return a;
}

void report(benchmark::State &state, const std::string &text, const Totals &t) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["leaves"] = static_cast<double>(t.leaves);
    state.counters["leaf_bytes"] = static_cast<double>(t.bytes);
}

void run_vorl(benchmark::State &state, size_t key) {
    da_init_lookaside_caches();
    const std::string &text = input(key);
    Totals t = vorl_walk(text);
    check_agree(key, t, gmime_walk(gmime_array(key), gmime_sink()));
    for (auto _ : state) benchmark::DoNotOptimize(vorl_walk(text));
    report(state, text, t);
}

void run_gmime(benchmark::State &state, size_t key) {
    const std::string &text = input(key);
    GByteArray *a = gmime_array(key);
    Totals t = gmime_walk(a, gmime_sink());
    for (auto _ : state) benchmark::DoNotOptimize(gmime_walk(a, gmime_sink()));
    report(state, text, t);
}

constexpr size_t MiB = size_t{1} << 20;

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
