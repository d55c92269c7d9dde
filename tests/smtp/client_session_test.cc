// client_session_test.cc - whole calls of the SMTP client on site-a:
// the host status cache across a run of messages whose connections all
// fail, MX lookup failures, a connection handed over after TURN, and the
// dialogue steps that are not built yet stopping the call with the
// message requeued.  The deliveries to real servers (smtp-sink, and
// python3-aiosmtpd with scripted replies) wait for the greeting, HELO,
// MAIL FROM and DATA steps and skip until they exist.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "smtp/client_call_kit.h"
#include "support/site_a.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace {

using vorl::test::vs;

const char kNotBuilt[] = "the greeting, HELO, MAIL FROM, DATA and the text transfer are not built yet";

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
    // A host that answers is not replaced.
    calls.open_result = RP_OK;
    deliver(place({"user@up.example"}));
    EXPECT_EQ(calls.opened, std::vector<std::string>{"up.example"});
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

// Until the greeting and EHLO steps exist a connected call stops there:
// 201 naming the step, the message requeued with that reason, the
// connection closed and the host cached with the failure.
TEST_F(ClientSession, MissingDialogueStepsRequeue) {
    calls.open_result = RP_OK;
    channel_->cache = 3;
    EXPECT_EQ(deliver(place({"user@[127.0.0.1]"}), TRUE), 201);
    EXPECT_EQ(calls.closed, 1);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_NE(queued().find("SMTP client step not available: greeting"), std::string::npos);
    EXPECT_EQ(deliver(place({"user@[127.0.0.1]"})), 201);
    EXPECT_EQ(calls.closed, 2);
}

// A connection handed over after TURN is used as it is: never opened or
// closed by the client; its marker becomes -2.
TEST_F(ClientSession, TurnedConnectionIsNeverOpenedOrClosed) {
    ctx_->smtp_open_connection.length = -1;
    EXPECT_EQ(deliver(place({"user@far.example"})), 201);
    EXPECT_TRUE(calls.opened.empty());
    EXPECT_EQ(calls.closed, 0);
    EXPECT_EQ(ctx_->smtp_open_connection.length, -2);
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

// Over the socket layer's own callbacks a real server on loopback is
// connected, and the call stops at the greeting step that is not built
// yet: the message is requeued and the connection closed.
TEST_F(ClientSession, ConnectsToSmtpSinkOverTheSocketLayer) {
    VORL_REQUIRE_PEER(access("/usr/sbin/smtp-sink", X_OK) == 0, "smtp-sink (Debian postfix)");
    const int port = vorl::test::free_port();
    ASSERT_GT(port, 0);
    std::vector<std::string> argv = {"/usr/sbin/smtp-sink"};
    if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});  // it refuses to serve as root
    argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "5"});
    vorl::test::Peer sink(argv);
    ASSERT_TRUE(sink.wait_port(port));
    ctx_->smtp_port = port;
    channel_->cache = 0;
    vstring file = vs(place({"user@[127.0.0.1]"}));
    EXPECT_EQ(smtpc_dequeue(&ctx_, &handle_, &channel_, &file, TRUE, 0, TRUE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                            smtp_wkt_close, smtp_wkt_read, smtp_wkt_write),
              201);
    EXPECT_GE(handle_, 0);  // the descriptor it was connected on
    EXPECT_EQ(ctx_->smtp_sd, -1);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_NE(queued().find("SMTP client step not available: greeting"), std::string::npos);
    sink.stop();
}

TEST_F(ClientSession, DeliversToSmtpSink) { GTEST_SKIP() << kNotBuilt; }
TEST_F(ClientSession, ScriptedRepliesFromAiosmtpd) { GTEST_SKIP() << kNotBuilt; }
TEST_F(ClientSession, ReusesTheConnectionWithRset) { GTEST_SKIP() << kNotBuilt; }
TEST_F(ClientSession, OneTransactionPerSessionReconnects) { GTEST_SKIP() << kNotBuilt; }
TEST_F(ClientSession, NoEhloReplyReconnectsWithHelo) { GTEST_SKIP() << kNotBuilt; }
TEST_F(ClientSession, KilledAtAnyPointLosesNoRecipient) { GTEST_SKIP() << kNotBuilt; }

}  // namespace
