// queue_listing_bench.cc - the queue-cache listing of every queued message
// against `postqueue -j` of a private Postfix holding as many messages.
//
// Our side: a scratch installation whose queue holds 10,000 and then
// 100,000 message files of channel l, written directly (empty files named
// as the enqueue names them, spread over 100 numbered subdirectories).
// One iteration lists every entry through VORL_queue_cache_get_entry with
// the demo's items (channel, file name, creation, expiry and last-attempt
// texts, recipients) until VORL__EOF:
//   scan  queue cache mode 1, the queue directories walked;
//   jbc   queue cache mode 2, the job controller test peer
//         (tests/peers/jbc) holding the same files (its B rebuild), asked
//         for its channels and each channel's messages over loopback TCP.
// The peer side: the private Postfix of bench_postfix.h with as many held
// messages (submitted through its SMTP socket before timing, held by its
// header check); one iteration runs its postqueue -j, which prints one
// JSON line per queued message, read through a pipe to the end.
// Cases queue_listing_{scan,jbc}_{10k,100k}, sides vorl and postqueue; all
// times are wall-clock; entries_per_s shows whether the time grows in
// proportion to the messages.  The 10k cases run first: the 100k cases
// add the rest of the files and messages when they start.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../src/os/fixed_paths.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "vorl/api/counters.h"
#include "vorl/fat.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSubdirectories = 100;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The scratch installation: its queue of channel l and the job controller
// peer that serves it.
class Site {
  public:
    static Site &get() {
        static Site site;
        return site;
    }
    const std::string &error() const { return error_; }
    int files() const { return files_; }

