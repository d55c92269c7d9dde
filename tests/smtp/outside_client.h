// outside_client.h - a client that is not on a loopback address: in a
// network namespace of its own (support/net_namespace.h) the address
// 10.77.0.1 is given to an alias of the loopback interface (SIOCSIFADDR), a server on a free port
// serves each connection with smtpc_enqueue on a copy of the test's
// context, its remote endpoint the real peer's address and port, and the
// probe client (probe_client.h) runs once from 10.77.0.1 and once from
// 127.0.0.1 with the same commands.
//
// from_outside (ctx, channel, commands) returns the namespace's report:
// "outside" and "loopback" hold each run's lines joined by "\n" (made "|"
// by the report), "setup" why the set-up failed (kNoNetNamespace when no
// namespace could be entered).
#ifndef VORL_TESTS_SMTP_OUTSIDE_CLIENT_H
#define VORL_TESTS_SMTP_OUTSIDE_CLIENT_H

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "smtp/probe_client.h"
#include "support/net_namespace.h"
#include "support/testkit.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/wkt_socket.h"

namespace vorl::test {

// Serves count connections on listener; each session's remote endpoint
// is its peer's address.
inline void serve_with_peer_address(int listener, int port, smtp_context *const *ctx, mm_channel *channel, int count) {
    for (int n = 0; n < count; ++n) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int sd = wkt_assign(accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_size));
        if (sd < 0) return;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string remote_port = std::to_string(ntohs(peer.sin_port));
        const std::string remote = std::string(text) + ":" + remote_port;
        smtp_context *copy = nullptr;
        smtpc_copy(&copy, ctx);
        copy->smtp_sd = sd;
        vstring transport = vs("TCP|" + std::string(text) + "|" + std::to_string(port) + "|" + text + "|" + remote_port);
        (void)smtpc_enqueue(&copy, reinterpret_cast<void *>(static_cast<intptr_t>(sd)), channel, FALSE, TRUE, TRUE,
                            nullptr, nullptr, smtp_wkt_read, smtp_wkt_write, nullptr, &transport, nullptr, "",
                            remote.c_str());
        wkt_close(sd);
        smtpc_end(&copy);
    }
}

// Gives lo:1 the address 10.77.0.1 in the calling process's namespace.
inline bool add_outside_address() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo:1");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
    memcpy(&ifr.ifr_addr, &address, sizeof address);
    const bool ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
    close(s);
    return ok;
}

inline NetReport from_outside(smtp_context *const *ctx, mm_channel *channel, const std::vector<std::string> &commands) {
    return in_net_namespace([&](const NetPut &put) {
        if (!add_outside_address()) return put("setup", "no address 10.77.0.1 on lo:1");
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        socklen_t size = sizeof at;
        if (bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&at), &size) != 0)
            return put("setup", "listen failed");
        const int port = ntohs(at.sin_port);
        std::thread serving([&] { serve_with_peer_address(listener, port, ctx, channel, 2); });
        const auto joined = [](const std::vector<std::string> &lines) {
            std::string all;
            for (const std::string &l : lines) all += (all.empty() ? "" : "\n") + l;
            return all;
        };
        put("outside", joined(run_probe_client("10.77.0.1:" + std::to_string(port), commands)));
        put("loopback", joined(run_probe_client("127.0.0.1:" + std::to_string(port), commands)));
        serving.join();
        close(listener);
    });
}

}  // namespace vorl::test

#endif
