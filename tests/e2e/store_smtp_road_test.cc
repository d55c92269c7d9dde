// The store's road through the SMTP server: swaks, logged in as bob after
// STARTTLS, hands site-a's server (a worker of the service dispatcher, as
// the authentication roads start it) one message for five store
// addresses.  The store's rewrite rule, called out of the shared library,
// refuses at RCPT an unknown name, an account that may not receive new
// mail and one at its quota; the other two are taken, stored by the test
// store channel (tests/e2e/store_channel_program.cc) and read back over
// the test POP server (tests/e2e/pop_server_program.cc) by poplib, where
// Python's email package finds the body's bytes, the header fields and
// every part as swaks sent them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/auth_road_kit.h"
#include "e2e/pop_road.h"
#include "e2e/road_kit.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

namespace vorl::test {
namespace {

constexpr char kStore[] = "mailcrib.site-a.example";
constexpr char kRuleAnchor[] = "filtered.site-a.example        $U@tcp-filtered-daemon.site-a.example\n";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A message with what a relay could spoil: folded and encoded header
// fields, a line starting with a dot, a line of trailing blanks, and a
// binary attachment in base64.
constexpr char kSent[] =
    "From: Bob <bob@site-a.example>\r\n"
    "To: john@mailcrib.site-a.example, ann@mailcrib.site-a.example\r\n"
    "Subject: =?UTF-8?Q?stored_=C3=BCber_SMTP?= with a long subject that is folded\r\n"
    " onto a second line\r\n"
    "Date: Wed, 30 Dec 2026 12:00:00 +0000\r\n"
    "Message-ID: <smtp-road@site-a.example>\r\n"
    "MIME-Version: 1.0\r\n"
    "X-Road: one\r\n"
    "\ttwo\r\n"
    "Content-Type: multipart/mixed; boundary=\"road-boundary\"\r\n"
    "\r\n"
    "Preamble.\r\n"
    "--road-boundary\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "first line\r\n"
    ".a line that starts with a dot\r\n"
    "..two dots\r\n"
    "trailing blanks   \r\n"
    "\r\n"
    "--road-boundary\r\n"
    "Content-Type: application/octet-stream; name=\"blob.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n"
    "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\r\n"
    "--road-boundary--\r\n";

// Python's email on what was sent and what POP gave back: the body's
// bytes the same; every header field sent is there with the same value
// (unfolded), the address fields with the same names and local parts (the
// site writes its own domain into them), Content-Type with the same
// parameters (quotes are the writer's choice); every part with the same
// type and decoded payload.  "same", or the differences.
constexpr char kCompare[] = R"PY(
import email, email.policy, email.utils, sys
raw_sent, raw_got = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
sent = email.message_from_bytes(raw_sent, policy=email.policy.compat32)
got = email.message_from_bytes(raw_got, policy=email.policy.compat32)
problems = []
body_sent, body_got = raw_sent.split(b"\r\n\r\n", 1)[1], raw_got.split(b"\r\n\r\n", 1)[1]
if body_sent != body_got:
    at = next((i for i, (a, b) in enumerate(zip(body_sent, body_got)) if a != b), min(len(body_sent), len(body_got)))
    problems.append("the body's bytes differ at %d: %r, got %r" % (at, body_sent[at - 20:at + 40], body_got[at - 20:at + 40]))
def value(message, name):
    if name.lower() in ("from", "to", "cc"):
        return [(n, a.split("@")[0]) for n, a in email.utils.getaddresses(message.get_all(name) or [])]
    if name.lower() == "content-type":
        return message.get_params()
    return [" ".join(str(v).split()) for v in (message.get_all(name) or [])]
for name in set(sent.keys()):
    if value(sent, name) != value(got, name):
        problems.append("%s: %r, got %r" % (name, value(sent, name), value(got, name)))
sent_parts, got_parts = list(sent.walk()), list(got.walk())
if len(sent_parts) != len(got_parts):
    problems.append("%d parts, got %d" % (len(sent_parts), len(got_parts)))
for i, (a, b) in enumerate(zip(sent_parts, got_parts)):
    if a.get_content_type() != b.get_content_type():
        problems.append("part %d: %s, got %s" % (i, a.get_content_type(), b.get_content_type()))
    if not a.is_multipart() and a.get_payload(decode=True) != b.get_payload(decode=True):
        problems.append("part %d: %r, got %r" % (i, a.get_payload(decode=True), b.get_payload(decode=True)))
print("same" if not problems else "\n".join(problems))
)PY";

// site-a's SMTP server as the authentication roads run it, with the store
// rule in front of site-a's rule for the store's domain, POP logins checked
// against the store's passwords, and four accounts.
class StoreSmtpRoad : public AuthRoad {
  protected:
    void change_site() override {
        AuthRoad::change_site();
        if (::testing::Test::HasFatalFailure()) return;
        // The store's domain asks the store first; a routine that does not
        // answer leaves the address to site-a's own rule after it.
        ASSERT_TRUE(insert_after(inst_, "vorl.cnf", kRuleAnchor,
                                 std::string(kStore) + " $[" VORL_SHARED_LIBRARY ",MAILCRIB_rewrite_roq,$U@$D]\n"));
        // POP logins are checked against the store's own passwords.
        std::string security = read_file(inst_.table() + "/security.cnf");
        const std::string plain = "[RULESET=default]\nENABLE=PASSDB/*\n";
        const size_t at = security.find(plain);
        ASSERT_NE(at, std::string::npos) << security;
        security.replace(at, plain.size(), "[RULESET=default]\nENABLE=DROVENEX/*,PASSDB/*\n");
        inst_.write_table("security.cnf", security);
    }
    void SetUp() override {
        VORL_REQUIRE_PEER(!find_program("swaks").empty(), "swaks (Debian swaks)");
        AuthRoad::SetUp();
        if (HasFatalFailure()) return;
        inst_.write_table("mailcrib_option", "");
        // The worker is forked: the shared copy and the store started here
        // are its own too.
        ASSERT_TRUE(start_shared_copy(inst_.tailor_file()));
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "smtp_road", 9), MAILCRIB_OK);
        store_started_ = true;
        // john and ann plain, dis without new mail, full at its quota.
        std::string json = "{\"profiles\": [";
        for (const auto &[user, extra] : std::vector<std::pair<std::string, std::string>>{
                 {"john", ", \"password\": \"john-secret\""},
                 {"ann", ", \"password\": \"ann-secret\""},
                 {"dis", ", \"flags\": 2"},
                 {"full", ", \"quota\": 100, \"quota_used\": 100"}})
            json += std::string(json.back() == '[' ? "" : ", ") + "{\"path\": \"" + profile_path(user) +
                    "\", \"username\": \"" + user + "\"" + extra + "}";
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/store_writer.py profile " +
                                                shell_quote(scratch_.write("profiles.json", json + "]}")) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override {
        if (pop_) {
            EXPECT_EQ(pop_->stop(), 0) << pop_->log();
        }
        AuthRoad::TearDown();
        if (store_started_) MAILCRIB_end();
    }
    static std::string profile_path(const std::string &user) {
        vstring path{};
        EXPECT_EQ(MAILCRIB_user_to_file(nullptr, 0, user.data(), static_cast<int32_t>(user.size()), &path, nullptr),
                  MAILCRIB_OK);
        return str(path);
    }
    static std::string message_path(const std::string &name) {
        vstring path{};
        EXPECT_EQ(MAILCRIB_msg_to_file(name.c_str(), &path, nullptr), MAILCRIB_OK);
        return str(path);
    }
    bool store_started_ = false;
    std::unique_ptr<PopServer> pop_;
};

