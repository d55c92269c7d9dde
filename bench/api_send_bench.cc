// api_send_bench.cc - a whole message in one call, one process per message,
// beside mpack composing the same message for a private Postfix's sendmail.
//
// The message: a 4 KiB text file and a 1 MiB binary attachment (random
// bytes), from bench-sender@site-a.example to rcpt0@site-a.example on l.
// The vorl side runs this program again for each message (--send-one: it
// starts the library from the enqueue benchmarks' installation,
// enqueue_site.h, and calls VORL_send with one item list naming the
// sender, the recipient, the subject, the text file and the binary file
// in BLOCK mode, which goes as base64); the peer side runs a shell for
// each message that composes it with mpack (-d the text file, the
// attachment as its file) and hands it to the private Postfix's sendmail
// (bench_postfix.h), timed until hold/ holds every message.
//
// Rows: send_process/SIDE/nN/mM (N processes at once, M messages): wall
// clock from the first start to the last message queued; the queues are
// emptied and the file system synchronised (sync), untimed, before each
// run.  Counters: messages, per_message, messages_per_second.
//
// Ratio (scripts/bench_ratios.py): postfix over vorl (wall; goal 1.2).
//
// Diagnostics: an installation that cannot be laid out or started, a
// submission process that fails, a queue that does not hold the messages
// afterwards, mpack or a private Postfix that is missing stop the row with
// SkipWithError naming it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_messages.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "enqueue_site.h"
#include "enqueue_submit.h"
#include "os/fixed_paths.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/send.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;

const char *const kSender = "bench-sender@site-a.example";
const char *const kRecipient = "rcpt0@site-a.example";
const char *const kSubject = "Bench notes and a picture";

// The child: one message through VORL_send.
int send_one(const char *tailor, const char *text, const char *attachment) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor);
    const int32_t started = VORL_initialize(0);
    if (started != VORL__OK) return fprintf(stderr, "VORL_initialize: %s\n", VORLerrorToText(started)), 75;
    const std::string unready = enqueue_submit::settle();
    if (!unready.empty()) return fprintf(stderr, "%s\n", unready.c_str()), 75;
    const auto item = [](int32_t code, const char *value) {
        return item_list_record{code, const_cast<char *>(value), 0,
                                value != nullptr ? static_cast<int32_t>(strlen(value)) : 0};
    };
    item_list_record items[] = {item(VORL_ENV_FROM, kSender),    item(VORL_TO, kRecipient),
                                item(VORL_HDR_SUBJECT, kSubject), item(VORL_BODY_FILE, text),
                                item(VORL_MODE_BLOCK, nullptr),   item(VORL_ATTACHMENT_NAME, nullptr),
                                item(VORL_BODY_FILE, attachment), item(0, nullptr)};
    const int32_t status = VORL_send(items);
    (void)VORL_done();
    if (status != VORL__OK) return fprintf(stderr, "VORL_send: %s\n", VORLerrorToText(status)), 75;
    return 0;
}

std::string start(enqueue_site::Site *s) {
    const std::string error = enqueue_site::lay_out(s, "vorl-send-bench", API_BENCH_CNBUILD, API_BENCH_CHIMAGE);
    if (!error.empty()) return error;
    const int32_t started = VORL_initialize(0);
    if (started != VORL__OK) return std::string("VORL_initialize: ") + VORLerrorToText(started);
    return enqueue_submit::settle();
}

// The installation of the run, started on first use.
struct Started {
    enqueue_site::Site site;
    Started() {
        signal(SIGPIPE, SIG_IGN);
        site.error = start(&site);
    }
};

enqueue_site::Site &site() {
    static Started started;
    return started.site;
}

