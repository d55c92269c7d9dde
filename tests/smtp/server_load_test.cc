// server_load_test.cc - the test server program (vorl_smtp_server) under
// real clients: smtp-source's parallel sessions, a stop by SIGTERM while a
// session is open, and SIGKILL at random points under load, after which
// every message whose 250 reached the client is whole in the queue and
// nothing but whole message files and the engine's temporaries is left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/msgfile_check.h"
#include "support/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kSmtpSource = "/usr/sbin/smtp-source";
constexpr const char *kPython = "/usr/bin/python3";
const std::string kClient = VORL_SOURCE_DIR "/tests/smtp/server_load_client.py";

// The program on site-a, on a free port, FSYNC on.
class Server {
  public:
    Server(const vorl::test::Installation &inst, const std::string &log)
        : log_(log), peer_({VORL_SMTP_SERVER, "--fsync", "on", inst.root()}, log) {
        peer_.wait_ready([this] { return port() > 0; });
    }
    // The port of the line "port N" once the program wrote it, else 0.
    int port() const {
        const std::string out = "\n" + vorl::test::read_file(log_);
        const size_t at = out.find("\nport ");
        return at == std::string::npos || out.find('\n', at + 1) == std::string::npos ? 0
                                                                                  : std::stoi(out.substr(at + 6));
    }
    pid_t pid() const { return peer_.pid(); }
    std::string log() const { return vorl::test::read_file(log_); }
    // SIGTERM, waiting up to grace; the wait status.
    int stop(std::chrono::milliseconds grace = 10s) { return peer_.stop(grace); }
    // SIGKILL; false when the program had already ended by itself.
    bool kill_now() {
        const bool running = waitpid(peer_.pid(), nullptr, WNOHANG) == 0;
        kill(peer_.pid(), SIGKILL);
        peer_.stop(0ms);
        return running;
    }

  private:
    std::string log_;
    vorl::test::Peer peer_;
};

class ServerLoad : public ::testing::Test {
  protected:
    void SetUp() override { inst_.lay_site_a(); }

    // A log of its own for each server started, so that none is read for
    // the port before its program has written it.
    std::string server_log() { return scratch_.file("server" + std::to_string(++servers_) + ".log"); }

    // Every file below the queue: whole message files ("*.??") and the
    // engine's temporaries ("*.tmp", which the queue scan removes once
    // old); anything else is returned as left over.
    std::vector<std::string> left_over(std::vector<std::string> *messages) const {
        std::vector<std::string> other;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(inst_.queue(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            const std::string name = it->path().filename().string();
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos && dot + 3 == name.size()) messages->push_back(it->path().string());
            else if (!name.ends_with(".tmp")) other.push_back(it->path().string());
        }
        return other;
    }

    size_t message_count() const {
        std::vector<std::string> messages;
        left_over(&messages);
        return messages.size();
    }
    bool temporary_present() const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(inst_.queue(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().string().ends_with(".tmp")) return true;
        return false;
    }

    vorl::test::Installation inst_;
    vorl::test::TempDir scratch_;
    int servers_ = 0;
};

TEST_F(ServerLoad, SmtpSourceSessionsAreQueuedEachWithItsRecipient) {
    VORL_REQUIRE_PEER(access(kSmtpSource, X_OK) == 0, "smtp-source (postfix)");
    Server server(inst_, server_log());
    ASSERT_GT(server.port(), 0) << server.log();
    constexpr int kMessages = 40;
    int status = -1;
    const std::string out = vorl::test::run_command(
        std::string(kSmtpSource) + " -4 -o -s 4 -m " + std::to_string(kMessages) +
            " -l 4096 -f sender@client.example -t root@site-a.example 127.0.0.1:" + std::to_string(server.port()) +
            " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    const int stopped = server.stop();
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n" << server.log();

    std::vector<std::string> messages;
    EXPECT_EQ(left_over(&messages), std::vector<std::string>{});
    ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages));
    std::string json;
    ASSERT_TRUE(vorl::test::msgfile_read(messages, &json));
    const std::string data = scratch_.write("files.json", json);
    const std::string summary = vorl::test::run_command(
        "python3 " VORL_SOURCE_DIR "/tests/smtp/server_mail_queue.py < " + vorl::test::shell_quote(data), &status);
    ASSERT_EQ(status, 0) << summary;
    // Per file its sender, then its only recipient.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = summary.find('\n', at)) != std::string::npos; at = end + 1)
        if (summary[at] == 'F' || summary[at] == 'R') lines.push_back(summary.substr(at, end - at));
    ASSERT_EQ(lines.size(), 2u * kMessages) << summary;
    for (size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_TRUE(lines[i].starts_with("F sender@client.example ")) << lines[i];
        EXPECT_TRUE(lines[i + 1].starts_with("R root@site-a.example ")) << lines[i + 1];
    }
}

