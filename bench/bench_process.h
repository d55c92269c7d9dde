// bench_process.h - timing work in a forked child and running a peer
// program quietly (optionally with a text on its standard input) or with
// its output captured, for the benchmarks that start processes; starting
// a program with a text on its standard input cheaply (posix_spawn) from a
// process of many threads, and running numbered pieces of work on several
// threads at once.
#ifndef VORL_BENCH_PROCESS_H
#define VORL_BENCH_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>
#include <string>
#include <vector>

namespace bench_process {

inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs body in a forked child; the child writes the Report it returns (a
// plain record) into a pipe and exits.  False when the child did not
// report or did not exit cleanly.
template <class Report, class F>
bool in_child(F body, Report *out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        const Report r = body();
        const ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    char *to = reinterpret_cast<char *>(out);
    while (got < sizeof *out) {
        const ssize_t n = read(fds[0], to + got, sizeof *out - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    const bool reaped = waitpid(pid, &status, 0) == pid;
    return reaped && got == sizeof *out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first of the paths that can be run, or "".
inline std::string find_program(std::initializer_list<const char *> paths) {
    for (const char *p : paths)
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Writes all of text to fd; false when a write fails (a reader that went
// away fails it rather than raising SIGPIPE, which is ignored meanwhile).
inline bool write_all(int fd, const std::string &text) {
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    bool ok = true;
    for (size_t at = 0; at < text.size() && ok;) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        ok = n > 0;
        at += ok ? static_cast<size_t>(n) : 0;
    }
    signal(SIGPIPE, old);
    return ok;
}

// Runs path with argv (argv[0] first) with its output to /dev/null and,
// when input is given, that text on its standard input; true on exit 0
// (and the whole input written).
inline bool run_quiet(const std::string &path, const std::vector<std::string> &argv,
                      const std::string *input = nullptr) {
    int fds[2] = {-1, -1};
    if (input != nullptr && pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        if (input != nullptr) {
            close(fds[0]);
            close(fds[1]);
        }
        return false;
    }
    if (pid == 0) {
        if (input != nullptr) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
        }
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    bool wrote = true;
    if (input != nullptr) {
        close(fds[0]);
        wrote = write_all(fds[1], *input);
        close(fds[1]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs path with argv (argv[0] first), its standard input from the file
// input_file (none when empty) and its standard error to /dev/null, its
// standard output into *out; the exit status, or -1 when it could not be
// run or did not exit.
inline int run_capture(const std::string &path, const std::vector<std::string> &argv, std::string *out,
                       const std::string &input_file = "") {
    out->clear();
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int in = input_file.empty() ? -1 : open(input_file.c_str(), O_RDONLY);
        if (null < 0 || (!input_file.empty() && in < 0)) _exit(127);
        if (in >= 0) dup2(in, 0);
        dup2(fds[1], 1);
        dup2(null, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs path with argv (argv[0] first) and input on its standard input, its
// standard output to /dev/null and its standard error the caller's; true
// on exit 0 with the whole input written.  posix_spawn neither copies the
// caller's address space nor runs code between the fork and the exec, so
// it is safe and cheap from many threads at once; the pipe is closed on
// exec, so no other child started meanwhile holds it open.  SIGPIPE must
// be ignored by the caller (a child that exits early fails the write).
inline bool spawn_with_input(const std::string &path, const std::vector<std::string> &argv,
                             const std::string &input) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    bool wrote = false;
    if (spawned == 0) {
        wrote = true;
        for (size_t at = 0; at < input.size() && wrote;) {
            const ssize_t n = write(fds[1], input.data() + at, input.size() - at);
            wrote = n > 0;
            at += wrote ? static_cast<size_t>(n) : 0;
        }
    }
    close(fds[1]);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs work(thread, k) for k from 0 to count - 1 on threads threads (0 to
// threads - 1), each taking the next k when it is done with one, until all
// are done or one returns false; true when none did.  setup(thread) and
// teardown(thread), when given, run on each thread before its first piece
// and after its last.
inline bool run_parallel(int count, int threads, const std::function<bool(int, int)> &work,
                         const std::function<void(int)> &setup = {},
                         const std::function<void(int)> &teardown = {}) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            if (setup) setup(t);
            for (int k; !failed && (k = next++) < count;)
                if (!work(t, k)) failed = true;
            if (teardown) teardown(t);
        });
    for (std::thread &t : pool) t.join();
    return !failed;
}

}  // namespace bench_process

#endif
