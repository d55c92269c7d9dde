// Logins to the test POP server (tests/e2e/pop_server_program.cc) on
// site-a, whose security option file lets the store's own profiles decide
// and then the password database: python's poplib with USER and PASS and
// with its own APOP digest of the greeting's timestamp, raw connections
// for retries and replays, and fetchmail as a new user runs it, once with
// a plain password and once with APOP.  The profiles and message files are
// written from their formats (tests/peers/store_writer.py), each profile
// with its password scrambled as version 3 keeps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/pop_road.h"
#include "mailcrib/layer_fixture.h"
#include "mailcrib/message_fixture.h"
#include "support/testkit.h"

namespace vorl::test {
namespace {

// alice's messages, as delivered (LF line ends, no line starts with ".").
const std::vector<std::string> kTexts = {
    "From: a@site-a.example\nTo: alice@site-a.example\nSubject: one\n\nfirst message\n",
    "From: b@site-a.example\nTo: alice@site-a.example\nSubject: two\n\nsecond message\nwith two lines\n",
};

std::string crlf(const std::string &text) { return std::regex_replace(text, std::regex("\n"), "\r\n"); }

class PopLogin : public PasswordLayer<> {
  protected:
    std::string enable() const override { return "DROVENEX/*,PASSDB/*"; }
    void SetUp() override {
        PasswordLayer<>::SetUp();
        if (HasFatalFailure()) return;
        std::string refs;
        for (size_t i = 0; i < kTexts.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            std::filesystem::create_directories(std::filesystem::path(message_path(n)).parent_path());
            files_.write(message_path(n), "--created 1000 --recipient alice", kTexts[i]);
            refs += (refs.empty() ? "" : ", ") + ref_json(n, 0, static_cast<uint32_t>(crlf(kTexts[i]).size()));
        }
        account("alice", refs, "\"password\": \"alice-pw\"");
        account("dora", "", "\"password\": \"dora-pw\", \"flags\": 1");  // disabled
        account("default", "", "\"password\": \"template-pw\"");
        // eve's password is kept in the password database.
        account("eve", "", "\"flags\": 128");
        entry("eve.default.clear", "eve-passdb");
        os_close_database(password_database);
        server_ = std::make_unique<PopServer>(store_.inst.tailor_file(), dir_);
        ASSERT_TRUE(server_->started()) << server_->log();
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
        PasswordLayer<>::TearDown();
    }
    // The APOP digest of secret under challenge, by python's hashlib.
    static std::string apop_digest(const std::string &challenge, const std::string &secret) {
        return shell_line("/usr/bin/python3 -c 'import hashlib, sys; "
                          "print(hashlib.md5((sys.argv[1] + sys.argv[2]).encode()).hexdigest())' " +
                          shell_quote(challenge) + " " + shell_quote(secret));
    }
    // The greeting and the replies to lines sent on one connection, up to
    // its close.
    std::vector<std::string> session(const std::string &lines) const {
        RawPop c(server_->port());
        EXPECT_TRUE(c.send_text(lines));
        EXPECT_TRUE(c.read_until("")) << c.got();
        return reply_lines(c.got());
    }
    // fetchmail's configuration for alice as a new user writes it: the
    // server (no TLS: the test server has none), the login, an MDA that
    // writes each message to its own file in mail/; keep and UIDL when
    // keep.  Each configuration is a user of its own, with its own file of
    // the ids seen.
    std::string fetchmail_rc(const std::string &name, const std::string &protocol, const std::string &password,
                             bool keep) const {
        std::filesystem::create_directories(dir_.file("mail"));
        const std::string text = "set no syslog\nset no bouncemail\npoll 127.0.0.1 service " +
                                 std::to_string(server_->port()) + " protocol " + protocol + (keep ? " uidl" : "") +
                                 "\n  user \"alice\" there with password \"" + password +
                                 "\" is \"root\" here sslproto \"\"\n  " + (keep ? "keep" : "no keep") +
                                 " no rewrite\n  mda \"/bin/sh -c 'cat > " + dir_.file("mail") + "/$$'\"\n";
        const std::string rc = dir_.write("fetchmailrc-" + name, text);
        std::filesystem::permissions(rc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return rc;
    }
    // Runs fetchmail once (no daemon, verbose: its dialogue in *out) with
    // rc; its exit status (0 mail fetched, 1 none, 3 the login failed).
    int fetchmail(const std::string &rc, std::string *out) const {
        int status = -1;
        *out = run_command("HOME=" + shell_quote(dir_.path()) + " FETCHMAILHOME=" + shell_quote(dir_.path()) +
                               " timeout 60 fetchmail --nodetach -v -f " + shell_quote(rc) + " -i " +
                               shell_quote(rc + ".ids") + " 2>&1",
                           &status);
        return status;
    }
    // The messages the MDA wrote, each without the Received header that
    // fetchmail puts on top, sorted; a file without one shows as it is.
    std::vector<std::string> fetched() const {
        static const std::regex received("^Received: [^\n]*\n(?:[ \t][^\n]*\n)*");
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir_.file("mail"))) {
            const std::string text = read_file(e.path());
            std::smatch m;
            const bool on_top = std::regex_search(text, m, received) && m.position(0) == 0;
            out.push_back(on_top ? text.substr(static_cast<size_t>(m.length(0))) : "NO RECEIVED: " + text);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> sorted_texts() {
        std::vector<std::string> t = kTexts;
        std::sort(t.begin(), t.end());
        return t;
    }

    TempDir dir_;
    MessageFiles files_;
    std::unique_ptr<PopServer> server_;
};

// poplib's logins pass or fail as the profiles (and, for eve, the password
// database) say; every refusal reads the same, whatever its cause, which
// only the server's log tells.  No password reaches the log.
TEST_F(PopLogin, PoplibLoginsFollowTheProfiles) {
    const std::string failed = "login err\t-ERR authentication failed";
    const std::string stat_alice =
        "stat ok 2 " + std::to_string(crlf(kTexts[0]).size() + crlf(kTexts[1]).size());
    const struct {
        const char *user, *password, *login;
        std::string first, second;
        int32_t status;  // as the log shows it
    } cases[] = {
        {"alice", "alice-pw", "user", "login ok", stat_alice, 0},
        {"alice", "alice-pw", "apop", "login ok", stat_alice, 0},
        {"alice", "alice-pw", "apop-upper", "login ok", stat_alice, 0},  // digests compare without case
        {"ALICE", "alice-pw", "apop", "login ok", stat_alice, 0},        // the name is the store's
        {"alice", "wrong", "user", failed, "", 64},
        {"alice", "wrong", "apop", failed, "", 64},
        {"alice", "ALICE-PW", "user", failed, "", 64},  // a password's case counts
        {"alice", "", "user", failed, "", 64},
        {"dora", "dora-pw", "user", failed, "", 36},
        {"dora", "dora-pw", "apop", failed, "", 36},
        {"default", "template-pw", "user", failed, "", 64},
        {"default", "template-pw", "apop", failed, "", 64},
        {"eve", "eve-passdb", "user", "login ok", "stat ok 0 0", 0},
        {"eve", "eve-passdb", "apop", "login ok", "stat ok 0 0", 0},
        {"eve", "wrong", "user", failed, "", 64},
        {"nobody", "alice-pw", "user", failed, "", 68},
        {"nobody", "alice-pw", "apop", failed, "", 68},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.password + " " + c.login);
        const std::string log_before = server_->log();
        const PopRun run = pop_script(server_->port(), c.user, c.password, {"stat"}, "", c.login);
        ASSERT_EQ(run.status, 0);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines[0], c.first);
        if (!c.second.empty()) {
            ASSERT_GE(run.lines.size(), 2u);
            EXPECT_EQ(run.lines[1], c.second);
        }
        EXPECT_TRUE(server_->wait_log(log_before + "begin " + std::string(c.user) + " status " +
                                      std::to_string(c.status) + "\n"))
            << server_->log();
    }
    for (const char *secret : {"alice-pw", "dora-pw", "template-pw", "eve-passdb", "ALICE-PW"})
        EXPECT_EQ(server_->log().find(secret), std::string::npos) << secret;
    // Refused logins opened no session: nothing was accounted to them.
    EXPECT_EQ(check("p['accounting'][1]", "dora"), "0");
    EXPECT_EQ(check("p['accounting'][1]", "default"), "0");
}

// Each greeting's challenge is new, so a digest seen on one connection
// opens no other; after a refusal the client may try again, and the third
// refusal on a connection ends it.
TEST_F(PopLogin, ChallengesAreFreshAndRefusalsAreCounted) {
    const std::vector<std::string> first = session("QUIT\r\n"), second = session("QUIT\r\n");
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    const std::regex form("\\+OK .*(<[0-9]+\\.[0-9]+\\.[0-9]+@[^<>@ ]+>)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first[0], m, form)) << first[0];
    const std::string challenge = m[1];
    EXPECT_NE(first[0], second[0]);

    const std::string replayed = "APOP alice " + apop_digest(challenge, "alice-pw") + "\r\n";
    std::vector<std::string> replies =
        session(replayed + "USER alice\r\nPASS wrong\r\nUSER alice\r\nPASS alice-pw\r\nSTAT\r\nQUIT\r\n");
    ASSERT_EQ(replies.size(), 8u);
    EXPECT_EQ(replies[1], "-ERR authentication failed");
    EXPECT_EQ(replies[3], "-ERR authentication failed");
    EXPECT_EQ(replies[5].substr(0, 3), "+OK");
    EXPECT_EQ(replies[6].substr(0, 6), "+OK 2 ");

    replies = session("USER alice\r\nPASS w1\r\nAPOP alice 0123456789abcdef0123456789abcdef\r\nUSER alice\r\n"
                      "PASS w3\r\nSTAT\r\n");
    replies.erase(replies.begin());
    EXPECT_EQ(replies, (std::vector<std::string>{"+OK send PASS", "-ERR authentication failed",
                                                 "-ERR authentication failed", "+OK send PASS",
                                                 "-ERR authentication failed; too many attempts, closing"}));
}

// fetchmail with a plain password keeping the messages: each message
// fetched once, nothing on the next run; a wrong password is an
// authentication failure.  Then with APOP, not keeping them: the rest is
// fetched and deleted on the server.
TEST_F(PopLogin, FetchmailFetchesEachMessageOnce) {
    VORL_REQUIRE_PEER(!find_program("fetchmail").empty(), "fetchmail (Debian package fetchmail)");
    std::string out;
    EXPECT_EQ(fetchmail(fetchmail_rc("wrong", "POP3", "wrong", true), &out), 3) << out;
    EXPECT_TRUE(fetched().empty());

    const std::string plain = fetchmail_rc("plain", "POP3", "alice-pw", true);
    ASSERT_EQ(fetchmail(plain, &out), 0) << out;
    EXPECT_NE(out.find("POP3> PASS *"), std::string::npos) << out;
    EXPECT_EQ(fetched(), sorted_texts());
    EXPECT_EQ(fetchmail(plain, &out), 1) << out;  // nothing new
    EXPECT_EQ(fetched(), sorted_texts());
    EXPECT_EQ(check("len(p['refs'])", "alice"), "2");

    std::filesystem::remove_all(dir_.file("mail"));
    ASSERT_EQ(fetchmail(fetchmail_rc("apop", "APOP", "alice-pw", false), &out), 0) << out;
    EXPECT_NE(out.find("POP3> APOP alice "), std::string::npos) << out;
    EXPECT_EQ(out.find("POP3> PASS"), std::string::npos) << out;
    EXPECT_EQ(fetched(), sorted_texts());
    EXPECT_TRUE(server_->wait_log("end alice quit status 0")) << server_->log();
    EXPECT_EQ(check("len(p['refs'])", "alice"), "0");
    EXPECT_EQ(fetchmail(fetchmail_rc("apop-wrong", "APOP", "wrong", false), &out), 3) << out;
}

}  // namespace
}  // namespace vorl::test
