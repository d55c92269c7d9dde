// client_session_test.cc - whole calls of the SMTP client on site-a:
// the host status cache across a run of messages whose connections all
// fail, MX lookup failures, a connection handed over after TURN, and a
// connection whose greeting never comes; then deliveries to real servers
// (smtp-sink, and python3-aiosmtpd with replies scripted per command):
// the message whole, the recipients' outcomes, the connection reused or
// replaced, a silent EHLO, and a server killed at each step.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "smtp/client_call_kit.h"
#include "support/site_a.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace {

using vorl::test::vs;


struct Calls {
    std::vector<std::string> opened;
    int closed = 0;
    rp_replyval open_result = 146;
    rp_replyval mx_result = RP_OK;
};
Calls calls;

rp_replyval open(int32_t *scontext, int32_t *sd, vstring *host, const vstring *, const vstring *, const vstring *,
                 int32_t, bigvstring *why, vstring *, vstring *, boolean, int32_t, int32_t) {
    calls.opened.emplace_back(host->body, static_cast<size_t>(host->length));
    *scontext = 7;
    *sd = -1;
    if (calls.open_result != RP_OK) biginitstrings(why, "connection refused by the test");
    return calls.open_result;
}
rp_replyval close(void *) {
    ++calls.closed;
    return RP_OK;
}
rp_replyval getmx(const vstring *, vstringl **list, int32_t) {
    *list = nullptr;
    return calls.mx_result;
}
rp_replyval no_read(void *, char *, int32_t *, int32_t, read_type) { return RP_EOF; }
rp_replyval no_write(void *, const char *, int32_t, boolean, int32_t) { return RP_OK; }

class ClientSession : public vorl::test::ClientCall {
  protected:
    void SetUp() override {
        ClientCall::SetUp();
        calls = Calls{};
    }
    rp_replyval deliver(const std::string &path, boolean initial_status = FALSE) {
        vstring file = vs(path);
        return smtpc_dequeue(&ctx_, &handle_, &channel_, &file, FALSE, 0, initial_status, TRUE, getmx, open, close,
                             no_read, no_write);
    }

    // smtp-sink on a free loopback port (as nobody when root: it refuses
    // to serve as root); with dump, each message it accepts goes to a file
    // of its own below dumps_.
    bool start_sink(bool dump = false) {
        channel_->cache = 0;
        if (access("/usr/sbin/smtp-sink", X_OK) != 0) return false;
        port_ = vorl::test::free_port();
        if (port_ <= 0) return false;
        std::vector<std::string> argv = {"/usr/sbin/smtp-sink"};
        if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
        if (dump) {
            std::filesystem::permissions(dumps_.path(), std::filesystem::perms::all);
            argv.insert(argv.end(), {"-d", dumps_.file("msg.")});
        }
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port_), "5"});
        sink_ = std::make_unique<vorl::test::Peer>(argv);
        return sink_->wait_port(port_);
    }
    std::vector<std::string> dumped() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dumps_.path()))
            out.push_back(vorl::test::read_file(e.path().string()));
        return out;
    }

    // python3-aiosmtpd playing script (tests/smtp/client_aiosmtpd_server.py).
    static bool have_aiosmtpd() {
        return access("/usr/bin/python3", X_OK) == 0 &&
               system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
    }
    bool serve(const std::string &script) {
        channel_->cache = 0;
        if (!have_aiosmtpd()) return false;
        const bool up = server_.start(script);
        EXPECT_TRUE(up) << server_.log();
        return up;
    }
    // The recipients of each message the server accepted, in order.
    static std::vector<std::string> accepted(const vorl::test::ScriptServer &server) {
        std::vector<std::string> out;
        for (const auto &r : server.records())
            if (r.kind == "text") out.push_back(r.tls);
        return out;
    }

    int port_ = -1;
    vorl::test::TempDir dumps_;
    std::unique_ptr<vorl::test::Peer> sink_;
    vorl::test::ScriptServer server_{vorl::test::kAiosmtpdPeer};
};

// Failures cached, no last-resort host, every connection failing: eight
// messages to one host are attempted, attempted, skipped twice,
// attempted, skipped three times.
TEST_F(ClientSession, FailingHostIsSkippedByTheCache) {
    channel_->cache = 3;
    std::vector<std::string> seen;
    for (int i = 0; i < 8; i++) {
        const size_t before = calls.opened.size();
        EXPECT_EQ(deliver(place({"user@down.example"})), 146);
        seen.push_back(calls.opened.size() > before ? "attempt" : "skip");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"attempt", "attempt", "skip", "skip", "attempt", "skip", "skip",
                                              "skip"}));
    // Without a cache every message is attempted.
    channel_->cache = 0;
    calls.opened.clear();
    for (int i = 0; i < 3; i++) deliver(place({"user@down.example"}));
    EXPECT_EQ(calls.opened.size(), 3u);
    EXPECT_EQ(calls.closed, 0);  // nothing was ever open
}

