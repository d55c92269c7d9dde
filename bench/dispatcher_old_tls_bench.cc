// dispatcher_old_tls_bench.cc - TLS handshakes per second through a worker
// of the older dispatcher interface that starts TLS on the connections the
// master hands over (INCOMING_TLS), beside openssl s_server.
//
// Both serve the same RSA 2048 certificate on free loopback ports and are
// measured by openssl s_time -new (a new connection and a full handshake
// each time, no session reuse), several runs of it at once or one
// (bench_tls_handshakes.h).
// Cases (CASE/vorl beside CASE/openssl, as scripts/bench_ratios.py reads
// them):
//  - dispatcher_old_tls_handshake_8clients: eight s_time runs at once;
//  - dispatcher_old_tls_handshake_1client: one, for information.
// Sides:
//  - vorl: the dispatcher master peer (bench_master.h) accepts each
//    connection and hands it over by descriptor passing, in its tls mode
//    after its cert command, to one worker process running
//    dispatcher_initialize on a throwaway installation, which starts TLS
//    on a joinable thread of its own for the connection (joined by a
//    joiner thread) and calls a routine that writes "220 ready" and closes
//    the socket.
//  - openssl: openssl s_server, which serves the connections one after the
//    other.
// Goal: ours at least 2.0x the peer's rate with eight clients (it serves
// them side by side, the peer one by one); with one client within 10%.
// Ours also pays the master's accept and hand-over, and two threads, per
// connection.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_tls_handshakes.h"
#include "os/fixed_paths.h"
#include "vorl/dispatcher_old.h"
#include "vorl/wkt_socket.h"

namespace {

constexpr char kGreeting[] = "220 ready\r\n";

void greet(int sd) {
    (void)wkt_send(sd, kGreeting, sizeof kGreeting - 1, 0);
    wkt_close(sd);
}

// The worker process, until the master goes (then it exits 0), with a
// configuration file that gives the service no options.
[[noreturn]] void worker(const bench_tls::HandshakeServers &servers) {
    signal(SIGPIPE, SIG_IGN);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, servers.tailor.c_str());
    const std::string config = servers.dir + "/dispatcher.cnf";
    std::ofstream(config) << "[SERVICE=GREETING]\n";
    setenv("VORL_DISPATCHER_CONFIG_MAIN", config.c_str(), 1);
    dispatcher_initialize("greeting", nullptr, greet, nullptr);
}

void run(benchmark::State &state, bool is_ours, int clients) {
    // The certificate, the throwaway installation, the master peer, our
    // worker and s_server, started once.
    static bench_tls::HandshakeServers servers("vorl-dispatcher-old-tls-bench", worker);
    bench_tls::run_handshakes(state, servers, is_ours, clients);
}

}  // namespace

BENCHMARK_CAPTURE(run, vorl8, true, 8)->Name("dispatcher_old_tls_handshake_8clients/vorl")->UseManualTime()
    ->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, openssl8, false, 8)->Name("dispatcher_old_tls_handshake_8clients/openssl")->UseManualTime()
    ->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, vorl1, true, 1)->Name("dispatcher_old_tls_handshake_1client/vorl")->UseManualTime()
    ->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, openssl1, false, 1)->Name("dispatcher_old_tls_handshake_1client/openssl")->UseManualTime()
    ->Iterations(3)->Unit(benchmark::kMicrosecond);
