// client_ehlo_test.cc - what the SMTP client makes of a new connection:
// the EHLO reply's keywords, a refused, missing or temporary reply, batch
// mode, the STARTTLS replies and the TLS requirement, the extension
// flags; the XLOOP loop check on a real message file of site-a (the
// value computed by openssl, the failure report read by
// tests/peers/dsn_check.py); and a real STARTTLS over the socket layer's
// callbacks against a Python TLS peer that slips a forged EHLO reply in
// behind its "220".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "smtp/line_script.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/options.h"

namespace {

using namespace vorl::smtp;
using vorl::test::LineScript;
using vorl::test::shell_quote;
using vorl::test::str;
using vorl::test::vs;

using Keywords = std::map<std::string, std::string>;

std::string crlf(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &l : lines) all += l + "\r\n";
    return all;
}

// The keywords held, name -> value.
Keywords keywords(const smtp_context *c) {
    Keywords out;
    for (const option *o = c->smtp_ehlo_options; o != nullptr; o = o->link) {
        if (o->optname.length <= 0) continue;
        option *head = c->smtp_ehlo_options;
        vstring name{}, value{};
        initstring(&name, o->optname.body, o->optname.length);
        if (get_option_string(&head, &name, &value)) out[str(name)] = str(value);
    }
    return out;
}

// "smtp" or "settled" when a step left through an exit, else "".
template <class F>
std::string exits(F f) {
    try {
        f();
    } catch (const client_exit &e) {
        return e.kind == client_exit::smtp ? "smtp" : e.kind == client_exit::settled ? "settled" : "local";
    }
    return "";
}

// A call on tcp_local of site-a over a line script, in packet mode.
class ClientEhlo : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        if (HasFatalFailure()) return;
        saved_channel_ = *channel_;
        channel_->tls = 0;
        channel_->sasl = 0;
        channel_->loopcheck = FALSE;
        channel_->msexchange = FALSE;
        channel_->ovrfy = 0;
        channel_->smtp = 1;
        ctx_->smtp_channel = channel_;
        ctx_->smtp_scontext = &script_;
        ctx_->smtp_max_local_packet_size = HUGEVSTRING_CAPACITY;
        call_->context = &ctx_;
        call_->smtp_status_get = LineScript::read;
        call_->smtp_put = LineScript::write;
        call_->read_index = 1;
        name_ = vs(host_);
    }
    void TearDown() override {
        dispose_recipient_lists(call_.get());
        if (channel_ != nullptr) *channel_ = saved_channel_;
        SiteASession::TearDown();
    }

    void feed(const std::vector<std::string> &lines) { script_.reads.push_back({RP_OK, crlf(lines)}); }
    // Every line written, in order.
    std::vector<std::string> sent() const {
        std::string all;
        for (const auto &w : script_.writes) all += w.bytes;
        std::vector<std::string> out;
        for (size_t at = 0, end; (end = all.find("\r\n", at)) != std::string::npos; at = end + 2)
            out.push_back(all.substr(at, end - at));
        return out;
    }
    std::string reply_text() const { return str(ctx_->smtp_mmc_context->mm_local_reply.rp_line); }
    rp_replyval reply_value() const { return ctx_->smtp_mmc_context->mm_local_reply.rp_val; }

    // EHLO with the reply lines: the result, or -9 after an exit (kept in
    // exit_).
    int ehlo(const std::vector<std::string> &reply) {
        if (!reply.empty()) feed(reply);
        int result = -9;
        exit_ = exits([&] { result = client_send_ehlo(call_.get(), &name_, false); });
        return result;
    }
    int extensions() {
        int result = -9;
        exit_ = exits([&] { result = client_tls_auth_extensions(call_.get()); });
        return result;
    }

    mm_channel saved_channel_{};
    LineScript script_;
    std::unique_ptr<smtp_client_call> call_ = std::make_unique<smtp_client_call>();
    vstring name_{};
    std::string exit_;
};