// A loopback connection to port with the greeting read; -1 when none.
int greeted_connection(int port, std::string *greeting) {
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    char buffer[512];
    ssize_t n = -1;
    if (sd >= 0 && connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) n = read(sd, buffer, sizeof buffer);
    if (n <= 0) {
        if (sd >= 0) close(sd);
        return -1;
    }
    greeting->assign(buffer, static_cast<size_t>(n));
    return sd;
}

TEST_F(ServerLoad, SigtermStopsAcceptingAndWaitsForTheOpenSession) {
    Server server(inst_, server_log());
    ASSERT_GT(server.port(), 0) << server.log();
    std::string greeting;
    const int sd = greeted_connection(server.port(), &greeting);
    ASSERT_GE(sd, 0);
    EXPECT_TRUE(greeting.starts_with("220 ")) << greeting;
    kill(server.pid(), SIGTERM);
    // Once nothing listens any more, the open session is still served.
    std::string ignored;
    EXPECT_TRUE(vorl::test::wait_until([&] {
        const int other = greeted_connection(server.port(), &ignored);
        if (other >= 0) close(other);
        return other < 0;
    }));
    EXPECT_EQ(waitpid(server.pid(), nullptr, WNOHANG), 0);
    ASSERT_EQ(write(sd, "QUIT\r\n", 6), 6);
    char buffer[256];
    const ssize_t n = read(sd, buffer, sizeof buffer);
    EXPECT_TRUE(n > 0 && std::string(buffer, static_cast<size_t>(n)).starts_with("221 "));
    close(sd);
    const int stopped = server.stop();
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n" << server.log();
}

// What decides the moment of the kill in one round.
enum class Trigger { acknowledged, queued, writing };

TEST_F(ServerLoad, KilledUnderLoadKeepsEveryAcknowledgedMessageWhole) {
    VORL_REQUIRE_PEER(access(kPython, X_OK) == 0, "/usr/bin/python3");
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string acks = scratch_.file("acks");
    constexpr int kSessions = 4, kPerSession = 30;
    const Trigger triggers[] = {Trigger::acknowledged, Trigger::queued, Trigger::writing};
    for (int round = 0; round < 6; ++round) {
        const Trigger trigger = triggers[round % 3];
        const size_t at = std::uniform_int_distribution<size_t>(1, kSessions * kPerSession * 2 / 3)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", trigger " + std::to_string(static_cast<int>(trigger)) +
                     " at " + std::to_string(at));
        Server server(inst_, server_log());
        ASSERT_GT(server.port(), 0) << server.log();
        const size_t acked_before = vorl::test::read_file(acks).size();
        const std::string client_log = scratch_.file("client.log");
        vorl::test::Peer client({kPython, kClient, "send", std::to_string(server.port()), std::to_string(kSessions),
                                 std::to_string(kPerSession), "r" + std::to_string(round), acks},
                                client_log);
        auto acked = [&] {
            const std::string text = vorl::test::read_file(acks).substr(acked_before);
            return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        };
        const size_t queued_before = message_count();
        bool reached = false;
        switch (trigger) {
        case Trigger::acknowledged: reached = client.wait_ready([&] { return acked() >= at; }, 60s); break;
        case Trigger::queued:
            reached = client.wait_ready([&] { return message_count() - queued_before >= at; }, 60s);
            break;
        case Trigger::writing:
            // Then, while the load lasts, as soon as a file is being written.
            reached = client.wait_ready([&] { return acked() >= at; }, 60s);
            if (reached) client.wait_ready([this] { return temporary_present(); }, 10s);
            break;
        }
        EXPECT_TRUE(reached) << "the load ended before the kill: " << vorl::test::read_file(client_log);
        ASSERT_TRUE(server.kill_now()) << "the server ended before the kill: " << server.log();
        ASSERT_TRUE(client.wait_ready([] { return false; }, 60s) == false && client.pid() < 0)
            << "the client did not end after the kill";
        EXPECT_NE(vorl::test::read_file(client_log).find("done "), std::string::npos)
            << vorl::test::read_file(client_log);

        std::vector<std::string> messages;
        EXPECT_EQ(left_over(&messages), std::vector<std::string>{});
        std::string json;
        ASSERT_TRUE(vorl::test::msgfile_read(messages, &json)) << "a message file is not whole";
        const std::string data = scratch_.write("files.json", json);
        int status = -1;
        const std::string verdict = vorl::test::run_command(std::string(kPython) + " " + kClient + " check " +
                                                                vorl::test::shell_quote(acks) + " < " +
                                                                vorl::test::shell_quote(data),
                                                            &status);
        ASSERT_EQ(status, 0) << verdict;
    }
}

}  // namespace
