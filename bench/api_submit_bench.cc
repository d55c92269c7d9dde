// api_submit_bench.cc - submitting through the interface's enqueue calls:
// one process of the interface per message beside a private Postfix
// (bench_postfix.h) taking the same messages from sendmail, and in process
// beside the engine's own loop of context calls, with a series that shows
// the cost growing with the recipients and the bytes.
//
// The installation is the enqueue benchmarks' (enqueue_site.h: site-a
// under /tmp with its images, l taking any local part, wake-ups sent to a
// socket nobody reads), started here with VORL_initialize (0) and the
// settings of enqueue_submit.h (FSYNC on).  Every message is
// enqueue_submit::message (a header of five fields and a body of text
// lines, LF line ends) from bench-sender@site-a.example through channel l
// to rcpt0 ... rcptK@site-a.example on l (one queue file: l keeps one per
// host).  The interface side is api_submit.h: envelope, recipients, the
// header lines one VORL_write_line each, the body in VORL_write_text
// pieces of 56 KiB, VORL_enqueue_message (which, for a program that is no
// channel program, closes the logs after each message).
//
// Rows:
//   api_process_4KiB_RCPT/SIDE/nN/mM (RCPT r1 or r10; N 1 and 8 at once;
//     M 500 messages): vorl starts submit_program -a for each message,
//     the message on its standard input (it starts the library from the
//     images and submits it through the interface); postfix starts
//     sendmail -C conf -i -f sender recipients for each, timed until hold/
//     holds M files (bench_postfix.h).  Wall-clock from the first start to
//     the last file queued; the queues are emptied and the file system
//     synchronised (sync), untimed, before each run.  Each row runs once
//     (--benchmark_repetitions for more; the ratio script takes medians).
//     Counters: messages, per_message (seconds), messages_per_second.
//   api_inprocess_rcpt/SIDE/K (K 1, 10, 100 recipients, 4 KiB body) and
//   api_inprocess_body/SIDE/B (B 4 KiB, 64 KiB, 1 MiB of body, one
//     recipient): vorl is the interface loop (api_submit.h), engine the
//     direct loop (enqueue_submit.h: mmc_winit, mmc_wadr, mmc_bigwtxt
//     pieces, mmc_wtend on one context kept for the run).  CPU time per
//     message (what the calls cost; the file system's waits for FSYNC are
//     no CPU time).  Counters: per_unit, the CPU seconds each recipient
//     (or byte) costs beyond a message of the series' smallest size,
//     which a larger row submits (untimed) beside each of its own (0 in
//     the smallest row): cost is linear when it holds from the middle row
//     to the largest;
//     bytes_per_second for the body series; engine_over_vorl in the
//     interface's rows, the CPU of the engine's loop over the interface's
//     for the same messages, the engine's submitted (untimed) beside each
//     of the row's own, so that drift of a shared machine leaves it
//     alone.  Each series also reports
//     Google Benchmark's O(N) fit (_BigO, _RMS rows) on K or B.
//   In process, the unique strings take their seconds from a clock of the
//   benchmark's that moves on every thousand strings, so that no message
//   waits for the next second of the real clock (a process may make only
//   1,296 strings a second, two a message here); the names stay unique.
//   The queue is emptied, untimed, every 128 messages.
//
// Ratios (scripts/bench_ratios.py): postfix over vorl (wall, the
// speed-up; goal 1.5) and engine over vorl (CPU; goal 0.95 or more, the
// interface within 5% of the engine's own loop).
//
// Diagnostics: an installation that cannot be laid out or started, a
// submission refused (the call, its status and reply), a queue holding
// other than the messages' files after a run, or a private Postfix that
// is missing, not run by root, or does not start, hold or clear, stops
// the row with SkipWithError naming it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api_submit.h"
#include "bench_unique_clock.h"
#include "bench_messages.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "enqueue_site.h"
#include "enqueue_submit.h"
#include "os/unique_string.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/time.h"