class ClientLastResort : public ClientSession {
  protected:
    void change_site() override {
        std::string conf = vorl::test::read_file(inst_.table() + "/vorl.cnf");
        const std::string anchor = "\ntcp_local smtp mx";
        const size_t at = conf.find(anchor);
        ASSERT_NE(at, std::string::npos);
        conf.insert(at + anchor.size(), " lastresort fallback.example");
        inst_.write_table("vorl.cnf", conf);
    }
};

// An unreachable host hands its messages to the channel's last-resort
// host; once both are skipped by the cache nothing is attempted.
TEST_F(ClientLastResort, UnreachableHostFallsBack) {
    channel_->cache = 3;
    EXPECT_EQ(deliver(place({"user@down.example"})), 146);
    EXPECT_EQ(calls.opened, (std::vector<std::string>{"down.example", "fallback.example"}));
    deliver(place({"user@down.example"}));
    calls.opened.clear();
    EXPECT_EQ(deliver(place({"user@down.example"})), 146);
    EXPECT_TRUE(calls.opened.empty());
    // A host that connects is not replaced, even when its dialogue then
    // fails (no reply to EHLO, nor to HELO on the new connection).
    calls.open_result = RP_OK;
    deliver(place({"user@up.example"}));
    EXPECT_EQ(calls.opened, (std::vector<std::string>{"up.example", "up.example"}));
}

