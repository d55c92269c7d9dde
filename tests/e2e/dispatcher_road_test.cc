// The road of mail received under the service dispatcher: the master peer
// hands connections over to a worker whose handler is the SMTP server on
// site-a's tcp_local channel; python3's smtplib, plain and with TLS from
// the first byte (INCOMING_TLS), puts messages into the queue.  From
// there the interface's channel program (tests/build/consumer/deliver.c)
// delivers them to files and refuses what it is told to, the refusal
// coming back to the sender as a notice (judged by tests/peers/dsn_check.py),
// and the connection log, read by the log line grammar
// (tests/peers/log_line_grammar.py), holds each session's open and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../examples/smtp_connection.h"
#include "e2e/road_kit.h"
#include "smtp/server_kit.h"
#include "support/fixed_tailor.h"
#include "support/log_grammar.h"
#include "support/master_peer.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/dispatcher.h"
#include "vorl/dispatcher_packets.h"

namespace {

using vorl::test::run_command;
using vorl::test::shell_quote;

const std::string kPeers = VORL_SOURCE_DIR "/tests/peers/";

smtp_context *road_context = nullptr;
mm_channel *road_channel = nullptr;

void smtp_handler(DISPATCHER_Conn_t *conn) {
    (void)smtp_connection::session(DISPATCHER_get_socket(conn), road_context, road_channel, nullptr);
}

class DispatcherRoad : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        if (HasFatalFailure()) return;
        VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
        road_context = ctx_;
        road_channel = channel_;
        peer_ = std::make_unique<vorl::test::MasterPeer>(inst_.locks());
        VORL_REQUIRE_PEER(peer_->started(), "dispatcher master peer (/usr/bin/python3)");
        ASSERT_EQ(DISPATCHER_init(&service_), DISPATCHER_SUCCESS);
        ASSERT_EQ(DISPATCHER_set_service(service_, "smtp"), DISPATCHER_SUCCESS);
        ASSERT_EQ(DISPATCHER_set_handler_cb(service_, smtp_handler), DISPATCHER_SUCCESS);
        runner_ = std::thread([this] { status_ = DISPATCHER_run(service_); });
        ASSERT_TRUE(peer_->wait_packets([](const auto &p) { return !p.empty() && p[0].command() == HELLO; }));
    }
    void TearDown() override {
        if (runner_.joinable()) {
            peer_->command("shutdown");
            runner_.join();
        }
        if (service_ != nullptr) DISPATCHER_free(service_);
        SiteASession::TearDown();
    }
    // The connection log apart from the message log, so that the grammar
    // reads every line of it as a connection line.
    void change_site() override {
        inst_.write_table("option.dat",
                          vorl::test::read_file(inst_.table() + "/option.dat") + "SEPARATE_CONNECTION_LOG=1\n");
    }

    // The body of a message with subject, in the lines smtplib sends.
    static std::string body_of(const std::string &subject) {
        return "body of " + subject + "\r\n.a line that began with a dot\r\n\r\nlast line\r\n";
    }
    // One message through the client to the recipients (the client's own
    // when none); its reply lines.
    std::string send(const std::string &mode, const std::string &subject, const std::vector<std::string> &to = {}) {
        const std::string file = scratch_.write(subject + ".eml", "From: sender@site-a.example\r\n"
                                                                  "To: root@site-a.example\r\nSubject: " +
                                                                      subject + "\r\n\r\n" + body_of(subject));
        std::string recipients;
        for (const std::string &r : to) recipients += " " + r;
        int status = -1;
        const std::string out = run_command(vorl::test::find_program("python3") +
                                                " " VORL_SOURCE_DIR "/tests/e2e/dispatcher_road_client.py " +
                                                std::to_string(peer_->port()) + " " + mode + " " + file +
                                                recipients + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // From here on the master hands connections over with TLS from the
    // first byte, under a certificate of its own.
    void start_tls() {
        int made = -1;
        const std::string cert = scratch_.file("road.crt"), key = scratch_.file("road.key");
        run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.site-a.example -keyout " + key +
                        " -out " + cert + " 2>&1",
                    &made);
        ASSERT_EQ(made, 0);
        ASSERT_EQ(peer_->command("cert " + cert + " " + key), "ok");
        ASSERT_EQ(peer_->command("mode tls"), "ok");
    }
    // Ends the run: SHUTDOWN, and the worker's status.
    void stop() {
        EXPECT_EQ(peer_->command("shutdown"), "ok");
        runner_.join();
        EXPECT_EQ(status_, DISPATCHER_SUCCESS);
    }
    // The queued message files' text, all of them.
    std::string queued_text() const {
        std::string all;
        for (const std::string &name : vorl::test::msgfile_names(inst_.queue())) all += vorl::test::read_file(name);
        return all;
    }

    vorl::test::TempDir scratch_;
    std::unique_ptr<vorl::test::MasterPeer> peer_;
    DISPATCHER_Service_t *service_ = nullptr;
    std::thread runner_;
    int status_ = -1;
};

