// server_private_test.cc - the private commands against site-a's server,
// driven by python3's smtplib (docmd): TICK, VERB and its echo of each
// command line, XADR beside the rewriting's own answers, XGEN, XCIR over site-a's circuit-check results, and XSTA
// with counters the test sets in the shared sections: its exact layout,
// the two "cannot lock it" lines while the test holds the sections'
// locks, and its refusal to a client from a private network namespace
// that is neither on a loopback address nor authenticated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <regex>
#include <vector>

#include "smtp/outside_client.h"
#include "smtp/probe_client.h"
#include "smtp/server_kit.h"
#include "support/log_sections.h"
#include "support/testkit.h"
#include "vorl/address/route.h"
#include "vorl/api/counters.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/queue/counters.h"
#include "vorl/queue/log.h"
#include "vorl/smtp/context.h"
#include "vorl/status.h"

namespace {

using Lines = std::vector<std::string>;

// One reply's lines as smtplib gives them ("CODE first|second|...").
Lines split_reply(const std::string &line) {
    Lines parts;
    const size_t arrow = line.find(" -> ");
    std::string rest = arrow == std::string::npos ? line : line.substr(arrow + 4);
    for (size_t at = 0;;) {
        const size_t bar = rest.find('|', at);
        parts.push_back(rest.substr(at, bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return parts;
}

class ServerPrivate : public vorl::test::SiteASession {
  protected:
    void change_site() override {
        inst_.set_tailor("VORL_LOG_INFO_KEY", inst_.locks() + "/log_info");
        inst_.set_tailor("VORL_ASSOC_INFO_KEY", inst_.locks() + "/assoc_info");
    }
    void SetUp() override {
        // One test at a time holds shared sections.
        serial_ = open((std::string(VORL_BINARY_DIR) + "/share_tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                       0600);
        ASSERT_GE(serial_, 0);
        ASSERT_EQ(flock(serial_, LOCK_EX), 0);
        SiteASession::SetUp();
        saved_channel_ = *channel_;
    }
    void TearDown() override {
        // Written back only when a test changed it: a mapped image's
        // records cannot be written.
        if (channel_ != nullptr && memcmp(channel_, &saved_channel_, sizeof saved_channel_) != 0)
            *channel_ = saved_channel_;
        SiteASession::TearDown();
        vorl::test::drop_log_sections();
        if (serial_ >= 0) close(serial_);
    }
    Lines talk(const Lines &commands) {
        vorl::test::SmtpTestServer server(&ctx_, channel_);
        Lines got = vorl::test::run_probe_client(std::to_string(server.port()), commands);
        server.finish();
        return got;
    }
    int serial_ = -1;
    mm_channel saved_channel_;
};

TEST_F(ServerPrivate, TickAndVerb) {
    channel_->verb = 0;  // verb_none: VERB allowed (a channel's default is verb_never)
    const Lines got = talk({"docmd:TICK 7", "ehlo:client.example", "docmd:TICK", "docmd:TICK 4711\x1b-abc",
                            "docmd:VERB", "docmd:VERB maybe", "docmd:VERB on", "echoed:NOOP  with words",
                            "echoed:TICK 8", "echoed:VERB OFF", "docmd:NOOP"});
    ASSERT_EQ(got.size(), 12u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "docmd:TICK 7 -> 503 5.5.0 No HELO/EHLO command has been given.");
    EXPECT_EQ(got[2], "docmd:TICK -> 501 5.5.4 No argument in TICK command.");
    // A control character the client sent comes back as a blank.
    EXPECT_EQ(got[3], "docmd:TICK 4711\x1b-abc -> 250 2.5.0 4711 -abc is the ticket.");
    EXPECT_EQ(got[4], "docmd:VERB -> 501 5.5.4 No argument given in VERB command.");
    EXPECT_EQ(got[5], "docmd:VERB maybe -> 502 5.5.4 Unrecognized VERB argument maybe");
    EXPECT_EQ(got[6], "docmd:VERB on -> 250 2.5.0 Verbose mode ON");
    // From here each command line comes back as it was read, before its
    // reply; VERB OFF is the last one echoed.
    EXPECT_EQ(got[7], "echoed:NOOP  with words -> 250 [NOOP  with words] 2.0.0 OK.");
    EXPECT_EQ(got[8], "echoed:TICK 8 -> 250 [TICK 8] 2.5.0 8 is the ticket.");
    EXPECT_EQ(got[9], "echoed:VERB OFF -> 250 [VERB OFF] 2.5.0 Verbose mode OFF");
    EXPECT_EQ(got[10], "docmd:NOOP -> 250 2.0.0 OK.");

    channel_->verb = -2;  // verb_never
    EXPECT_EQ(talk({"docmd:VERB ON"}).at(0), "docmd:VERB ON -> 503 5.5.1 Verbose mode explicitly disabled");
}

TEST_F(ServerPrivate, XgenAndXcir) {
    ctx_->smtp_disable_general = TRUE;
    ctx_->smtp_disable_circuit = TRUE;
    EXPECT_EQ(talk({"docmd:XGEN", "docmd:XCIR"}),
              (Lines{"docmd:XGEN -> 550 5.7.0 XGEN command has been disabled.",
                     "docmd:XCIR -> 550 5.7.0 XCIR command has been disabled.", "quit -> 221 2.3.0 Bye received. Goodbye."}));
    ctx_->smtp_disable_general = FALSE;
    ctx_->smtp_disable_circuit = FALSE;
    const Lines got = talk({"docmd:XGEN", "docmd:XCIR"});
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(split_reply(got[0]), (Lines{"214 2.3.0 MM config read from text files.",
                                          "2.3.0 CH config read from text files.", "2.3.0"}));
    // The display of site-a's results, one reply line each: the paths
    // configured (retired-path is not) with their counts.
    const Lines circuit = split_reply(got[1]);
    ASSERT_GE(circuit.size(), 3u) << got[1];
    EXPECT_EQ(circuit.front().substr(0, 10), "214 2.3.0 ");
    EXPECT_NE(circuit.front().find("1     2     5    10    30    60   120   240"), std::string::npos);
    EXPECT_EQ(circuit.back(), "2.3.0");
    for (const char *line : {"2.3.0 local-loop", "2.3.0  Sent         48", "2.3.0 relay-out", "2.3.0  Sent         7",
                             "2.3.0 old-domain", "2.3.0  Failed       1"})
        EXPECT_NE(std::find(circuit.begin(), circuit.end(), line), circuit.end()) << line << ": " << got[1];
    EXPECT_EQ(got[1].find("retired-path"), std::string::npos);

    ASSERT_EQ(unlink((inst_.table() + "/circuitcheck_results.dat").c_str()), 0);
    EXPECT_EQ(talk({"docmd:XCIR"}).at(0), "docmd:XCIR -> 550 5.0.0 Cannot read circuit results.");
}

// The same installation started from its compiled configuration image.
class ServerPrivateImage : public ServerPrivate {
  protected:
    void SetUp() override {
        const char *mode = getenv("VORL_TEST_CONFIG_IMAGE");
        saved_mode_ = mode != nullptr ? mode : "";
        had_mode_ = mode != nullptr;
        setenv("VORL_TEST_CONFIG_IMAGE", "1", 1);
        ServerPrivate::SetUp();
    }
    void TearDown() override {
        ServerPrivate::TearDown();
        if (had_mode_)
            setenv("VORL_TEST_CONFIG_IMAGE", saved_mode_.c_str(), 1);
        else
            unsetenv("VORL_TEST_CONFIG_IMAGE");
    }
    std::string saved_mode_;
    bool had_mode_ = false;
};

TEST_F(ServerPrivateImage, XgenSaysTheConfigurationIsMapped) {
    ctx_->smtp_disable_general = FALSE;
    EXPECT_EQ(split_reply(talk({"docmd:XGEN"}).at(0)),
              (Lines{"214 2.3.0 MM config mapped into memory.", "2.3.0 CH config read from text files.", "2.3.0"}));
}

// XADR's lines: the forward channel's display, then the four rewritten
// forms beside what the rewriting gives for the same address here.
TEST_F(ServerPrivate, XadrShowsTheChannelAndTheRewrites) {
    ctx_->smtp_disable_address = TRUE;
    EXPECT_EQ(talk({"docmd:XADR bob@relay.site-a.example"}).at(0),
              "docmd:XADR bob@relay.site-a.example -> 550 5.7.0 XADR command has been disabled.");
    ctx_->smtp_disable_address = FALSE;
    for (const std::string address : {"bob@relay.site-a.example", "Alice <alice@site-a.example>"}) {
        SCOPED_TRACE(address);
        vstring to = vorl::test::vs(address), name{}, mailbox{}, route1{}, route2{};
        const mm_channel *forward =
            mmc_parse_address(ctx_->smtp_mmc_context, &to, &name, &mailbox, &route1, &route2, TRUE, FALSE, 0, 0);
        ASSERT_NE(forward, nullptr);
        vstring from = vorl::test::vs(address), n2{}, m2{}, r1{}, r2{};
        const mm_channel *backward =
            mmc_parse_address(ctx_->smtp_mmc_context, &from, &n2, &m2, &r1, &r2, TRUE, TRUE, 0, 0);
        Lines expected;
        int32_t state = 0;
        for (vstring display{};; display = vstring{}) {
            mm_display_channel(&state, forward, 1, &display);
            if (state == 0) break;
            std::string text(display.body, display.length);
            expected.push_back("2.3.0 " + text.substr(0, text.find_last_not_of(' ') + 1));
        }
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected[0].substr(0, 23), "2.3.0 forward channel  ");
        if (backward != nullptr) {
            std::string code(backward->chancode, strnlen(backward->chancode, 32));
            expected.push_back("2.3.0 backward channel       = " + code.substr(0, code.find_last_not_of(' ') + 1));
        }
        const Lines got = split_reply(talk({"docmd:XADR " + address}).at(0));
        ASSERT_GT(got.size(), expected.size() + 6) << ::testing::PrintToString(got);
        Lines head(got.begin(), got.begin() + expected.size());
        head[0].erase(0, 4);  // "214 "
        EXPECT_EQ(head, expected);
        const Lines tail(got.begin() + expected.size(), got.end());
        const std::string s_to(to.body, to.length), s_from(from.body, from.length);
        // The header and envelope From: forms depend on the session's
        // context (its source channel): each is there, rewritten.
        EXPECT_EQ(tail[0].substr(0, 31), "2.3.0 header To: address     = ");
        EXPECT_NE(tail[0].find('@'), std::string::npos) << tail[0];
        EXPECT_EQ(tail[1].substr(0, 31), "2.3.0 header From: address   = ");
        EXPECT_NE(tail[1].find('@'), std::string::npos) << tail[1];
        std::string envelope_to = "2.3.0 envelope To: address   = " + s_to;
        if (route1.length > 0 || route2.length > 0)
            envelope_to += " (route (" + std::string(route1.body, route1.length) + "," +
                           std::string(route2.body, route2.length) + "))";
        EXPECT_EQ(tail[2], envelope_to);
        EXPECT_EQ(tail[3].substr(0, 35), "2.3.0 envelope From: address = " + s_from.substr(0, 4));
        const auto shown = [](std::string line) { return line.erase(line.find_last_not_of(' ') + 1); };
        EXPECT_EQ(tail[4], shown("2.3.0 name                   = " + std::string(name.body, name.length)));
        EXPECT_EQ(tail[5], shown("2.3.0 mbox                   = " + std::string(mailbox.body, mailbox.length)));
        EXPECT_EQ(tail[6], "2.3.0");
        EXPECT_EQ(tail.size(), 7u);
    }
    // With envelope addresses reversed through the reverse database, the
    // envelope From: form is the database's value.
    mm_master_table->reverse_envelope = TRUE;
    mm_master_table->use_reverse_database = 1;
    const std::string got = talk({"docmd:XADR joe@rev-db.test"}).at(0);
    EXPECT_NE(got.find("|2.3.0 envelope From: address = joe@site-a.example (from the reverse database)|"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("|2.3.0 envelope To: address   = joe@rev-db.test (route ("), std::string::npos) << got;
}

// The counters of tcp_local set by the test; the session's own connection
// adds one current and one total inbound connection and is the open
// association.
class ServerStatus : public ServerPrivate {
  protected:
    void SetUp() override {
        ServerPrivate::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(VORLsyncCounters(0), VORL__OK);
        ASSERT_NE(log_channel_data, nullptr);
        std::string name = "tcp_local";
        name.resize(32, ' ');
        const int32_t node = log_channel_data_insert(name.c_str(), TRUE);
        ASSERT_GT(node, 0);
        log_channel_cstats &c = log_channel_data->tree[node].info.cstats;
        c = log_channel_cstats{};
        c.receivedmessages = 5, c.receivedrecipients = 7, c.receivedvolume = 11;
        c.storedmessages = 4, c.storedrecipients = 6, c.storedvolume = 10;
        c.deliveredmessages = 3, c.deliveredrecipients = 5, c.deliveredvolume = 1234567;
        c.deliveredfirstmessages = 2;
        c.submittedmessages = c.submittedrecipients = c.submittedvolume = 1;
        c.rejectedmessages = c.rejectedrecipients = c.rejectedvolume = 2;
        c.failedmessages = 1, c.failedrecipients = 1, c.failedvolume = 3;
        c.deliveredqueuecount = 3, c.deliveredqueuetime = 100;
        c.deliveredfirstqueuecount = 2, c.deliveredfirstqueuetime = 10;
        log_channel_data->tree[node].astats = log_channel_astats{};
        log_channel_data->tree[node].astats.rejectedinboundassocs = 4;
    }
};

const Lines kChannelPart = {
    "2.3.0 Channel                     Messages  Recipients      Blocks",
    "2.3.0 ------------------------  ----------  ----------  ----------",
    "2.3.0 tcp_local",
    "2.3.0     Received                       5           7          11",
    "2.3.0     Stored                         4           6          10",
    "2.3.0     Delivered                      3           5     1234567 (2 first time)",
    "2.3.0     Submitted                      1           1           1",
    "2.3.0     Attempted                      0           0           0",
    "2.3.0     Rejected                       2           2           2",
    "2.3.0     Failed                         1           1           3",
    "2.3.0",
    "2.3.0     Queue time/count          100/3 = 33.3333",
    "2.3.0     Queue first time/count    10/2 = 5",
    "2.3.0",
    "2.3.0     Current In Assocs              1",
    "2.3.0     Total In Assocs                1",
    "2.3.0     Rejected In Assocs             4",
    "2.3.0",
    "2.3.0 Channel info done.",
    "2.3.0",
};

TEST_F(ServerStatus, TheLayoutOfBothParts) {
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    const Lines got = vorl::test::run_probe_client(std::to_string(server.port()), {"docmd:XSTA", "docmd:XSTA C", "docmd:XSTA a"});
    server.finish();
    ASSERT_GE(got.size(), 3u);
    std::string channel_text = "250 ";
    for (const std::string &l : kChannelPart) channel_text += (channel_text.size() > 4 ? "|" : "") + l;
    // The channel cut to 12, the day and month and the hour and minute of
    // the open event, the association text (whose bars smtplib's joining
    // cannot be told from its own).
    const std::string association = "TCP|127.0.0.1|" + std::to_string(server.port()) + "|127.0.0.1|0";
    const std::string stamped = std::regex_replace(
        got[0], std::regex("tcp_local    [0-9]{2}-[A-Z][a-z]{2} [0-9]{2}:[0-9]{2} "), "tcp_local    STAMP ");
    EXPECT_EQ(stamped, "docmd:XSTA -> " + channel_text +
                           "|2.3.0 Channel      Timestamp    Association"
                           "|2.3.0 ------------ ------------ -------------------------------------------"
                           "|2.3.0 tcp_local    STAMP " + association +
                           "|2.3.0|2.3.0 Association info done.|2.3.0");

    EXPECT_EQ(got[1], "docmd:XSTA C -> " + channel_text + "|2.3.0");
    EXPECT_EQ(got[2].find("Channel info"), std::string::npos) << got[2];
    EXPECT_NE(got[2].find("Association info done."), std::string::npos) << got[2];
}

// With the sections' locks held by the test, each part says so.
TEST_F(ServerStatus, LockedSectionsAreReported) {
    ASSERT_NE(log_association_data, nullptr);
    log_channel_data->misc.lock = 1;
    log_association_data->lock = 1;
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    const Lines got = vorl::test::run_probe_client(std::to_string(server.port()), {"docmd:XSTA"});
    server.finish();
    log_channel_data->misc.lock = 0;
    log_association_data->lock = 0;
    EXPECT_EQ(got.at(0), "docmd:XSTA -> 250 2.3.0 No channel info or cannot lock it.|2.3.0|"
                         "2.3.0 No association info or cannot lock it.|2.3.0");
}

// DISABLE_STATUS; and a client neither on a loopback address nor
// authenticated, from a network namespace of its own.
TEST_F(ServerStatus, OnlyLoopbackOrAuthenticatedClientsAreAnswered) {
    ctx_->smtp_disable_status = TRUE;
    EXPECT_EQ(talk({"docmd:XSTA"}).at(0), "docmd:XSTA -> 550 5.7.0 XSTA command has been disabled.");
    ctx_->smtp_disable_status = FALSE;
    const vorl::test::NetReport report = vorl::test::from_outside(&ctx_, channel_, {"docmd:XSTA C"});
    if (report.count("setup") && report.at("setup") == vorl::test::kNoNetNamespace)
        GTEST_SKIP() << "no network namespace";
    ASSERT_EQ(report.count("setup"), 0u) << report.at("setup");
    EXPECT_EQ(report.at("outside").rfind("docmd:XSTA C -> 550 5.7.0 XSTA command has been disabled.|", 0), 0u)
        << report.at("outside");
    EXPECT_EQ(report.at("loopback").substr(0, 30), "docmd:XSTA C -> 250 2.3.0 Chan");
}

}  // namespace
