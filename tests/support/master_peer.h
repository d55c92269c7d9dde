// master_peer.h - the dispatcher master peer (tests/peers/dispatcher_master.py)
// started for a test: it listens at dispatcher.socket in a locks directory
// and on a free loopback TCP port, takes commands one a line (answered
// "ok" once done) and records every packet the workers send.
//
// MasterPeer(locks): starts the peer on the locks directory (the
// installation's, whose tailor file names it as VORL_LOCKS) and waits
// until it says it listens; started() tells whether it did.  as_user runs
// it under another account (numeric uid and gid).  command() sends one
// command and returns the answer ("ok" ...), empty when the peer did not
// answer in time.  packets() gives the whole packets recorded so far, in
// order; wait_packets() waits until a condition on them holds.  The peer
// is stopped by its pid when the object goes.
#ifndef VORL_TESTS_MASTER_PEER_H
#define VORL_TESTS_MASTER_PEER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/site_a.h"
#include "support/testkit.h"

namespace vorl::test {

struct master_packet {
    int worker = 0;
    std::vector<unsigned char> bytes;  // the whole packet, length bytes included
    int command() const { return bytes.size() > 2 ? bytes[2] : -1; }
};

class MasterPeer {
  public:
    explicit MasterPeer(const std::string &locks, int as_user = -1)
        : locks_(locks), record_(locks + "/.master-record"), port_(free_port()) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> argv;
        if (as_user >= 0)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(as_user), "--regid=" + std::to_string(as_user),
                    "--clear-groups"};
        for (const char *a : {"/usr/bin/python3", VORL_SOURCE_DIR "/tests/peers/dispatcher_master.py", "--locks"})
            argv.emplace_back(a);
        argv.insert(argv.end(), {locks, "--port", std::to_string(port_), "--record", record_});
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0 || read_line() != "ready") stop();
    }
    ~MasterPeer() { stop(); }
    MasterPeer(const MasterPeer &) = delete;
    MasterPeer &operator=(const MasterPeer &) = delete;

    bool started() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string &socket_path() const { return socket_; }

    std::string command(const std::string &line) {
        if (!started()) return {};
        const std::string text = line + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        return read_line();
    }

    std::vector<master_packet> packets() const {
        std::vector<master_packet> all;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string kind, hex;
            master_packet p;
            if (!(words >> kind >> p.worker >> hex) || kind != "packet") continue;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) p.bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
            all.push_back(p);
        }
        return all;
    }

    bool wait_packets(const std::function<bool(const std::vector<master_packet> &)> &ready,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_until([&] { return ready(packets()); }, timeout);
    }

    // Stops the peer by its pid: SIGTERM, SIGKILL when it has not gone in
    // three seconds.
    void stop() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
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

    std::string locks_, record_;
    std::string socket_ = locks_ + "/dispatcher.socket";
    int port_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace vorl::test

#endif