// ---- the EHLO reply ----

struct EhloCase {
    const char *name;
    std::vector<std::string> reply;
    int result;
    Keywords keywords;
};

// The lines after the first give keywords (blank runs collapsed, a later
// value winning); a one-line reply gives none; a refusal is read to its
// end; a reply missing from its first line, or broken off after a
// refusal began, counts as no reply.
TEST_F(ClientEhlo, ReplyLinesBecomeKeywords) {
    const std::vector<EhloCase> cases = {
        {"the example",
         {"250-host", "250-PIPELINING", "250-AUTH  PLAIN   LOGIN", "250 SIZE 1000000"},
         1,
         {{"PIPELINING", ""}, {"AUTH", "PLAIN LOGIN"}, {"SIZE", "1000000"}}},
        {"one line", {"250 host at your service"}, 1, {}},
        {"outer blanks", {"250-host", "250-   8BITMIME   ", "250 DSN"}, 1, {{"8BITMIME", ""}, {"DSN", ""}}},
        {"repeated", {"250-host", "250-SIZE 1", "250-size 2", "250 X"}, 1, {{"size", "2"}, {"X", ""}}},
        {"3xx accepted", {"350-host", "350 ETRN"}, 1, {{"ETRN", ""}}},
        {"short lines", {"250-host", "25", "250 DSN"}, 1, {}},
        {"refused", {"550-not here", "550 go away"}, 0, {}},
        {"refusal cut", {"550-not here"}, -1, {}},
        {"missing", {}, -1, {}},
    };
    for (const EhloCase &t : cases) {
        SCOPED_TRACE(t.name);
        script_.reads.clear();
        script_.writes.clear();
        close_connection(call_.get(), 'X');
        EXPECT_EQ(ehlo(t.reply), t.result);
        EXPECT_EQ(exit_, "");
        EXPECT_EQ(keywords(ctx_), t.keywords);
        EXPECT_EQ(sent(), std::vector<std::string>{"EHLO " + host_});
        EXPECT_TRUE(script_.reads.empty());  // the whole reply was read
        EXPECT_EQ(call_->connection_lost != FALSE, t.result < 0);
    }
}

// The first 199 keywords are kept, the 200th dropped.
TEST_F(ClientEhlo, KeepsTheFirst199Keywords) {
    std::vector<std::string> reply = {"250-host"};
    for (int i = 1; i <= 200; ++i) reply.push_back((i < 200 ? "250-K" : "250 K") + std::to_string(i));
    EXPECT_EQ(ehlo(reply), 1);
    const Keywords k = keywords(ctx_);
    EXPECT_EQ(k.size(), 199u);
    EXPECT_EQ(k.count("K199"), 1u);
    EXPECT_EQ(k.count("K200"), 0u);
}

// A temporary (or unknown) reply requeues the message with every line of
// the reply (224); a read failure inside an accepted reply is a failure
// of the dialogue.
TEST_F(ClientEhlo, TemporaryReplyRequeuesTheMessage) {
    EXPECT_EQ(ehlo({"421-mx.remote.example busy", "421 try later"}), -9);
    EXPECT_EQ(exit_, "smtp");
    const std::string why = "Temporary error returned by SMTP partner.\n421-mx.remote.example busy\n        421 try later";
    EXPECT_EQ(reply_value(), 224);
    EXPECT_EQ(reply_text(), why);
    EXPECT_EQ(str(call_->why), why);

    close_connection(call_.get(), 'X');
    EXPECT_EQ(ehlo({"xyz what"}), -9);
    EXPECT_EQ(exit_, "smtp");
    EXPECT_EQ(reply_text(), "Temporary error returned by SMTP partner.\nxyz what");

    close_connection(call_.get(), 'X');
    EXPECT_EQ(ehlo({"250-host", "250-DSN"}), -9);
    EXPECT_EQ(exit_, "smtp");
    EXPECT_NE(reply_value(), 224);
    EXPECT_TRUE(rp_isbad(reply_value()));
}

