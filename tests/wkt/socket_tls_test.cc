// socket_tls_test.cc - reads and writes of a socket in TLS mode, against a
// python3 TLS peer on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <string>

#include "support/testkit.h"
#include "vorl/wkt_socket.h"

namespace {

using vorl::test::free_port;
using vorl::test::Peer;
using vorl::test::shell_line;

// The peer: one TLS connection at a time (a failed handshake, as the
// readiness probe's, is skipped).  Modes: send200 sends 200 bytes in one
// record; count reads argv[5] bytes and answers "got N SHA256"; stall
// neither reads nor writes until stopped.  The others then wait for the
// client's end.
const char *kPeer = R"(
import hashlib, signal, socket, ssl, sys
port, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", port))
l.listen(5)
while True:
    c, _ = l.accept()
    try:
        s = ctx.wrap_socket(c, server_side=True)
    except Exception:
        c.close()
        continue
    try:
        if mode == "send200":
            s.sendall(b"0123456789" * 20)
        elif mode == "count":
            want, got = int(sys.argv[5]), b""
            while len(got) < want:
                d = s.recv(65536)
                if not d: break
                got += d
            s.sendall(("got %d %s\n" % (len(got), hashlib.sha256(got).hexdigest())).encode())
        while mode == "stall":
            signal.pause()  # silent until the test stops it
        while s.recv(4096):
            pass
    except Exception:
        pass
    c.close()
)";

