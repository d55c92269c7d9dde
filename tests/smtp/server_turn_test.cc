// server_turn_test.cc - TURN on site-a's relay channel (turn_in): swaks
// queues messages for the relay through the server; a client of ours
// (tests/peers/turn_client.py) logs in with PLAIN over the password
// database, sends TURN and serves aiosmtpd's SMTP protocol on the same
// socket, which receives each queued message once and the QUIT that ends
// the session; TURN's refusals; and XSTA for a logged-in client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sasl/sasl_passdb.h"
#include "smtp/outside_client.h"
#include "smtp/probe_client.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_seams.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/api/counters.h"
#include "vorl/os/tailor.h"
#include "vorl/queue/counters.h"
#include "vorl/status.h"
#include "vorl/util/options.h"
#include "vorl/os/environment.h"
#include "vorl/unixdb/database.h"

namespace {

using Lines = std::vector<std::string>;

const char kHost[] = "mx.site-a.example";
const std::string kTurnClient = VORL_SOURCE_DIR "/tests/peers/turn_client.py";

int passdb_option(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (std::string(option) != "ENABLE") return SASL_FAIL;
    *result = "PASSDB/*";
    if (len != nullptr) *len = 8;
    return SASL_OK;
}
const sasl_callback_t kOptions[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(passdb_option)), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};
// Without the domain PORT_ACCESS gives: the database's users have none.
int passdb_connection(const char *service, const char *, unsigned, const char *, const char *, const char *,
                      unsigned, int, sasl_conn_t **pconn) {
    return sasl_server_new(service, kHost, nullptr, nullptr, nullptr, kOptions, 0, pconn);
}

Lines lines_of(const std::string &out) {
    Lines lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

class ServerTurn : public vorl::test::SiteASession {
  protected:
    void change_site() override { inst_.set_tailor("VORL_PASSWORD_DATABASE", inst_.table() + "/password"); }
    void SetUp() override {
        SiteASession::SetUp();
        relay_ = mm_lookup_channel("tcp_relay");
        ASSERT_NE(relay_, nullptr);
        ASSERT_EQ(relay_->turn, turn_in);
        relay_->sasl = channel_->sasl = MM_SASL_MAY_SERVER;
        os_environment.queue_cache_mode = 1;  // no job controller runs here
        ASSERT_EQ(sasl_server_init(nullptr, "smtp"), SASL_OK);
        ASSERT_EQ(sasl_server_add_plugin("PASSDB", sasl_vorlpass_init), SASL_OK);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(sasl_server_new("smtp", kHost, nullptr, nullptr, nullptr, kOptions, 0, &conn), SASL_OK);
        EXPECT_EQ(sasl_setpass(conn, "bob", "tanstaaf", 0, nullptr, 0, SASL_SET_CREATE), SASL_OK);
        sasl_dispose(&conn);
        vorl::smtp::sasl_server_new_d = passdb_connection;
        smtpc_init(&relay_ctx_, "tcp_relay");
        ASSERT_NE(relay_ctx_, nullptr);
    }
    void TearDown() override {
        smtpc_end(&relay_ctx_);
        vorl::smtp::sasl_server_new_d = stand_in_;
        sasl_done();
        os_close_database(password_database);
        SiteASession::TearDown();
    }

    // Queues a message for the relay through a session on tcp_local.
    void queue_for_relay(const std::string &subject) {
        vorl::test::SmtpTestServer server(&ctx_, channel_);
        int status = -1;
        const std::string out = vorl::test::run_command(
            "timeout 60 swaks --server 127.0.0.1 --port " + std::to_string(server.port()) +
                " --ehlo client.example --from alice@site-a.example --to bob@relay.site-a.example --header"
                " 'Subject: " + subject + "' 2>&1",
            &status);
        server.finish();
        ASSERT_EQ(status, 0) << out;
    }
    std::vector<std::string> relay_queue() const { return vorl::test::msgfile_names(inst_.queue() + "/tcp_relay"); }

    // The turn client against a server for channel; its output lines.
    Lines turn_client(smtp_context **ctx, mm_channel *channel, const std::string &how, rp_replyval *result) {
        vorl::test::SmtpTestServer server(ctx, channel);
        int status = -1;
        const std::string out = vorl::test::run_command("timeout 90 /usr/bin/python3 " + kTurnClient + " " +
                                                            std::to_string(server.port()) + " bob " + how + " 2>&1",
                                                        &status);
        server.finish();
        EXPECT_EQ(status, 0) << out;
        if (result != nullptr && !server.results.empty()) *result = server.results[0];
        return lines_of(out);
    }

    mm_channel *relay_ = nullptr;
    smtp_context *relay_ctx_ = nullptr;
    decltype(vorl::smtp::sasl_server_new_d) stand_in_ = vorl::smtp::sasl_server_new_d;
};

// Every message queued for the relay reaches the client once, on the
// connection it sent TURN on; the session then ends with QUIT.
TEST_F(ServerTurn, TheQueuedMessagesGoToTheClientOnItsConnection) {
    queue_for_relay("turn one");
    queue_for_relay("turn two");
    ASSERT_EQ(relay_queue().size(), 2u);
    rp_replyval result = -1;
    const Lines got = turn_client(&relay_ctx_, relay_, "tanstaaf", &result);
    ASSERT_GE(got.size(), 5u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "auth 235");
    EXPECT_EQ(got[1], "turn 250 2.3.0 TURN accepted; waiting for greeting.");
    Lines subjects(got.begin() + 2, got.end() - 1);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects,
              (Lines{"{\"from\": \"alice@site-a.example\", \"subject\": \"turn one\", \"to\": [\"bob@relay.site-a.example\"]}",
                     "{\"from\": \"alice@site-a.example\", \"subject\": \"turn two\", \"to\": [\"bob@relay.site-a.example\"]}"}));
    EXPECT_EQ(got.back().substr(0, 12), "end [\"EHLO\",");
    EXPECT_NE(got.back().find("\"QUIT\"]"), std::string::npos) << got.back();
    EXPECT_EQ(result, RP_OK);
    EXPECT_TRUE(relay_queue().empty());
}

