// enqueue_bench.cc - submission throughput: whole messages queued with
// FSYNC on, in process on one submission context per thread and by one
// submission process per message, beside a private Postfix
// (bench_postfix.h) taking the same messages from as many sendmail
// processes and holding them.
//
// The installation is site-a (enqueue_site.h) under /tmp (the
// disk, not tmpfs, so a synchronisation costs what it does in a queue)
// without its system filter, in queue cache mode 1 with its wake-up
// datagrams sent to a socket of the benchmark's own that nobody reads, its
// message log in the installation, l taking any local part, the platform
// mutexes plugged in (p_thread_set_mutex) before start-up.  Ten channels
// bench0 to bench9 (single_sys logging, like l) are added with the rules
// that route benchK.site-a.example to them.  The compiled configuration
// image (cnbuild) and the character-set image (chimage) are written before
// anything starts, as a production installation has them, so the
// benchmark and every submission process start from them.  Every message
// comes from bench-sender@site-a.example through channel l
// (enqueue_submit.h: mmc_winit, mmc_wadr, mmc_bigwtxt pieces, mmc_wtend,
// which writes, synchronises and names each file and its directory, logs
// and wakes the channel).
//
// One process makes at most 1,296 unique strings a second (two counter
// digits in each; a string whose counter value was used in the current
// second waits for the next one), and a submission takes one for the
// message and one for each file it writes.  So the thread mode levels off
// near 650 messages a second for one file and 118 for ten, whatever N;
// the first 1,296 strings of a second come at once, which flatters rows of
// 1,000 messages.  Processes each have their own counter.
//
// Rows (CASE/SIDE/nN/mM, CASE enqueue_MODE_SIZE_RCPT):
//   MODE  thread: our side on N threads, one context each, taking the next
//         message when done with one; process: our side as N processes at
//         a time, submit_program started for each message with the message
//         on its standard input (it reads it, starts from the image and
//         submits it);
//   SIZE  4KiB or 100KiB of body after a header of five fields;
//   RCPT  r1: one recipient on l (one file); r10: ten on l (one file, l
//         keeps one per host); r10x10: one on each of bench0 to bench9
//         (ten files and their synchronisations where Postfix writes one);
//   N     1, 4 and 16 at once; M 1,000 messages, and 10,000 for 4KiB r1
//         at N 16 (the whole matrix at 10,000 with ENQUEUE_BENCH_FULL=1 in
//         the environment: about an hour).
// Sides: vorl (ours, the mode of the case), and postfix: M processes of
// sendmail -C conf -i -f sender recipients (the same addresses), N at a
// time, the message on standard input, timed until hold/ holds M files
// (cleanup holds every message by its header check; Postfix always
// synchronises its files).  The sendmail processes are the same whichever
// our mode, so Postfix runs in the case of the mode that comes first
// (thread) and the process case reports those runs again (counter own_run
// 0; run alone, it runs them itself).  Each side's time runs from the
// first submission to the last file queued; the queue is emptied and the
// file system synchronised (sync), untimed, before each run, so that no
// run pays for the writeback of the one before.  The text is the same
// bytes for all three (LF line ends, as a local submission reads it).
//
// Counters: messages (M), copies (files per message), per_message and
// per_copy (seconds: "2.1m" for 2.1 milliseconds; per_copy is per_message
// over copies, the cost of one queue file of the ten-channel rows),
// messages_per_second.  Cost is linear in messages when per_message stays
// flat from M 1,000 to 10,000, and in recipients when r10 costs about what
// r1 does (one file) and r10x10 about ten times a file.  Each case runs
// once (VORL_BENCH_REPETITIONS gives another count; use the median).  The
// ratio (scripts/bench_ratios.py: postfix time over ours) is the speed-up;
// the goal is 1.2 on the rows with one file per message.
//
// Diagnostics: an installation that cannot be laid out, compiled or
// started, a submission refused (its reply), a queue holding other than M
// times the copies after a run, or a private Postfix that is missing, not
// run by root, or does not start, hold or clear, stops the case with
// SkipWithError naming it.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_messages.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "enqueue_site.h"
#include "enqueue_submit.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/os/p_thread.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChannels = 10;
const char *const kSender = "bench-sender@site-a.example";
using enqueue_site::Site;