namespace {

namespace fs = std::filesystem;

const char *const kSender = "bench-sender@site-a.example";

// The installation, laid out and started in this process once.
std::string start(enqueue_site::Site *s) {
    const std::string error = enqueue_site::lay_out(s, "vorl-api-bench", API_BENCH_CNBUILD, API_BENCH_CHIMAGE);
    if (!error.empty()) return error;
    const int32_t started = VORL_initialize(0);
    if (started != VORL__OK) return std::string("VORL_initialize: ") + VORLerrorToText(started);
    bench_unique_clock::install();
    return enqueue_submit::settle();
}

enqueue_site::Site &site() {
    static enqueue_site::Site s;
    static const bool done = (signal(SIGPIPE, SIG_IGN), s.error = start(&s), true);
    (void)done;
    return s;
}

std::string queue() { return site().root + "/queue"; }

std::vector<std::string> recipients(int64_t n) {
    std::vector<std::string> out;
    for (int64_t k = 0; k < n; ++k) out.push_back("rcpt" + std::to_string(k) + "@site-a.example");
    return out;
}

size_t queued_files() {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(queue() + "/l", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

// One submission process per message.

struct ProcessRow {
    int recipients, parallel, messages;
};

void report(benchmark::State &state, const ProcessRow &row, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["messages"] = row.messages;
    state.counters["per_message"] = seconds / row.messages;
    state.counters["messages_per_second"] = row.messages / seconds;
}

void BM_process_vorl(benchmark::State &state, ProcessRow row) {
    enqueue_site::Site &s = site();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const std::string text = enqueue_submit::message(4096);
    std::vector<std::string> argv = {"submit_program", "-a", "-t", s.tailor, "-f", kSender};
    for (const std::string &r : recipients(row.recipients)) argv.push_back(r);
    for (auto _ : state) {
        bench_messages::remove_below(queue());
        sync();
        const int64_t t0 = bench_process::now_ns();
        const bool ok = bench_process::run_parallel(row.messages, row.parallel, [&](int, int) {
            return bench_process::spawn_with_input(API_BENCH_SUBMIT, argv, text);
        });
        const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
        const size_t files = queued_files();
        bench_messages::remove_below(queue());
        if (!ok) return state.SkipWithError("a submission process failed (its reason is on standard error)");
        if (files != static_cast<size_t>(row.messages))
            return state.SkipWithError(("the queue holds " + std::to_string(files) + " files after the run").c_str());
        report(state, row, seconds);
    }
}

void BM_process_postfix(benchmark::State &state, ProcessRow row) {
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    if (!pf.error().empty()) return state.SkipWithError(pf.error().c_str());
    const std::string text = enqueue_submit::message(4096);
    for (auto _ : state) {
        std::string why;
        if (!pf.clear_queue(&why)) return state.SkipWithError(why.c_str());
        sync();
        const double seconds =
            pf.sendmail_to_hold(row.messages, kSender, recipients(row.recipients), text, row.parallel, &why);
        if (seconds < 0 || !pf.clear_queue(&why)) return state.SkipWithError(why.c_str());
        report(state, row, seconds);
    }
}

// In process.

enum class Side { vorl, engine };
enum class Series { rcpt, body };

int64_t cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One message of the row's side; its CPU nanoseconds are added to *cpu.
struct Submitter {
    Side side;
    mm_context *context = nullptr;
    bool submit(const std::vector<std::string> &to, const std::string &text, int64_t *cpu, std::string *why) {
        const int64_t t0 = cpu_ns();
        const bool ok = side == Side::vorl ? api_submit::submit(kSender, to, text, why)
                                           : enqueue_submit::submit(context, kSender, to, text, why);
        *cpu += cpu_ns() - t0;
        return ok;
    }
};

void BM_inprocess(benchmark::State &state, Side side, Series series) {
    enqueue_site::Site &s = site();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const int64_t n = state.range(0), first_n = series == Series::rcpt ? 1 : 4096;
    const auto recipients_of = [&](int64_t k) { return recipients(series == Series::rcpt ? k : 1); };
    const auto text_of = [&](int64_t k) {
        return enqueue_submit::message(series == Series::body ? static_cast<size_t>(k) : 4096);
    };
    const std::vector<std::string> to = recipients_of(n), base_to = recipients_of(first_n);
    const std::string text = text_of(n), base_text = text_of(first_n);
    Submitter submitter{side}, engine{Side::engine};
    if (side == Side::engine) mmc_sbinit(&submitter.context);
    else mmc_sbinit(&engine.context);
    bench_messages::remove_below(queue());
    // Untimed beside each message: in a larger row one of the series'
    // smallest size, and in the interface's rows the same message through
    // the engine's loop, so that the costs compared come from the same
    // moments of a shared machine.
    const bool base = n > first_n, beside = side == Side::vorl;
    const size_t per_round = 1 + (base ? 1 : 0) + (beside ? 1 : 0);
    int64_t messages = 0, cpu = 0, base_cpu = 0, engine_cpu = 0;
    std::string why;
    for (auto _ : state) {
        if (!submitter.submit(to, text, &cpu, &why)) break;
        ++messages;
        const bool empty_queue = messages % 128 == 0;
        if (base || beside || empty_queue) state.PauseTiming();
        if (base && !submitter.submit(base_to, base_text, &base_cpu, &why)) break;
        if (beside && !engine.submit(to, text, &engine_cpu, &why)) break;
        if (empty_queue) bench_messages::remove_below(queue());
        if (base || beside || empty_queue) state.ResumeTiming();
    }
    for (Submitter *each : {&submitter, &engine})
        if (each->context != nullptr) mmc_sbend(&each->context);
    const size_t files = queued_files();
    bench_messages::remove_below(queue());
    if (!why.empty()) return state.SkipWithError(why.c_str());
    if (files != static_cast<size_t>(messages % 128) * per_round)
        return state.SkipWithError(("the queue holds " + std::to_string(files) + " files after the run").c_str());
    state.SetComplexityN(n);
    const double rounds = static_cast<double>(std::max<int64_t>(messages, 1));
    state.counters["per_unit"] =
        base ? static_cast<double>(cpu - base_cpu) * 1e-9 / rounds / static_cast<double>(n - first_n) : 0;
    if (beside) state.counters["engine_over_vorl"] = cpu > 0 ? static_cast<double>(engine_cpu) / static_cast<double>(cpu) : 0;
    if (series == Series::body)
        state.counters["bytes_per_second"] = benchmark::Counter(
            static_cast<double>(text.size()) * static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void register_all() {
    for (Series series : {Series::rcpt, Series::body})
        for (Side side : {Side::vorl, Side::engine}) {
            const std::string name = std::string("api_inprocess_") + (series == Series::rcpt ? "rcpt/" : "body/") +
                                     (side == Side::vorl ? "vorl" : "engine");
            benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name.c_str(), BM_inprocess, side, series);
            if (series == Series::rcpt) b->Arg(1)->Arg(10)->Arg(100);
            else b->Arg(4096)->Arg(64 * 1024)->Arg(1024 * 1024);
            b->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
        }
    for (int recipients : {1, 10})
        for (int parallel : {1, 8}) {
            const ProcessRow row{recipients, parallel, 500};
            const std::string name = "api_process_4KiB_r" + std::to_string(recipients);
            const std::string args = "/n" + std::to_string(parallel) + "/m" + std::to_string(row.messages);
            for (const char *side : {"vorl", "postfix"})
                benchmark::RegisterBenchmark((name + "/" + side + args).c_str(),
                                             side[0] == 'v' ? BM_process_vorl : BM_process_postfix, row)
                    ->UseManualTime()
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
        }
}

[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