// Batch mode reads nothing: the keywords are DSN and 8BITMIME, DSN is
// taken up, and neither STARTTLS nor the TLS socket is tried.
TEST_F(ClientEhlo, BatchModeAssumesDsnAnd8bitmime) {
    call_->batch_mode = 1;
    channel_->tls = MM_TLS_MAY_CLIENT;
    ctx_->smtp_sd = 0;
    ctx_->smtp_tls_context = 0;
    ctx_->smtp_try_notary = YNM_MAYBE;
    EXPECT_EQ(ehlo({}), 1);
    EXPECT_EQ(keywords(ctx_), (Keywords{{"DSN", ""}, {"8BITMIME", ""}}));
    EXPECT_EQ(extensions(), 1);
    EXPECT_EQ(exit_, "");
    EXPECT_EQ(script_.read_calls, 0);
    EXPECT_EQ(sent(), std::vector<std::string>{"EHLO " + host_});
    EXPECT_EQ(ctx_->smtp_try_notary, YNM_YES);
}

// ---- the extension flags ----

struct FlagCase {
    const char *name;
    std::vector<std::string> keywords;
    int32_t smtp, streaming, ovrfy;
    yesnomaybe notary;
    int32_t streaming_after;
    bool enhanced;
    yesnomaybe notary_after;
};

TEST_F(ClientEhlo, ExtensionFlagsFollowTheKeywords) {
    const std::vector<FlagCase> cases = {
        {"pipelining", {"PIPELINING"}, 1, 3, 0, YNM_NO, 4, false, YNM_NO},
        {"pipelining from 0", {"PIPELINING"}, 1, 0, 0, YNM_NO, 4, false, YNM_NO},
        {"pipelining with verify", {"PIPELINING"}, 1, 0, 1, YNM_NO, 0, false, YNM_NO},
        {"higher level kept", {"PIPELINING"}, 1, 5, 0, YNM_NO, 5, false, YNM_NO},
        {"no pipelining", {"SIZE 10"}, 1, 2, 0, YNM_NO, 2, false, YNM_NO},
        {"enhanced codes", {"ENHANCEDSTATUSCODES"}, 1, 0, 0, YNM_NO, 0, true, YNM_NO},
        {"dsn offered", {"DSN"}, 1, 0, 0, YNM_MAYBE, 0, false, YNM_YES},
        {"dsn not offered", {"SIZE"}, 1, 0, 0, YNM_MAYBE, 0, false, YNM_NO},
        {"dsn not wanted", {"DSN"}, 1, 0, 0, YNM_NO, 0, false, YNM_NO},
        {"lmtp", {"PIPELINING", "DSN", "ENHANCEDSTATUSCODES"}, 6, 0, 0, YNM_MAYBE, 4, true, YNM_YES},
        {"not smtp", {"PIPELINING", "DSN", "ENHANCEDSTATUSCODES"}, 0, 0, 0, YNM_MAYBE, 0, false, YNM_MAYBE},
    };
    for (const FlagCase &t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> reply = {"250-host"};
        for (const std::string &k : t.keywords) reply.push_back("250-" + k);
        reply.back()[3] = ' ';
        ASSERT_EQ(ehlo(reply), 1);
        channel_->smtp = t.smtp;
        channel_->ovrfy = static_cast<int8_t>(t.ovrfy);
        ctx_->smtp_streaming_allowed = t.streaming;
        ctx_->smtp_enhanced_codes = FALSE;
        ctx_->smtp_try_notary = t.notary;
        EXPECT_EQ(extensions(), 1);
        EXPECT_EQ(ctx_->smtp_streaming_allowed, t.streaming_after);
        EXPECT_EQ(ctx_->smtp_enhanced_codes != FALSE, t.enhanced);
        EXPECT_EQ(ctx_->smtp_try_notary, t.notary_after);
    }
}

// ---- STARTTLS and the TLS requirement ----

