// smtp_open_test.cc - the SMTP client's connection: literals, the
// interface address, refusals and a listener that never accepts, each
// judged by the listener's own view of the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/host_files.h"
#include "support/testkit.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"

namespace {

using vorl::test::big;
using vorl::test::str;
using vorl::test::vs;

// A plain listening socket on 127.0.0.1 at a free port.
struct Listener {
    int fd = -1;
    int port = 0;

    explicit Listener(int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }

    // The peer's "address|port" of the next accepted connection.
    std::string accept_peer() {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        const int c = accept(fd, reinterpret_cast<sockaddr *>(&a), &n);
        if (c < 0) return "accept failed";
        close(c);
        char text[INET_ADDRSTRLEN];
        return std::string(inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) + "|" + std::to_string(ntohs(a.sin_port));
    }
};

struct Opened {
    int32_t reply, scontext, sd;
    std::string host, why, transport, application;
};

Opened open_to(const std::string &host, int port, const std::string &interface = "", int32_t minutes = 1,
               int32_t further = 0) {
    vstring h = vs(host), mailbox = vs("user"), from = vs("sender@example.t"), itf = vs(interface);
    bigvstring why = big("");
    vstring transport = vs("old"), application = vs("old");
    Opened o{};
    o.reply = wkt_smtp_open(&o.scontext, &o.sd, &h, &mailbox, &from, &itf, minutes, &why, &transport, &application, 0,
                            port, further);
    o.host = str(h);
    o.why = str(why);
    o.transport = str(transport);
    o.application = str(application);
    return o;
}

// The local end in the transport information is the end the listener
// sees; the descriptor goes to both out arguments with TCP_NODELAY on.
TEST(SmtpOpen, ALiteralConnectsAndNamesBothEnds) {
    Listener l;
    const Opened o = open_to("[127.0.0.1]", l.port);
    ASSERT_EQ(o.reply, 9) << o.why;
    EXPECT_EQ(o.scontext, o.sd);
    const std::string peer = l.accept_peer();
    const std::string local_port = peer.substr(peer.find('|') + 1);
    EXPECT_EQ(o.transport, "TCP|127.0.0.1|" + local_port + "|127.0.0.1|" + std::to_string(l.port));
    EXPECT_EQ(o.application, "");
    int on = 0;
    socklen_t n = sizeof on;
    ASSERT_EQ(getsockopt(o.sd, IPPROTO_TCP, TCP_NODELAY, &on, &n), 0);
    EXPECT_NE(on, 0);
    wkt_close(o.sd);
}

// The connection leaves from the interface address given.
TEST(SmtpOpen, TheInterfaceAddressIsTheLocalEnd) {
    Listener l;
    const Opened o = open_to("[127.0.0.1]", l.port, "127.0.0.2");
    ASSERT_EQ(o.reply, 9) << o.why;
    const std::string peer = l.accept_peer();
    EXPECT_EQ(peer.substr(0, peer.find('|')), "127.0.0.2");
    EXPECT_EQ(o.transport.rfind("TCP|127.0.0.2|" + peer.substr(peer.find('|') + 1) + "|", 0), 0u) << o.transport;
    wkt_close(o.sd);
}

// Texts that are no IPv4 literal: no such host, nothing opened.
TEST(SmtpOpen, BadLiteralsAreNoSuchHost) {
    struct Row {
        const char *host, *why;
    };
    const Row rows[] = {
        {"[127.0.0.300]", "Bad domain literal format"},   {"[127.0.1]", "Bad domain literal format"},
        {"[1.2.3.4.5]", "Bad domain literal format"},     {"[IPv6:::1]", "Bad domain literal format"},
        {"[::1]", "Bad domain literal format"},           {"[127.0.0.1x]", "Bad domain literal format"},
        {"[255.255.255.255]", "Failed wkt_inet_addr()"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        const Opened o = open_to(row.host, 25);
        EXPECT_EQ(o.reply, 216);
        EXPECT_LT(o.sd, 0);
        EXPECT_NE(o.why.find(row.why), std::string::npos) << o.why;
        EXPECT_EQ(o.transport, "");
    }
}

// The host text is lowered in place and looked up in the name-service
// order: a name that no source knows is no such host; one in the hosts
// file is connected to.
TEST(SmtpOpen, TheHostTextIsLoweredAndLookedUp) {
    Listener l;
    vorl::test::HostFiles files("127.0.0.1 mx.example.t\n", "hosts: files\n");
    const Opened known = open_to("MX.Example.T", l.port);
    EXPECT_EQ(known.host, "mx.example.t");
    EXPECT_EQ(known.reply, 9) << known.why;
    if (known.sd >= 0) close(known.sd);
    const Opened unknown = open_to("Other.Example.T", 25);
    EXPECT_EQ(unknown.host, "other.example.t");
    EXPECT_EQ(unknown.reply, 216);
    EXPECT_NE(unknown.why.find("Failed gethostbyname(), resolver errno = 1"), std::string::npos) << unknown.why;
}

// A refused connect is temporary; the transport information names the
// interface (any), no local port and the remote end.
TEST(SmtpOpen, ARefusedConnectIsTemporary) {
    int port;
    {
        Listener gone;
        port = gone.port;
    }
    const Opened o = open_to("[127.0.0.1]", port);
    EXPECT_EQ(o.reply, 136);
    EXPECT_LT(o.sd, 0);
    EXPECT_EQ(o.transport, "TCP|0.0.0.0||127.0.0.1|" + std::to_string(port));
    EXPECT_NE(o.why.find("TCP active open: Failed connect()"), std::string::npos) << o.why;
}

// Descriptor 0 is a descriptor like any other.
TEST(SmtpOpen, DescriptorZeroIsAConnection) {
    Listener l;
    const int status = vorl::test::in_child([&] {
        close(0);
        const Opened o = open_to("[127.0.0.1]", l.port);
        return o.reply == 9 && o.sd == 0 && o.scontext == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// A listener whose accept queue is full holds the connect until the
// time-out (one minute), and then it is temporary.
TEST(SmtpOpen, AFullAcceptQueueTimesOut) {
    Listener l(0);
    // Fill the queue: connects that complete without being accepted.
    std::vector<int> fillers;
    for (int i = 0; i < 8; i++) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(l.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    const auto start = std::chrono::steady_clock::now();
    const Opened o = open_to("[127.0.0.1]", l.port, "", 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    for (int f : fillers) close(f);
    EXPECT_EQ(o.reply, 136) << o.why;
    EXPECT_GE(waited, std::chrono::seconds(59));
    EXPECT_NE(o.why.find("Failed connect()"), std::string::npos) << o.why;
}

}  // namespace
