// queue_scan_bench.cc - the queue directory scan against find(1).
//
// One channel directory of 100,000 files, half in the directory itself and
// half in its 100 numbered subdirectories, every tenth of them held.  Each
// iteration scans the channel once: os_qu_init_dir and os_qu_get_dir until
// the scan is exhausted (every message file examined for its times), and
// find run as a program for the same selection (non-directories whose path
// matches the channel directory followed by "*.??"), its output read
// through a pipe to the end: once listing the names only (find), once
// printing each file's status-change time as well (find_ctime), which is
// what the scan hands back and costs find a stat per file as it costs us.
// Times are wall-clock: the peer runs in a child process.

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_queue_tree.h"
#include "vorl/os/search.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kSubdirectories = 100;

const vorl::bench::QueueTree &queue() {
    static vorl::bench::QueueTree q("tcp_local", kFiles, vorl::bench::Layout::mixed, kSubdirectories, 10);
    return q;
}

void BM_queue_scan_vorl(benchmark::State &state) {
    queue();
    ch_chancode channel = "tcp_local";
    size_t found = 0;
    for (auto _ : state) {
        os_qu_init_dir(channel);
        vstring name;
        os_system_time created, expires;
        found = 0;
        while (os_qu_get_dir(nullptr, &name, &created, &expires, nullptr, nullptr) == 0) ++found;
        benchmark::DoNotOptimize(found);
    }
    state.counters["files"] = static_cast<double>(found);
}

// Runs find over the channel and counts the lines it prints.
size_t run_find(const std::string &dir, bool with_ctime) {
    std::vector<std::string> args = {dir + "/", "!", "-type", "d", "-path", dir + "/*.??"};
    if (with_ctime) args.insert(args.end(), {"-printf", "%p %C@\n"});
    return vorl::bench::run_find(args);
}

void BM_queue_scan_find(benchmark::State &state, bool with_ctime) {
    const std::string &dir = queue().channel;
    size_t found = 0;
    for (auto _ : state) {
        found = run_find(dir, with_ctime);
        benchmark::DoNotOptimize(found);
    }
    state.counters["files"] = static_cast<double>(found);
}

}  // namespace

BENCHMARK(BM_queue_scan_vorl)->Name("queue_scan_100k/vorl")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_queue_scan_find, names, false)
    ->Name("queue_scan_100k/find")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_queue_scan_find, ctime, true)
    ->Name("queue_scan_100k/find_ctime")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
