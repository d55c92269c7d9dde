// pop_road.h - what the POP roads share: the test POP server
// (tests/e2e/pop_server_program.cc) started on an installation, and the
// poplib script client (tests/peers/pop_client.py) run against a server.
//
// PopServer(tailor, dir): starts the server on a free port of 127.0.0.1
// with the installation's tailor file, its ready file and its log (what it
// writes on standard error) in dir; started() once it listens; port(),
// log(), wait_log(text) (the log holds text, within the time-out);
// stop() ends it by SIGTERM (its exit status).  Extra arguments (such as
// "--idle-seconds", "2") follow the fixed ones.
//
// pop_script(port, user, password, steps, save, login): runs the client's
// steps (one argument each) and gives its exit status and output lines;
// with save a directory the retrieved texts are kept in; login is the
// client's way in ("user", "apop" or "apop-upper").
//
// RawPop(port): a raw connection to a server, for what poplib does not
// do (several commands in one write, waiting for the server to close);
// reply_lines(text) splits what it got at CR LF.
//
// kPopSecurity: a security option file whose default ruleset checks the
// server's logins against the store's own profiles, then the password
// database (which creates entries under the connection's service).
//
// Include from the e2e executable (VORL_E2E_POP_SERVER, VORL_SOURCE_DIR).
#ifndef VORL_TESTS_E2E_POP_ROAD_H
#define VORL_TESTS_E2E_POP_ROAD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/msgfile_check.h"
#include "support/testkit.h"

namespace vorl::test {

inline constexpr char kPopSecurity[] =
    "[RULESET=default]\nLOG_LEVEL=1\nENABLE=DROVENEX/*,PASSDB/*\n[AUTH_SOURCE=PASSDB]\nADD_SERVICE=YES\n";

class PopServer {
  public:
    PopServer(const std::string &tailor, const TempDir &dir, std::vector<std::string> extra = {})
        : ready_(dir.file("pop.ready")), log_(dir.file("pop.log")) {
        std::vector<std::string> argv = {VORL_E2E_POP_SERVER, "--tailor", tailor, "--ready-file", ready_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<Peer>(argv, log_);
        if (peer_->wait_ready([&] { return !read_file(ready_).empty(); })) port_ = atoi(read_file(ready_).c_str());
    }
    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return peer_->pid(); }
    std::string log() const { return read_file(log_); }
    bool wait_log(const std::string &text) const {
        return wait_until([&] { return log().find(text) != std::string::npos; });
    }
    int stop() { return peer_->stop(); }

  private:
    std::string ready_, log_;
    std::unique_ptr<Peer> peer_;
    int port_ = 0;
};

struct PopRun {
    int status = -1;
    std::vector<std::string> lines;
};

inline PopRun pop_script(int port, const std::string &user, const std::string &password,
                         const std::vector<std::string> &steps, const std::string &save = "",
                         const std::string &login = "user") {
    std::string command = "/usr/bin/python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/pop_client.py");
    if (!save.empty()) command += " --save " + shell_quote(save);
    command += " --login " + login;
    command += " 127.0.0.1 " + std::to_string(port) + " " + shell_quote(user) + " " + shell_quote(password);
    for (const std::string &s : steps) command += " " + shell_quote(s);
    PopRun run;
    std::istringstream out(run_command("timeout 60 " + command + " 2>&1", &run.status));
    for (std::string line; std::getline(out, line);) run.lines.push_back(line);
    return run;
}

class RawPop {
  public:
    explicit RawPop(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawPop() { close(fd_); }
    bool connected() const { return connected_; }
    bool send_text(const std::string &s) { return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Reads until the received text ends with end (or the server closes,
    // when end is empty); false on a time-out or an early close.
    bool read_until(const std::string &end) {
        char buf[65536];
        while (end.empty() || got_.size() < end.size() || got_.compare(got_.size() - end.size(), end.size(), end) != 0) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return end.empty() && n == 0;
            got_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    const std::string &got() const { return got_; }

  private:
    int fd_;
    bool connected_ = false;
    std::string got_;
};

// The go a client's "await" step waits for: a named pipe made before the
// client starts; give_go opens it for writing, which meets the client's
// open, and closes it.
inline bool make_go(const std::string &path) {
    unlink(path.c_str());
    return mkfifo(path.c_str(), 0600) == 0;
}
inline void give_go(const std::string &path) { std::ofstream(path).close(); }

inline std::vector<std::string> reply_lines(const std::string &text) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) break;
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

}  // namespace vorl::test

#endif