// A channel requiring TLS on a connection without it: "TLS required for
// message transfer", QUIT when a connection is open.
TEST_F(ClientEhlo, TlsRequiredWithoutTlsStopsTheMessage) {
    channel_->tls = MM_TLS_MAY_CLIENT | MM_TLS_MUST_CLIENT;
    ASSERT_EQ(ehlo({"250-host", "250 STARTTLS"}), 1);  // offered, but no socket to start it on
    ctx_->smtp_open_connection = vs("remote.example");
    feed({"221 bye"});
    EXPECT_EQ(extensions(), -9);
    EXPECT_EQ(exit_, "smtp");
    EXPECT_EQ(reply_value(), 201);
    EXPECT_EQ(reply_text(), "TLS required for message transfer");
    EXPECT_EQ(sent(), (std::vector<std::string>{"EHLO " + host_, "QUIT"}));

    script_.writes.clear();
    ctx_->smtp_open_connection.length = 0;
    EXPECT_EQ(extensions(), -9);
    EXPECT_EQ(reply_text(), "TLS required for message transfer");
    EXPECT_TRUE(sent().empty());
}

struct StarttlsCase {
    const char *name;
    uint8_t tls;
    bool msexchange;
    std::vector<std::string> offer, reply;  // the EHLO keywords; the STARTTLS reply
    bool turn;
    int result;
    std::string exit, text;
    std::vector<std::string> sent;  // after EHLO
    int32_t tls_done;
};

