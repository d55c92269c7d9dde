// api_dequeue_bench.cc - a channel program that delivers nowhere taking
// its queue through the interface's dequeue calls, beside the engine's own
// loop of queue calls over the same files and a private Postfix
// (bench_postfix.h) draining as many messages of the same text and
// recipients from its hold queue to its discard transport.
//
// The installation and its samples are dequeue_site.h's (site-a without
// its system filter, queue cache mode 1; tcp_local's queue filled, untimed
// before every pass, with N copies of one 4 KiB file with R recipients),
// started here as a channel program does: VORL_CHANNEL=tcp_local in the
// environment, then VORL_initialize (1).
//
// Cases (CASE is api_dequeue_rR_stream or api_dequeue_rR_mapped, R 1 and
// 10; N 10,000 and 30,000 files: rows of 100,000 would take the program
// past the few minutes a run of the benchmarks may take):
//  - CASE/vorl/N: one handle (VORL_dequeue_initialize) on tcp_local; for
//    each file VORL_get_message, VORL_get_recipient until VORL__EOF with
//    VORLgetRecipientFlags after each (the addresses and flags kept, as a
//    program keeps them until it knows what became of them), the text
//    (stream: VORL_read_text until VORL__EOF into a buffer of 8 KiB;
//    mapped, DEQUEUE_MAP on: VORLgetMessageHandle), then
//    VORL_recipient_disposition with action 2 (delivered) for each
//    recipient and VORL_dequeue_message_end with defer 0, which logs the
//    file's "D" lines (site-a logs every channel) and deletes it; at last
//    VORL_dequeue_end.  Timed from VORL_dequeue_initialize to the return
//    of VORL_dequeue_end.
//  - CASE/engine/N: dequeue_site.h's pass over the same copies (quc_rfile,
//    quc_radr, quc_rtxt or quc_rptr, quc_rend), which dequeue_bench times
//    as its own rows.
//  - api_dequeue_rR_stream/postfix/10000: the peer (dequeue_site.h's
//    BM_postfix): 10,000 messages submitted (untimed) through its smtpd
//    and held, timed from their release to an empty queue.  It runs at
//    the smaller size alone: each of its passes takes as long again to
//    submit, and its passes differ widely from one to the next, so that
//    a row of one pass at the larger size would not do.
// Every file must be taken with its R recipients and a text as long as the
// first file's, and every call must succeed; the queue must be empty after
// the pass.  Each row runs repetitions() passes (VORL_BENCH_REPETITIONS,
// else 3); the ratio script takes their median.
//
// Counters: files, files_per_second, per_file (seconds a file), which
// stays flat from 10,000 to 30,000 when the cost is linear in the files;
// file_bytes; per_recipient in the rows of R 10 (the seconds each
// recipient beyond the first costs: per_file less the median per_file of
// the same side's R 1 row, over 9); engine_over_vorl in the interface's
// rows, the seconds of an engine pass over the same copies run (untimed)
// beside each of the row's own, before it in every other repetition and
// after it in the rest, over the interface's, so that the drift of a
// shared machine falls on both alike (its median row is the steadier
// figure of the two sides' cost).
//
// Ratios (scripts/bench_ratios.py, peer time over ours): postfix over vorl,
// goal at least 1.0; engine over vorl, goal 0.95 or more (the interface
// within 5% of the engine's own loop).
//
// Diagnostics: an installation that cannot be laid out or started, a file
// not taken whole (the first bad file with the call and status that
// failed), a queue not empty after the pass, or a private Postfix that
// does not start, submit or drain stops the row with SkipWithError.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dequeue_site.h"
#include "os/fixed_paths.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/status.h"

namespace {

using namespace dequeue_site;

constexpr int kSizes[] = {10000, 30000};

// The channel program's start: its channel from the environment, the
// configuration of the installation's tailor file.
std::string start_channel_program(const std::string &tailor_file) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_file.c_str());
    unsetenv("VORL_CONFIG_DATA");
    setenv("VORL_CHANNEL", kChannel, 1);
    const int32_t started = VORL_initialize(1);
    return started == VORL__OK ? "" : std::string("VORL_initialize: ") + VORLerrorToText(started);
}

std::string failed(const char *call, int32_t status) { return std::string(call) + " gave " + VORLerrorToText(status); }

// A recipient as the program keeps it until its outcome is recorded.
struct Recipient {
    char address[253], original[253];
    os_uword address_length, original_length;
    int flags;
};

api_descriptor out(char *buffer, size_t size) { return api_descriptor{buffer, static_cast<uint32_t>(size)}; }

