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

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../src/os/fixed_paths.h"
#include "vorl/os/search.h"

extern char **environ;

namespace {

constexpr int kFiles = 100000;
constexpr int kSubdirectories = 100;

struct Queue {
    std::string root, channel;
    Queue() {
        char templ[] = "/tmp/vorl-bench-XXXXXX";
        root = mkdtemp(templ) != nullptr ? templ : "/tmp/vorl-bench";
        channel = root + "/queue/tcp_local";
        std::filesystem::create_directories(channel);
        FILE *tailor = fopen((root + "/vorl_tailor").c_str(), "w");
        if (tailor != nullptr) {
            fprintf(tailor, "VORL_QUEUE=%s/queue/\n", root.c_str());
            fclose(tailor);
        }
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, (root + "/vorl_tailor").c_str());
        for (int s = 0; s < kSubdirectories; ++s)
            std::filesystem::create_directory(channel + "/" + std::to_string(s + 1000).substr(1));
        for (int i = 0; i < kFiles; ++i) {
            char name[64];
            const char *suffix = i % 10 == 0 ? "HELD" : "00";
            if (i % 2 == 0)
                snprintf(name, sizeof name, "/ZZ%014d.%s", i, suffix);
            else
                snprintf(name, sizeof name, "/%03d/ZZ%014d.%s", i / 2 % kSubdirectories, i, suffix);
            int fd = open((channel + name).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd >= 0) close(fd);
        }
    }
    ~Queue() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

const Queue &queue() {
    static Queue q;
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
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string start = dir + "/", pattern = dir + "/*.??";
    const char *argv[] = {"find", start.c_str(), "!", "-type", "d", "-path", pattern.c_str(),
                          with_ctime ? "-printf" : nullptr, "%p %C@\n", nullptr};
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    size_t lines = 0;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    close(out[0]);
    if (spawned == 0) waitpid(pid, nullptr, 0);
    return lines;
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