// The STARTTLS replies on a socket whose handshake cannot succeed (its
// far end is closed): a refusal goes on in clear unless TLS is
// required; a failed handshake closes the connection for a new one
// without STARTTLS, or stops the message when TLS is required or the
// connection was handed over by TURN.
TEST_F(ClientEhlo, StarttlsReplies) {
    signal(SIGPIPE, SIG_IGN);
    const uint8_t may = MM_TLS_MAY_CLIENT, must = MM_TLS_MAY_CLIENT | MM_TLS_MUST_CLIENT;
    const std::string required = "TLS required for message transfer";
    const std::vector<StarttlsCase> cases = {
        {"not offered", may, false, {"SIZE 5"}, {}, false, 1, "", "", {}, 0},
        {"TLS without msexchange", may, false, {"TLS"}, {}, false, 1, "", "", {}, 0},
        {"TLS with msexchange", may, true, {"TLS"}, {"454 4.7.0 not now"}, false, 1, "", "", {"STARTTLS"}, 0},
        {"refused", may, false, {"STARTTLS"}, {"454 4.7.0 not now"}, false, 1, "", "", {"STARTTLS"}, 0},
        {"refused for good", may, false, {"STARTTLS"}, {"554 5.7.0 never"}, false, 1, "", "", {"STARTTLS"}, 0},
        {"refused, required", must, false, {"STARTTLS"}, {"454 4.7.0 not now", "221 bye"}, false, -9, "smtp",
         required, {"STARTTLS", "QUIT"}, 0},
        {"nonsense", may, false, {"STARTTLS"}, {"xyz"}, false, -9, "smtp", "Invalid response to STARTTLS command",
         {"STARTTLS"}, 0},
        {"no reply", may, false, {"STARTTLS"}, {}, false, -9, "smtp",
         "Error reading SMTP packet; response to STARTTLS command expected", {"STARTTLS"}, 0},
        {"handshake fails", may, false, {"STARTTLS"}, {"220 go ahead"}, false, 0, "", "", {"STARTTLS"}, -1},
        {"handshake fails, required", must, false, {"STARTTLS"}, {"220 go ahead"}, false, -9, "smtp",
         "TLS negotiation has failed, status = -1", {"STARTTLS"}, 0},
        {"handshake fails on TURN", may, false, {"STARTTLS"}, {"220 go ahead"}, true, -9, "smtp",
         "TLS negotiation has failed, status = -1", {"STARTTLS"}, 0},
    };
    for (const StarttlsCase &t : cases) {
        SCOPED_TRACE(t.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        ::close(pair[1]);
        script_.reads.clear();
        close_connection(call_.get(), 'X');
        ctx_->smtp_tls_done = 0;
        channel_->tls = t.tls;
        channel_->msexchange = t.msexchange ? TRUE : FALSE;
        std::vector<std::string> reply = {"250-host"};
        for (const std::string &k : t.offer) reply.push_back("250-" + k);
        reply.back()[3] = ' ';
        ASSERT_EQ(ehlo(reply), 1);
        ctx_->smtp_sd = pair[0];
        ctx_->smtp_tls_context = 0;
        ctx_->smtp_open_connection = vs(t.turn ? "" : "remote.example");
        if (t.turn) ctx_->smtp_open_connection.length = -2;
        script_.writes.clear();
        if (!t.reply.empty()) feed(t.reply);
        EXPECT_EQ(extensions(), t.result);
        EXPECT_EQ(exit_, t.exit);
        if (!t.text.empty()) {
            EXPECT_EQ(reply_text(), t.text);
        }
        EXPECT_EQ(sent(), t.sent);
        EXPECT_EQ(ctx_->smtp_tls_done, t.tls_done);
        if (t.result == 0) {
            EXPECT_EQ(ctx_->smtp_open_connection.length, 0);  // closed for a new one
        }
        ::close(pair[0]);
    }
}

// After a failed handshake the next connection of the call does not try
// STARTTLS again.
TEST_F(ClientEhlo, FailedStarttlsIsNotTriedAgain) {
    ctx_->smtp_tls_done = -1;
    channel_->tls = MM_TLS_MAY_CLIENT;
    ctx_->smtp_sd = 0;
    ctx_->smtp_tls_context = 0;
    ASSERT_EQ(ehlo({"250-host", "250 STARTTLS"}), 1);
    EXPECT_EQ(extensions(), 1);
    EXPECT_EQ(sent(), std::vector<std::string>{"EHLO " + host_});
}

// A real STARTTLS through the socket layer's callbacks: the forged reply
// sent in clear behind the "220" is dropped, the EHLO after the handshake
// is answered under TLS, and its keywords replace the first ones.
TEST_F(ClientEhlo, StarttlsOverTheSocketLayer) {
    signal(SIGPIPE, SIG_IGN);
    vorl::test::TempDir dir;
    ASSERT_TRUE(vorl::test::load_tls_certificate(dir, "peer.example"));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string log = dir.file("peer.log");
    vorl::test::Peer peer({"/usr/bin/python3", VORL_SOURCE_DIR "/tests/smtp/client_ehlo_tls_peer.py",
                           std::to_string(pair[1]), dir.file("cert.pem"), dir.file("key.pem")},
                          log);
    ::close(pair[1]);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
    const int sd = pair[0];
    ctx_->smtp_sd = sd;
    ctx_->smtp_scontext = reinterpret_cast<void *>(static_cast<intptr_t>(sd));
    ctx_->smtp_tls_context = 0;
    ctx_->smtp_open_connection = vs("remote.example");
    call_->smtp_status_get = smtp_wkt_read;
    call_->smtp_put = smtp_wkt_write;
    call_->smtp_close = smtp_wkt_close;
    channel_->tls = MM_TLS_MAY_CLIENT | MM_TLS_MUST_CLIENT;
    ctx_->smtp_integer_option_value_table[SMTP_STATUS_RECEIVE_TIME] = 1;

    ASSERT_EQ(ehlo({}), 1) << reply_text();
    EXPECT_EQ(keywords(ctx_), (Keywords{{"PIPELINING", ""}, {"STARTTLS", ""}}));
    EXPECT_EQ(extensions(), 1) << reply_text();
    EXPECT_EQ(exit_, "");
    EXPECT_EQ(ctx_->smtp_tls_done, 1);
    EXPECT_TRUE(ctx_->smtp_quc_context->qu_log_misc.tls_used);
    EXPECT_NE(str(ctx_->smtp_applicationinfo).find("/TLS-"), std::string::npos) << str(ctx_->smtp_applicationinfo);
    EXPECT_EQ(keywords(ctx_), (Keywords{{"8BITMIME", ""}, {"SIZE", "5000"}}));
    send_quit(call_.get());
    close_connection(call_.get(), 'C');
    EXPECT_EQ(ctx_->smtp_tls_done, 0);
    ASSERT_TRUE(vorl::test::wait_until([&] {
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        return all.str().find("end\n") != std::string::npos;
    })) << "the peer did not finish";
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "plain: EHLO " + host_ + "\nplain: STARTTLS\ntls: EHLO " + host_ + "\ntls: QUIT\nend\n");
}

