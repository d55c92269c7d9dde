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
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench_tls_handshakes.h"
#include "os/fixed_paths.h"
#include "vorl/dispatcher.h"

namespace {

constexpr char kGreeting[] = "220 ready\r\n";

void greet(DISPATCHER_Conn_t *conn) { (void)DISPATCHER_write(conn, kGreeting, sizeof kGreeting - 1); }

// The worker process: the service run until the master goes.  Exits 1
// when it cannot start.
[[noreturn]] void worker(const bench_tls::HandshakeServers &servers) {
    signal(SIGPIPE, SIG_IGN);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, servers.tailor.c_str());
    DISPATCHER_Service_t *service = nullptr;
    if (DISPATCHER_init(&service) != DISPATCHER_SUCCESS ||
        DISPATCHER_set_service(service, "greeting") != DISPATCHER_SUCCESS ||
        DISPATCHER_set_handler_cb(service, greet) != DISPATCHER_SUCCESS)
        _exit(1);
    _exit(DISPATCHER_run(service) == DISPATCHER_SUCCESS ? 0 : 1);
}

void run(benchmark::State &state, bool is_ours) {
    // The certificate, the throwaway installation, the master peer, our
    // worker and s_server, started once.
    static bench_tls::HandshakeServers servers("vorl-dispatcher-tls-bench", worker);
    bench_tls::run_handshakes(state, servers, is_ours);
}

}  // namespace

BENCHMARK_CAPTURE(run, vorl, true)->Name("dispatcher_tls_handshake/vorl")->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, openssl, false)->Name("dispatcher_tls_handshake/openssl")->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
