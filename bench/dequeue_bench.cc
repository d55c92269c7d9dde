// dequeue_bench.cc - message files taken out of a channel's queue by a
// channel program that delivers nowhere (a null channel), at 10,000 and
// 100,000 files of 4 KiB with 1 and 10 recipients, beside a private
// Postfix (bench_postfix.h) draining as many messages of the same text and
// recipients from its hold queue to its discard transport, and a floor
// loop of the system calls every taken file needs.
//
// The installation and its samples are dequeue_site.h's: site-a
// (tests/support/site_a.h) without its system filter, in queue cache mode
// 1 (the directory scan finds the files), one message per recipient count
// submitted for real from channel l to R addresses "rK@d0.remote.example",
// which tcp_local takes into one file of 4,096 bytes.  Before every timed
// run (untimed) the queue of tcp_local is filled with copies of that file
// under fresh names made by os_create_filename, as the writer makes them.
//
// Cases (CASE is dequeue_r1 or dequeue_r10, N the number of files):
//  - CASE/vorl/N (DEQUEUE_MAP on) and CASE/vorl_stream/N (off): one
//    dequeue context on tcp_local; quc_rfile until 139, and for each file
//    quc_radr until 139, then quc_rptr (mapped) or quc_rtxt until 139
//    (stream), then quc_rend, which logs the "D" lines of the file (site-a
//    logs every channel) and deletes it.  Timed from the first quc_rfile
//    to the 139 after the last file.  Every file must be delivered with
//    its R recipients and the text of the file; the queue must be empty.
//  - CASE/postfix/N: N messages of the same text and recipients submitted
//    (untimed) through the instance's smtpd on 8 connections and put on
//    hold by its header_checks; timed from postsuper -H ALL to postqueue -j
//    showing an empty queue, every message delivered by the discard
//    transport.  The count of held files must be N before the release.
//  - CASE/floor/N: the same copies as ours; the channel directory and its
//    subdirectories listed, and for each file open, an exclusive record
//    lock (F_SETLK, as ours takes), a read-only mapping whose every page is
//    touched, unmap, unlink, close.
// Each case is run three times (one pass a repetition; the environment's
// VORL_BENCH_REPETITIONS gives another count); the median is the result.  Counters: files (taken), files_per_second, per_file (seconds
// per file: "25u" for 25 microseconds), which stays flat from 10,000 to
// 100,000 when the cost is linear in the files; file_bytes (ours: the size
// of a message file; the peer's: the mean size of its held queue files).
// The ratio (scripts/bench_ratios.py: peer time over ours) of postfix is
// our speed-up over it, goal at least 2; that of floor is the share of our
// time the floor's system calls would take.
//
// Queue cache mode 2 (the job controller's cache) is not run: the job
// controller test peer writes every line it exchanges to a transcript and
// lives for at most two minutes, so it would time the test peer, not the
// cache.
//
// Diagnostics: a case whose installation cannot be laid out or started, a
// submission that is refused or writes other than one file, a file not
// taken whole (its reply values), a queue not empty after the pass, or a
// private Postfix that does not start, submit or drain stops with
// SkipWithError.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dequeue_site.h"

namespace {

using namespace dequeue_site;

constexpr int kSizes[] = {10000, 100000};

// ---- the floor ------------------------------------------------------------------------------------

// The message files below dir: its own and its subdirectories'.
void list_files(const std::string &dir, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string p = dir + "/" + e->d_name;
        if (e->d_type == DT_DIR)
            list_files(p, out);
        else
            out->push_back(p);
    }
    closedir(d);
}

int64_t floor_pass(const std::string &dir) {
    std::vector<std::string> files;
    list_files(dir, &files);
    int64_t done = 0;
    volatile unsigned sink = 0;
    for (const std::string &f : files) {
        const int fd = open(f.c_str(), O_RDWR);
        if (fd < 0) continue;
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        struct stat st{};
        if (fcntl(fd, F_SETLK, &lock) == 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            const size_t size = static_cast<size_t>(st.st_size);
            void *m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) {
                for (size_t at = 0; at < size; at += 4096) sink = sink + static_cast<const unsigned char *>(m)[at];
                munmap(m, size);
                if (unlink(f.c_str()) == 0) ++done;
            }
        }
        close(fd);
    }
    return done;
}

void BM_floor(benchmark::State &state, int which) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    const Sample &s = world().samples[which];
    double seconds = 0;
    for (auto _ : state) {
        seconds = timed_pass(state, s, n, [&] {
            Pass p;
            p.files = floor_pass(world().queue_dir());
            return p;
        });
        if (seconds < 0) return;
        state.SetIterationTime(seconds);
    }
    set_counters(state, n, seconds, static_cast<double>(s.bytes.size()));
}

// Names CASE/vorl/N, CASE/vorl_stream/N, CASE/postfix/N, CASE/floor/N.
const bool registered = [] {
    for (int which = 0; which < 2; ++which) {
        const std::string name = "dequeue_r" + std::to_string(kRecipientCounts[which]);
        auto common = [](benchmark::internal::Benchmark *b) { return rows(b, {kSizes[0], kSizes[1]}); };
        common(benchmark::RegisterBenchmark((name + "/vorl").c_str(), BM_engine, which, true));
        common(benchmark::RegisterBenchmark((name + "/vorl_stream").c_str(), BM_engine, which, false));
        common(benchmark::RegisterBenchmark((name + "/postfix").c_str(), BM_postfix, which));
        common(benchmark::RegisterBenchmark((name + "/floor").c_str(), BM_floor, which));
    }
    return true;
}();

}  // namespace