// ---- on a real message file: the loop check, a long requeue reason ----

const std::string kFiles =
    "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/smtp/client_outcomes_files.py");
const std::string kDsnCheck = "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") +
                              " --flat";

class ClientEhloMessage : public vorl::test::SubmissionTest<> {
  protected:
    void SetUp() override {
        saved_ = smtp_environment;
        smtp_environment.max_packet_size = HUGEVSTRING_CAPACITY;
        lay_site();
        ASSERT_NO_FATAL_FAILURE(start_site());
        ASSERT_EQ(qu_init(), RP_OK);
        initstrings(&smtp_environment.local_alias, kOwnName);
        smtpc_init(&ctx_, "tcp_local");
        ASSERT_NE(ctx_, nullptr);
        channel_ = mm_lookup_channel("tcp_local");
        saved_channel_ = *channel_;
        channel_->loopcheck = TRUE;
        ctx_->smtp_channel = channel_;
        ctx_->smtp_scontext = &script_;
        call_->context = &ctx_;
        call_->smtp_status_get = LineScript::read;
        call_->smtp_put = LineScript::write;
        call_->read_index = 1;
    }
    void TearDown() override {
        dispose_recipient_lists(call_.get());
        if (channel_ != nullptr) *channel_ = saved_channel_;
        smtpc_end(&ctx_);
        qu_end();
        smtp_environment = saved_;
        SubmissionTest::TearDown();
    }

    // A message for the recipients queued to tcp_local, opened as the
    // client opens it, its first recipient read.
    void open_message(const std::vector<std::string> &recipients) {
        begin();
        for (const std::string &r : recipients) to(r);
        text("From: sender@site-a.example\nTo: loop@remote.example\nSubject: loop\n\nthe body\n");
        submit();
        const std::vector<std::string> files = vorl::test::files_below(inst_.queue() + "/tcp_local");
        ASSERT_EQ(files.size(), 1u);
        vstring name = vs(files.front());
        qu_context *q = ctx_->smtp_quc_context;
        ASSERT_EQ(quc_rinit(q, &name, &call_->from_address, &call_->envelope_id), RP_OK);
        q->qu_remote_mta = vs("dns;mx.remote.example");
        ASSERT_LT(quc_radr(q, &call_->orig_to_address, &call_->to_address), 128);
        call_->more_addresses = TRUE;
    }

    // Our XLOOP value as openssl computes it.
    static std::string openssl_loop_value() {
        const std::string text = std::string(kOwnName) + std::to_string(mm_master_table->pool_hash);
        const std::string out = vorl::test::shell_line("printf %s " + shell_quote(text) +
                                                       " | openssl dgst -md4 -provider legacy -provider default");
        return out.substr(out.rfind(' ') + 1);
    }

    static constexpr char kOwnName[] = "mx.site-a.example";
    smtp_environment_record saved_{};
    smtp_context *ctx_ = nullptr;
    mm_channel *channel_ = nullptr;
    mm_channel saved_channel_{};
    LineScript script_;
    std::unique_ptr<smtp_client_call> call_ = std::make_unique<smtp_client_call>();
};

