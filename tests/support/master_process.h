// master_process.h - the dispatcher master peer
// (tests/peers/dispatcher_master.py, run by /usr/bin/python3) as a child
// process with its command pipes, for the tests (master_peer.h) and the
// benchmarks alike; it needs nothing of the test kit.
//
// start(script, locks, port, record, as_user) starts it listening at
// dispatcher.socket in locks and on 127.0.0.1:port, recording the workers'
// packets in record (as_user >= 0: under that numeric uid and gid), and
// waits until it says it listens: false when it did not (it is stopped
// then).  command() sends one command line and returns the answer ("ok"
// ...), empty when none came in ten seconds.  stop() ends it by its pid:
// SIGTERM, SIGKILL when it has not gone in three seconds; so does the
// destructor.
#ifndef VORL_TESTS_MASTER_PROCESS_H
#define VORL_TESTS_MASTER_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorl::test {

class MasterProcess {
  public:
    MasterProcess() = default;
    ~MasterProcess() { stop(); }
    MasterProcess(const MasterProcess &) = delete;
    MasterProcess &operator=(const MasterProcess &) = delete;

    bool start(const std::string &script, const std::string &locks, int port, const std::string &record,
               int as_user = -1) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> argv;
        if (as_user >= 0)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(as_user), "--regid=" + std::to_string(as_user),
                    "--clear-groups"};
        argv.insert(argv.end(), {"/usr/bin/python3", script, "--locks", locks, "--port", std::to_string(port),
                                 "--record", record});
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0 || read_line() != "ready") stop();
        return started();
    }

    bool started() const { return pid_ > 0; }

    std::string command(const std::string &line) {
        if (!started()) return {};
        const std::string text = line + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        return read_line();
    }

    void stop() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        bool gone = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!(gone = waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < end) {
            struct pollfd none = {-1, 0, 0};
            poll(&none, 0, 1);
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

  private:
    // One line of the peer's answers, waiting at most ten seconds.
    std::string read_line() {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (from_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            struct pollfd p = {from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char c;
            if (read(from_, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace vorl::test

#endif
