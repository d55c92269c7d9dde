// client_peer_test.cc - whole calls of the SMTP client against the
// scripted server (tests/peers/smtp_script_server.py), for what no real
// server does on request: STARTTLS refused or broken, bytes slipped in
// after the STARTTLS reply, AUTH (never PLAIN in clear, a long challenge
// answered whole, undecodable challenges, the password never in the
// debug output), the loop check, EHLO refused for now, batch mode and
// LMTP's replies per recipient.  Each
// call goes over the socket layer's own callbacks; what the client sent
// is read back from the server's record, what became of the message from
// the queue.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "smtp/client_call_kit.h"
#include "support/debug_capture.h"
#include "support/msgfile_check.h"
#include "vorl/config/master.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/util/reply.h"

namespace {

using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::ScriptServer;
using vorl::test::shell_quote;
using Words = std::vector<std::string>;

const Words kDelivered = {"EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT"};
// site-a's client login (security.cnf) and its PLAIN command.
const char kPassword[] = "site-a-relay-secret";
const std::string kPlainCredentials = "AHNpdGUtYS1yZWxheQBzaXRlLWEtcmVsYXktc2VjcmV0";
const std::string kPlainResponse = "AUTH PLAIN " + kPlainCredentials;

class ClientPeer : public vorl::test::ClientCall {
  protected:
    void SetUp() override {
        ClientCall::SetUp();
        channel_->cache = 0;
        channel_->tls = 0;
        channel_->sasl = 0;
    }
    // Starts the server on script; false (with a failure) when it does not
    // come up.
    bool serve(const std::string &script, bool tls = false) {
        const bool up = server_.start(script, tls);
        EXPECT_TRUE(up) << server_.log();
        return up;
    }
    // The message is gone: delivered (or settled) and nothing left queued.
    void expect_delivered(rp_replyval r, const std::string &path) {
        EXPECT_TRUE(rp_isgood(r)) << r << "\n" << queued();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(files_in("tcp_local").empty()) << queued();
    }
    ScriptServer server_;
};

// One call per row: the channel's TLS (and SASL) settings, the server's
// script, and what the call ends with: the result, the requeue reason
// (none: the message went) and further text of the requeued file, each
// connection's command words, text that the last connection's commands
// hold (over TLS when the server has a certificate) or lack, a line of
// its debug output.  The debug output never shows the channel's password,
// in clear or in base64.
struct Row {
    const char *name;
    uint8_t tls;
    bool msexchange, notary, cert;
    const char *script;
    rp_replyval result;      // 0: a good result, the message gone
    const char *requeued;    // the reason in the requeued file
    std::vector<Words> words;
    Words present, absent;
    uint8_t sasl = 0;
    Words requeued_text = {};
    const char *debug_line = nullptr;  // a line the call's debug output holds
};

const Row kRows[] = {
    {"StartTlsRefused4xxTriedGoesOnInClear", 1, false, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 STARTTLS", "STARTTLS": "454 4.7.0 not now"}})", 0, nullptr,
     {{"EHLO", "STARTTLS", "MAIL", "RCPT", "DATA", ".", "QUIT"}}, {}, {}},
    {"StartTlsRefused5xxTriedGoesOnInClear", 1, false, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 STARTTLS", "STARTTLS": "554 5.7.0 never"}})", 0, nullptr,
     {{"EHLO", "STARTTLS", "MAIL", "RCPT", "DATA", ".", "QUIT"}}, {}, {}},
    {"StartTlsRefused4xxRequired", 3, false, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 STARTTLS", "STARTTLS": "454 4.7.0 not now"}})", 201,
     "TLS required for message transfer", {{"EHLO", "STARTTLS", "QUIT"}}, {}, {}, 0, {},
     "Must TLS but STARTTLS failed"},
    {"StartTlsRefused5xxRequired", 3, false, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 STARTTLS", "STARTTLS": "554 5.7.0 never"}})", 201,
     "TLS required for message transfer", {{"EHLO", "STARTTLS", "QUIT"}}, {}, {}, 0, {},
     "Must TLS but STARTTLS failed"},
    {"StartTlsNotOfferedRequired", 3, false, false, false, R"({"replies": {"EHLO": "250-peer.test\n250 SIZE"}})",
     201, "TLS required for message transfer", {{"EHLO", "QUIT"}}, {}, {}, 0, {}, "Must TLS but TLS failed/NA"},
    // A broken handshake: once more in clear after the pause, and the
    // second connection does not try STARTTLS although it is offered.
    {"GarbageHandshakeTriedReconnectsInClear", 1, false, false, false,
     R"({"starttls": "garbage", "replies": {"EHLO": "250-peer.test\n250 STARTTLS"}})", 0, nullptr,
     {{"EHLO", "STARTTLS"}, kDelivered}, {}, {}},
    {"ClosedHandshakeTriedReconnectsInClear", 1, false, false, false,
     R"({"starttls": "close", "replies": {"EHLO": "250-peer.test\n250 STARTTLS"}})", 0, nullptr,
     {{"EHLO", "STARTTLS"}, kDelivered}, {}, {}},
    {"GarbageHandshakeRequired", 3, false, false, false,
     R"({"starttls": "garbage", "replies": {"EHLO": "250-peer.test\n250 STARTTLS"}})", 201,
     "TLS negotiation has failed, status = ", {{"EHLO", "STARTTLS"}}, {}, {}},
    // After the handshake the client greets again; that reply's keywords
    // are the ones in force (DSN only in the second, SIZE only in the
    // first), and STARTTLS is not sent twice.
    {"SecondEhloKeywordsReplaceTheFirst", 3, false, true, true,
     R"({"replies": {"EHLO": ["250-peer.test\n250-SIZE 1000000\n250 STARTTLS",
                              "250-peer.test\n250-STARTTLS\n250 DSN"]}})",
     0, nullptr, {{"EHLO", "STARTTLS", "EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT"}}, {"NOTIFY="}, {"SIZE="}},
    {"FirstEhloKeywordsGoneAfterTls", 1, false, true, true,
     R"({"replies": {"EHLO": ["250-peer.test\n250-DSN\n250 STARTTLS", "250 peer.test"]}})", 0, nullptr,
     {{"EHLO", "STARTTLS", "EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT"}}, {}, {"NOTIFY=", "RET="}},
    // Bytes sent in one write with the STARTTLS reply are not the reply to
    // the EHLO after the handshake: a client that took the injected 554
    // would fall back to HELO.
    {"InjectionAfterStartTlsIsDiscarded", 3, false, false, true,
     R"({"starttls": "inject", "inject": "554 5.0.0 injected\r\n",
         "replies": {"EHLO": ["250-peer.test\n250 STARTTLS", "250 peer.test"]}})",
     0, nullptr, {{"EHLO", "STARTTLS", "EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT"}}, {}, {"HELO"}},
    // The keyword TLS counts as STARTTLS only with msexchange.
    {"MsexchangeTlsKeywordSendsStartTls", 1, true, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 TLS", "STARTTLS": "454 4.7.0 not now"}})", 0, nullptr,
     {{"EHLO", "STARTTLS", "MAIL", "RCPT", "DATA", ".", "QUIT"}}, {}, {}},
    {"TlsKeywordWithoutMsexchangeIsNotStartTls", 1, false, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 TLS"}})", 0, nullptr, {kDelivered}, {}, {}},
    {"Ehlo4xxRequeues", 0, false, false, false, R"({"replies": {"EHLO": "451-4.3.0 busy\n451 4.3.0 come back"}})",
     224, "Temporary error returned by SMTP partner.", {{"EHLO"}}, {}, {}, 0, {"451-4.3.0 busy", "come back"}},
    // PLAIN and LOGIN never go out in clear: a channel that must
    // authenticate gives up before AUTH ...
    {"SaslRequiredWithOnlyPlainInClear", 0, false, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 AUTH PLAIN LOGIN"}})", 201, "SASL required for message transfer",
     {{"EHLO", "QUIT"}}, {}, {}, MM_SASL_MAY_CLIENT | MM_SASL_MUST_CLIENT, {},
     "Must SASL but SASL failed/NA"},
    {"SaslTriedWithOnlyPlainInClearGoesOn", 0, false, false, false,
     R"({"replies": {"EHLO": "250-peer.test\n250 AUTH PLAIN LOGIN"}})", 0, nullptr, {kDelivered}, {}, {"AUTH"},
     MM_SASL_MAY_CLIENT},
    // ... and over TLS PLAIN is sent, with the channel's user and password.
    {"SaslPlainOverTls", 3, false, false, true,
     R"({"replies": {"EHLO": ["250-peer.test\n250 STARTTLS", "250-peer.test\n250 AUTH PLAIN LOGIN"],
                     "AUTH": "235 2.7.0 ok"}})",
     0, nullptr, {{"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", ".", "QUIT"}},
     {kPlainResponse}, {}, MM_SASL_MAY_CLIENT | MM_SASL_MUST_CLIENT, {}, "SASL succeeded with mechanism = PLAIN"},
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class ClientPeerRows : public ClientPeer, public ::testing::WithParamInterface<Row> {};

