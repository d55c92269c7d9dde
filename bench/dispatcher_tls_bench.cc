// dispatcher_tls_bench.cc - TLS handshakes per second through a dispatcher
// worker that starts TLS on the connections the master hands over
// (INCOMING_TLS), beside openssl s_server.
//
// Both serve the same RSA 2048 certificate (made at start-up with openssl
// req) on free loopback ports, and both are measured by openssl s_time
// -new (a new connection and a full handshake each time, no session
// reuse, one connection after the other) for kSeconds; its "N connections
// in S real seconds" line gives the connections, and the run is timed by
// wall clock, as S counts whole seconds only.
// Cases (CASE/vorl beside CASE/openssl, as scripts/bench_ratios.py reads
// them; CASE dispatcher_tls_handshake):
//  - vorl: the dispatcher master peer (bench_master.h) accepts each
//    connection and hands it over by descriptor passing, in its tls mode
//    after its cert command, to one worker process on a throwaway
//    installation (its tailor file names the table, seed and locks
//    directories), which starts TLS on a thread of its own for the
//    connection and runs a handler that writes "220 ready" and returns;
//    the dispatcher then closes the connection.
//  - openssl: openssl s_server, which serves the connections one after the
//    other.
// Before the timed runs ours must greet an openssl s_client with the
// "220 ready" line over TLS, and each side must take at least one
// connection in a run of s_time; a side that does not is reported as an
// error.  Every server is stopped by pid when the program ends.
// One iteration is one run of s_time; its time is the run's wall-clock seconds
// over its connections, so it is the time of one handshake.  Counters:
// handshakes (of the last run) and handshakes_per_second.
// Goal: ours at least 1.0x the peer's rate (openssl time over ours at
// least 1.0).  Ours also pays the master's accept and hand-over, and a
// thread, per connection.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_master.h"
#include "bench_process.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/dispatcher.h"
#include "vorl/os/p_thread.h"

namespace {

constexpr const char *kOpenssl = "/usr/bin/openssl";
constexpr int kSeconds = 3;
constexpr char kGreeting[] = "220 ready\r\n";

void greet(DISPATCHER_Conn_t *conn) { (void)DISPATCHER_write(conn, kGreeting, sizeof kGreeting - 1); }

// The worker process: the service run until the master goes.  Exits 1
// when it cannot start.
[[noreturn]] void worker(const std::string &tailor) {
    signal(SIGPIPE, SIG_IGN);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    DISPATCHER_Service_t *service = nullptr;
    if (DISPATCHER_init(&service) != DISPATCHER_SUCCESS ||
        DISPATCHER_set_service(service, "greeting") != DISPATCHER_SUCCESS ||
        DISPATCHER_set_handler_cb(service, greet) != DISPATCHER_SUCCESS)
        _exit(1);
    _exit(DISPATCHER_run(service) == DISPATCHER_SUCCESS ? 0 : 1);
}

// The certificate, the throwaway installation, the master peer, our
// worker and s_server, started once; an error text for each side that did
// not start.
struct Servers {
    std::string dir, cert, key, ours_error, peer_error;
    bench_master::Master master;
    int ours_port = -1, peer_port = -1;
    pid_t ours = -1, peer = -1;
    int peer_stdin = -1;

    Servers() {
        char tmpl[] = "/tmp/vorl-dispatcher-tls-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr || access(kOpenssl, X_OK) != 0) {
            ours_error = peer_error = "no scratch directory or no openssl";
            return;
        }
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        if (!bench_process::run_quiet(kOpenssl, {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256",
                                                 "-nodes", "-days", "2", "-subj", "/CN=bench", "-keyout", key,
                                                 "-out", cert})) {
            ours_error = peer_error = "openssl req could not make the certificate";
            return;
        }
        ours_error = start_ours();
        peer_error = start_peer();
    }
    ~Servers() {
        for (pid_t pid : {ours, peer})
            if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
        if (peer_stdin >= 0) close(peer_stdin);
        master.stop();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    std::string start_ours() {
        const std::string locks = dir + "/locks", tailor = dir + "/tailor";
        std::filesystem::create_directories(locks);
        std::ofstream(dir + "/seed.sh") << "#!/bin/sh\nhead -c 64 /dev/urandom\n";
        chmod((dir + "/seed.sh").c_str(), 0755);
        std::ofstream(tailor) << "VORL_TABLE=" << dir << "/\nVORL_RANDOMIZATION_PROCEDURE=" << dir
                              << "/seed.sh\nVORL_LOCKS=" << locks << "/\n";
        const int p = vorl::test::free_port();
        std::string error = p < 0 ? "no free port" : master.start(locks, p);
        if (!error.empty()) return error;
        ours = fork();
        if (ours == 0) worker(tailor);
        if (ours < 0 || !master.wait_workers(1)) return "the dispatcher worker did not connect to the master";
        if (master.command("cert " + cert + " " + key) != "ok" || master.command("mode tls") != "ok")
            return "the master peer did not take the certificate";
        ours_port = p;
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
            execl(kOpenssl, "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(),
                  "-key", key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        peer_stdin = in[1];
        if (peer < 0) return "openssl s_server did not start";
        peer_port = p;
        return {};
    }
};

Servers &servers() {
    static Servers s;
    return s;
}

// One run of s_time against port: the connections of its summary line
// and the run's wall-clock seconds, false when it failed or printed none.
bool s_time(int port, int seconds, long *connections, double *wall) {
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

// Our worker's greeting over TLS, through openssl s_client (-quiet reads
// on after its input ends, until ours closes).
bool greets(int port) {
    std::string out;
    return bench_process::run_capture(kOpenssl, {"openssl", "s_client", "-quiet", "-connect",
                                                 "127.0.0.1:" + std::to_string(port)},
                                      &out, "/dev/null") == 0 &&
           out.find("220 ready") != std::string::npos;
}

// Polls a side with one-second runs of s_time until it takes a
// connection: false when none did in ten tries.
bool serves(int port) {
    long n = 0;
    double wall = 0;
    for (int i = 0; i < 10; ++i)
        if (s_time(port, 1, &n, &wall) && n > 0) return true;
    return false;
}

void run(benchmark::State &state, bool is_ours) {
    Servers &s = servers();
    const std::string &error = is_ours ? s.ours_error : s.peer_error;
    if (!error.empty()) return state.SkipWithError(error.c_str());
    const int port = is_ours ? s.ours_port : s.peer_port;
    if (!serves(port)) return state.SkipWithError("s_time made no connection");
    if (is_ours && !greets(port)) return state.SkipWithError("no greeting over TLS");
    long n = 0;
    double wall = 0, total = 0;
    for (auto _ : state) {
        if (!s_time(port, kSeconds, &n, &wall) || n <= 0) return state.SkipWithError("s_time failed");
        const double per = wall / static_cast<double>(n);
        state.SetIterationTime(per);
        total += per;
    }
    state.counters["handshakes"] = static_cast<double>(n);
    state.counters["handshakes_per_second"] = static_cast<double>(state.iterations()) / total;
}

}  // namespace

BENCHMARK_CAPTURE(run, vorl, true)->Name("dispatcher_tls_handshake/vorl")->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, openssl, false)->Name("dispatcher_tls_handshake/openssl")->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
