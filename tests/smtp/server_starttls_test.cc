// server_starttls_test.cc - STARTTLS of the SMTP server on site-a: every
// refusal through scripted sessions, STARTTLS offered only with a
// certificate, and the switch to TLS under real clients on loopback:
// Python's smtplib, openssl s_client, gnutls-cli and swaks (each with
// STARTTLS, against a certificate made when the test runs), a command
// sent behind STARTTLS in one write, and a command in clear after the
// 220 that breaks the handshake.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "smtp/scripted_far_end.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_seams.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

using Replies = std::vector<std::string>;
using vorl::test::Far;
using vorl::test::far_read;
using vorl::test::far_write;
using vorl::test::packets;
using vorl::test::split_replies;

// The name the certificate is made for. The sessions also answer with it, as in "250
// mx.site-a.example OK.", so the tests use it to recognise a greeting reply.
const std::string kHost = "mx.site-a.example";
const std::string kPython = "/usr/bin/python3";
const std::string kClient = VORL_SOURCE_DIR "/tests/smtp/server_starttls_client.py";

// Holds what both groups of tests share: a saved copy of the channel entry, a directory for the
// certificate, and a socket pair opened on first use. Tests may write to *channel_ freely, because
// the whole struct is put back at the end.
class Starttls : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        // A peer that closes early would otherwise raise SIGPIPE on the next write and kill the
        // test process. Ignored, the write just returns an error.
        signal(SIGPIPE, SIG_IGN);
        saved_ = *channel_;
    }
    void TearDown() override {
        *channel_ = saved_;
        // -1 marks a pair that was never opened, which is the case in tests that run no scripted
        // session.
        for (const int sd : pair_)
            if (sd >= 0) close(sd);
        SiteASession::TearDown();
    }

    // TLS set up for the process with a certificate made now.
    void load_certificate() {
        // A fatal assertion in a helper returns from the helper alone, so callers wrap this in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(vorl::test::load_tls_certificate(dir_, kHost));
        ctx_->smtp_tls_context = 0;
    }

    // A scripted session on a context with a socket of its own (which
    // never carries a byte: every STARTTLS here is refused).
    Replies replies(Far &far) {
        if (pair_[0] < 0) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        }
        // Set anew for each session, since the "no socket" row leaves -1 in the context. The pair
        // itself is opened once and reused within a test.
        ctx_->smtp_sd = pair_[0];
        vstring info = vorl::test::vs("TCP|127.0.0.1|25|127.0.0.1|4711");
        // The scripted far end is both the source and the sink of the session. The call returns
        // when the session is over, so far.output is complete when it is split.
        EXPECT_EQ(smtpc_enqueue(&ctx_, &far, channel_, FALSE, FALSE, TRUE, nullptr, nullptr, far_read, far_write,
                                nullptr, &info, nullptr, "127.0.0.1:25", "127.0.0.1:4711"),
                  RP_OK);
        return split_replies(far.output);
    }
    Replies replies(const std::vector<std::string> &lines) {
        Far far;
        far.input = packets(lines);
        return replies(far);
    }

    std::string client(int port, const std::string &mode) {
        // Starts as a failure value, so a run that never reports a status does not pass. Standard
        // error is merged into the output so that a script's complaint shows up in the failure
        // message.
        int status = -1;
        const std::string out =
            vorl::test::run_command(kPython + " " + kClient + " " + std::to_string(port) + " " + mode + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    vorl::test::TempDir dir_;
    mm_channel saved_;
    int pair_[2] = {-1, -1};
};

// Behind each STARTTLS sits a NOOP, so the test for leftover input would refuse all the rows by
// itself. Rows that expect another reply therefore also show that their condition is tested first.
// The last two rows meet no other condition and do get the buffer reply, which shows that a
// repeated HELO still counts as a greeting and that STLS is handled as STARTTLS.
TEST_F(Starttls, EachUnmetConditionHasItsReply) {
    const std::string go_on = "250 2.0.0 OK.";
    const std::string greeted = "250 " + kHost + " OK.";
    // Each row: the session's lines after its greeting, a change to the
    // world before the given packet is read, and the reply to STARTTLS.
    const struct {
        const char *name;
        // Null for rows whose lines alone bring about the refusal.
        std::function<void(smtp_context *, mm_channel *)> change;
        std::vector<std::string> lines;
        std::string reply;
    } rows[] = {
        {"a channel without a TLS server", [](smtp_context *, mm_channel *ch) { ch->tls = MM_TLS_MAY_CLIENT; },
         {"HELO a", "STARTTLS"}, "533 5.7.1 STARTTLS command is not enabled."},
        {"no socket", [](smtp_context *c, mm_channel *) { c->smtp_sd = -1; }, {"HELO a", "STARTTLS"},
         "533 5.7.1 STARTTLS command is not enabled."},
        {"no TLS library", [](smtp_context *c, mm_channel *) { c->smtp_tls_context = 1; }, {"HELO a", "STARTTLS"},
         "454 4.7.1 TLS library initialization failure."},
        {"TLS on", [](smtp_context *c, mm_channel *) { c->smtp_tls_done = 1; }, {"HELO a", "STARTTLS"},
         "503 5.7.0 TLS already in use."},
        {"after AUTH", [](smtp_context *c, mm_channel *) { c->smtp_sasl_server_done = TRUE; }, {"HELO a", "STARTTLS"},
         "503 5.7.0 AUTH command already issued."},
        {"inside a transaction", nullptr, {"HELO a", "MAIL FROM:<sender@site-a.example>", "STARTTLS"},
         "503 5.7.1 Mail transaction already in progress."},
        {"before a greeting", nullptr, {"STARTTLS"}, "503 5.7.1 Must do EHLO/HELO before STARTTLS."},
        {"after a reset greeting", nullptr, {"HELO a", "HELO b", "STARTTLS"},
         "503 5.7.0 Attempt to do STARTTLS with additional buffer data."},
        {"the short word", nullptr, {"HELO a", "STLS"}, "503 5.7.0 Attempt to do STARTTLS with additional buffer data."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        *channel_ = saved_;
        // Undoes the 1 left by the "no TLS library" row. The flags smtp_tls_done and
        // smtp_sasl_server_done are not reset here, so the rows after them rely on a new session
        // starting with them clear.
        ctx_->smtp_tls_context = 0;
        Far far;
        far.input = packets(row.lines);
        // The last two packets go as one: STARTTLS with input behind it.
        far.input.back() += "NOOP\r\n";
        // The change waits for the packet holding STARTTLS, so the greeting still runs in the
        // normal state. With HELO and STARTTLS there are two packets, and the change comes before
        // packet 1.
        far.before_read = [&](size_t packet) {
            if (packet == row.lines.size() - 1 && row.change) row.change(ctx_, channel_);
        };
        const Replies got = replies(far);
        ASSERT_GE(got.size(), 2u);
        // Counted from the end because the number of earlier replies differs by row. The last
        // reply belongs to NOOP and the one before it to STARTTLS. The 250 for NOOP shows that a
        // refusal leaves the session usable in clear.
        EXPECT_EQ(got[got.size() - 2], row.reply);
        EXPECT_EQ(got.back(), go_on);
    }
}

TEST_F(Starttls, IsOfferedOnlyWithACertificate) {
    ASSERT_EQ(wkt_tls_init(), 0);
    ctx_->smtp_tls_context = 0;
    // Runs a complete session per call, so it sees the channel and context as they are at that
    // moment. The dash matters: it matches a continuation line, and the list ends with another
    // keyword.
    const auto offered = [this] {
        const Replies got = replies({"EHLO a"});
        return std::find(got.begin(), got.end(), "250-STARTTLS") != got.end();
    };
    EXPECT_FALSE(offered());
    ASSERT_NO_FATAL_FAILURE(load_certificate());
    EXPECT_TRUE(offered());
    // msexchange adds the old word; channels without a TLS server, an
    // unusable TLS library and a connection without socket offer nothing.
    channel_->msexchange = TRUE;
    const Replies got = replies({"EHLO a"});
    const auto at = std::find(got.begin(), got.end(), "250-STARTTLS");
    ASSERT_NE(at, got.end());
    EXPECT_EQ(*(at + 1), "250-TLS");
    channel_->msexchange = FALSE;
    channel_->tls = MM_TLS_MAY_CLIENT;
    EXPECT_FALSE(offered());
    // Put back first, so that the unusable library is the one reason left for the next refusal.
    channel_->tls = saved_.tls;
    ctx_->smtp_tls_context = -1;
    EXPECT_FALSE(offered());
}

// ---- real clients ----

class StarttlsPeers : public Starttls {
  protected:
    // The library has to be initialised before the certificate is loaded. A fatal failure here
    // keeps the test body from running.
    void SetUp() override {
        Starttls::SetUp();
        ASSERT_EQ(wkt_tls_init(), 0);
        ASSERT_NO_FATAL_FAILURE(load_certificate());
    }
};

TEST_F(StarttlsPeers, SmtplibSwitchesAndGreetsAgain) {
    VORL_REQUIRE_PEER(access(kPython.c_str(), X_OK) == 0, "python3");
    // The debug text checked at the end depends on this.
    channel_->slave_debug = 1;
    vorl::test::debug_capture debug;
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    const std::string out = client(server.port(), "smtplib");
    server.finish();
    // One result per connection served, read after finish() has ended the server.
    EXPECT_EQ(server.results, std::vector<rp_replyval>{RP_OK});
    const std::string features =
        "8bitmime,pipelining,dsn,enhancedstatuscodes,expn,help,saml,send,soml,turn,xadr,xsta,xcir,xgen,xloop,";
    EXPECT_NE(out.find("before " + features + "starttls,etrn,relay,size\n"), std::string::npos) << out;
    EXPECT_NE(out.find("starttls 220 2.5.0 Go ahead with TLS negotiation.\n"), std::string::npos) << out;
    // What was said in clear is gone: the next greeting is a first one.
    EXPECT_NE(out.find("helo 250 " + kHost + " OK.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("after " + features + "etrn,relay,size\n"), std::string::npos) << out;
    EXPECT_NE(out.find("starttls again 503 5.7.0 TLS already in use.\n"), std::string::npos) << out;
    EXPECT_NE(debug.text().find("TLS negotiation accepted"), std::string::npos);
}

// The SASL set-up's attempts, none of which makes a connection.
int sasl_attempts = 0;
int no_connection(const char *, const char *, unsigned, const char *, const char *, const char *, unsigned, int,
                  sasl_conn_t **pconn) {
    ++sasl_attempts;
    *pconn = nullptr;
    return SASL_UNAVAIL;
}

TEST_F(StarttlsPeers, TlsSwitchChannelHandsTheSessionOnAndPreparesSaslAgain) {
    VORL_REQUIRE_PEER(access(kPython.c_str(), X_OK) == 0, "python3");
    mm_channel *intranet = mm_lookup_channel("tcp_intranet");
    ASSERT_NE(intranet, nullptr);
    // The fixture restores channel_ but not this second entry, so the test keeps its own copy. No
    // fatal assertion stands between here and the restore, so a failed check cannot skip it.
    const mm_channel intranet_saved = *intranet;
    intranet->sasl = MM_SASL_MAY_SERVER;
    // The field is padded with blanks and has no terminating null; the 12 bytes copied are exactly
    // the length of "tcp_intranet".
    memset(channel_->tlschannel, ' ', sizeof channel_->tlschannel);
    memcpy(channel_->tlschannel, "tcp_intranet", 12);
    channel_->slave_debug = 1;
    const auto stand_in = vorl::smtp::sasl_server_new_d;
    // Replaced before the server starts and put back after it has finished, so the session does
    // not see the pointer change midway.
    vorl::smtp::sasl_server_new_d = no_connection;
    sasl_attempts = 0;
    vorl::test::debug_capture debug;
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    const std::string out = client(server.port(), "switch");
    server.finish();
    vorl::smtp::sasl_server_new_d = stand_in;
    EXPECT_EQ(out, "starttls 220 2.5.0 Go ahead with TLS negotiation.\nehlo 250\nquit 221 2.3.0 Bye received. Goodbye.\n");
    *intranet = intranet_saved;
    EXPECT_EQ(server.results, std::vector<rp_replyval>{RP_OK});
    const std::string text = debug.text();
    EXPECT_NE(text.find("Attempting channel switch to: tcp_intranet\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Channel switch successful\n"), std::string::npos) << text;
    // tcp_local offers no SASL; the greeting under TLS prepared it for
    // tcp_intranet, once.
    EXPECT_EQ(sasl_attempts, 1);
}

TEST_F(StarttlsPeers, ACommandBehindStarttlsOrInClearAfterItIsNotTaken) {
    VORL_REQUIRE_PEER(access(kPython.c_str(), X_OK) == 0, "python3");
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    const std::string out = client(server.port(), "inject");
    server.finish();
    // The refused STARTTLS does not end the session: NOOP is answered and a STARTTLS sent alone is
    // accepted. After that 220 the server expects a handshake, so a NOOP in clear gets no reply
    // and the connection closes.
    EXPECT_EQ(out,
              "together 503 5.7.0 Attempt to do STARTTLS with additional buffer data.\n"
              "noop 250 2.0.0 OK.\n"
              "alone 220 2.5.0 Go ahead with TLS negotiation.\n"
              "after noop no reply closed\n");
    // The failed handshake ends the session normally.
    EXPECT_EQ(server.results, std::vector<rp_replyval>{RP_OK});
}

TEST_F(StarttlsPeers, OpensslAndGnutlsClientsSpeakSmtpOverTls) {
    const std::string gnutls = vorl::test::find_program("gnutls-cli");
    VORL_REQUIRE_PEER(!gnutls.empty(), "gnutls-cli (Debian gnutls-bin)");
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    const std::string port = std::to_string(server.port());
    const std::string input = dir_.write("input", "EHLO after.example\nQUIT\n");
    int status = -1;
    // The input file has bare line feeds, which -crlf turns into CRLF. With -quiet the client also
    // stays connected at the end of its input, so the last replies still arrive. The timeout turns
    // a hang into a failing status.
    const std::string openssl = vorl::test::run_command(
        "timeout 30 openssl s_client -starttls smtp -connect 127.0.0.1:" + port + " -crlf -quiet < " + input +
            " 2>/dev/null",
        &status);
    EXPECT_EQ(status, 0) << openssl;
    VORL_REQUIRE_PEER(access(kPython.c_str(), X_OK) == 0, "python3");
    // The mode carries a second word, the program's path, which the shell splits into an argument
    // of its own.
    const std::string gnutls_out = client(server.port(), "gnutls " + gnutls);
    server.finish();
    EXPECT_EQ(server.results, (std::vector<rp_replyval>{RP_OK, RP_OK}));
    for (const std::string &out : {openssl, gnutls_out}) {
        // Under TLS: the list without STARTTLS, then the goodbye.
        const size_t ehlo = out.find("250-" + kHost);
        ASSERT_NE(ehlo, std::string::npos) << out;
        // Cut at the first EHLO list, so that anything a client prints earlier cannot upset the
        // search for STARTTLS.
        const std::string after = out.substr(ehlo);
        EXPECT_EQ(after.find("STARTTLS"), std::string::npos) << out;
        // A space after 250 marks the last line of the reply, so the list was received whole.
        EXPECT_NE(after.find("250 SIZE 0"), std::string::npos) << out;
        EXPECT_NE(after.find("221 2.3.0 Bye received. Goodbye."), std::string::npos) << out;
    }
}

TEST_F(StarttlsPeers, SwaksSendsAMessageOverStarttls) {
    const std::string swaks = vorl::test::find_program("swaks");
    VORL_REQUIRE_PEER(!swaks.empty(), "swaks (Debian swaks with libnet-ssleay-perl)");
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    int status = -1;
    const std::string out = vorl::test::run_command(
        "timeout 60 " + swaks + " --server 127.0.0.1 --port " + std::to_string(server.port()) +
            " --tls --ehlo client.example --from sender@site-a.example --to root@site-a.example 2>&1",
        &status);
    server.finish();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("<-  220 2.5.0 Go ahead with TLS negotiation."), std::string::npos) << out;
    EXPECT_NE(out.find("TLS started"), std::string::npos) << out;
    // swaks marks server lines with "<-" in clear and "<~" under TLS. The 220 above must come in
    // clear, and this 250 must come encrypted.
    EXPECT_NE(out.find("<~  250 2.5.0 Ok."), std::string::npos) << out;
    EXPECT_EQ(server.results, std::vector<rp_replyval>{RP_OK});
}

}  // namespace
