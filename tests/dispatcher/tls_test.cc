// TLS on connections that the master hands over as INCOMING_TLS: the
// handler served through two independent TLS clients (openssl s_client,
// gnutls-cli), a cipher below the master's minimum answered with the
// reject text, and certificates loaded in pairs, a new pair replacing the
// old while connections run.
#include <future>
#include <regex>

#include "dispatcher/tls_clients.h"
#include "dispatcher/worker_fixture.h"
#include "support/debug_capture.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

using vorl::test::Certificates;
using vorl::test::gnutls_cli;
using vorl::test::hex;
using vorl::test::s_client;
using vorl::test::tls_client;
using vorl::test::Worker;

// Says whether the connection is in TLS mode, echoes one line, returns.
void tls_echo(DISPATCHER_Conn_t *conn) {
    vorl::test::worker_journal->add("handler");
    const bool tls = wkt_is_tls(DISPATCHER_get_socket(conn));
    vorl::test::write_text(conn, tls ? "over tls\r\n" : "in plain\r\n");
    vorl::test::write_text(conn, "echo " + vorl::test::read_line(conn));
}

class TlsWorker : public Worker {
  protected:
    void SetUp() override {
        Worker::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        VORL_REQUIRE_PEER(!vorl::test::find_program("openssl").empty(), "openssl");
        VORL_REQUIRE_PEER(!vorl::test::find_program("gnutls-cli").empty(), "gnutls-cli (gnutls-bin)");
        vorl::test::worker_handler = tls_echo;
        start();
        ASSERT_EQ(peer_->command("mode tls"), "ok");
    }
    void load(const std::string &name) {
        ASSERT_EQ(peer_->command("cert " + certs_.cert(name) + " " + certs_.key(name)), "ok");
    }
    Certificates certs_{"first", "second"};
};

TEST_F(TlsWorker, HandlerRunsOverTlsForEitherClient) {
    load("first");
    const std::function<std::string(int)> clients[] = {[](int port) { return s_client(port); }, gnutls_cli};
    for (const auto &client : clients) {
        const std::string out = client(peer_->port());
        EXPECT_NE(out.find("over tls\r\necho ping\r\n"), std::string::npos) << out;
    }
    EXPECT_EQ(journal_.count("handler"), 2);
}

TEST_F(TlsWorker, WeakCipherGetsTheRejectTextAndNoHandler) {
    load("first");
    ASSERT_EQ(peer_->command("bits 512"), "ok");
    ASSERT_EQ(peer_->command("rejmsg 554 Cipher too weak"), "ok");
    // The client waits for the server's first words, as mail clients do.
    const std::string out = s_client(peer_->port(), "");
    EXPECT_NE(out.find("554 Cipher too weak\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("over tls"), std::string::npos) << out;
    const Packets expected = {{CONN_ACCEPTED, 1}, {CONN_FINISHED, 1}};
    EXPECT_EQ(sorted_conn_packets(2), expected);
    EXPECT_EQ(journal_.count("handler"), 0);
}

// The master's cipher list governs TLS 1.2 handshakes; the minimum bits
// are compared with the cipher negotiated: a 128-bit cipher passes 128 and
// is refused at 129.
TEST_F(TlsWorker, CipherListAndMinimumBitsMeetAtTheNegotiatedCipher) {
    load("first");
    ASSERT_EQ(peer_->command("ciphers ECDHE-RSA-AES128-GCM-SHA256"), "ok");
    ASSERT_EQ(peer_->command("rejmsg 554 Too weak"), "ok");
    auto tls12 = [this](const std::string &line) {
        return tls_client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(peer_->port()),
                           "-tls1_2", "-ign_eof"},
                          line);
    };
    for (int bits : {128, 129}) {
        ASSERT_EQ(peer_->command("bits " + std::to_string(bits)), "ok");
        const std::string out = tls12(bits == 128 ? "ping\r\n" : "");
        EXPECT_NE(out.find("Cipher is ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << out;
        EXPECT_EQ(out.find("echo ping") != std::string::npos, bits == 128) << out;
        EXPECT_EQ(out.find("554 Too weak") != std::string::npos, bits == 129) << out;
    }
    EXPECT_EQ(journal_.count("handler"), 1);
}

TEST_F(TlsWorker, CertificatesLoadInPairsAndANewPairReplacesTheOld) {
    // The public half alone loads nothing: no handshake, no handler.
    ASSERT_EQ(peer_->command("send " + std::to_string(CERT_PUBLIC) + " " + hex(certs_.cert("first"))), "ok");
    EXPECT_EQ(s_client(peer_->port()).find("over tls"), std::string::npos);
    EXPECT_EQ(journal_.count("handler"), 0);
    ASSERT_EQ(peer_->command("send " + std::to_string(CERT_PRIVATE) + " " + hex(certs_.key("first"))), "ok");
    std::string out = s_client(peer_->port());
    EXPECT_NE(out.find("CN = first"), std::string::npos) << out;
    EXPECT_NE(out.find("echo ping"), std::string::npos) << out;

    // Pairs replaced again and again while clients shake hands: each
    // client is served under one certificate or the other.
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 6; ++i)
        clients.push_back(std::async(std::launch::async, [this] { return s_client(peer_->port()); }));
    for (int i = 0; i < 6; ++i) load(i % 2 == 0 ? "second" : "first");
    load("second");
    for (auto &c : clients) {
        const std::string seen = c.get();
        EXPECT_NE(seen.find("echo ping"), std::string::npos) << seen;
    }
    out = s_client(peer_->port());
    EXPECT_NE(out.find("CN = second"), std::string::npos) << out;
    EXPECT_NE(out.find("echo ping"), std::string::npos) << out;
}

TEST_F(TlsWorker, APairThatDoesNotLoadIsReportedAndForgotten) {
    vorl::test::debug_capture debug;
    const std::string cert = certs_.cert("first"), wrong_key = certs_.key("second");
    ASSERT_EQ(peer_->command("cert " + cert + " " + wrong_key), "ok");
    // The right key alone now: the refused pair's public half is gone.
    ASSERT_EQ(peer_->command("send " + std::to_string(CERT_PRIVATE) + " " + hex(certs_.key("first"))), "ok");
    const std::string out = s_client(peer_->port());
    EXPECT_EQ(out.find("over tls"), std::string::npos) << out;
    EXPECT_EQ(journal_.count("handler"), 0);
    // The line is wrapped at a blank; its continuations start with 20 blanks.
    const std::string text = std::regex_replace(debug.text(), std::regex("\n {20}"), " ");
    EXPECT_NE(text.find("Certificate not loaded: " + cert + "," + wrong_key), std::string::npos) << text;
}

}  // namespace
