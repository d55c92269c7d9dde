// tls_clients.h - TLS clients of a worker's port for the dispatcher
// cases (openssl s_client, gnutls-cli), throwaway certificates, and file
// names as the master peer's hex payloads.
#ifndef VORL_TESTS_DISPATCHER_TLS_CLIENTS_H
#define VORL_TESTS_DISPATCHER_TLS_CLIENTS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"

extern char **environ;

namespace vorl::test {

// A TLS client program given one line on its input, kept open until the
// server has closed the connection; its output and diagnostics.
inline std::string tls_client(const std::vector<std::string> &argv, const std::string &line) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    std::string output;
    if (spawned == 0) {
        if (write(in[1], line.data(), line.size()) < 0) output = "(no write)";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buffer[1024];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            struct pollfd p = {out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<size_t>(n));
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(in[1]);
    close(out[0]);
    return output;
}

inline std::string s_client(int port, const std::string &line = "ping\r\n") {
    return tls_client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"}, line);
}

inline std::string gnutls_cli(int port) {
    return tls_client({"gnutls-cli", "--insecure", "--port", std::to_string(port), "127.0.0.1"}, "ping\r\n");
}

// Certificates with the given common names, made now.
struct Certificates {
    TempDir dir;
    explicit Certificates(std::initializer_list<std::string> names) {
        for (const auto &name : names) {
            int status = -1;
            vorl::test::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                                        " -keyout " + key(name) + " -out " + cert(name) + " 2>&1",
                                    &status);
            EXPECT_EQ(status, 0) << name;
        }
    }
    std::string cert(const std::string &name) const { return dir.file(name + ".crt"); }
    std::string key(const std::string &name) const { return dir.file(name + ".key"); }
};

// A file name as the master peer's hex payload.
inline std::string hex(const std::string &text) {
    std::ostringstream out;
    for (unsigned char c : text) out << std::hex << std::setw(2) << std::setfill('0') << int(c);
    return out.str();
}

}  // namespace vorl::test

#endif