TEST_F(StoreSmtpRoad, RefusedRecipientsAreNamedAndTheOthersGetTheMessageAsSent) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    // swaks ends the data with CR LF "." CR LF of its own, so the file it
    // reads leaves out the message's last line end.
    const std::string sent = scratch_.write("sent.eml", kSent);
    const std::string data = scratch_.write("data.eml", std::string(kSent, sizeof kSent - 3));
    std::string to;
    for (const char *user : {"nobody", "dis", "john", "full", "ann"})
        to += std::string(to.empty() ? "" : ",") + user + "@" + kStore;
    int status = -1;
    const std::string out = run_command("timeout 60 swaks --server 127.0.0.1:" + std::to_string(master_->port()) +
                                            " --local-interface " + kSubmitter +
                                            " --ehlo client.site-a.example --tls --auth CRAM-MD5 --auth-user bob --auth-password tanstaaf"
                                            " --from bob@site-a.example --to " + to +
                                            " --data @" + shell_quote(data) + " 2>&1",
                                        &status);
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    // Each refusal with its reply code and text; the taken ones, then the
    // message.
    for (const std::string line : {
             "<~* 550 5.1.2 No such recipient: nobody@mailcrib.site-a.example",
             "<~* 550 5.1.2 Recipient not allowed to receive new mail messages: dis@mailcrib.site-a.example",
             "<~* 452 4.5.0 Recipient's mailbox is full: full@mailcrib.site-a.example",
             "<~  250 2.1.5 john@mailcrib.site-a.example OK.",
             "<~  250 2.1.5 ann@mailcrib.site-a.example OK.",
             "<~  250 2.5.0 Ok.",
         })
        EXPECT_TRUE(has(out, line + "\n")) << line << "\n" << out;
    EXPECT_EQ(status, 0) << "some recipients taken, the message too";
    ASSERT_FALSE(HasFailure()) << out;

    // One file for the store channel, for the two taken.
    const std::vector<QueuedFile> queued = queued_files(inst_.queue());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].channel, "mailcrib");
    std::set<std::string> recipients;
    for (const QueuedRecipient &r : queued[0].recipients) recipients.insert(r.address);
    EXPECT_EQ(recipients,
              (std::set<std::string>{"john@mailcrib-daemon.site-a.example", "ann@mailcrib-daemon.site-a.example"}));
    const std::string name = queued[0].name.substr(0, 19);
    const std::string delivered = run_command("VORL_CHANNEL=mailcrib " + shell_quote(VORL_E2E_STORE_CHANNEL) +
                                                  " --tailor " + shell_quote(inst_.tailor_file()) + " 2>&1",
                                              &status);
    ASSERT_EQ(status, 0) << delivered;
    EXPECT_TRUE(has(delivered, name + ": ann=A john=A -> stored") || has(delivered, name + ": john=A ann=A -> stored"))
        << delivered;
    ASSERT_TRUE(std::filesystem::exists(message_path(name)));

    pop_ = std::make_unique<PopServer>(inst_.tailor_file(), scratch_);
    ASSERT_TRUE(pop_->started()) << pop_->log();
    const std::string compare = scratch_.write("compare.py", kCompare);
    for (const auto &[user, password] : std::vector<std::pair<std::string, std::string>>{{"john", "john-secret"},
                                                                                         {"ann", "ann-secret"}}) {
        SCOPED_TRACE(user);
        const std::string save = scratch_.file("pop-" + user);
        std::filesystem::create_directories(save);
        const PopRun run = pop_script(pop_->port(), user, password, {"stat", "retr 1", "dele 1", "quit"}, save);
        ASSERT_EQ(run.status, 0) << pop_->log();
        ASSERT_GE(run.lines.size(), 4u);
        EXPECT_EQ(run.lines[0], "login ok");
        EXPECT_EQ(run.lines[1].substr(0, 10), "stat ok 1 ") << run.lines[1];
        EXPECT_EQ(run.lines[3], "dele 1 ok");
        EXPECT_EQ(run_command("/usr/bin/python3 " + shell_quote(compare) + " " + shell_quote(sent) + " " +
                              shell_quote(save + "/retr-1") + " 2>&1"),
                  "same\n");
    }
    // The last reference gone, so is the message file.
    EXPECT_TRUE(pop_->wait_log("end ann quit status 0")) << pop_->log();
    EXPECT_FALSE(std::filesystem::exists(message_path(name)));
}

}  // namespace
}  // namespace vorl::test
