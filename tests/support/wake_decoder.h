// wake_decoder.h - the receiving end of the delivery wake-up datagram for a
// test: tests/peers/jbc_wake_decoder.py (Python, written from the
// datagram's layout alone) started as a peer, bound to 127.0.0.1 on a port
// the system picks, writing one JSON line per datagram it receives.
//
// ready() is false when the decoder did not start (python3 missing) or
// never printed its port.  lines() are the complete lines decoded so far;
// wait_lines(n) waits until there are at least n; lines_through(last)
// waits until some line satisfies last and returns the lines up to it.
// Every wait is for a condition, with the kit's time-out.
//
// The decoder never outlives the thread that made it: it is started with
// SIGKILL as its parent-death signal, so a case that ends without the
// destructor (a kill or crash of the test, exit() or _exit() in a child
// that made one, a decoder kept for the whole process) takes its decoder
// with it.  It runs in a process group of its own, as the kit's peers do.
//
// Include from a test executable (it needs VORL_SOURCE_DIR).
#ifndef VORL_TESTS_SUPPORT_WAKE_DECODER_H
#define VORL_TESTS_SUPPORT_WAKE_DECODER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace vorl::test {

class WakeDecoder {
  public:
    WakeDecoder() {
        const std::string out = dir_.file("out"), log = dir_.file("stdout");
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // SIGKILL once the forking thread ends; a parent already gone
            // before the signal was set means the child ends now.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
            setpgid(0, 0);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            const int in = open("/dev/null", O_RDONLY);
            if (in >= 0) dup2(in, 0);
            execl("/usr/bin/python3", "/usr/bin/python3", VORL_SOURCE_DIR "/tests/peers/jbc_wake_decoder.py", "--out",
                  out.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return;
        ready_ = wait_until([&] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            const std::string text = read_file(log);
            if (text.find('\n') == std::string::npos) return false;
            port_ = std::atoi(text.c_str());
            return port_ > 0;
        }) && pid_ > 0;
    }
    // SIGTERM, then SIGKILL when it is still there after the grace.
    ~WakeDecoder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    WakeDecoder(const WakeDecoder &) = delete;
    WakeDecoder &operator=(const WakeDecoder &) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string service() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        const std::string text = read_file(dir_.file("out"));
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            all.push_back(text.substr(at, end - at));
        return all;
    }
    std::vector<std::string> wait_lines(size_t n) const {
        wait_until([&] { return lines().size() >= n; });
        return lines();
    }
    std::vector<std::string> lines_through(const std::function<bool(const std::string &)> &last) const {
        std::vector<std::string> upto;
        wait_until([&] {
            upto.clear();
            for (const std::string &l : lines()) {
                upto.push_back(l);
                if (last(l)) return true;
            }
            return false;
        });
        return upto;
    }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace vorl::test

#endif