// One pass of the channel program over the queue.
Pass interface_drain(bool mapped, int recipients_wanted) {
    Pass p;
    api_qu_context *h = nullptr;
    if (const int32_t s = VORL_dequeue_initialize(&h); s != VORL__OK) {
        p.refuse(failed("VORL_dequeue_initialize", s));
        return p;
    }
    char file[253], from[253];
    static char line[BIGVSTRING_CAPACITY];
    std::vector<Recipient> kept(static_cast<size_t>(recipients_wanted) + 1);
    char none[1] = {0};
    const api_descriptor no_reason = out(none, 0);
    for (;;) {
        api_descriptor file_out = out(file, sizeof file - 1), from_out = out(from, sizeof from - 1);
        os_uword file_length = 0, from_length = 0;
        const int32_t got_file = VORL_get_message(&h, &file_out, &file_length, &from_out, &from_length);
        if (got_file == VORL__EOF) break;
        if (got_file != VORL__OK) {
            if (!p.refuse(failed("VORL_get_message", got_file))) break;
            continue;
        }
        std::string bad;
        size_t got = 0;
        int32_t s;
        for (;;) {
            if (got == kept.size()) kept.resize(got * 2);
            Recipient &r = kept[got];
            api_descriptor a = out(r.address, sizeof r.address - 1), o = out(r.original, sizeof r.original - 1);
            if ((s = VORL_get_recipient(&h, &a, &r.address_length, &o, &r.original_length)) != VORL__OK) break;
            if (const int32_t f = VORLgetRecipientFlags(&h, &r.flags); f != VORL__OK && bad.empty())
                bad = failed("VORLgetRecipientFlags", f);
            ++got;
        }
        if (s != VORL__EOF && bad.empty()) bad = failed("VORL_get_recipient", s);
        int64_t text_bytes = 0;
        if (mapped) {
            int length = 0;
            if (VORLgetMessageHandle(&h, &length) != nullptr) text_bytes = length;
            else if (bad.empty()) bad = "VORLgetMessageHandle gave no text";
        } else {
            api_descriptor l = out(line, sizeof line);
            os_uword length = 0;
            while ((s = VORL_read_text(&h, &l, &length)) == VORL__OK) text_bytes += length;
            if (s != VORL__EOF && bad.empty()) bad = failed("VORL_read_text", s);
        }
        for (size_t k = 0; k < got; ++k) {
            Recipient &r = kept[k];
            const api_descriptor a = out(r.address, r.address_length), o = out(r.original, r.original_length);
            s = VORL_recipient_disposition(&h, r.flags, 2, &a, &o, &no_reason);
            if (s != VORL__OK && bad.empty()) bad = failed("VORL_recipient_disposition", s);
        }
        if ((s = VORL_dequeue_message_end(&h, 0, &no_reason)) != VORL__OK && bad.empty())
            bad = failed("VORL_dequeue_message_end", s);
        p.take(std::string(file, file_length), bad.empty() && got == static_cast<size_t>(recipients_wanted),
               text_bytes, std::to_string(got) + " recipients" + (bad.empty() ? "" : ", " + bad));
    }
    if (const int32_t s = VORL_dequeue_end(&h); s != VORL__OK) p.refuse(failed("VORL_dequeue_end", s));
    return p;
}

enum class Side { vorl, engine };

// The per_file values of the R 1 rows so far, by side, text mode and N.
std::map<std::tuple<Side, bool, int>, std::vector<double>> &single_recipient_costs() {
    static std::map<std::tuple<Side, bool, int>, std::vector<double>> costs;
    return costs;
}

// In a row of R 1 records per_file; in a row of more, the seconds each
// further recipient costs beyond the median of those (0 without them).
double per_recipient(Side side, bool mapped, int n, int which, double per_file) {
    std::vector<double> &single = single_recipient_costs()[{side, mapped, n}];
    if (kRecipientCounts[which] == 1) {
        single.push_back(per_file);
        return 0;
    }
    if (single.empty()) return 0;
    std::vector<double> sorted = single;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2), sorted.end());
    return (per_file - sorted[sorted.size() / 2]) / (kRecipientCounts[which] - 1);
}

void BM_dequeue(benchmark::State &state, Side side, int which, bool mapped) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    const Sample &s = world().samples[which];
    mm_master_table->dequeue_map = mapped ? TRUE : FALSE;
    qu_init();
    const auto engine = [&] { return drain(mapped, s.recipients); };
    const auto interface = [&] { return interface_drain(mapped, s.recipients); };
    // The interface's rows run an engine pass beside each of their own:
    // before it in every other repetition, after it in the rest.
    static int beside_rows = 0;
    const bool beside = side == Side::vorl, engine_first = beside && beside_rows++ % 2 == 1;
    double seconds = 0, engine_seconds = 0;
    for (auto _ : state) {
        if (engine_first && (engine_seconds = timed_pass(state, s, n, engine)) < 0) return;
        seconds = beside ? timed_pass(state, s, n, interface) : timed_pass(state, s, n, engine);
        if (seconds < 0) return;
        if (beside && !engine_first && (engine_seconds = timed_pass(state, s, n, engine)) < 0) return;
        state.SetIterationTime(seconds);
    }
    set_counters(state, n, seconds, static_cast<double>(s.bytes.size()));
    const double further = per_recipient(side, mapped, n, which, seconds / n);
    if (kRecipientCounts[which] > 1) state.counters["per_recipient"] = further;
    if (side == Side::vorl) state.counters["engine_over_vorl"] = seconds > 0 ? engine_seconds / seconds : 0;
}

// Names CASE/vorl/N, CASE/engine/N and api_dequeue_rR_stream/postfix/10000.
const bool registered = [] {
    starter = start_channel_program;
    for (int which = 0; which < 2; ++which)
        for (bool mapped : {false, true}) {
            const std::string name = "api_dequeue_r" + std::to_string(kRecipientCounts[which]) +
                                     (mapped ? "_mapped" : "_stream");
            for (Side side : {Side::vorl, Side::engine})
                rows(benchmark::RegisterBenchmark((name + (side == Side::vorl ? "/vorl" : "/engine")).c_str(),
                                                  BM_dequeue, side, which, mapped),
                     {kSizes[0], kSizes[1]});
            if (!mapped)
                rows(benchmark::RegisterBenchmark((name + "/postfix").c_str(), BM_postfix, which), {kSizes[0]});
        }
    return true;
}();

}  // namespace