// The two files of the message, written once beside the installation.
struct Files {
    std::string dir, text, attachment;
    Files() {
        char name[] = "/tmp/vorl-send-files-XXXXXX";
        dir = mkdtemp(name) != nullptr ? name : "/tmp";
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        text = dir + "/notes.txt";
        attachment = dir + "/picture.bin";
        std::ofstream(text) << enqueue_submit::message(4096).substr(0, 4096);
        std::mt19937 random(7);
        std::string bytes(1 << 20, '\0');
        for (char &c : bytes) c = static_cast<char>(random());
        std::ofstream(attachment, std::ios::binary) << bytes;
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Files &files() {
    static Files f;
    return f;
}

size_t queued_files(const std::string &queue) {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

void report(benchmark::State &state, int messages, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["messages"] = messages;
    state.counters["per_message"] = seconds / messages;
    state.counters["messages_per_second"] = messages / seconds;
}

void BM_send_vorl(benchmark::State &state, int parallel, int messages) {
    enqueue_site::Site &s = site();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const std::string queue = s.root + "/queue/l", self = fs::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> argv = {"api_send_bench", "--send-one", s.tailor, files().text, files().attachment};
    for (auto _ : state) {
        bench_messages::remove_below(s.root + "/queue");
        sync();
        const int64_t t0 = bench_process::now_ns();
        const bool ok = bench_process::run_parallel(messages, parallel, [&](int, int) {
            return bench_process::spawn_with_input(self, argv, "");
        });
        const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
        const size_t queued = queued_files(queue);
        bench_messages::remove_below(s.root + "/queue");
        if (!ok) return state.SkipWithError("a submission process failed (its reason is on standard error)");
        if (queued != static_cast<size_t>(messages))
            return state.SkipWithError(("the queue holds " + std::to_string(queued) + " files after the run").c_str());
        report(state, messages, seconds);
    }
}

void BM_send_postfix(benchmark::State &state, int parallel, int messages) {
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    if (!pf.error().empty()) return state.SkipWithError(pf.error().c_str());
    if (!fs::exists("/usr/bin/mpack")) return state.SkipWithError("mpack is not installed (package mpack)");
    const std::string script = "d=$(mktemp -d) && /usr/bin/mpack -s '" + std::string(kSubject) + "' -d " +
                               files().text + " -o \"$d/m\" " + files().attachment +
                               " && /usr/sbin/sendmail -C " + pf.root() + "/conf -i -f " + kSender + " " +
                               kRecipient + " <\"$d/m\"; s=$?; rm -rf \"$d\"; exit $s";
    const std::vector<std::string> argv = {"sh", "-c", script};
    for (auto _ : state) {
        std::string why;
        if (!pf.clear_queue(&why)) return state.SkipWithError(why.c_str());
        sync();
        const int64_t t0 = bench_process::now_ns();
        const bool ok = bench_process::run_parallel(messages, parallel, [&](int, int) {
            return bench_process::spawn_with_input("/bin/sh", argv, "");
        });
        while (ok && pf.queued_files("hold") < static_cast<size_t>(messages) &&
               bench_process::now_ns() - t0 < int64_t{300} * 1000000000)
            usleep(2000);
        const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
        const size_t held = pf.queued_files("hold");
        if (!pf.clear_queue(&why)) return state.SkipWithError(why.c_str());
        if (!ok) return state.SkipWithError("an mpack or sendmail process failed");
        if (held != static_cast<size_t>(messages))
            return state.SkipWithError(("hold/ holds " + std::to_string(held) + " messages").c_str());
        report(state, messages, seconds);
    }
}

void register_rows() {
    for (const int parallel : {1, 8}) {
        const int messages = 100;
        const std::string suffix = "/n" + std::to_string(parallel) + "/m" + std::to_string(messages);
        benchmark::RegisterBenchmark(("send_process/vorl" + suffix).c_str(), BM_send_vorl, parallel, messages)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("send_process/postfix" + suffix).c_str(), BM_send_postfix, parallel, messages)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--send-one") == 0) return send_one(argv[2], argv[3], argv[4]);
    register_rows();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
