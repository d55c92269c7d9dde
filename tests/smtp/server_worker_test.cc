// server_worker_test.cc - the test server program (vorl_smtp_server) as a
// worker of the service dispatcher: the master peer hands it smtplib's
// connections, plain and with TLS from the first byte, and ends it with
// SHUTDOWN; the program's start failures have their own exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/master_peer.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/dispatcher_packets.h"

namespace {

using namespace std::chrono_literals;

const std::string kClient = VORL_SOURCE_DIR "/tests/e2e/dispatcher_road_client.py";

class ServerWorker : public ::testing::Test {
  protected:
    void SetUp() override { inst_.lay_site_a(); }

    // One message through smtplib on the master's port; the client's reply
    // lines.
    std::string send(int port, const std::string &mode, const std::string &subject) {
        const std::string file = scratch_.write(subject + ".eml", "From: sender@site-a.example\r\n"
                                                                  "To: root@site-a.example\r\nSubject: " +
                                                                      subject + "\r\n\r\nbody\r\n");
        int status = -1;
        const std::string out = vorl::test::run_command(
            "/usr/bin/python3 " + kClient + " " + std::to_string(port) + " " + mode + " " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    vorl::test::Installation inst_;
    vorl::test::TempDir scratch_;
};

TEST_F(ServerWorker, ServesHandedOverSessionsAndEndsOnShutdown) {
    vorl::test::MasterPeer master(inst_.locks());
    VORL_REQUIRE_PEER(master.started(), "dispatcher master peer (/usr/bin/python3)");
    const std::string log = scratch_.file("worker.log");
    // A shell runs the program and writes its exit status to the log.
    vorl::test::Peer worker({"/bin/sh", "-c", "\"$0\" --dispatcher \"$1\"; echo \"exit $?\"", VORL_SMTP_SERVER, inst_.root()},
                            log);
    // The worker announces the service of the default name (in capitals).
    ASSERT_TRUE(master.wait_packets([](const auto &p) {
        return !p.empty() && p[0].command() == HELLO &&
               std::string(p[0].bytes.begin(), p[0].bytes.end()).find("SMTP") != std::string::npos;
    })) << vorl::test::read_file(log) << vorl::test::read_file(inst_.locks() + "/.master-record");

    // The name check works on the handed-over socket: the reply to MAIL
    // names the loopback client.
    const std::string plain = send(master.port(), "plain", "handed-over");
    EXPECT_NE(plain.find("mail 250 "), std::string::npos) << plain;
    EXPECT_NE(plain.find("localhost [127.0.0.1]"), std::string::npos) << plain;

    int made = -1;
    const std::string cert = scratch_.file("worker.crt"), key = scratch_.file("worker.key");
    vorl::test::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.site-a.example -keyout " +
                                key + " -out " + cert + " 2>&1",
                            &made);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(master.command("cert " + cert + " " + key), "ok");
    ASSERT_EQ(master.command("mode tls"), "ok");
    const std::string tls = send(master.port(), "ssl", "over-tls");
    EXPECT_NE(tls.find("data 250 "), std::string::npos) << tls;

    std::string queued;
    for (const std::string &name : vorl::test::msgfile_names(inst_.queue())) queued += vorl::test::read_file(name);
    EXPECT_NE(queued.find("Subject: handed-over"), std::string::npos);
    EXPECT_NE(queued.find("Subject: over-tls"), std::string::npos);

    // SHUTDOWN ends the program by itself, with status 0.
    ASSERT_EQ(master.command("shutdown"), "ok");
    EXPECT_TRUE(vorl::test::wait_until([&] { return vorl::test::read_file(log).find("exit ") != std::string::npos; },
                                       10s));
    EXPECT_NE(vorl::test::read_file(log).find("exit 0\n"), std::string::npos) << vorl::test::read_file(log);
}

TEST_F(ServerWorker, StartFailuresHaveTheirStatuses) {
    const struct {
        std::string arguments;
        int status;
    } cases[] = {
        {"--dispatcher --port 2525 " + inst_.root(), 1},  // a worker does not listen
        {"--service smtp " + inst_.root(), 1},             // a service is a worker's
        {"--dispatcher " + inst_.root(), 4},               // no master listens
    };
    for (const auto &c : cases) {
        int status = -1;
        const std::string out =
            vorl::test::run_command(std::string(VORL_SMTP_SERVER) + " " + c.arguments + " 2>&1", &status);
        EXPECT_EQ(status, c.status) << c.arguments << "\n" << out;
    }
}

}  // namespace