// A server whose XLOOP value is ours (in either case) is this system:
// every recipient is returned with 5.4.6, the file finished, and the
// call ends normally with QUIT; another value, or no loopcheck, goes on.
TEST_F(ClientEhloMessage, OwnXloopValueReturnsEveryRecipient) {
    ASSERT_NO_FATAL_FAILURE(open_message({"one@remote.example", "two@remote.example"}));
    const std::string ours = openssl_loop_value();
    ASSERT_EQ(ours.size(), 32u) << ours;
    const vstring name = vs(kOwnName);
    std::string lower = ours;
    for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));

    // Another value, and ours without loopcheck: accepted.
    script_.reads.push_back({RP_OK, crlf({"250-host", "250 XLOOP 0123456789ABCDEF0123456789ABCDEF"})});
    EXPECT_EQ(client_send_ehlo(call_.get(), &name, false), 1);
    channel_->loopcheck = FALSE;
    script_.reads.push_back({RP_OK, crlf({"250-host", "250 XLOOP " + lower})});
    EXPECT_EQ(client_send_ehlo(call_.get(), &name, false), 1);
    EXPECT_FALSE(call_->no_more_messages);

    channel_->loopcheck = TRUE;
    script_.reads.push_back({RP_OK, crlf({"250-host", "250 XLOOP " + lower})});
    EXPECT_EQ(exits([&] { client_send_ehlo(call_.get(), &name, false); }), "settled");
    EXPECT_TRUE(call_->no_more_messages);
    EXPECT_EQ(call_->errorcode, RP_OK);
    EXPECT_TRUE(vorl::test::files_below(inst_.queue() + "/tcp_local").empty());
    const std::vector<std::string> notices = vorl::test::files_below(inst_.queue() + "/process");
    ASSERT_EQ(notices.size(), 1u);
    int status = -1;
    const std::string out = vorl::test::run_command(kDsnCheck + " " + shell_quote(notices.front()) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    for (const char *r : {"one", "two"}) {
        EXPECT_NE(out.find(std::string("=rfc822;") + r + "@remote.example"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("per_recipient.0.status=5.4.6 (SMTP client-server loop detected)"), std::string::npos) << out;
    EXPECT_NE(out.find("per_recipient.1.status=5.4.6 (SMTP client-server loop detected)"), std::string::npos) << out;
    EXPECT_NE(out.find("errors.count=0"), std::string::npos) << out;
}

// A temporary reply longer than a reply line requeues the file with every
// line of it as the attempt record, once.
TEST_F(ClientEhloMessage, TemporaryReplyIsTheWholeRequeueReason) {
    ASSERT_NO_FATAL_FAILURE(open_message({"one@remote.example"}));
    const vstring name = vs(kOwnName);
    const std::string line(120, 'w');
    script_.reads.push_back({RP_OK, crlf({"421-" + line, "421-" + line, "421 " + line})});
    EXPECT_EQ(exits([&] { client_send_ehlo(call_.get(), &name, false); }), "smtp");
    EXPECT_EQ(ctx_->smtp_mmc_context->mm_local_reply.rp_val, 224);
    // The error exit requeues again with its reply: nothing more happens.
    bigvstring cut{};
    biginitstring(&cut, ctx_->smtp_mmc_context->mm_local_reply.rp_line.body,
                  ctx_->smtp_mmc_context->mm_local_reply.rp_line.length);
    EXPECT_LT(quc_wreason(ctx_->smtp_quc_context, &cut), 128);
    const std::vector<std::string> again = vorl::test::files_below(inst_.queue() + "/tcp_local");
    ASSERT_EQ(again.size(), 1u);
    int status = -1;
    const std::string out = vorl::test::run_command(kFiles + " " + shell_quote(again.front()) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string why = "Temporary error returned by SMTP partner.\\n421-" + line + "\\n        421-" + line +
                            "\\n        421 " + line;
    EXPECT_NE(out.find("\trecords=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\trecord.0=" + why + "\\n\n"), std::string::npos) << out;  // a record ends in a line feed
}

}  // namespace