    // Writes files until the queue holds count; the peer rebuilds from it.
    bool grow(int count) {
        for (int s = 0; s < kSubdirectories; ++s) fs::create_directories(channel_dir(s));
        for (; files_ < count; ++files_) {
            char name[40];
            snprintf(name, sizeof name, "/ZZ%014d.00", files_);
            std::ofstream(channel_dir(files_ % kSubdirectories) + name);
        }
        return peer_pid_ > 0 && FAT_Sync() == VORL__OK;
    }
    ~Site() {
        FAT_Close();
        if (peer_pid_ > 0) {
            kill(peer_pid_, SIGTERM);
            waitpid(peer_pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

  private:
    Site() {
        char templ[] = "/tmp/vorl-listing-XXXXXX";
        root_ = mkdtemp(templ) != nullptr ? templ : "/tmp/vorl-listing";
        fs::create_directories(root_ + "/queue/l");
        fs::create_directories(root_ + "/table");
        const std::string ready = root_ + "/ready";
        std::vector<std::string> args = {VORL_JBC_PEER,    "--tcp",         "127.0.0.1:0",      "--udp",
                                         "127.0.0.1:0",    "--queue-root",  root_ + "/queue",   "--channels",
                                         "l",              "--ready",       ready,              "--transcript",
                                         "/dev/null",      "--max-lifetime", "7200"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&peer_pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            peer_pid_ = -1;
            error_ = "the job controller test peer did not start";
            return;
        }
        for (int i = 0; i < 1000 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int tcp = 0, udp = 0;
        if (sscanf(slurp(ready).c_str(), "tcp=%d udp=%d", &tcp, &udp) != 2) {
            error_ = "the job controller test peer did not become ready";
            return;
        }
        std::ofstream(root_ + "/table/job_controller.cnf") << "tcp_port=" << tcp << "\n";
        std::ofstream(root_ + "/vorl_tailor") << "VORL_TABLE=" << root_ << "/table/\nVORL_QUEUE=" << root_
                                              << "/queue/\n";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, (root_ + "/vorl_tailor").c_str());
    }
    std::string channel_dir(int s) const {
        char sub[8];
        snprintf(sub, sizeof sub, "/%03d", s);
        return root_ + "/queue/l" + sub;
    }

    std::string root_, error_;
    pid_t peer_pid_ = -1;
    int files_ = 0;
};

// Every entry of one listing, with the demo's items; the number listed.
size_t list_all() {
    char channel[40], file[256], creation[32], expiry[32], last_try[32];
    int32_t recipients = 0;
    keyword_item_list items[] = {
        {VORL_QC_CHANNEL, sizeof channel, channel, 0, 0},
        {VORL_QC_FILENAME, sizeof file, file, 0, 0},
        {VORL_QC_CREATION_TEXT, sizeof creation, creation, 0, 0},
        {VORL_QC_EXPIRY_TEXT, sizeof expiry, expiry, 0, 0},
        {VORL_QC_LAST_TRY_TEXT, sizeof last_try, last_try, 0, 0},
        {VORL_QC_RECIPIENTS, sizeof recipients, &recipients, 0, 0},
        {VORL_KW_END, 0, nullptr, 0, 0},
    };
    void *handle = nullptr;
    size_t n = 0;
    while (VORL_queue_cache_get_entry(&handle, items) == VORL__OK) ++n;
    VORL_queue_cache_end(&handle);
    return n;
}

// Brings the private Postfix to count held messages.
bool fill_postfix(int count, std::string *why) {
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    if (!pf.error().empty()) {
        *why = pf.error();
        return false;
    }
    const int have = static_cast<int>(pf.queued_files("hold"));
    if (have > count) {
        *why = "the private Postfix holds more messages than the case";
        return false;
    }
    if (have < count &&
        !pf.submit(count - have, "sender@bench.example", {"someone@elsewhere.example"},
                   "Subject: listed\n\nwaiting in the queue\n", 8, why))
        return false;
    for (int i = 0; i < 600000 && static_cast<int>(pf.queued_files("hold")) < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (static_cast<int>(pf.queued_files("hold")) != count) {
        *why = "the private Postfix did not hold " + std::to_string(count) + " messages";
        return false;
    }
    return true;
}

void count_rate(benchmark::State &state, size_t entries) {
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_vorl(benchmark::State &state, int mode) {
    const int count = static_cast<int>(state.range(0));
    Site &site = Site::get();
    if (!site.error().empty()) return state.SkipWithError(site.error().c_str());
    if (site.files() > count) return state.SkipWithError("the queue holds more files than the case");
    if (!site.grow(count)) return state.SkipWithError("the queue files or the peer's rebuild failed");
    os_environment.queue_cache_mode = mode;
    os_environment.debug = FALSE;
    size_t n = list_all();
    if (n != static_cast<size_t>(count)) return state.SkipWithError("the listing misses files");
    for (auto _ : state) {
        n = list_all();
        benchmark::DoNotOptimize(n);
    }
    count_rate(state, n);
}

void BM_postqueue(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::string why;
    if (!fill_postfix(count, &why)) return state.SkipWithError(why.c_str());
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    const std::string postqueue = pf.root() + "/bin/postqueue";
    const std::vector<std::string> argv = {"postqueue", "-c", pf.root() + "/conf", "-j"};
    std::string out;
    size_t n = 0;
    for (auto _ : state) {
        if (bench_process::run_capture(postqueue, argv, &out) != 0) return state.SkipWithError("postqueue -j failed");
        n = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    if (n != static_cast<size_t>(count)) return state.SkipWithError("postqueue -j misses messages");
    count_rate(state, n);
}

void register_cases() {
    for (int count : {10000, 100000}) {
        const std::string size = std::to_string(count / 1000) + "k";
        for (const auto &[mode, name] : {std::pair{1, "scan"}, std::pair{2, "jbc"}}) {
            const std::string c = std::string("queue_listing_") + name + "_" + size;
            benchmark::RegisterBenchmark((c + "/vorl").c_str(), BM_vorl, mode)
                ->Arg(count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark((c + "/postqueue").c_str(), BM_postqueue)
                ->Arg(count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

const int registered = (register_cases(), 0);

}  // namespace