// The rules routing benchK.site-a.example to channel benchK go before the
// empty line that ends the rules; the channel blocks go at the end.
std::string with_bench_channels(const std::string &cnf) {
    std::string rules, blocks;
    for (int k = 0; k < kChannels; ++k) {
        const std::string n = std::to_string(k);
        rules += "bench" + n + ".site-a.example $U@bench" + n + "-daemon.site-a.example\n";
        blocks += "\nbench" + n + " single_sys logging\nbench" + n + "-daemon.site-a.example\n";
    }
    const size_t end_of_rules = cnf.find("\n\n");
    if (end_of_rules == std::string::npos) return {};
    std::string out = cnf.substr(0, end_of_rules + 1) + rules + cnf.substr(end_of_rules + 1);
    if (out.back() != '\n') out += '\n';
    return out + blocks;
}

// The installation, laid out, compiled and started in this process once.
std::string lay_out(Site *s) {
    const std::string error = enqueue_site::lay_out(s, "vorl-enqueue-bench", ENQUEUE_BENCH_CNBUILD,
                                                    ENQUEUE_BENCH_CHIMAGE, with_bench_channels);
    if (!error.empty()) return error;
    for (int k = 0; k < kChannels; ++k) fs::create_directories(s->root + "/queue/bench" + std::to_string(k));
    // The threads share the library's caches: its platform mutexes are
    // plugged in before start-up, as a threaded program does.
    p_thread_set_mutex();
    if (mm_init() != RP_OK) return std::string("mm_init failed: ") + mm_global_reply.rp_line.body;
    return enqueue_submit::settle();
}

Site &site() {
    static Site s;
    static const bool done = (signal(SIGPIPE, SIG_IGN), s.error = lay_out(&s), true);
    (void)done;
    return s;
}

enum class Mode { thread, process };
enum class Rcpt { r1, r10, r10x10 };

struct Row {
    Mode mode;
    size_t body;
    Rcpt rcpt;
    int parallel, messages;
    int copies() const { return rcpt == Rcpt::r10x10 ? kChannels : 1; }
};

std::vector<std::string> recipients(Rcpt rcpt) {
    std::vector<std::string> out;
    for (int k = 0; k < (rcpt == Rcpt::r1 ? 1 : 10); ++k)
        out.push_back("rcpt" + std::to_string(k) + "@" +
                      (rcpt == Rcpt::r10x10 ? "bench" + std::to_string(k) + ".site-a.example" : "site-a.example"));
    return out;
}

// The files in the queues of l and bench0 to bench9.
size_t queued_files(const std::string &queue) {
    size_t n = 0;
    for (int k = -1; k < kChannels; ++k) {
        std::error_code ec;
        const std::string dir = queue + "/" + (k < 0 ? std::string("l") : "bench" + std::to_string(k));
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) ++n;
    }
    return n;
}

// Our messages of the row submitted once; the seconds, or -1 with *why.
double run_ours(const Row &row, const std::string &text, std::string *why) {
    const std::vector<std::string> to = recipients(row.rcpt);
    std::vector<mm_context *> contexts(static_cast<size_t>(row.parallel), nullptr);
    std::vector<std::string> argv = {"submit_program", "-t", site().tailor, "-f", kSender};
    argv.insert(argv.end(), to.begin(), to.end());
    std::string failure;
    const int64_t t0 = bench_process::now_ns();
    bool ok;
    if (row.mode == Mode::thread) {
        ok = bench_process::run_parallel(
            row.messages, row.parallel,
            [&](int t, int) {
                std::string w;
                if (enqueue_submit::submit(contexts[static_cast<size_t>(t)], kSender, to, text, &w)) return true;
                failure = w;
                return false;
            },
            [&](int t) { mmc_sbinit(&contexts[static_cast<size_t>(t)]); },
            [&](int t) { mmc_sbend(&contexts[static_cast<size_t>(t)]); });
    } else {
        ok = bench_process::run_parallel(row.messages, row.parallel, [&](int, int) {
            return bench_process::spawn_with_input(ENQUEUE_BENCH_SUBMIT, argv, text);
        });
        if (!ok) failure = "a submission process failed (its reply is on standard error)";
    }
    const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    if (!ok) {
        *why = "the submission failed: " + failure;
        return -1;
    }
    return seconds;
}

