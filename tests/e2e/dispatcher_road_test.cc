// The road of mail received under the service dispatcher: the master peer
// hands connections over to a worker whose handler is the SMTP server on
// site-a's tcp_local channel; python3's smtplib, plain and with TLS from
// the first byte (INCOMING_TLS), puts messages into the queue.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../examples/smtp_connection.h"
#include "smtp/server_kit.h"
#include "support/master_peer.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/dispatcher.h"
#include "vorl/dispatcher_packets.h"

namespace {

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
    // One message through the client; its reply lines.
    std::string send(const std::string &mode, const std::string &subject) {
        const std::string file = scratch_.write(subject + ".eml", "From: sender@site-a.example\r\n"
                                                                  "To: root@site-a.example\r\nSubject: " +
                                                                      subject + "\r\n\r\nbody of " + subject + "\r\n");
        int status = -1;
        const std::string out = vorl::test::run_command(
            vorl::test::find_program("python3") + " " VORL_SOURCE_DIR "/tests/e2e/dispatcher_road_client.py " +
                std::to_string(peer_->port()) + " " + mode + " " + file + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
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

    int made = -1;
    const std::string cert = scratch_.file("road.crt"), key = scratch_.file("road.key");
    vorl::test::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.site-a.example -keyout " +
                                key + " -out " + cert + " 2>&1",
                            &made);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(peer_->command("cert " + cert + " " + key), "ok");
    ASSERT_EQ(peer_->command("mode tls"), "ok");
    const std::string tls = send("ssl", "over-tls");
    EXPECT_NE(tls.find("data 250 "), std::string::npos) << tls;

    EXPECT_EQ(vorl::test::msgfile_names(inst_.queue()).size(), 2u);
    const std::string text = queued_text();
    EXPECT_NE(text.find("Subject: handed-over"), std::string::npos);
    EXPECT_NE(text.find("Subject: over-tls"), std::string::npos);

    EXPECT_EQ(peer_->command("shutdown"), "ok");
    runner_.join();
    EXPECT_EQ(status_, DISPATCHER_SUCCESS);
    int accepted = 0, finished = 0;
    for (const auto &p : peer_->packets()) {
        accepted += p.command() == CONN_ACCEPTED;
        finished += p.command() == CONN_FINISHED;
    }
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(finished, 2);
}

}  // namespace
