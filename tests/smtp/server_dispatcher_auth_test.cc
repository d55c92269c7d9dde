// server_dispatcher_auth_test.cc - the test server program as a worker of
// the service dispatcher on site-a, with SASL started from site-a's
// security option file as a worker starts it and the certificate the
// master sends: real clients on loopback (smtplib, swaks, openssl
// s_client) greet, switch to TLS and log in with PLAIN from the address
// that PORT_ACCESS gives the submission ruleset, whose PLAIN waits for
// TLS; and an auxiliary-property plug-in loaded from the option file
// forces the sender and switches the session's channel.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "support/master_peer.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/dispatcher_packets.h"

namespace {

using namespace std::chrono_literals;

const std::string kClient = VORL_SOURCE_DIR "/tests/smtp/server_dispatcher_auth_client.py";
// The client address PORT_ACCESS gives the submission ruleset without a
// domain, so that the test store (which serves no domains) logs users in.
const std::string kSubmitter = "127.0.0.5";

class ServerDispatcherAuth : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        ::mkdir((inst_.root() + "/lib").c_str(), 0755);
        ASSERT_EQ(::symlink(VORL_SASL_TEST_SOURCE, (inst_.root() + "/lib/sasl_test_source.so").c_str()), 0);
        ASSERT_EQ(::symlink(VORL_SASL_TEST_PROPS, (inst_.root() + "/lib/sasl_test_props.so").c_str()), 0);
    }
    void TearDown() override {
        if (master_ == nullptr) return;
        (void)master_->command("shutdown");
        EXPECT_TRUE(vorl::test::wait_until([&] { return log().find("exit ") != std::string::npos; }, 10s));
        EXPECT_NE(log().find("exit 0\n"), std::string::npos) << log();
    }

    // Keywords added to a channel's line of site-a's configuration (TLS on
    // the submission channel at least: site-a's own offers none).
    void add_keywords(const std::string &channel, const std::string &keywords) {
        std::string config = vorl::test::read_file(inst_.table() + "/vorl.cnf");
        const size_t at = config.find("\n" + channel + " ");
        ASSERT_NE(at, std::string::npos) << channel;
        config.insert(config.find('\n', at + 1), " " + keywords);
        inst_.write_table("vorl.cnf", config);
    }

    // The master, and the worker serving channel's sessions once it said
    // hello and got the certificate.
    void start(const std::string &channel) {
        master_ = std::make_unique<vorl::test::MasterPeer>(inst_.locks());
        VORL_REQUIRE_PEER(master_->started(), "dispatcher master peer (/usr/bin/python3)");
        worker_ = std::make_unique<vorl::test::Peer>(
            std::vector<std::string>{"/bin/sh", "-c", "\"$0\" --dispatcher --channel \"$1\" \"$2\"; echo \"exit $?\"",
                                     VORL_SMTP_SERVER, channel, inst_.root()},
            scratch_.file("worker.log"));
        ASSERT_TRUE(master_->wait_packets([](const auto &p) { return !p.empty() && p[0].command() == HELLO; }))
            << log();
        int made = -1;
        vorl::test::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mx.site-a.example"
                                " -keyout " + key() + " -out " + cert() + " 2>&1",
                                &made);
        ASSERT_EQ(made, 0);
        ASSERT_EQ(master_->command("cert " + cert() + " " + key()), "ok");
    }

    // One submission through smtplib from source; its output lines.
    std::string submit(const std::string &source, const std::string &user, const std::string &password,
                       const std::string &sender, const std::string &subject, const std::string &how = "") {
        const std::string file = scratch_.write(subject + ".eml", "From: " + sender +
                                                                      "\r\nTo: root@site-a.example\r\nSubject: " +
                                                                      subject + "\r\n\r\nbody\r\n");
        int status = -1;
        const std::string out =
            vorl::test::run_command("/usr/bin/python3 " + kClient + " " + std::to_string(master_->port()) + " " +
                                        source + " " + user + " " + password + " " + sender + " " + file + " " +
                                        how + " 2>&1",
                                    &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // The queued message file whose Subject: is subject, its lines ending
    // in LF alone; empty when none.
    std::string queued(const std::string &subject) const {
        for (const std::string &name : vorl::test::msgfile_names(inst_.queue())) {
            std::string file = vorl::test::read_file(name);
            file.erase(std::remove(file.begin(), file.end(), '\r'), file.end());
            if (file.find("\nSubject: " + subject + "\n") != std::string::npos) return file;
        }
        return "";
    }
    std::string log() const { return vorl::test::read_file(scratch_.file("worker.log")); }
    std::string cert() const { return scratch_.file("worker.crt"); }
    std::string key() const { return scratch_.file("worker.key"); }

    vorl::test::Installation inst_;
    vorl::test::TempDir scratch_;
    std::unique_ptr<vorl::test::MasterPeer> master_;
    std::unique_ptr<vorl::test::Peer> worker_;
};

// smtplib's reading of both EHLO replies: STARTTLS in clear only, PLAIN
// only under TLS (the submission ruleset wants 56 bits for it); then
// AUTH PLAIN, and the message queued with the protocol word ESMTPSA.
TEST_F(ServerDispatcherAuth, SmtplibSeesPlainOnlyUnderTlsAndSubmits) {
    add_keywords("tcp_submit", "maytls");
    start("tcp_submit");
    const std::string out = submit(kSubmitter, "alice", "alice-secret-1", "alice@site-a.example", "smtplib");
    EXPECT_NE(out.find("before starttls"), std::string::npos) << out;
    EXPECT_NE(out.find("before auth CRAM-MD5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("starttls 220\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("after starttls"), std::string::npos) << out;
    EXPECT_NE(out.find("after auth CRAM-MD5 PLAIN\n"), std::string::npos) << out;
    EXPECT_NE(out.find("auth 235\nsent\n"), std::string::npos) << out;
    const std::string message = queued("smtplib");
    EXPECT_NE(message.find("\n with ESMTPSA id "), std::string::npos) << message;
    EXPECT_NE(message.find("\nm;alice@site-a.example\n"), std::string::npos) << message;
}

// swaks insists on STARTTLS and logs in with PLAIN; a wrong password is
// refused and nothing is queued for it.
TEST_F(ServerDispatcherAuth, SwaksStartsTlsAndLogsInWithPlain) {
    add_keywords("tcp_submit", "maytls");
    start("tcp_submit");
    const struct {
        std::string password, subject, reply;
        bool sent;
    } cases[] = {
        {"alice-secret-1", "swaks-right", "235 2.7.0 PLAIN authentication successful.", true},
        {"not-her-secret", "swaks-wrong", "535 5.7.8 Bad username or password", false},
    };
    for (const auto &c : cases) {
        int status = -1;
        const std::string out = vorl::test::run_command(
            "swaks --server 127.0.0.1:" + std::to_string(master_->port()) + " --local-interface " + kSubmitter +
                " --ehlo client.site-a.example --tls --auth PLAIN --auth-user alice --auth-password " + c.password +
                " --from alice@site-a.example --to root@site-a.example --header 'Subject: " + c.subject +
                "' --timeout 20 2>&1",
            &status);
        EXPECT_EQ(status == 0, c.sent) << out;
        EXPECT_NE(out.find(c.reply), std::string::npos) << out;
        EXPECT_EQ(queued(c.subject).empty(), !c.sent) << c.subject;
    }
    EXPECT_NE(queued("swaks-right").find("\n with ESMTPSA id "), std::string::npos);
}

// A submission ruleset that also offers LOGIN (under TLS only, like
// PLAIN): swaks and smtplib's login() answer its "Username:" and
// "Password:" prompts, the password checked by the test store's PLAIN.
TEST_F(ServerDispatcherAuth, LoginPromptsUnderTls) {
    const std::string lib = inst_.root() + "/lib/";
    inst_.write_table("security.cnf", "[RULESET=default]\nENABLE=TESTSRC/*\n"
                                      "[RULESET=submission]\nENABLE=TESTSRC/PLAIN,LOGIN/LOGIN\n"
                                      "RESTRICT=PLAIN:56,LOGIN:56\n"
                                      "[AUTH_SOURCE=TESTSRC]\nIMAGE=" +
                                          lib + "sasl_test_source.so\nFUNCTION=test_source_init\n");
    add_keywords("tcp_submit", "maytls");
    start("tcp_submit");
    const std::string out = submit(kSubmitter, "alice", "alice-secret-1", "alice@site-a.example", "login", "login");
    EXPECT_EQ(out.find("before auth"), std::string::npos) << out;
    EXPECT_NE(out.find("after auth LOGIN PLAIN\n"), std::string::npos) << out;
    EXPECT_NE(out.find("auth 235\nsent\n"), std::string::npos) << out;
    EXPECT_NE(queued("login").find("\n with ESMTPSA id "), std::string::npos);
    const struct {
        std::string password, reply;
    } cases[] = {
        {"alice-secret-1", "235 2.7.0 LOGIN authentication successful."},
        {"not-her-secret", "535 5.7.8 Bad username or password"},
    };
    for (const auto &c : cases) {
        int status = -1;
        const std::string swaks = vorl::test::run_command(
            "swaks --server 127.0.0.1:" + std::to_string(master_->port()) + " --local-interface " + kSubmitter +
                " --ehlo client.site-a.example --tls --auth LOGIN --auth-user alice --auth-password " + c.password +
                " --from alice@site-a.example --to root@site-a.example --timeout 20 2>&1",
            &status);
        EXPECT_NE(swaks.find("334 VXNlcm5hbWU6"), std::string::npos) << swaks;
        EXPECT_NE(swaks.find("334 UGFzc3dvcmQ6"), std::string::npos) << swaks;
        EXPECT_NE(swaks.find(c.reply), std::string::npos) << swaks;
    }
}

// openssl s_client's own STARTTLS, then EHLO and AUTH PLAIN with an
// initial response under TLS.
TEST_F(ServerDispatcherAuth, OpensslStarttlsThenAuthPlain) {
    add_keywords("tcp_submit", "maytls");
    start("tcp_submit");
    int status = -1;
    const std::string out = vorl::test::run_command(
        "printf 'EHLO client.site-a.example\nAUTH PLAIN AGFsaWNlAGFsaWNlLXNlY3JldC0x\nQUIT\n' | "
        "openssl s_client -starttls smtp -connect 127.0.0.1:" +
            std::to_string(master_->port()) + " -bind " + kSubmitter + ":0 -crlf -ign_eof 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Cipher is "), std::string::npos) << out;
    EXPECT_NE(out.find("250-AUTH CRAM-MD5 PLAIN"), std::string::npos) << out;
    EXPECT_NE(out.find("235 2.7.0 PLAIN authentication successful."), std::string::npos) << out;
    EXPECT_NE(out.find("221 "), std::string::npos) << out;
}

// An auxiliary-property plug-in loaded from a PROP_SOURCE group gives
// alice a forced sender (property 6) and a channel (property 8).  The
// forced sender becomes the Sender: line (authrewrite) and, through the
// site's FROM_ACCESS, the envelope From in place of the client's MAIL
// FROM; the submission channel's saslswitchchannel switches the session
// to the channel the property names, whose keywords then apply (the
// message's source channel, the Date-warning line).  bob gets neither
// property: his own MAIL FROM stands and the session goes to the
// keyword's own channel.
TEST_F(ServerDispatcherAuth, PropertiesForceTheSenderAndSwitchTheChannel) {
    const std::string lib = inst_.root() + "/lib/";
    inst_.write_table("security.cnf", "[RULESET=default]\nENABLE=TESTSRC/*\n"
                                      "[RULESET=submission]\nENABLE=TESTSRC/PLAIN\nRESTRICT=PLAIN:56\n"
                                      "AUXPROP_ENABLE=TESTPROPS\n"
                                      "[AUTH_SOURCE=TESTSRC]\nIMAGE=" +
                                          lib + "sasl_test_source.so\nFUNCTION=test_source_init\n"
                                                "[PROP_SOURCE=TESTPROPS]\nIMAGE=" +
                                          lib + "sasl_test_props.so\n");
    add_keywords("tcp_submit", "maytls authrewrite 1 saslswitchchannel tcp_local");
    add_keywords("tcp_intranet", "authrewrite 1");
    std::string mappings = vorl::test::read_file(inst_.table() + "/mappings");
    const size_t at = mappings.find("\nFROM_ACCESS\n");
    ASSERT_NE(at, std::string::npos);
    mappings.insert(at + 13, "  *|tcp_intranet|*|alice.forced@site-a.example  alice.forced@site-a.example$Y$J\n");
    inst_.write_table("mappings", mappings);
    start("tcp_submit");

    const struct {
        std::string user, password;
    } logins[] = {{"alice", "alice-secret-1"}, {"bob", "bob-secret-2"}};
    for (const auto &l : logins) {
        const std::string out = submit(kSubmitter, l.user, l.password, "someone@elsewhere.example", l.user);
        EXPECT_NE(out.find("auth 235\nsent\n"), std::string::npos) << out;
    }
    const std::string alice = queued("alice"), bob = queued("bob");
    EXPECT_NE(alice.find("\nc;tcp_intranet\n"), std::string::npos) << alice;
    EXPECT_NE(alice.find("\nm;alice.forced@site-a.example\n"), std::string::npos) << alice;
    EXPECT_NE(alice.find("\nSender: alice.forced@site-a.example\n"), std::string::npos) << alice;
    EXPECT_NE(alice.find("\nDate-warning: "), std::string::npos) << alice;
    EXPECT_NE(bob.find("\nc;tcp_local\n"), std::string::npos) << bob;
    EXPECT_NE(bob.find("\nm;someone@elsewhere.example\n"), std::string::npos) << bob;
    EXPECT_EQ(bob.find("\nSender: "), std::string::npos) << bob;
}

}  // namespace