void report(benchmark::State &state, const Row &row, double seconds) {
    state.SetIterationTime(seconds);
    const double per_message = seconds / row.messages;
    state.counters["messages"] = row.messages;
    state.counters["copies"] = row.copies();
    state.counters["per_message"] = per_message;
    state.counters["per_copy"] = per_message / row.copies();
    state.counters["messages_per_second"] = row.messages / seconds;
}

void BM_vorl(benchmark::State &state, Row row) {
    Site &s = site();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const std::string text = enqueue_submit::message(row.body);
    const std::string queue = s.root + "/queue";
    for (auto _ : state) {
        bench_messages::remove_below(queue);
        sync();
        std::string why;
        const double seconds = run_ours(row, text, &why);
        const size_t files = queued_files(queue);
        bench_messages::remove_below(queue);
        if (seconds < 0) return state.SkipWithError(why.c_str());
        if (files != static_cast<size_t>(row.messages) * row.copies())
            return state.SkipWithError(
                ("the queue holds " + std::to_string(files) + " files after the run").c_str());
        report(state, row, seconds);
    }
}

// Postfix's runs of a row (its mode aside): the case of the mode that
// comes first runs it; the case of the other mode reports the same runs
// again, one a repetition, with counter own_run 0, instead of running the
// same sendmail processes a second time.
struct PostfixRuns {
    Mode runs_in;
    std::vector<double> seconds;
    size_t reported = 0;
};
std::map<std::tuple<size_t, Rcpt, int, int>, PostfixRuns> postfix_runs;

void BM_postfix(benchmark::State &state, Row row) {
    auto found = postfix_runs.try_emplace({row.body, row.rcpt, row.parallel, row.messages}, PostfixRuns{row.mode, {}, 0});
    PostfixRuns &runs = found.first->second;
    const bool again = runs.runs_in != row.mode && runs.reported < runs.seconds.size();
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    if (!again && !pf.error().empty()) return state.SkipWithError(pf.error().c_str());
    const std::string text = enqueue_submit::message(row.body);
    for (auto _ : state) {
        if (again) {
            report(state, row, runs.seconds[runs.reported++]);
            continue;
        }
        std::string why;
        if (!pf.clear_queue(&why)) return state.SkipWithError(why.c_str());
        sync();
        const double seconds = pf.sendmail_to_hold(row.messages, kSender, recipients(row.rcpt), text,
                                                   row.parallel, &why);
        if (seconds < 0) return state.SkipWithError(why.c_str());
        if (!pf.clear_queue(&why)) return state.SkipWithError(why.c_str());
        runs.seconds.push_back(seconds);
        report(state, row, seconds);
    }
    state.counters["own_run"] = again ? 0 : 1;
}

int repetitions() {
    const char *e = getenv("VORL_BENCH_REPETITIONS");
    const int n = e != nullptr ? atoi(e) : 1;
    return n > 0 ? n : 1;
}

// The rows run at 10,000 messages besides the whole matrix at 1,000.
bool ten_thousand(const Row &row) {
    if (getenv("ENQUEUE_BENCH_FULL") != nullptr) return true;
    return row.body == 4096 && row.parallel == 16 && row.rcpt == Rcpt::r1;
}

void register_all() {
    const char *rcpt_names[] = {"r1", "r10", "r10x10"};
    for (Mode mode : {Mode::thread, Mode::process})
        for (size_t body : {size_t{4096}, size_t{100 * 1024}})
            for (Rcpt rcpt : {Rcpt::r1, Rcpt::r10, Rcpt::r10x10})
                for (int parallel : {1, 4, 16})
                    for (int messages : {1000, 10000}) {
                        const Row row{mode, body, rcpt, parallel, messages};
                        if (messages == 10000 && !ten_thousand(row)) continue;
                        const std::string name = std::string("enqueue_") +
                                                 (mode == Mode::thread ? "thread_" : "process_") +
                                                 std::to_string(body / 1024) + "KiB_" +
                                                 rcpt_names[static_cast<int>(rcpt)];
                        const std::string args = "/n" + std::to_string(parallel) + "/m" + std::to_string(messages);
                        for (const char *side : {"vorl", "postfix"})
                            benchmark::RegisterBenchmark((name + "/" + side + args).c_str(),
                                                         side[0] == 'v' ? BM_vorl : BM_postfix, row)
                                ->UseManualTime()
                                ->Iterations(1)
                                ->Repetitions(repetitions())
                                ->Unit(benchmark::kMillisecond);
                    }
}

[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