// A connection lost in the middle ends the reversal: the file being sent
// and those after it stay queued, and none is offered again.
TEST_F(ServerTurn, ALostConnectionEndsTheReversal) {
    queue_for_relay("first");
    queue_for_relay("second");
    queue_for_relay("third");
    rp_replyval result = -1;
    const Lines got = turn_client(&relay_ctx_, relay_, "tanstaaf --drop", &result);
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[1], "turn 250 2.3.0 TURN accepted; waiting for greeting.");
    EXPECT_EQ(got[3], "end [\"EHLO\", \"MAIL\"]");
    EXPECT_EQ(result, RP_OK);
    EXPECT_EQ(relay_queue().size(), 3u);
}

// Nothing queued: the client's greeting is read, QUIT goes out at once.
TEST_F(ServerTurn, AnEmptyQueueEndsWithQuit) {
    ASSERT_TRUE(relay_queue().empty());
    rp_replyval result = -1;
    const Lines got = turn_client(&relay_ctx_, relay_, "tanstaaf", &result);
    EXPECT_EQ(got, (Lines{"auth 235", "turn 250 2.3.0 TURN accepted; waiting for greeting.", "end [\"QUIT\"]"}));
    EXPECT_EQ(result, RP_OK);
}

// An unauthenticated client never takes the relay's mail; other refusals.
TEST_F(ServerTurn, RefusalsLeaveTheQueueAlone) {
    queue_for_relay("kept");
    EXPECT_EQ(turn_client(&relay_ctx_, relay_, "tanstaaf --no-auth", nullptr),
              (Lines{"turn 530 5.7.0 AUTH not done prior to TURN."}));
    EXPECT_EQ(turn_client(&ctx_, channel_, "tanstaaf", nullptr),
              (Lines{"auth 235", "turn 502 5.7.1 TURN unauthorized from here."}));
    vorl::test::SmtpTestServer server(&relay_ctx_, relay_);
    const Lines got = vorl::test::run_probe_client(
        std::to_string(server.port()),
        {"docmd:TURN", "ehlo:client.example", "docmd:MAIL FROM:<alice@site-a.example>", "docmd:TURN"});
    server.finish();
    ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "docmd:TURN -> 503 5.5.0 No HELO/EHLO command has been given.");
    EXPECT_EQ(got[3], "docmd:TURN -> 503 5.5.0 Transaction already active.");
    EXPECT_EQ(relay_queue().size(), 1u);
}

// XSTA answers a client that logged in, wherever it connects from (the
// channel's private commands share this fixture's password database).
TEST_F(ServerTurn, XstaAnswersAnAuthenticatedClientFromOutside) {
    // The counter sections of this installation, attached here so that the
    // namespace's sessions use them and the test removes them after.
    const int serial = open(VORL_BINARY_DIR "/share_tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(serial, 0);
    ASSERT_EQ(flock(serial, LOCK_EX), 0);
    inst_.set_tailor("VORL_LOG_INFO_KEY", inst_.locks() + "/log_info");
    inst_.set_tailor("VORL_ASSOC_INFO_KEY", inst_.locks() + "/assoc_info");
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    ASSERT_EQ(VORLsyncCounters(0), VORL__OK);
    struct Sections {
        int serial;
        ~Sections() {
            int32_t status = 0;
            if (log_channel_data != nullptr || log_association_data != nullptr) (void)log_delete_sections(&status);
            log_channel_data = nullptr;
            log_association_data = nullptr;
            close(serial);
        }
    } sections{serial};
    const vorl::test::NetReport report =
        vorl::test::from_outside(&ctx_, channel_, {"ehlo:client.example", "login:bob:tanstaaf", "docmd:XSTA A"});
    if (report.count("setup") && report.at("setup") == vorl::test::kNoNetNamespace)
        GTEST_SKIP() << "no network namespace";
    ASSERT_EQ(report.count("setup"), 0u) << report.at("setup");
    const std::string &outside = report.at("outside");
    EXPECT_NE(outside.find("login:bob:tanstaaf -> 235 "), std::string::npos) << outside;
    EXPECT_NE(outside.find("docmd:XSTA A -> 250 "), std::string::npos) << outside;
}

}  // namespace