TEST_P(ClientPeerRows, Call) {
    const Row &row = GetParam();
    channel_->tls = row.tls;
    channel_->msexchange = row.msexchange;
    channel_->notary = row.notary;
    channel_->sasl = row.sasl;
    channel_->master_debug = TRUE;
    vorl::test::debug_capture debug;
    if (row.sasl != 0) {
        ASSERT_EQ(vorl_sasl_client_init(), SASL_OK);
    }
    ASSERT_TRUE(serve(row.script, row.cert));
    const std::string path = place({"user@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port());
    ASSERT_TRUE(server_.wait_closed(static_cast<int>(row.words.size())));
    if (row.requeued == nullptr) {
        expect_delivered(r, path);
    } else {
        EXPECT_EQ(r, row.result);
        Words texts = row.requeued_text;
        texts.insert(texts.begin(), row.requeued);
        for (const std::string &t : texts)
            EXPECT_NE(queued().find(t), std::string::npos) << t << " in\n" << queued();
    }
    EXPECT_EQ(server_.count("open"), static_cast<int>(row.words.size()));
    for (size_t n = 0; n < row.words.size(); ++n) EXPECT_EQ(server_.words(static_cast<int>(n)), row.words[n]) << n;
    const std::string shown = debug.text();
    if (row.debug_line != nullptr) {
        EXPECT_NE(shown.find(row.debug_line), std::string::npos) << shown;
    }
    EXPECT_EQ(shown.find(kPassword), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kPlainCredentials), std::string::npos) << shown;
    std::string sent;
    for (const std::string &c : server_.commands(static_cast<int>(row.words.size()) - 1, row.cert)) sent += c + "\n";
    for (const std::string &p : row.present) EXPECT_NE(sent.find(p), std::string::npos) << p << " in\n" << sent;
    for (const std::string &a : row.absent) EXPECT_EQ(sent.find(a), std::string::npos) << a << " in\n" << sent;
}

INSTANTIATE_TEST_SUITE_P(Script, ClientPeerRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

// Over TLS the whole transaction travels encrypted.
TEST_F(ClientPeer, TransactionGoesOverTls) {
    channel_->tls = 3;
    ASSERT_TRUE(serve(R"({"replies": {"EHLO": "250-peer.test\n250 STARTTLS"}})", true));
    const std::string path = place({"user@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port());
    expect_delivered(r, path);
    ASSERT_TRUE(server_.wait_closed(1));
    EXPECT_EQ(server_.count("tls"), 1);
    EXPECT_EQ(server_.commands(0, true).size(), kDelivered.size());
    // The message text (with its leading dot doubled) went after the dot.
    bool dotted = false;
    for (const auto &rec : server_.records())
        if (rec.kind == "data") dotted |= rec.text == "..dotted" && rec.tls == "tls";
    EXPECT_TRUE(dotted);
}

// ---- AUTH challenges that cannot be answered ----

class ClientPeerAuth : public ClientPeer {
  protected:
    void SetUp() override {
        ClientPeer::SetUp();
        ASSERT_EQ(vorl_sasl_client_init(), SASL_OK);
        channel_->sasl = MM_SASL_MAY_CLIENT;
    }
};

TEST_F(ClientPeerAuth, UndecodableChallengeRequeues) {
    for (const char *challenge : {"334", "334 ", "334 !!not*base64!!"}) {
        SCOPED_TRACE(challenge);
        ScriptServer server;
        ASSERT_TRUE(server.start(std::string(R"({"replies": {"EHLO": "250-peer.test\n250 AUTH CRAM-MD5", "AUTH": ")") +
                                 challenge + "\"}}"))
            << server.log();
        const std::string path = place({"user@[127.0.0.1]"});
        const rp_replyval r = over_sockets(path, server.port());
        EXPECT_EQ(r, 201);
        ASSERT_TRUE(server.wait_closed(1));
        EXPECT_NE(queued().find("Invalid base64"), std::string::npos) << queued();
        EXPECT_EQ(server.words(0), (Words{"EHLO", "AUTH"}));
        for (const std::string &f : files_in("tcp_local")) std::filesystem::remove(f);
    }
}

// The output of a shell command with its trailing line end removed.
std::string shell_output(const std::string &command) {
    int status = -1;
    std::string out = run_command(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A CRAM-MD5 challenge far longer than a command line is read whole: the
// answer is the HMAC over all of it, as openssl computes it.
TEST_F(ClientPeerAuth, LongChallengeIsAnsweredWhole) {
    const std::string challenge = "<" + std::string(400, '7') + ".1798000000@peer.test>";
    const std::string encoded = shell_output("printf '%s' " + shell_quote(challenge) + " | openssl base64 -A");
    ASSERT_GT(encoded.size(), 252u);
    const std::string digest = shell_output("printf '%s' " + shell_quote(challenge) + " | openssl dgst -md5 -hmac " +
                                            shell_quote(kPassword) + " -r | cut -d' ' -f1");
    const std::string answer =
        shell_output("printf '%s' " + shell_quote("site-a-relay " + digest) + " | openssl base64 -A");
    ASSERT_TRUE(serve(R"({"replies": {"EHLO": "250-peer.test\n250 AUTH CRAM-MD5", "AUTH": "334 )" + encoded +
                      R"("}, "auth_response": "235 2.7.0 ok"})"));
    const std::string path = place({"user@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port());
    expect_delivered(r, path);
    ASSERT_TRUE(server_.wait_closed(1));
    const Words sent = server_.commands(0);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1], "AUTH CRAM-MD5");
    EXPECT_EQ(sent[2], answer);
}

// ---- the loop check ----

// Our XLOOP value, from an independent digest: MD4 over the own name
// followed by the configuration's string-pool hash in decimal, in hex.
std::string own_xloop() {
    const std::string input =
        vorl::test::str(smtp_environment.local_alias) + std::to_string(mm_master_table->pool_hash);
    int status = -1;
    const std::string out = run_command("printf '%s' " + shell_quote(input) +
                                            " | openssl dgst -md4 -provider legacy -provider default 2>&1",
                                        &status);
    const size_t eq = out.find("= ");
    if (status != 0 || eq == std::string::npos) return "";
    return out.substr(eq + 2, 32);
}

// The failure report as tests/peers/dsn_check.py reads it: path -> value
// ("per_recipient.0.status" -> "5.4.6 (comment)").
std::map<std::string, std::string> read_report(const std::string &file) {
    const std::string command = vorl::test::system_python() + " " +
                                shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") + " --flat " +
                                shell_quote(file) + " 2>&1";
    int status = -1;
    std::istringstream lines(run_command(command, &status));
    std::map<std::string, std::string> out;
    EXPECT_EQ(status, 0);
    for (std::string l; std::getline(lines, l);) {
        const size_t tab = l.find('\t'), eq = l.find('=', tab);
        if (tab != std::string::npos && eq != std::string::npos)
            out[l.substr(tab + 1, eq - tab - 1)] = l.substr(eq + 1);
    }
    return out;
}

// A server whose XLOOP is ours is this system: every recipient comes back
// with 5.4.6, QUIT ends the connection before MAIL FROM.
TEST_F(ClientPeer, XloopEqualToOursReturnsEveryRecipient) {
    channel_->loopcheck = TRUE;
    const std::string value = own_xloop();
    ASSERT_EQ(value.size(), 32u);
    ASSERT_TRUE(serve(R"({"replies": {"EHLO": "250-peer.test\n250 XLOOP )" + value + "\"}}"));
    const std::string path = place({"one@[127.0.0.1]", "two@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port(), FALSE);
    ASSERT_TRUE(server_.wait_closed(1));
    EXPECT_TRUE(rp_isgood(r)) << r;
    EXPECT_EQ(server_.words(0), (Words{"EHLO", "QUIT"}));
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);  // closed although more messages may follow
    EXPECT_TRUE(files_in("tcp_local").empty()) << queued();
    const std::vector<std::string> notices = reports();
    ASSERT_EQ(notices.size(), 1u);
    auto report = read_report(notices.front());
    EXPECT_EQ(report.count("errors.0"), 0u) << report["errors.0"];
    for (const char *block : {"per_recipient.0.", "per_recipient.1."}) {
        EXPECT_EQ(report[std::string(block) + "action"], "failed");
        EXPECT_EQ(report[std::string(block) + "status"], "5.4.6 (SMTP client-server loop detected)");
    }
}

TEST_F(ClientPeer, XloopOfAnotherSystemIsDelivered) {
    channel_->loopcheck = TRUE;
    ASSERT_TRUE(serve(R"({"replies": {"EHLO": "250-peer.test\n250 XLOOP 0123456789ABCDEF0123456789ABCDEF"}})"));
    const std::string path = place({"user@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port());
    expect_delivered(r, path);
    ASSERT_TRUE(server_.wait_closed(1));
    EXPECT_EQ(server_.words(0), kDelivered);
}

// ---- batch mode: nobody answers ----

// Replies are not read: the server's refusals change nothing, EHLO is
// taken as offering DSN and 8BITMIME, and neither STARTTLS nor AUTH is
// tried although the channel asks for both.
TEST_F(ClientPeer, BatchModeReadsNoReply) {
    channel_->tls = 1;
    channel_->sasl = MM_SASL_MAY_CLIENT;
    ASSERT_TRUE(serve(R"({"greeting": "554 5.0.0 go away",
                          "replies": {"EHLO": "250-peer.test\n250-STARTTLS\n250 AUTH CRAM-MD5",
                                      "MAIL": "550 5.0.0 no", "RCPT": "550 5.0.0 no"}})"));
    const std::string path = place({"user@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port(), TRUE, 2);
    expect_delivered(r, path);
    ASSERT_TRUE(server_.wait_closed(1));
    EXPECT_EQ(server_.words(0), kDelivered);
}

// ---- LMTP: one reply per recipient after the dot ----

TEST_F(ClientPeer, LmtpRepliesPerRecipient) {
    channel_->smtp = 8;
    ASSERT_TRUE(serve(R"({"replies": {"LHLO": "250-peer.test\n250 ENHANCEDSTATUSCODES",
                                      ".": {"replies": ["250 2.1.5 first ok", "452 4.2.2 second later",
                                                            "550 5.1.1 third unknown"]}}})"));
    const std::string path = place({"first@[127.0.0.1]", "second@[127.0.0.1]", "third@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port());
    ASSERT_TRUE(server_.wait_closed(1));
    EXPECT_TRUE(rp_isgood(r)) << r;
    EXPECT_EQ(server_.words(0), (Words{"LHLO", "MAIL", "RCPT", "RCPT", "RCPT", "DATA", ".", "QUIT"}));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The second recipient alone in a new message file.
    EXPECT_TRUE(files_in("tcp_local").empty()) << queued();
    ASSERT_EQ(reports().size(), 2u) << ::testing::PrintToString(reports());
    const std::vector<std::string> requeued = reports_holding("second@[127.0.0.1]");
    ASSERT_EQ(requeued.size(), 1u) << ::testing::PrintToString(reports());
    const std::string again = read_file(requeued.front());
    EXPECT_EQ(again.find("first@"), std::string::npos) << again;
    EXPECT_EQ(again.find("third@"), std::string::npos) << again;
    // The third alone in a failure report.
    const std::vector<std::string> notices = reports_holding("third@[127.0.0.1]");
    ASSERT_EQ(notices.size(), 1u);
    auto report = read_report(notices.front());
    EXPECT_EQ(report.count("errors.0"), 0u) << report["errors.0"];
    EXPECT_EQ(report["per_recipient.0.final-recipient"], "rfc822;third@[127.0.0.1]");
    EXPECT_EQ(report["per_recipient.0.status"], "5.1.1 (LMTP transmission failure has occurred)");
    EXPECT_EQ(report["per_recipient.0.diagnostic-code"], "smtp;550 5.1.1 third unknown");
    EXPECT_EQ(report.count("per_recipient.1.final-recipient"), 0u);
}

}  // namespace