// Holds what a TLS test needs: a short-lived certificate, the client's SSL_CTX, the peer process
// and the connected socket. A test calls start once, choosing the peer's mode; TearDown copes with
// a test that stopped before that.
class SocketTls : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/vorl-wkt-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        shell_line("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 1 -subj /CN=localhost -keyout " + dir_ +
                   "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null");
        // The result of the shell command is not looked at; a readable certificate file is what
        // tells that openssl did its work.
        ASSERT_EQ(access((dir_ + "/cert.pem").c_str(), R_OK), 0);
        // A client context does not verify the peer by default, so the self-signed certificate is
        // accepted.
        ctx_ = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        if (sd_ >= 0) {
            WKT_CONTEXT *c = wkt_context(sd_);
            if (c->ssl != nullptr) {
                SSL_free(c->ssl);
                // wkt_close leaves the entry as it stands, so without this the entry would keep a
                // pointer to a freed SSL for whoever looks at the same number next.
                c->ssl = nullptr;
                c->use_tls = 0;
            }
            wkt_close(sd_);
        }
        // Stopped by force because a peer in stall mode does not end by itself.
        if (peer_ != nullptr) peer_->stop();
        delete peer_;
        SSL_CTX_free(ctx_);
        shell_line("rm -rf " + dir_);
    }

    // Starts the peer in mode, connects through the layer and completes
    // the handshake, leaving the socket in TLS mode.
    void start(const std::string &mode, const std::string &arg = "0") {
        const int port = free_port();
        peer_ = new Peer({"python3", "-c", kPeer, std::to_string(port), dir_ + "/cert.pem", dir_ + "/key.pem",
                          mode, arg});
        ASSERT_TRUE(peer_->wait_port(port));
        sd_ = wkt_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(wkt_connect(sd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
        SSL *ssl = SSL_new(ctx_);
        ASSERT_NE(ssl, nullptr);
        // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and so TearDown
        // still has to close it.
        SSL_set_fd(ssl, sd_);
        // The socket is non-blocking, so SSL_connect returns whenever it would have to wait. The
        // loop polls for the direction it asks for, up to 30 seconds, and calls it again; any
        // other error fails the test.
        for (;;) {
            const int r = SSL_connect(ssl);
            if (r == 1) break;
            const int e = SSL_get_error(ssl, r);
            ASSERT_TRUE(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << e;
            struct pollfd p = {sd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ASSERT_EQ(poll(&p, 1, 30000), 1);
        }
        // From here on the layer's reads and writes go through TLS. The entry is filled in only
        // after the handshake, which the test drives by itself.
        WKT_CONTEXT *c = wkt_context(sd_);
        c->ssl = reinterpret_cast<struct ssl_st *>(ssl);
        c->use_tls = 1;
        wkt_set_timeout(sd_, 30);
    }

    std::string dir_;
    SSL_CTX *ctx_ = nullptr;
    Peer *peer_ = nullptr;
    int sd_ = -1;
};

// Gives lower-case digits, two to a byte, to match the hexdigest that the Python peer sends.
std::string sha256_hex(const std::string &data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

TEST_F(SocketTls, APeekIsReadAgainAndAReadTakesOnlyWhatThePeekHeld) {
    start("send200");
    std::string sent;
    for (int i = 0; i < 20; ++i) sent += "0123456789";
    char peek[10], b[100];
    // The peek asks for 10 bytes, but the layer takes up to 128 out of TLS and keeps them. Later
    // reads must use up that store first: 100 now, then 28, and the last 72 from TLS.
    ASSERT_EQ(wkt_recv(sd_, peek, sizeof peek, MSG_PEEK), 10);
    EXPECT_EQ(std::string(peek, 10), sent.substr(0, 10));
    // The held bytes alone must make this 1: the record has been taken off the socket, so the
    // descriptor itself may have nothing left to report.
    EXPECT_EQ(wkt_tryread(sd_), 1);
    ASSERT_EQ(wkt_recv(sd_, b, sizeof b, 0), 100);
    EXPECT_EQ(std::string(b, 100), sent.substr(0, 100));
    // What the peek buffer still held (128 of the 200), then TLS again.
    ASSERT_EQ(wkt_recv(sd_, b, sizeof b, 0), 28);
    EXPECT_EQ(std::string(b, 28), sent.substr(100, 28));
    std::string rest;
    while (rest.size() < 72) {
        const ssize_t n = wkt_recv(sd_, b, sizeof b, 0);
        ASSERT_GT(n, 0);
        rest.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(rest, sent.substr(128));
    // In TLS mode the entry's byte counts stay at 0; only reads and writes outside TLS add to
    // them.
    EXPECT_EQ(wkt_context(sd_)->bytes_read, 0u);
}

TEST_F(SocketTls, ThePlainFlagReadsTheRawRecordsAndLeavesThePeekBufferAlone) {
    start("send200");
    char b[5];
    // MSG_PEEK leaves the raw bytes in the kernel; taking them out would put the TLS stream out of
    // step.
    ASSERT_EQ(wkt_recv(sd_, b, sizeof b, WKT_FLAG_PLAIN | MSG_PEEK), 5);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x17);  // an application-data record
    EXPECT_EQ(static_cast<unsigned char>(b[1]), 0x03);
    // A raw peek must not fill the layer's buffer of decrypted bytes, which a later TLS read would
    // hand out.
    EXPECT_EQ(wkt_context(sd_)->tls_peeklen, 0);
}

TEST_F(SocketTls, AWholeBufferGoesOutThroughTls) {
    std::string data(300000, '\0');
    // The second term shifts the pattern every 251 bytes, so a lost or swapped stretch of data
    // would change the hash.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    start("count", std::to_string(data.size()));
    // 300000 bytes are more than 18 full TLS records of 16384, so the layer has to carry the send
    // across many records and still return the whole length.
    EXPECT_EQ(wkt_send(sd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::string reply;
    char b[256];
    // The answer may arrive in several reads; its newline is what ends it.
    while (reply.find('\n') == std::string::npos) {
        const ssize_t n = wkt_recv(sd_, b, sizeof b, 0);
        ASSERT_GT(n, 0) << strerror(errno);
        reply.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply, "got 300000 " + sha256_hex(data) + "\n");
    EXPECT_EQ(wkt_context(sd_)->bytes_sent, 0u);
}

TEST_F(SocketTls, AStalledPeerTimesReadsAndWritesOut) {
    start("stall");
    // Replaces the 30 seconds that start has set.
    wkt_set_timeout(sd_, 1);
    char b[16];
    errno = 0;
    // Under TLS 1.3 the peer's session tickets can make the socket readable with no data for the
    // caller, and the read must then go on waiting until its time is up.
    EXPECT_EQ(wkt_recv(sd_, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = 0;
    // A peek fills the layer's buffer first, so its time-out is checked apart from that of a plain
    // read.
    EXPECT_EQ(wkt_recv(sd_, b, sizeof b, MSG_PEEK), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // 32 MiB, far more than the loopback buffers hold for a peer that reads nothing.
    const std::string big(32 << 20, 'w');
    errno = 0;
    EXPECT_EQ(wkt_send(sd_, big.data(), big.size(), 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
