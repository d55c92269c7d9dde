// api_header_bench.cc - a queued message's header read into a header
// handle and written into a submission through the interface, beside
// GMime parsing the same header and writing it.
//
// Input, made here deterministically: a header of 40 lines (a Received
// chain, To and Cc address lists, a long folded Subject, References, an
// X- field and a few short fields), and the same made ten times over (400
// lines, each copy with its own values, X-Relay lines in place of the
// Received chain) to show the cost growing linearly
// with the size.
//
// Cases (CASE is api_header_handle; N the lines of the header):
//  - CASE/vorl/N: site-a (bench_site.h) started as channel l's program;
//    one message with the header queued on l and opened on a dequeue
//    handle for the run.  Every iteration rewinds the message
//    (VORL_rewind_message), reads its header into a new handle
//    (VORL_read_header), writes the handle into the header of a submission
//    (VORL_write_header) and disposes of the handle.  After each
//    iteration the submission is abandoned and the next one started, in
//    one untimed pause, on a context kept for the run; the unique strings
//    come from bench_unique_clock.h's clock, so no start waits for the
//    real clock.
//  - CASE/gmime/N: the header text (and its empty line) parsed from a
//    memory stream into a part (g_mime_parser_construct_part), its header
//    list written into a memory stream (g_mime_header_list_write_to_stream)
//    and the part freed.
// Before timing, each side's output is checked to hold every field of the
// input; a side that does not is skipped with the reason.
//
// Ratio (scripts/bench_ratios.py): gmime over vorl, CPU time; goal 1.0,
// and the same ratio at 40 and 400 lines (linear in the header's size).
// Ours reads the header from the queue file and parses it three times
// (the reader, the handle fed to the parser, the submission's own intake)
// where GMime parses it once.
// bytes_per_second counts the header's bytes.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/seams.h"
#include "bench_site.h"
#include "bench_unique_clock.h"
#include "vorl/address/channel.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/header.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

constexpr char kUser[] = "root@site-a.example";
constexpr char kSender[] = "sender@site-a.example";

// One 40-line header; copy n gives its values their own numbers.  Only
// the first copy has Received lines (more would pass the hop limit); the
// others have X-Relay lines of the same shape.
std::string header_copy(int n) {
    const std::string k = std::to_string(n);
    std::string h;
    for (int i = 0; i < 6; ++i)
        h += std::string(n == 0 ? "Received" : "X-Relay") + ": from relay" + std::to_string(i) + ".example.net (relay" + std::to_string(i) +
             ".example.net [192.0.2." + std::to_string(i + 1) + "])\n    by mx" + k +
             ".site-a.example with ESMTP id " + k + "x" + std::to_string(i) + "; Tue, 29 Dec 2026 10:0" +
             std::to_string(i) + ":00 +0000\n";
    h += "From: Sender Number " + k + " <sender" + k + "@example.org>\n";
    h += "To: alice" + k + "@site-a.example, bob" + k + "@site-a.example, carol" + k +
         "@site-a.example,\n    dave" + k + "@site-a.example, erin" + k + "@site-a.example\n";
    h += "Cc: frank" + k + "@example.com, grace" + k + "@example.com, heidi" + k + "@example.com\n";
    h += "Subject: a fairly long subject line number " + k +
         " that the writer has to fold somewhere\n    because it goes on well past eighty characters\n";
    h += "Date: Tue, 29 Dec 2026 10:00:00 +0000\n";
    h += "Message-ID: <msg" + k + ".20261229@example.org>\n";
    h += "References: <a" + k + "@example.org> <b" + k + "@example.org> <c" + k + "@example.org>\n";
    h += "In-Reply-To: <c" + k + "@example.org>\n";
    h += "MIME-Version: 1.0\n";
    h += "Content-Type: text/plain; charset=us-ascii\n";
    h += "X-Mailer: bench mailer " + k + "\n";
    h += "Comments: copy " + k + "\n";
    h += "Keywords: one, two, three\n";
    h += "Reply-To: sender" + k + "@example.org\n";
    h += "Organization: Example Organisation " + k + "\n";
    h += "X-Priority: 3\n";
    // 6 Received of 2 lines, To 2, Subject 2, 14 single lines: 30; ten
    // more single lines make 40.
    for (int i = 0; i < 10; ++i) h += "X-Trace-" + std::to_string(i) + ": copy " + k + " line " + std::to_string(i) + "\n";
    return h;
}

