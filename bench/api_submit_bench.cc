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
//     (or byte) costs beyond the smallest row of the series (0 there):
//     cost is linear when it holds from the middle row to the largest;
//     bytes_per_second for the body series.  Each series also reports
//     Google Benchmark's O(N) fit (_BigO, _RMS rows) on K or B.
//   In process, the unique strings take their seconds from a clock of the
//   benchmark's that moves on every thousand strings, so that no message
//   waits for the next second of the real clock (a process may make only
//   1,296 strings a second, two a message here); the names stay unique.
//   The queue is emptied, untimed, every 256 messages.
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

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api_submit.h"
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

// One second of the unique strings' clock per thousand strings, from the
// real time at the first call on.
int64_t unique_clock() {
    static std::atomic<int64_t> calls{0};
    static const int64_t start = [] {
        os_system_time now = 0;
        os_current_time(&now);
        return static_cast<int64_t>(now);
    }();
    return start + calls.fetch_add(1) / 1000;
}

// The installation, laid out and started in this process once.
std::string start(enqueue_site::Site *s) {
    const std::string error = enqueue_site::lay_out(s, "vorl-api-bench", API_BENCH_CNBUILD, API_BENCH_CHIMAGE);
    if (!error.empty()) return error;
    const int32_t started = VORL_initialize(0);
    if (started != VORL__OK) return std::string("VORL_initialize: ") + VORLerrorToText(started);
    vorl::os::set_unique_string_source_for_test(unique_clock, nullptr);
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

// The CPU nanoseconds a message cost in the smallest row of each side's
// series (rows run in their order).
std::map<std::pair<Side, Series>, double> smallest;

void BM_inprocess(benchmark::State &state, Side side, Series series) {
    enqueue_site::Site &s = site();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const int64_t n = state.range(0);
    const std::vector<std::string> to = recipients(series == Series::rcpt ? n : 1);
    const std::string text = enqueue_submit::message(series == Series::body ? static_cast<size_t>(n) : 4096);
    mm_context *c = nullptr;
    if (side == Side::engine) mmc_sbinit(&c);
    bench_messages::remove_below(queue());
    int64_t messages = 0, cpu = 0;
    std::string why;
    for (auto _ : state) {
        const int64_t t0 = cpu_ns();
        const bool ok = side == Side::vorl ? api_submit::submit(kSender, to, text, &why)
                                           : enqueue_submit::submit(c, kSender, to, text, &why);
        cpu += cpu_ns() - t0;
        if (!ok) {
            state.SkipWithError(why.c_str());
            break;
        }
        if (++messages % 256 == 0) {
            state.PauseTiming();
            bench_messages::remove_below(queue());
            state.ResumeTiming();
        }
    }
    if (c != nullptr) mmc_sbend(&c);
    const size_t files = queued_files();
    bench_messages::remove_below(queue());
    if (!why.empty()) return;
    if (files != static_cast<size_t>(messages % 256))
        return state.SkipWithError(("the queue holds " + std::to_string(files) + " files after the run").c_str());
    state.SetComplexityN(n);
    const double per_message = messages > 0 ? static_cast<double>(cpu) / static_cast<double>(messages) : 0;
    // The smallest row's last run (after the runs that size the iteration
    // count) is the one the larger rows subtract.
    const int64_t first_n = series == Series::rcpt ? 1 : 4096;
    if (n == first_n) smallest[{side, series}] = per_message;
    const auto first = smallest.find({side, series});
    state.counters["per_unit"] =
        n > first_n && first != smallest.end() ? (per_message - first->second) * 1e-9 / double(n - first_n) : 0;
    if (series == Series::body)
        state.counters["bytes_per_second"] =
            benchmark::Counter(static_cast<double>(text.size()) * static_cast<double>(messages),
                               benchmark::Counter::kIsRate);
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
