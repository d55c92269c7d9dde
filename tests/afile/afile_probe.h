// afile_probe.h - what the afile tests use to look at a file's locks from
// outside the process, and to run a second process that holds one.
//
// Record locks of a process never conflict with its own, so a lock is seen
// from a forked child: probe_lock asks the kernel (F_GETLK) which lock
// stands against a write lock on the whole file.  lslocks_modes lists the
// POSIX locks that lslocks reports for a process and an inode.  LockHolder
// is a child that takes a lock on a path and holds it until released.
// wait_until_blocked waits until a thread of the process sleeps in a given
// system call: a waiter on a lock is known to be blocked, not assumed to be
// after a pause.
#ifndef VORL_TESTS_AFILE_AFILE_PROBE_H
#define VORL_TESTS_AFILE_AFILE_PROBE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "support/testkit.h"

namespace afile_test {

// The lock type (F_UNLCK, F_RDLCK, F_WRLCK) that another process finds on
// the whole file, and the pid of its holder.
struct Probe {
    int type = -1;
    pid_t pid = 0;
};

inline Probe probe_lock(const std::string &path) {
    int p[2];
    if (pipe(p) < 0) return {};
    pid_t child = fork();
    if (child == 0) {
        Probe r;
        int fd = open(path.c_str(), O_RDONLY);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0) {
            r.type = fl.l_type;
            r.pid = fl.l_type == F_UNLCK ? 0 : fl.l_pid;
        }
        ssize_t ignored = write(p[1], &r, sizeof r);
        (void)ignored;
        _exit(0);
    }
    close(p[1]);
    Probe r;
    if (read(p[0], &r, sizeof r) != sizeof r) r = {};
    close(p[0]);
    waitpid(child, nullptr, 0);
    return r;
}

// "READ" / "WRITE" lines of lslocks for the POSIX locks of pid on inode.
// lslocks gives up when a process it is reading vanishes under it, which a
// loaded machine running tests in parallel makes likely: a failed run is
// repeated.
inline std::string lslocks_modes(pid_t pid, ino_t inode) {
    std::string out;
    for (int attempt = 0; attempt < 20; ++attempt) {
        int status = 0;
        out = vorl::test::run_command("lslocks -n -r -o TYPE,MODE,INODE -p " + std::to_string(pid) + " 2>/dev/null",
                                      &status);
        if (status == 0) break;
    }
    std::string modes, line;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        std::string suffix = " " + std::to_string(inode);
        if (line.rfind("POSIX ", 0) == 0 && line.size() > suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
            std::string mode = line.substr(6, line.size() - 6 - suffix.size()) + "\n";
            // A lock being replaced in place can show twice for a moment.
            if (modes.find(mode) == std::string::npos) modes += mode;
        }
    }
    return modes;
}

// Waits until the thread whose id tid holds (0 until the thread has set
// it) sleeps in system call `call` (SYS_futex: a wait on a condition
// variable; SYS_fcntl: a blocking lock request); false after 10 seconds.
// The kernel reports a sleeping thread's call in /proc/self/task/<tid>/syscall,
// and "running" for a thread that is not asleep.
inline bool wait_until_blocked(const std::atomic<pid_t> &tid, long call) {
    return vorl::test::wait_until([&] {
        if (tid == 0) return false;
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        std::string nr;
        return in >> nr && nr == std::to_string(call);
    });
}

inline ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A child process that opens path read-write and takes a whole-file lock
// (F_WRLCK or F_RDLCK) with a blocking request; ready() returns once the
// lock is held, release() lets the child unlock and exit.
class LockHolder {
  public:
    LockHolder(const std::string &path, int type) {
        int up[2], down[2];
        if (pipe(up) < 0 || pipe(down) < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = static_cast<short>(type);
            fl.l_whence = SEEK_SET;
            char ok = fd >= 0 && fcntl(fd, F_SETLKW, &fl) == 0 ? 1 : 0;
            ssize_t ignored = write(up[1], &ok, 1);
            char c;
            ignored = read(down[0], &c, 1);
            (void)ignored;
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        up_ = up[0];
        down_ = down[1];
    }
    ~LockHolder() {
        release();
        if (up_ >= 0) close(up_);
    }
    bool ready() {
        char ok = 0;
        return up_ >= 0 && read(up_, &ok, 1) == 1 && ok == 1;
    }
    void release() {
        if (down_ >= 0) {
            close(down_);
            down_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int up_ = -1, down_ = -1;
};

}  // namespace afile_test

#endif
