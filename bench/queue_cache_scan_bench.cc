// queue_cache_scan_bench.cc - a channel's files taken through the queue
// cache's directory scan against find(1).
//
// Four channel directories: 10,000 and 100,000 files, each once in the
// channel directory itself (flat) and once spread over 100 numbered
// subdirectories (sub100).  Each iteration takes every file of one
// channel as a channel program does in queue cache mode 1:
// os_qu_init_outbound, then os_qu_get_outbound until it ends the
// iteration, each file leaving its 200-entry batch in order with its path,
// owner, times and counts.  The peer is find run as a program over the
// same directory with the selection the scan makes (`find DIR -name
// '*.??'`), its output read through a pipe to the end (find), and the
// same printing each file's status-change time (find_ctime), which costs
// find a look at each file's status, as the since filter costs the scan
// (without it the scan examines no file: an entry's times are its own).
// Times are wall-clock (the peer runs in a child process); the files
// counter says how many each side found, and files/s shows whether the
// time grows in proportion to the files.

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_queue_tree.h"
#include "vorl/os/environment.h"
#include "vorl/os/search.h"
#include "vorl/queue_cache.h"

namespace {

using vorl::bench::Layout;
using vorl::bench::QueueTree;

const QueueTree &tree(int files, bool sub) {
    static const QueueTree flat10k("flat10k", 10000, Layout::flat, 0, 0);
    static const QueueTree sub10k("sub10k", 10000, Layout::subdirectories, 100, 0);
    static const QueueTree flat100k("flat100k", 100000, Layout::flat, 0, 0);
    static const QueueTree sub100k("sub100k", 100000, Layout::subdirectories, 100, 0);
    if (files == 10000) return sub ? sub10k : flat10k;
    return sub ? sub100k : flat100k;
}

void padded(char *out, size_t n, const std::string &s) {
    memset(out, ' ', n);
    memcpy(out, s.data(), s.size() < n ? s.size() : n);
}

// One whole iteration of the channel; the number of files handed out.
size_t take_all(const QueueTree &q) {
    char channel[32], user[36];
    padded(channel, sizeof channel, q.channel_name);
    padded(user, sizeof user, "");
    os_queue_cache_context *ctx = nullptr;
    os_qu_init_outbound(&ctx, channel, user, FALSE, FALSE, FALSE, 1 << 30, nullptr, nullptr);
    size_t found = 0;
    vstring filename{}, username{}, system{};
    char creation[23], expiry[23], deferred[23], last_try[23];
    int32_t recipients = 0, priority = 0;
    message_information info{};
    while (ctx != nullptr && os_qu_get_outbound(&ctx, &filename, &username, &system, creation, expiry, deferred,
                                                last_try, &recipients, &priority, nullptr, &info) == 9)
        ++found;
    os_qu_free_outbound(&ctx);
    return found;
}

void BM_scan_vorl(benchmark::State &state) {
    const QueueTree &q = tree(static_cast<int>(state.range(0)), state.range(1) != 0);
    os_environment.queue_cache_mode = 1;
    os_environment.debug = FALSE;
    size_t found = 0;
    for (auto _ : state) {
        found = take_all(q);
        benchmark::DoNotOptimize(found);
    }
    state.counters["files"] = static_cast<double>(found);
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(found) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_scan_find(benchmark::State &state, bool with_ctime) {
    const QueueTree &q = tree(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::vector<std::string> args = {q.channel, "-name", "*.??"};
    if (with_ctime) args.insert(args.end(), {"-printf", "%p %C@\n"});
    size_t found = 0;
    for (auto _ : state) {
        found = vorl::bench::run_find(args);
        benchmark::DoNotOptimize(found);
    }
    state.counters["files"] = static_cast<double>(found);
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(found) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// The case is queue_cache_scan_N_LAYOUT; the side vorl or find.
void register_cases() {
    for (int files : {10000, 100000})
        for (int sub : {0, 1}) {
            const std::string c = "queue_cache_scan_" + std::to_string(files / 1000) + "k_" + (sub ? "sub100" : "flat");
            benchmark::RegisterBenchmark((c + "/vorl").c_str(), BM_scan_vorl)
                ->Args({files, sub})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            for (bool with_ctime : {false, true})
                benchmark::RegisterBenchmark((c + (with_ctime ? "/find_ctime" : "/find")).c_str(), BM_scan_find,
                                             with_ctime)
                    ->Args({files, sub})
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        }
}

const int registered = (register_cases(), 0);

}  // namespace