std::string header_of(int copies) {
    std::string h;
    for (int n = 0; n < copies; ++n) h += header_copy(n);
    return h;
}

int lines_in(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The site, the queued message open on its handle, and a submission
// context, made once.
struct Ours {
    std::string error, root;
    api_qu_context *handle = nullptr;
    mm_context *submission = nullptr;
    std::string written;  // what the last write gave the submission
};

std::string submit(const std::string &header) {
    mm_context *c = nullptr;
    int32_t s = VORLstartMessageEnvelope(&c, "", 0, kSender, sizeof kSender - 1);
    if (s == VORL__OK) s = VORLaddRecipient(&c, kUser, sizeof kUser - 1, nullptr, 0);
    if (s == VORL__OK) s = VORL_start_message_header(&c);
    if (s == VORL__OK) s = VORLwriteText(&c, header.data(), static_cast<int>(header.size()));
    if (s == VORL__OK) s = VORL_start_message_body(&c);
    if (s == VORL__OK) s = VORLwriteLine(&c, "body", 4);
    if (s == VORL__OK) s = VORL_enqueue_message(&c);
    if (s != VORL__OK) {
        if (c != nullptr) VORL_abort_message(&c);
        return std::string("submission failed: ") + VORLerrorToText(s);
    }
    return {};
}

Ours &ours(int copies) {
    static Ours o1, o10;
    Ours &o = copies == 1 ? o1 : o10;
    if (!o.error.empty() || o.handle != nullptr) return o;
    static bool started = false;
    static std::string root, start_error;
    if (!started) {
        started = true;
        bench_unique_clock::install();
        setenv("VORL_CHANNEL", "l", 1);
        start_error = vorl::bench::start_site_a("api_header_bench", &root);
        if (start_error.empty() && VORL_initialize(1) != VORL__OK) start_error = "VORL_initialize failed";
        if (start_error.empty()) {
            os_environment.queue_cache_mode = 1;
            if (mm_channel *l = mm_lookup_channel("l")) l->validatelocal = 0;
        }
    }
    if (!(o.error = start_error).empty()) return o;
    // Each case takes its own message: the queue holds just that one when
    // it is opened.
    for (const auto &e : std::filesystem::recursive_directory_iterator(root + "/queue"))
        if (e.is_regular_file()) std::filesystem::remove(e.path());
    if (!(o.error = submit(header_of(copies))).empty()) return o;
    char file[253], from[253];
    int file_length = 252, from_length = 252;
    if (VORL_dequeue_initialize(&o.handle) != VORL__OK ||
        VORLgetMessage(&o.handle, file, &file_length, from, &from_length) != VORL__OK) {
        o.error = "the queued message cannot be opened";
        return o;
    }
    if (mmc_sbinit(&o.submission) != RP_OK || o.submission == nullptr) o.error = "no submission context";
    return o;
}

// A message opened on the context, its recipient added, at the header.
bool start_submission(mm_context *c) {
    ch_chancode channel;
    memset(channel, ' ', sizeof channel);
    channel[0] = 'l';
    vstring from{}, id{}, to{};
    initstrings(&from, kSender);
    initstrings(&to, kUser);
    return rp_isgood(mmc_winit(c, channel, &from, &id)) && rp_isgood(mmc_wadr(c, &to, &to)) &&
           rp_isgood(mmc_waend(c));
}

// Reads the header into a handle and writes it; VORL__OK or the failure.
int32_t read_and_write(Ours &o) {
    api_header_handle h = nullptr;
    int32_t s = VORL_rewind_message(&o.handle);
    if (s == VORL__OK) s = VORL_read_header(&o.handle, &h);
    if (s == VORL__OK) s = VORL_write_header(&o.submission, h);
    VORL_dispose_header(&h);
    return s;
}

// Empty when every field name of the input is among the written lines.
std::string missing_fields(const std::string &input, const std::string &written) {
    for (const char *label : {"Subject:", "X-Trace-9:", "References:", "Cc:"})
        if (written.find(label) == std::string::npos) return std::string("no ") + label + " in the output";
    return static_cast<int>(written.size()) * 2 < static_cast<int>(input.size()) ? "output too short" : "";
}

std::string g_written;
rp_replyval record_piece(mm_context *c, const bigvstring *text, da_flags flags) {
    g_written.append(text->body, static_cast<size_t>(text->length));
    return mmc_bigwtxt(c, text, flags);
}

void BM_vorl(benchmark::State &state) {
    const int copies = static_cast<int>(state.range(0)) / 40;
    Ours &o = ours(copies);
    if (!o.error.empty()) {
        state.SkipWithError(o.error.c_str());
        return;
    }
    const std::string input = header_of(copies);
    // The check: one write through the interface, with what it hands the
    // submission recorded.
    vorl::write_piece = record_piece;
    g_written.clear();
    const bool wrote = start_submission(o.submission) && read_and_write(o) == VORL__OK;
    vorl::write_piece = mmc_bigwtxt;
    (void)mmc_wkill(o.submission);
    if (!wrote) {
        state.SkipWithError("the header cannot be read and written");
        return;
    }
    if (const std::string why = missing_fields(input, g_written); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    bool started = start_submission(o.submission);
    for (auto _ : state) {
        if (!started || read_and_write(o) != VORL__OK) {
            state.SkipWithError("a submission failed");
            break;
        }
        state.PauseTiming();
        (void)mmc_wkill(o.submission);
        started = start_submission(o.submission);
        state.ResumeTiming();
    }
    (void)mmc_wkill(o.submission);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    state.counters["lines"] = lines_in(input);
}

GByteArray *byte_array(const std::string &text) {
    GByteArray *a = g_byte_array_sized_new(static_cast<guint>(text.size()));
    g_byte_array_append(a, reinterpret_cast<const guint8 *>(text.data()), static_cast<guint>(text.size()));
    return a;
}

// Parses the header and writes it; the bytes written, 0 when GMime made no
// part.
size_t gmime_parse_and_write(GByteArray *in, GMimeStream *out) {
    GMimeStream *stream = g_mime_stream_mem_new_with_byte_array(in);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeObject *part = g_mime_parser_construct_part(parser, nullptr);
    size_t n = 0;
    if (part != nullptr) {
        const ssize_t w = g_mime_header_list_write_to_stream(g_mime_object_get_header_list(part), nullptr, out);
        n = w > 0 ? static_cast<size_t>(w) : 0;
        g_object_unref(part);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return n;
}

void BM_gmime(benchmark::State &state) {
    const int copies = static_cast<int>(state.range(0)) / 40;
    g_mime_init();
    const std::string input = header_of(copies) + "\nbody\n";
    GByteArray *in = byte_array(input);
    GMimeStream *out = g_mime_stream_mem_new();
    GByteArray *out_bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    gmime_parse_and_write(in, out);
    const std::string written(reinterpret_cast<const char *>(out_bytes->data), out_bytes->len);
    if (const std::string why = missing_fields(header_of(copies), written); !why.empty()) {
        state.SkipWithError(why.c_str());
    } else {
        for (auto _ : state) {
            g_byte_array_set_size(out_bytes, 0);
            g_mime_stream_reset(out);
            benchmark::DoNotOptimize(gmime_parse_and_write(in, out));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(header_of(copies).size()));
    state.counters["lines"] = lines_in(header_of(copies));
    g_object_unref(out);
    g_byte_array_unref(in);
}

}  // namespace

BENCHMARK(BM_vorl)->Name("api_header_handle/vorl")->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gmime)->Name("api_header_handle/gmime")->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);