TEST_F(DispatcherRoad, PlainAndTlsSessionsQueueTheirMessages) {
    const std::string plain = send("plain", "handed-over");
    EXPECT_NE(plain.find("connect 220 "), std::string::npos) << plain;
    EXPECT_NE(plain.find("data 250 "), std::string::npos) << plain;

    ASSERT_NO_FATAL_FAILURE(start_tls());
    const std::string tls = send("ssl", "over-tls");
    EXPECT_NE(tls.find("data 250 "), std::string::npos) << tls;

    EXPECT_EQ(vorl::test::msgfile_names(inst_.queue()).size(), 2u);
    const std::string text = queued_text();
    EXPECT_NE(text.find("Subject: handed-over"), std::string::npos);
    EXPECT_NE(text.find("Subject: over-tls"), std::string::npos);

    stop();
    int accepted = 0, finished = 0;
    for (const auto &p : peer_->packets()) {
        accepted += p.command() == CONN_ACCEPTED;
        finished += p.command() == CONN_FINISHED;
    }
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(finished, 2);
}

// What the sessions queued goes on to the interface's channel program on
// l: each delivered copy carries the body smtplib sent (dot stuffing
// undone) and a Received line naming the protocol, with S when the
// session ran over TLS; the recipient the program refuses comes back to
// the sender in a failure notice; the connection log holds one open and
// one close line of each session, on the master's port, the TLS one
// naming its cipher.
TEST_F(DispatcherRoad, HandedOverMessagesAreDeliveredReturnedAndLogged) {
    const std::string root = "root@site-a.example", refused = "daemon@site-a.example";
    const struct {
        std::string mode, subject, protocol;
        std::vector<std::string> to;
        std::string application;  // the connection log's field, a pattern
    } sessions[] = {
        {"plain", "handed-over", "SMTP", {root}, "SMTP"},
        {"ssl", "over-tls", "SMTPS", {root, refused}, R"(SMTP/TLS-\d+-\S+)"},
    };
    for (const auto &s : sessions) {
        if (s.mode == "ssl") {
            ASSERT_NO_FATAL_FAILURE(start_tls());
        }
        const std::string out = send(s.mode, s.subject, s.to);
        EXPECT_NE(out.find("data 250 "), std::string::npos) << out;
    }
    stop();

    std::map<std::string, std::string> file_of;  // subject -> the name of its file on l
    for (const vorl::test::QueuedFile &f : vorl::test::queued_files(inst_.queue()))
        if (f.channel == "l") file_of[f.subject] = f.name;
    ASSERT_EQ(file_of.size(), 2u);

    const std::string sink = scratch_.file("delivered");
    std::filesystem::create_directories(sink);
    int status = -1;
    std::string out;
    {
        vorl::test::FixedTailorFile fixed(inst_.tailor_file());
        out = run_command("VORL_CHANNEL=l " + shell_quote(VORL_E2E_DELIVER) + " -m 1 -d " + shell_quote(sink) +
                              " -f " + refused + " 2>&1",
                          &status);
    }
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(refused + ": failed: "), std::string::npos) << out;
    for (const auto &s : sessions) {
        SCOPED_TRACE(s.subject);
        const std::string copy = vorl::test::read_file(sink + "/" + root + "/" + file_of[s.subject]);
        const size_t blank = copy.find("\n\n");
        ASSERT_NE(blank, std::string::npos) << copy;
        EXPECT_EQ(copy.substr(blank + 2), std::regex_replace(body_of(s.subject), std::regex("\r\n"), "\n"));
        std::smatch received;
        const std::string header = std::regex_replace(copy.substr(0, blank + 1), std::regex("\n[ \t]+"), " ");
        ASSERT_TRUE(std::regex_search(header, received, std::regex("(^|\n)Received:[^\n]*"))) << header;
        EXPECT_TRUE(std::regex_search(received.str(), std::regex(" with " + s.protocol + "\\b"))) << received.str();
    }
    EXPECT_FALSE(std::filesystem::exists(sink + "/" + refused));

    // The notice, in the process channel's queue: to the sender (the site
    // may copy the postmaster), from the empty return address.
    std::vector<std::string> notices;
    for (const vorl::test::QueuedFile &f : vorl::test::queued_files(inst_.queue())) {
        if (f.channel != "process") continue;
        notices.push_back(f.path);
        EXPECT_EQ(f.return_address, "");
        std::vector<std::string> to;
        for (const vorl::test::QueuedRecipient &r : f.recipients) to.push_back(r.address);
        EXPECT_NE(std::find(to.begin(), to.end(), "sender@site-a.example"), to.end()) << f.path;
    }
    ASSERT_EQ(notices.size(), 1u);
    const std::string dsn = run_command("python3 " + shell_quote(kPeers + "dsn_check.py") + " --flat " +
                                            shell_quote(notices[0]) + " 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << dsn;
    // The program's status and reason, and the message returned whole.
    const std::vector<std::string> expected = {
        "per_recipient.0.action=failed",  "per_recipient.0.status=5.1.1 (no such user)",
        "per_recipient.0.original-recipient=rfc822;" + refused,
        "returned.type=message/rfc822",   "returned.body_lines=4",
        "errors.count=0"};
    for (const std::string &line : expected)
        EXPECT_NE(dsn.find("\t" + line + "\n"), std::string::npos) << line << "\n" << dsn;

    // The sessions on the master's port in the order the log opens them:
    // their transport, event letters and application field.
    const std::string log = inst_.log() + "/connection.log";
    const std::string lines = run_command("python3 " + shell_quote(kPeers + "log_line_grammar.py") +
                                              " --format 2 --connection " + shell_quote(log) + " 2>&1",
                                          &status);
    ASSERT_EQ(status, 0) << lines;
    struct Logged {
        std::string transport, letters, application;
    };
    std::vector<Logged> logged;
    for (const auto &r : vorl::test::grammar_records(lines)) {
        const std::string &transport = r.at("transport");
        if (transport.find("|" + std::to_string(peer_->port()) + "|") == std::string::npos) continue;
        auto at = std::find_if(logged.begin(), logged.end(), [&](const Logged &l) { return l.transport == transport; });
        if (at == logged.end()) at = logged.insert(logged.end(), {transport, "", r.at("application")});
        at->letters += r.at("action");
        EXPECT_EQ(r.at("application"), at->application) << lines;
    }
    ASSERT_EQ(logged.size(), std::size(sessions)) << lines;
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].letters, "OC") << lines;
        EXPECT_TRUE(std::regex_match(logged[i].application, std::regex(sessions[i].application))) << lines;
    }
}

}  // namespace
