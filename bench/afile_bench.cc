// afile_bench.cc - the locking file layer against the bare system calls.
//
// afile_lock_8threads: eight threads, each with its own handle on one file,
// take and release the exclusive lock (through the lock table: the threads
// really exclude each other) against eight threads taking and releasing a
// write record lock with fcntl on their own descriptors (which do not
// exclude each other within a process).
//
// afile_replace: one update by rename of a 4 KiB file (lock, update copy,
// write, flush, rename, directory flush, close) against a plain write of a
// temporary file, its flush, the rename and the directory flush.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "vorl/os/afile.h"

namespace {

const std::string &bench_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vorl-afile-bench-XXXXXX";
        const char *made = mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

std::string bench_file(const char *name) {
    std::string path = bench_dir() + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd >= 0) {
        if (write(fd, "x", 1) < 0) perror("write");
        close(fd);
    }
    return path;
}

void lock_vorl(benchmark::State &state) {
    static const std::string path = bench_file("locked");
    AFILE *af = nullptr;
    if (afopen(path.c_str(), 0, AF_READ | AF_WRITE, &af) < 0) {
        state.SkipWithError("afopen failed");
        return;
    }
    for (auto _ : state) {
        aflock(af, AF_EXLOCK, 0, 0);
        aflock(af, 0, 0, 0);
    }
    afclose(&af);
}

void lock_fcntl(benchmark::State &state) {
    static const std::string path = bench_file("locked_raw");
    int fd = open(path.c_str(), O_RDWR);
    struct flock lock = {}, unlock = {};
    lock.l_type = F_WRLCK;
    unlock.l_type = F_UNLCK;
    lock.l_whence = unlock.l_whence = SEEK_SET;
    for (auto _ : state) {
        fcntl(fd, F_SETLKW, &lock);
        fcntl(fd, F_SETLKW, &unlock);
    }
    close(fd);
}

const std::string kContent(4096, 'c');

void replace_vorl(benchmark::State &state) {
    const std::string path = bench_file("replaced");
    for (auto _ : state) {
        AFILE *old = nullptr, *neu = nullptr;
        afopen(path.c_str(), 0, AF_READ | AF_WRITE | AF_REOPEN | AF_EXLOCK, &old);
        if (afupdateBegin(old, &neu) < 0 || afwrite(neu, kContent.data(), kContent.size()) < 0) {
            state.SkipWithError("update failed");
            afupdateCancel(old, &neu);
            afclose(&old);
            break;
        }
        afupdateEnd(&old, &neu, 0);
        afclose(&neu);
        afclose(&old);
    }
}

void replace_rename(benchmark::State &state) {
    const std::string path = bench_file("replaced_raw"), temp = path + ".tmp";
    const std::string &dir = bench_dir();
    for (auto _ : state) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, kContent.data(), kContent.size()) < 0) {
            state.SkipWithError("write failed");
            break;
        }
        fsync(fd);
        close(fd);
        rename(temp.c_str(), path.c_str());
        int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        fsync(d);
        close(d);
    }
}

}  // namespace

BENCHMARK(lock_vorl)->Name("afile_lock_8threads/vorl")->Threads(8)->UseRealTime();
BENCHMARK(lock_fcntl)->Name("afile_lock_8threads/fcntl")->Threads(8)->UseRealTime();
BENCHMARK(replace_vorl)->Name("afile_replace/vorl");
BENCHMARK(replace_rename)->Name("afile_replace/rename");
