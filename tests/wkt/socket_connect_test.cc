// socket_connect_test.cc - accepting and connecting through the socket
// layer, against python3 peers on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/testkit.h"
#include "vorl/wkt_socket.h"

namespace {

using vorl::test::free_port;
using vorl::test::Peer;

// Asks the kernel for the status flags rather than trusting the layer's own record. The descriptor
// must be open: for a bad one fcntl returns -1, which has this bit set too.
bool nonblocking(int sd) { return (fcntl(sd, F_GETFL) & O_NONBLOCK) != 0; }

// Takes the port in host order and stores it in network order. Port 0 leaves the choice to the
// kernel when the address is bound.
struct sockaddr_in loopback(int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The result points into the caller's own struct, so it lasts no longer than that struct does.
const struct sockaddr *sa(const struct sockaddr_in &a) { return reinterpret_cast<const struct sockaddr *>(&a); }

// Reads until the peer closes or the layer fails.
std::string read_all(int sd) {
    std::string got;
    char b[256];
    // End of stream (0) and failure (-1) both end the loop, so a time-out shows up as text that is
    // too short in the caller's comparison.
    for (ssize_t n; (n = wkt_recv(sd, b, sizeof b, 0)) > 0;) got.append(b, static_cast<size_t>(n));
    return got;
}

// A peer that connects to port, says hello, waits for "bye\n" and answers
// with what it heard.
const char *kClient = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"hello")
heard = b""
while not heard.endswith(b"bye\n"):
    d = s.recv(100)
    if not d: break
    heard += d
s.sendall(b"heard " + heard)
s.close()
)";

// A peer that listens on port and, for each connection, answers what it
// heard in its first read with "echo: " before it.
const char *kServer = R"(
import socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", int(sys.argv[1])))
l.listen(5)
while True:
    c, _ = l.accept()
    d = c.recv(100)
    if d:
        c.sendall(b"echo: " + d)
    c.close()
)";

TEST(SocketAccept, AnAcceptedConnectionAndItsListenerStayNonBlocking) {
    const int listener = wkt_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(nonblocking(listener));
    // With port 0 the kernel picks a free port. The wkt_getsockname call below writes it back into
    // a, where the client's argument is taken from.
    struct sockaddr_in a = loopback(0);
    ASSERT_EQ(wkt_bind(listener, sa(a), sizeof a), 0);
    ASSERT_EQ(wkt_listen(listener, 5), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(wkt_getsockname(listener, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
    // The client starts after the listen, so its connection can wait in the queue until the accept
    // gets to it.
    Peer client({"python3", "-c", kClient, std::to_string(ntohs(a.sin_port))});
    ASSERT_TRUE(client.started());

    struct sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    const int sd = wkt_accept(listener, reinterpret_cast<struct sockaddr *>(&from), &from_len);
    ASSERT_GE(sd, 0);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(nonblocking(sd));
    EXPECT_TRUE(nonblocking(listener));
    // A reset entry holds -1 here, so a value left behind by an earlier socket of the same number
    // would be seen.
    EXPECT_EQ(wkt_context(sd)->disp_conn, -1);
    // Keeps a client that hangs from blocking the reads below forever.
    wkt_set_timeout(sd, 30);
    char b[5];
    ASSERT_EQ(wkt_recv(sd, b, sizeof b, 0), 5);
    EXPECT_EQ(std::string(b, 5), "hello");
    // This line ends the client's loop. It then answers and closes, and that close is what lets
    // read_all return.
    EXPECT_EQ(wkt_send(sd, "bye\n", 4, 0), 4);
    EXPECT_EQ(read_all(sd), "heard bye\n");
    EXPECT_EQ(wkt_close(sd), 0);
    wkt_close(listener);
}

TEST(SocketAccept, AFailedAcceptKeepsItsErrnoAndTheListenerNonBlocking) {
    const int sd = wkt_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sd, 0);
    errno = 0;
    // The socket was never put into listening state, which accept reports as EINVAL. Clearing
    // errno first shows that the value comes from this call.
    EXPECT_EQ(wkt_accept(sd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(nonblocking(sd));
    wkt_close(sd);
}

TEST(SocketConnect, ConnectsWithAndWithoutATimeOutAndStaysNonBlocking) {
    const int port = free_port();
    Peer server({"python3", "-c", kServer, std::to_string(port)});
    ASSERT_TRUE(server.wait_port(port));
    // 0 stands for no limit and 5 for a bounded connect. The server accepts in a loop, so one
    // process serves both rounds.
    for (uint32_t timeout : {0u, 5u}) {
        const int sd = wkt_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(sd, 0);
        wkt_set_timeout(sd, timeout);
        const struct sockaddr_in a = loopback(port);
        EXPECT_EQ(wkt_connect(sd, sa(a), sizeof a), 0) << timeout << ": " << strerror(errno);
        EXPECT_TRUE(nonblocking(sd)) << timeout;
        // Replaces the round's own value, so that the exchange is bounded even in the round that
        // connected with 0.
        wkt_set_timeout(sd, 30);
        EXPECT_EQ(wkt_send(sd, "ping", 4, 0), 4);
        EXPECT_EQ(read_all(sd), "echo: ping") << timeout;
        wkt_close(sd);
    }
    server.stop();
}

TEST(SocketConnect, ARefusedConnectKeepsItsErrnoAndStaysNonBlocking) {
    // Nothing listens on this port, so loopback refuses at once and the round with 5 seconds must
    // not end in ETIMEDOUT.
    const int port = free_port();
    for (uint32_t timeout : {0u, 5u}) {
        const int sd = wkt_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(sd, 0);
        wkt_set_timeout(sd, timeout);
        const struct sockaddr_in a = loopback(port);
        // Cleared in each round, so the second cannot pass on the first one's value.
        errno = 0;
        EXPECT_EQ(wkt_connect(sd, sa(a), sizeof a), -1);
        EXPECT_EQ(errno, ECONNREFUSED) << timeout;
        EXPECT_TRUE(nonblocking(sd));
        wkt_close(sd);
    }
}

TEST(SocketConnect, APeerThatNeverAnswersTimesOutAfterTheDescriptorsTimeOut) {
    // A listener with a full queue drops further handshakes unanswered.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(listener, sa(a), sizeof a), 0);
    // A backlog of 0 still leaves room for one finished connection on Linux, and first takes it.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
    const int first = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this handshake without an accept. Nobody accepts it later, so the queue
    // stays full while the layer tries to connect.
    ASSERT_EQ(connect(first, sa(a), sizeof a), 0);

    const int sd = wkt_socket(AF_INET, SOCK_STREAM, 0);
    // Without a limit the kernel would go on repeating its handshake for far longer than a test
    // should run.
    wkt_set_timeout(sd, 1);
    errno = 0;
    EXPECT_EQ(wkt_connect(sd, sa(a), sizeof a), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(nonblocking(sd));
    wkt_close(sd);
    close(first);
    close(listener);
}

}  // namespace