// A literal host is opened without an MX lookup; a failed lookup
// requeues the message with the lookup's failure.
TEST_F(ClientSession, MxLookupFailures) {
    channel_->cache = 0;
    struct Case {
        rp_replyval mx;
        const char *reason;
    } cases[] = {
        {136, "Failed MX lookup; try again later"},
        {201, "Failed MX lookup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        calls = Calls{};
        calls.mx_result = c.mx;
        EXPECT_EQ(deliver(place({"user@far.example"})), c.mx);
        EXPECT_TRUE(calls.opened.empty());
        const std::string after = queued();
        EXPECT_NE(after.find(c.reason), std::string::npos) << after;
    }
    calls = Calls{};
    calls.mx_result = 201;
    deliver(place({"user@[127.0.0.1]"}));
    EXPECT_EQ(calls.opened, std::vector<std::string>{"[127.0.0.1]"});
}

// A server that never greets: the call ends through the SMTP error exit
// (the message requeued with the missing reply, the connection closed)
// and the host is cached with that failure: the next message tries it
// once more, the one after is skipped with the cached status.
TEST_F(ClientSession, SilentGreetingRequeuesAndCaches) {
    calls.open_result = RP_OK;
    channel_->cache = 3;
    const rp_replyval first = deliver(place({"user@[127.0.0.1]"}), TRUE);
    EXPECT_TRUE(rp_isbad(first)) << first;
    EXPECT_EQ(calls.closed, 1);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_NE(queued().find("initial status response expected"), std::string::npos) << queued();
    EXPECT_EQ(deliver(place({"user@[127.0.0.1]"}), TRUE), first);
    EXPECT_EQ(calls.closed, 2);
    EXPECT_EQ(deliver(place({"user@[127.0.0.1]"}), TRUE), first);
    EXPECT_EQ(calls.opened.size(), 2u);
    EXPECT_EQ(calls.closed, 2);
}

// A connection handed over after TURN is used as it is: never opened or
// closed by the client, even when its EHLO goes unanswered; its marker
// becomes -2.
TEST_F(ClientSession, TurnedConnectionIsNeverOpenedOrClosed) {
    ctx_->smtp_open_connection.length = -1;
    const rp_replyval r = deliver(place({"user@far.example"}));
    EXPECT_TRUE(rp_isbad(r)) << r;
    EXPECT_TRUE(calls.opened.empty());
    EXPECT_EQ(calls.closed, 0);
    EXPECT_EQ(ctx_->smtp_open_connection.length, -2);
    EXPECT_NE(queued().find("far.example"), std::string::npos);  // requeued
}

// A message file that cannot be opened, and a shut-down call.
TEST_F(ClientSession, NoMessage) {
    EXPECT_EQ(deliver(inst_.queue() + "/tcp_local/ZZ00000000000099.00"), 216);
    vstring shut{};
    shut.length = -1;
    EXPECT_EQ(smtpc_dequeue(&ctx_, &handle_, &channel_, &shut, TRUE, 0, FALSE, TRUE, getmx, open, close, no_read,
                            no_write),
              216);
    EXPECT_EQ(calls.closed, 0);
}

// The content converter's line reader: the message text line by line.
TEST_F(ClientSession, TextReaderFeedsTheNestedSubmission) {
    vstring file = vs(place({"user@far.example"})), from{}, envid{};
    ASSERT_EQ(quc_rinit(ctx_->smtp_quc_context, &file, &from, &envid), RP_OK);
    vstring orig{}, address{};
    while (quc_radr(ctx_->smtp_quc_context, &orig, &address) == RP_OK) {
    }
    std::vector<std::string> read;
    bigvstring line{};
    da_flags flags = 0;
    while (smtpc_rtxt(&ctx_, &line, &flags) == RP_OK) read.emplace_back(line.body, static_cast<size_t>(line.length));
    EXPECT_EQ(read, (std::vector<std::string>{"Subject: session\n", "\n", "body\n", ".dotted\n"}));
    quc_rkill(ctx_->smtp_quc_context, 0);
}

// ---- against real servers ----

#define VORL_REQUIRE_SINK(dump) \
    VORL_REQUIRE_PEER(start_sink(dump), "smtp-sink (Debian postfix) on a loopback port")

// Over the socket layer's own callbacks the connection stays open after
// a message when more may follow, and a shut-down call ends it.
TEST_F(ClientSession, ConnectsToSmtpSinkOverTheSocketLayer) {
    VORL_REQUIRE_SINK(false);
    const std::string path = place({"user@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, port_, FALSE);
    EXPECT_TRUE(rp_isgood(r)) << r << queued();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_GE(handle_, 0);  // the descriptor it was connected on
    EXPECT_GE(ctx_->smtp_sd, 0);
    EXPECT_EQ(vorl::test::str(ctx_->smtp_open_connection), "[127.0.0.1]");
    vstring shut{};
    shut.length = -1;
    EXPECT_EQ(smtpc_dequeue(&ctx_, &handle_, &channel_, &shut, TRUE, 0, TRUE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                            smtp_wkt_close, smtp_wkt_read, smtp_wkt_write),
              216);
    EXPECT_EQ(ctx_->smtp_sd, -1);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
}

// The message reaches the server whole: both recipients, the header,
// and a line that starts with a dot as it was written.
TEST_F(ClientSession, DeliversToSmtpSink) {
    VORL_REQUIRE_SINK(true);
    const std::string path = place({"one@[127.0.0.1]", "two@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, port_);
    EXPECT_TRUE(rp_isgood(r)) << r << queued();
    EXPECT_TRUE(files_in("tcp_local").empty()) << queued();
    EXPECT_TRUE(reports().empty());
    ASSERT_TRUE(vorl::test::wait_until([&] { return dumped().size() == 1 && !dumped().front().empty(); }));
    sink_->stop();  // the dump is complete once the sink is gone
    const std::string m = dumped().front();
    for (const char *want : {"one@[127.0.0.1]", "two@[127.0.0.1]", "sender@site-a.example", "Subject: session",
                             "\nbody\n", "\n.dotted\n"})
        EXPECT_NE(m.find(want), std::string::npos) << want << " in\n" << m;
    EXPECT_EQ(m.find("..dotted"), std::string::npos) << m;
}

#define VORL_REQUIRE_AIOSMTPD(script) VORL_REQUIRE_PEER(serve(script), "python3-aiosmtpd (with /usr/bin/python3)")

using Words = std::vector<std::string>;

// Accepted, refused and deferred at RCPT: the first delivered, the second
// in a failure report, the third alone in a new message file.
TEST_F(ClientSession, ScriptedRepliesFromAiosmtpd) {
    VORL_REQUIRE_AIOSMTPD(R"({"replies": {"RCPT": ["250 2.1.5 ok", "550 5.1.1 no such user", "451 4.3.0 later"]}})");
    const std::string path = place({"good@[127.0.0.1]", "bad@[127.0.0.1]", "later@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port());
    EXPECT_TRUE(rp_isgood(r)) << r;
    EXPECT_EQ(accepted(server_), std::vector<std::string>{"good@[127.0.0.1]"});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(files_in("tcp_local").empty()) << queued();
    ASSERT_EQ(reports().size(), 2u) << ::testing::PrintToString(reports());
    const std::vector<std::string> again = reports_holding("later@[127.0.0.1]");
    ASSERT_EQ(again.size(), 1u) << ::testing::PrintToString(reports());
    const std::string requeued = vorl::test::read_file(again.front());
    EXPECT_EQ(requeued.find("good@"), std::string::npos) << requeued;
    EXPECT_EQ(requeued.find("bad@"), std::string::npos) << requeued;
    const std::vector<std::string> report = reports_holding("bad@[127.0.0.1]");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(vorl::test::read_file(report.front()).find("no such user"), std::string::npos);
}

// Two messages for one host: the second goes on the same connection
// after RSET, and the connection ends with QUIT only after it.
TEST_F(ClientSession, ReusesTheConnectionWithRset) {
    VORL_REQUIRE_AIOSMTPD("{}");
    const rp_replyval first = over_sockets(place({"a@[127.0.0.1]"}), server_.port(), FALSE);
    EXPECT_TRUE(rp_isgood(first)) << first;
    const rp_replyval second = over_sockets(place({"b@[127.0.0.1]"}), server_.port(), TRUE);
    EXPECT_TRUE(rp_isgood(second)) << second;
    EXPECT_EQ(server_.words(0), (Words{"EHLO", "MAIL", "RCPT", "DATA", "RSET", "MAIL", "RCPT", "DATA", "QUIT"}));
    EXPECT_TRUE(server_.words(1).empty());
    EXPECT_EQ(accepted(server_), (std::vector<std::string>{"a@[127.0.0.1]", "b@[127.0.0.1]"}));
}

// With one transaction per session the second message closes the first
// connection with QUIT and opens a new one.
TEST_F(ClientSession, OneTransactionPerSessionReconnects) {
    VORL_REQUIRE_AIOSMTPD("{}");
    ctx_->smtp_integer_option_value_table[SMTP_ATTEMPT_TRANSACTIONS_PER_SESSION] = 1;
    const rp_replyval first = over_sockets(place({"a@[127.0.0.1]"}), server_.port(), FALSE);
    EXPECT_TRUE(rp_isgood(first)) << first;
    EXPECT_TRUE(rp_isgood(over_sockets(place({"b@[127.0.0.1]"}), server_.port(), TRUE)));
    const Words one = {"EHLO", "MAIL", "RCPT", "DATA", "QUIT"};
    EXPECT_EQ(server_.words(0), one);
    EXPECT_EQ(server_.words(1), one);
    EXPECT_EQ(accepted(server_), (std::vector<std::string>{"a@[127.0.0.1]", "b@[127.0.0.1]"}));
}

// A connection that ends instead of answering EHLO is replaced by one
// greeted with HELO.
TEST_F(ClientSession, NoEhloReplyReconnectsWithHelo) {
    VORL_REQUIRE_AIOSMTPD(R"({"drop": {"EHLO": [0]}})");
    const std::string path = place({"user@[127.0.0.1]"});
    const rp_replyval r = over_sockets(path, server_.port());
    EXPECT_TRUE(rp_isgood(r)) << r << queued();
    EXPECT_EQ(server_.words(0), Words{"EHLO"});
    EXPECT_EQ(server_.words(1), (Words{"HELO", "MAIL", "RCPT", "DATA", "QUIT"}));
    EXPECT_EQ(accepted(server_), std::vector<std::string>{"user@[127.0.0.1]"});
}

// The server killed at any point of the dialogue: every recipient is
// either accepted by the server or still queued, none is reported as
// failed.
TEST_F(ClientSession, KilledAtAnyPointLosesNoRecipient) {
    VORL_REQUIRE_PEER(have_aiosmtpd(), "python3-aiosmtpd (with /usr/bin/python3)");
    channel_->cache = 0;
    const std::vector<std::string> rcpts = {"one@[127.0.0.1]", "two@[127.0.0.1]"};
    const char *points[] = {R"(["EHLO", 1])", R"(["MAIL", 1])", R"(["RCPT", 1])", R"(["RCPT", 2])",
                            R"(["TEXT", 1])", R"(["QUIT", 1])"};
    for (const char *point : points) {
        SCOPED_TRACE(point);
        for (const std::string &f : files_in("tcp_local")) std::filesystem::remove(f);
        vorl::test::ScriptServer server(vorl::test::kAiosmtpdPeer);
        ASSERT_TRUE(server.start(std::string(R"({"kill": )") + point + "}")) << server.log();
        const std::string path = place(rcpts);
        (void)over_sockets(path, server.port());
        std::string delivered;
        for (const std::string &r : accepted(server)) delivered += r + ",";
        const std::string left = queued();
        for (const std::string &r : rcpts)
            EXPECT_TRUE(delivered.find(r) != std::string::npos || left.find(r) != std::string::npos) << r;
        EXPECT_TRUE(reports().empty());
    }
}

}  // namespace
