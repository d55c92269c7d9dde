// server_ident_test.cc - the client identification of the SMTP server
// with a real identification service: oidentd on 127.0.0.1:113 inside a
// network namespace of the test's own, the test server's name check
// (the reverse name from its table, the user from an RFC 1413 query),
// one message per case from python3's smtplib without a greeting, sent
// as the unprivileged "nobody", and the queued message read back by the
// independent reader: the Received line names the user the service gave,
// none when the service is gone, answers an error, names a user that
// could pass for an address or keeps silent; the user is never the
// submitting user.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "smtp/server_kit.h"
#include "support/msgfile_check.h"
#include "support/net_namespace.h"
#include "support/testkit.h"

namespace {

using vorl::test::NetPut;
using vorl::test::NetReport;

const char *const kOidentd = "/usr/sbin/oidentd";
const char *const kSetpriv = "/usr/bin/setpriv";
const char *const kPython = "/usr/bin/python3";

// One session: how the identification service is set up, and what the
// Received line's source then reads.
enum class Service { oidentd, none, silent };
struct IdentCase {
    const char *name;
    Service service;
    const char *config;  // oidentd's configuration
    const char *source;
};

const char *const kNoUser = "localhost (localhost [127.0.0.1])";
const IdentCase kCases[] = {
    {"owner", Service::oidentd, "default {\n  default {\n    deny spoof\n  }\n}\n",
     "localhost (nobody@localhost [127.0.0.1])"},
    // An error reply (HIDDEN-USER) names no user.
    {"hidden", Service::oidentd, "user \"nobody\" {\n  default {\n    force hide\n  }\n}\n", kNoUser},
    // A USERID reply whose user reads as a routing text is not taken.
    {"literal", Service::oidentd, "user \"nobody\" {\n  default {\n    force reply \"[10.0.0.1]\"\n  }\n}\n",
     kNoUser},
    // The service stopped: the connect is refused.
    {"refused", Service::none, nullptr, kNoUser},
    // A service that takes the query and never answers: the name check
    // gives up when its wait is over.
    {"silent", Service::silent, nullptr, kNoUser},
};

class IdentifiedClient : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the client runs as nobody in a network namespace";
        VORL_REQUIRE_PEER(access(kOidentd, X_OK) == 0, "oidentd (Debian oidentd)");
        VORL_REQUIRE_PEER(access(kPython, X_OK) == 0 && access(kSetpriv, X_OK) == 0, "python3 and setpriv");
    }

    // The case's session beside its service; puts the client's replies.
    void run_case(const IdentCase &c, const NetPut &put) {
        std::unique_ptr<vorl::test::Peer> service;
        int silent = -1;
        vorl::test::NameCheck check{{{"127.0.0.1", "localhost"}}, true};
        if (c.service == Service::oidentd) {
            const std::string conf = dir_.write(std::string(c.name) + ".conf", c.config);
            service = std::make_unique<vorl::test::Peer>(
                std::vector<std::string>{kOidentd, "-i", "-S", "-a", "127.0.0.1", "-t", "5", "-C", conf},
                dir_.file(std::string(c.name) + ".log"));
            if (!service->wait_port(113)) return put("setup", std::string(c.name) + ": oidentd did not answer");
        } else if (c.service == Service::silent) {
            // Listening is enough: the connect completes in the backlog.
            silent = listen_on_113();
            if (silent < 0) return put("setup", "no listener on port 113");
            check.ident_wait = std::chrono::milliseconds(300);
        }
        vorl::test::SmtpTestServer server(&ctx_, channel_, &check);
        int status = -1;
        const std::string out = vorl::test::run_command(
            std::string(kSetpriv) + " --reuid=nobody --regid=nogroup --clear-groups " + kPython +
                " " VORL_SOURCE_DIR "/tests/smtp/server_ident_client.py " + std::to_string(server.port()) + " " +
                c.name + " 2>&1",
            &status);
        server.finish();
        put(std::string(c.name) + ".client", out);
        put(std::string(c.name) + ".status", std::to_string(status));
        if (service != nullptr) service->stop();
        if (silent >= 0) close(silent);
    }

    static int listen_on_113() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(113);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;  // the earlier services' connections may linger in TIME_WAIT
        if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && listen(s, 4) == 0)
            return s;
        if (s >= 0) close(s);
        return -1;
    }

    // Subject -> the summary line's rest, from the queued files.
    std::map<std::string, std::string> queued() const {
        std::string json;
        EXPECT_TRUE(vorl::test::msgfile_read(vorl::test::msgfile_names(inst_.queue()), &json));
        const std::string data = dir_.write("files.json", json);
        int status = -1;
        const std::string out = vorl::test::run_command(
            std::string(kPython) + " " VORL_SOURCE_DIR "/tests/smtp/server_ident_queue.py < " +
                vorl::test::shell_quote(data),
            &status);
        EXPECT_EQ(status, 0) << out;
        std::map<std::string, std::string> lines;
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = out.substr(at, end - at);
            const size_t tab = line.find('\t');
            lines[line.substr(0, tab)] = tab == line.npos ? "" : line.substr(tab + 1);
        }
        return lines;
    }

    vorl::test::TempDir dir_;
};

TEST_F(IdentifiedClient, TheReceivedLineShowsTheUserTheServiceNames) {
    NetReport r = vorl::test::in_net_namespace([this](const NetPut &put) {
        for (const IdentCase &c : kCases) run_case(c, put);
    });
    if (r.count("setup") != 0 && r["setup"] == vorl::test::kNoNetNamespace) GTEST_SKIP() << r["setup"];
    ASSERT_EQ(r.count("setup"), 0u) << r["setup"];
    // The name check ran for MAIL: its text stands in the first reply line.
    EXPECT_EQ(r["owner.client"],
              "mail 250 2.5.0 No HELO/EHLO seen; continuing anyway, nobody@localhost [127.0.0.1].|2.5.0 Address Ok.|"
              "rcpt 250 2.1.5 root@site-a.example OK.|data 250 2.5.0 Ok.|quit 221 2.3.0 Bye received. Goodbye.|");
    const std::map<std::string, std::string> files = queued();
    ASSERT_EQ(files.size(), std::size(kCases)) << ::testing::PrintToString(files);
    for (const IdentCase &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r[std::string(c.name) + ".status"], "0") << r[std::string(c.name) + ".client"];
        const auto file = files.find(c.name);
        ASSERT_NE(file, files.end());
        // The user is information only: the submitting user stays the
        // server's own.
        EXPECT_EQ(file->second.substr(0, file->second.find('\t')), "user=root");
        EXPECT_NE(file->second.find("\treceived=from " + std::string(c.source) + " by "), std::string::npos)
            << file->second;
    }
}

}  // namespace
