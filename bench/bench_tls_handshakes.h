// bench_tls_handshakes.h - what the dispatcher TLS benchmarks share: a
// throwaway directory with an RSA 2048 certificate (openssl req), the
// installation a worker runs on (tailor file naming the table, seed and
// locks directories), openssl s_server as the peer, and TLS handshakes per
// second measured by openssl s_time -new, with one client or several at
// once.
//
// HandshakeServers(name, worker): the certificate in a directory named
// after name, the installation, the master peer (bench_master.h) on a free
// port with our worker, forked, calling worker(the servers) (it must not
// return), and s_server on another port, started once; ours_error and
// peer_error say why a side did not start (empty when it did).  The worker
// gets the master's certificate and TLS mode once it is connected.  Every
// server is stopped by pid when the object goes.
//
// run_handshakes runs s_time for kSeconds per iteration, clients at once:
// one iteration's time is the run's wall-clock seconds over the
// connections of all its clients, so it is the time of one handshake; the
// counters are handshakes (of the last run) and handshakes_per_second.
// Before the timed runs the side must take a connection in a run of s_time
// (and ours must greet an s_client with "220 ready" over TLS), else the
// run is reported as an error.
#ifndef VORL_BENCH_TLS_HANDSHAKES_H
#define VORL_BENCH_TLS_HANDSHAKES_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_master.h"
#include "bench_process.h"
#include "support/site_a.h"

namespace bench_tls {

constexpr const char *kOpenssl = "/usr/bin/openssl";
constexpr int kSeconds = 3;

struct HandshakeServers {
    using worker_routine = void (*)(const HandshakeServers &servers);

    std::string dir, cert, key, tailor, locks, ours_error, peer_error;
    bench_master::Master master;
    int ours_port = -1, peer_port = -1;
    pid_t peer = -1, ours = -1;
    int peer_stdin = -1;

    HandshakeServers(const char *name, worker_routine worker) {
        ours_error = peer_error = make_files(name);
        if (!ours_error.empty()) return;
        ours_error = start_ours(worker);
        peer_error = start_peer();
    }

