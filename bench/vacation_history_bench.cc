// vacation_history_bench.cc - one vacation notice decision against a
// history of 1,000 and 100,000 lines, beside glibc's memmem over the same
// file.
//
// Inputs, made once per size in a private directory under /tmp (removed at
// exit): lines of senders "user<i>@example.org" recorded an hour ago, the
// sender decided for on the last line, so every search runs over the whole
// file.
//
// Cases (LINES 1000 or 100000):
//  - vnhf_decision/vorl/LINES: notified_already for the last sender, found
//    and within the period (result 1): open, map, search, close.
//  - vnhf_decision/memmem/LINES: memmem for the same key over the file,
//    mapped once beforehand: the search's floor.
//  - vnhf_decision/memmem_open/LINES: the same with the file opened,
//    mapped, unmapped and closed in each iteration, as a decision does.
//  - vnhf_rewrite/vorl/LINES: notified_already with a period of -1 days
//    (every entry expired), so each decision rewrites the whole file
//    through the update copy, its flushes to disk included.
// Bytes processed are the history's bytes, so bytes_per_second stays flat
// across sizes when the cost is linear.
//
// The rewrite's fsync calls are kept: a file system under /tmp that is a
// tmpfs makes them cheap, a disk makes the case measure it; read the
// rewrite as a check of linearity, not as a ratio.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "vorl/sieve/vacation.h"
#include "vorl/util/strings.h"

namespace {

struct History {
    std::string filter;
    std::string file;
    std::string key;
    size_t bytes = 0;
};

std::string &directory() {
    static std::string dir = [] {
        char templ[] = "/tmp/vorl-vnhf-bench-XXXXXX";
        const char *made = mkdtemp(templ);
        if (made == nullptr) abort();
        std::string d = made;
        atexit([] { std::filesystem::remove_all(directory()); });
        return d;
    }();
    return dir;
}

mm_vacation notice(int32_t days) {
    mm_vacation v{};
    initstrings(&v.stext, "Out of the office");
    v.days = days;
    return v;
}

uint32_t checksum() {
    const char subject[] = "Out of the office";
    return static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(subject),
                                         static_cast<uInt>(strlen(subject))));
}

std::string sender(long lines) { return "user" + std::to_string(lines - 1) + "@example.org"; }

// The history of the given size (written anew when fresh is set).
const History &history(long lines, const char *tag, bool fresh = false) {
    static std::map<std::string, History> made;
    const std::string name = std::string(tag) + std::to_string(lines);
    History &h = made[name];
    if (!h.file.empty() && !fresh) return h;
    h.filter = directory() + "/" + name + ".filter";
    h.file = h.filter + "-vnhf";
    const uint32_t t = static_cast<uint32_t>(time(nullptr)) - 3600;
    const uint32_t sum = checksum();
    std::string text;
    char head[40];
    for (long i = 0; i < lines; ++i) {
        snprintf(head, sizeof head, "(%010u) [%010u] <", t, sum);
        text += head + ("user" + std::to_string(i) + "@example.org") + ">\n";
    }
    snprintf(head, sizeof head, "[%010u] <", sum);
    h.key = head + sender(lines) + ">";
    h.bytes = text.size();
    FILE *f = fopen(h.file.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
    fclose(f);
    chmod(h.file.c_str(), 0600);
    return h;
}

void vnhf_decision_vorl(benchmark::State &state) {
    const History &h = history(state.range(0), "d");
    const std::string from = sender(state.range(0));
    const mm_vacation v = notice(7);
    for (auto _ : state) {
        int32_t r = notified_already(from.data(), static_cast<int32_t>(from.size()), h.filter.data(),
                                     static_cast<int32_t>(h.filter.size()), &v, 0);
        if (r != 1) state.SkipWithError("the sender was not found");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.bytes));
}

void vnhf_decision_memmem(benchmark::State &state) {
    const History &h = history(state.range(0), "d");
    int fd = open(h.file.c_str(), O_RDONLY);
    void *map = mmap(nullptr, h.bytes, PROT_READ, MAP_SHARED, fd, 0);
    for (auto _ : state) {
        const void *p = memmem(map, h.bytes, h.key.data(), h.key.size());
        if (p == nullptr) state.SkipWithError("the key was not found");
        benchmark::DoNotOptimize(p);
    }
    munmap(map, h.bytes);
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.bytes));
}

void vnhf_decision_memmem_open(benchmark::State &state) {
    const History &h = history(state.range(0), "d");
    for (auto _ : state) {
        int fd = open(h.file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        const size_t n = static_cast<size_t>(st.st_size);
        void *map = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
        const void *p = memmem(map, n, h.key.data(), h.key.size());
        if (p == nullptr) state.SkipWithError("the key was not found");
        benchmark::DoNotOptimize(p);
        munmap(map, n);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.bytes));
}

void vnhf_rewrite_vorl(benchmark::State &state) {
    const History &h = history(state.range(0), "r", true);
    const std::string from = sender(state.range(0));
    const mm_vacation v = notice(-1);
    for (auto _ : state) {
        int32_t r = notified_already(from.data(), static_cast<int32_t>(from.size()), h.filter.data(),
                                     static_cast<int32_t>(h.filter.size()), &v, 0);
        if (r != 0) state.SkipWithError("the rewrite failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.bytes));
}

}  // namespace

BENCHMARK(vnhf_decision_vorl)->Name("vnhf_decision/vorl")->Arg(1000)->Arg(100000);
BENCHMARK(vnhf_decision_memmem)->Name("vnhf_decision/memmem")->Arg(1000)->Arg(100000);
BENCHMARK(vnhf_decision_memmem_open)->Name("vnhf_decision/memmem_open")->Arg(1000)->Arg(100000);
BENCHMARK(vnhf_rewrite_vorl)->Name("vnhf_rewrite/vorl")->Arg(1000)->Arg(100000);
