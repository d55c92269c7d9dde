// tls_handshake_bench.cc - full TLS handshakes per second: the library's
// server beside openssl s_server.
//
// Each server is a process of its own on a loopback port with the same
// RSA 2048 certificate (made at start-up with openssl req), and one client
// loop drives both the same way: a new TCP connection, a full handshake
// (libssl's client, the TLS versions both sides allow, no session reuse),
// the close notification and the close.
//  - tls_handshake/vorl: a forked child that accepts, adopts the socket
//    (wkt_assign), shakes hands (wkt_tls_accept), ends TLS
//    (wkt_tls_shutdown) and closes.
//  - tls_handshake/openssl: openssl s_server, which serves the connections
//    one after the other as ours does.
// Times are wall-clock per handshake.  Goal: ours at least 1.0x the
// peer's rate (peer/ours at least 1.0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connect_to(int port) {
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return sd;
    close(sd);
    return -1;
}

// The certificate, a throwaway installation for our server's seed file,
// and both servers, stopped when the program ends.
struct Servers {
    std::string dir, cert, key;
    int ours_port = -1, peer_port = -1;
    pid_t ours = -1, peer = -1;

    Servers() {
        char tmpl[] = "/tmp/vorl-tlsbench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        const std::string make = "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=bench "
                                 "-keyout " + key + " -out " + cert + " >/dev/null 2>&1";
        if (system(make.c_str()) != 0) return;
        start_ours();
        start_peer();
    }
    ~Servers() {
        for (pid_t pid : {ours, peer}) {
            if (pid <= 0) continue;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) system(("rm -rf " + dir).c_str());
    }

    void start_ours() {
        const int lsd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (bind(lsd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lsd, 64) != 0 ||
            getsockname(lsd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            close(lsd);
            return;
        }
        ours_port = ntohs(a.sin_port);
        {
            std::ofstream(dir + "/seed.sh") << "#!/bin/sh\nhead -c 64 /dev/urandom\n";
            chmod((dir + "/seed.sh").c_str(), 0755);
            std::ofstream(dir + "/tailor") << "VORL_TABLE=" << dir << "/\nVORL_RANDOMIZATION_PROCEDURE=" << dir
                                           << "/seed.sh\n";
        }
        ours = fork();
        if (ours != 0) {
            close(lsd);
            return;
        }
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, (dir + "/tailor").c_str());
        char c[256], k[256];
        snprintf(c, sizeof c, "%s", cert.c_str());
        snprintf(k, sizeof k, "%s", key.c_str());
        if (wkt_tls_init() != 0 || wkt_tls_load_cert(c, k, TRUE) != 0) _exit(1);
        for (;;) {
            const int sd = accept(lsd, nullptr, nullptr);
            if (sd < 0) continue;
            wkt_assign(sd);
            if (wkt_tls_accept(sd) == 0) wkt_tls_shutdown(sd);
            close(sd);
        }
    }

    void start_peer() {
        peer_port = vorl::test::free_port();
        peer = fork();
        if (peer == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            freopen("/dev/null", "r", stdin);
            const std::string port = std::to_string(peer_port);
            execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port.c_str(), "-cert", cert.c_str(),
                   "-key", key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {  // until it listens
            const int sd = connect_to(peer_port);
            if (sd >= 0) {
                close(sd);
                return;
            }
            usleep(10000);
        }
    }
};

Servers &servers() {
    static Servers s;
    return s;
}

SSL_CTX *client_context() {
    static SSL_CTX *ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

// One connection with a full handshake; false when it failed.
bool handshake(int port) {
    const int sd = connect_to(port);
    if (sd < 0) return false;
    SSL *ssl = SSL_new(client_context());
    SSL_set_fd(ssl, sd);
    const bool ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(sd);
    return ok;
}

void run(benchmark::State &state, int port) {
    if (port < 0) {
        state.SkipWithError("server not started");
        return;
    }
    for (auto _ : state) {
        if (!handshake(port)) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

void BM_ours(benchmark::State &state) { run(state, servers().ours > 0 ? servers().ours_port : -1); }
void BM_peer(benchmark::State &state) { run(state, servers().peer > 0 ? servers().peer_port : -1); }

}  // namespace

BENCHMARK(BM_ours)->Name("tls_handshake/vorl")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_peer)->Name("tls_handshake/openssl")->UseRealTime()->Unit(benchmark::kMicrosecond);