    // The scratch directory and the certificate: an error text.
    std::string make_files(const char *name) {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr || access(kOpenssl, X_OK) != 0) return "no scratch directory or no openssl";
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        if (!bench_process::run_quiet(kOpenssl, {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes",
                                                 "-days", "2", "-subj", "/CN=bench", "-keyout", key, "-out", cert}))
            return "openssl req could not make the certificate";
        return {};
    }
    ~HandshakeServers() {
        for (pid_t pid : {ours, peer})
            if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
        if (peer_stdin >= 0) close(peer_stdin);
        master.stop();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    std::string start_ours(worker_routine worker) {
        int p = -1;
        std::string error = start_master(&p);
        if (!error.empty()) return error;
        ours = fork();
        if (ours == 0) {
            worker(*this);
            _exit(1);
        }
        error = master_ready();
        if (error.empty()) ours_port = p;
        return error;
    }

    // The installation and the master on a free port (*port): an error.
    std::string start_master(int *port) {
        locks = dir + "/locks";
        tailor = dir + "/tailor";
        std::filesystem::create_directories(locks);
        std::ofstream(dir + "/seed.sh") << "#!/bin/sh\nhead -c 64 /dev/urandom\n";
        chmod((dir + "/seed.sh").c_str(), 0755);
        std::ofstream(tailor) << "VORL_TABLE=" << dir << "/\nVORL_RANDOMIZATION_PROCEDURE=" << dir
                              << "/seed.sh\nVORL_LOCKS=" << locks << "/\n";
        *port = vorl::test::free_port();
        return *port < 0 ? "no free port" : master.start(locks, *port);
    }

    // Once the worker (ours) is forked: the certificate and TLS mode.
    std::string master_ready() {
        if (ours < 0 || !master.wait_workers(1)) return "the dispatcher worker did not connect to the master";
        if (master.command("cert " + cert + " " + key) != "ok" || master.command("mode tls") != "ok")
            return "the master peer did not take the certificate";
        return {};
    }

    std::string start_peer() {
        const int p = vorl::test::free_port();
        int in[2];
        if (p < 0 || pipe2(in, O_CLOEXEC) != 0) return "no free port";
        // Its standard input is a pipe nobody writes to, so it never sees
        // an end of input.
        peer = fork();
        if (peer == 0) {
            dup2(in[0], 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string accept = "127.0.0.1:" + std::to_string(p);
            execl(kOpenssl, "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                  key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        peer_stdin = in[1];
        if (peer < 0) return "openssl s_server did not start";
        peer_port = p;
        return {};
    }
};

// One run of s_time against port: the connections of its summary line
// and the run's wall-clock seconds, false when it failed or printed none.
inline bool s_time(int port, int seconds, long *connections, double *wall) {
    std::string out;
    const int64_t t0 = bench_process::now_ns();
    if (bench_process::run_capture(kOpenssl, {"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                                              "-new", "-time", std::to_string(seconds)},
                                   &out) != 0)
        return false;
    *wall = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    long real = 0;
    for (size_t at = out.find(" real seconds"); at != std::string::npos; at = out.find(" real seconds", at + 1)) {
        const size_t line = out.rfind('\n', at);
        const std::string text = out.substr(line == std::string::npos ? 0 : line + 1, at - line);
        if (sscanf(text.c_str(), "%ld connections in %ld", connections, &real) == 2 && real > 0) return true;
    }
    return false;
}

// clients runs of s_time at once: their connections added up and the
// wall-clock seconds of the slowest.
inline bool s_time_clients(int port, int seconds, int clients, long *connections, double *wall) {
    std::vector<long> counts(static_cast<size_t>(clients), 0);
    std::vector<double> walls(static_cast<size_t>(clients), 0);
    if (!bench_process::run_parallel(clients, clients, [&](int, int k) {
            return s_time(port, seconds, &counts[static_cast<size_t>(k)], &walls[static_cast<size_t>(k)]);
        }))
        return false;
    *connections = 0;
    *wall = 0;
    for (int k = 0; k < clients; ++k) {
        *connections += counts[static_cast<size_t>(k)];
        *wall = std::max(*wall, walls[static_cast<size_t>(k)]);
    }
    return true;
}

// Our worker's greeting over TLS, through openssl s_client (-quiet reads
// on after its input ends, until ours closes).
inline bool greets(int port) {
    std::string out;
    return bench_process::run_capture(
               kOpenssl, {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)}, &out,
               "/dev/null") == 0 &&
           out.find("220 ready") != std::string::npos;
}

// Polls a side with one-second runs of s_time until it takes a
// connection: false when none did in ten tries.
inline bool serves(int port) {
    long n = 0;
    double wall = 0;
    for (int i = 0; i < 10; ++i)
        if (s_time(port, 1, &n, &wall) && n > 0) return true;
    return false;
}

inline void run_handshakes(benchmark::State &state, const HandshakeServers &servers, bool is_ours,
                           int clients = 1) {
    const std::string &error = is_ours ? servers.ours_error : servers.peer_error;
    const int port = is_ours ? servers.ours_port : servers.peer_port;
    if (!error.empty()) return state.SkipWithError(error.c_str());
    if (!serves(port)) return state.SkipWithError("s_time made no connection");
    if (is_ours && !greets(port)) return state.SkipWithError("no greeting over TLS");
    long n = 0;
    double wall = 0, total = 0;
    for (auto _ : state) {
        if (!s_time_clients(port, kSeconds, clients, &n, &wall) || n <= 0) return state.SkipWithError("s_time failed");
        const double per = wall / static_cast<double>(n);
        state.SetIterationTime(per);
        total += per;
    }
    state.counters["handshakes"] = static_cast<double>(n);
    state.counters["handshakes_per_second"] = static_cast<double>(state.iterations()) / total;
}

}  // namespace bench_tls

#endif
