// The roads of authenticated submission: real clients (swaks, python3's
// smtplib) start TLS and log in to site-a's SMTP server on the submission
// channel, a worker of the service dispatcher, over the password database
// (PLAIN, CRAM-MD5, DIGEST-MD5, LOGIN), the system accounts (PLAIN,
// checked in the privileged worker itself or through the pwcheck server),
// the POP proxy (with the move of its users into the password database),
// the directory, the store's own accounts and ANONYMOUS; each message is
// queued with its protocol word (ESMTPSA, ESMTPA) and the user's local
// address as Sender.  The AUTH parameter of MAIL FROM reaches a channel
// program of the interface (tests/e2e/auth_channel_program.cc), also
// through a second hop made by the library's own SMTP client logging in;
// that program sends a message back to its sender, and Python's email
// package reads what came back.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/auth_road_kit.h"
#include "support/dovecot_pop.h"
#include "support/slapd_servers.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/smtp/client.h"
#include "vorl/wkt.h"

namespace {

using vorl::test::AuthRoad;
using vorl::test::expect_submitted;
using vorl::test::Login;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::WorkerSetup;

const bool kRoot = geteuid() == 0;
const bool kSwaks = !vorl::test::find_program("swaks").empty();

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The channel program (auth_channel_program.cc) on a channel, l unless
// told; its output lines.
std::string run_auth_channel(const vorl::test::Installation &inst, const std::string &more = "",
                             const std::string &channel = "l") {
    int status = -1;
    const std::string out = run_command("VORL_CHANNEL=" + channel + " " + shell_quote(VORL_E2E_AUTH_CHANNEL) +
                                            " --tailor " + shell_quote(inst.tailor_file()) + " " + more + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// ---- The password database ----------------------------------------------------------------

// swaks logs in as bob with each mechanism of the password database after
// STARTTLS, and with LOGIN, whose prompted password the database's PLAIN
// check takes; each message is queued; a wrong password is refused and
// queues nothing.
TEST_F(AuthRoad, SwaksLogsInWithEachPasswordDatabaseMechanism) {
    expect_logins("bob", {
                             {"PLAIN", "tanstaaf", "passdb-plain", true},
                             {"CRAM-MD5", "tanstaaf", "passdb-cram", true},
                             {"DIGEST-MD5", "tanstaaf", "passdb-digest", true},
                             {"LOGIN", "tanstaaf", "passdb-login", true},
                             {"CRAM-MD5", "tanstaaF", "passdb-wrong", false},
                         });
}

// smtplib in clear: PLAIN and LOGIN are not listed and AUTH PLAIN is
// refused until TLS gives the session strength enough; after STARTTLS
// both are listed and PLAIN is taken.  Then MAIL FROM with AUTH= (xtext), without it and with "<>": the
// channel program reads each message's authenticated sender through
// VORLgetAuthInfo, decoded.
constexpr const char *kAuthParameter = R"PY(
import smtplib, ssl, sys
c = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20, source_address=("127.0.0.5", 0))
c.ehlo("client.site-a.example")
print("clear auth", c.esmtp_features.get("auth", "").strip())
c.user, c.password = "bob", "tanstaaf"
try:
    print("clear plain", c.auth("PLAIN", c.auth_plain)[0])
except smtplib.SMTPResponseException as e:
    print("clear plain", e.smtp_code, e.smtp_error.decode())
c.starttls(context=ssl._create_unverified_context())
c.ehlo("client.site-a.example")
print("tls auth", c.esmtp_features.get("auth", "").strip())
print("tls plain", c.auth("PLAIN", c.auth_plain)[0])
for subject, options in (("with-auth", ["AUTH=bob+2Bsubmit@site-a.example"]), ("without-auth", []),
                         ("empty-auth", ["AUTH=<>"])):
    c.sendmail("bob@site-a.example", ["root@site-a.example"],
               "Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject), mail_options=options)
    print("sent", subject)
c.quit()
)PY";

TEST_F(AuthRoad, PlainWaitsForTlsAndTheAuthParameterReachesTheChannelProgram) {
    const std::string out = python_session(kAuthParameter);
    EXPECT_TRUE(has(out, "clear auth CRAM-MD5 DIGEST-MD5\n")) << out;
    EXPECT_TRUE(has(out, "clear plain 523 5.7.10 ")) << out;
    EXPECT_TRUE(has(out, "tls auth CRAM-MD5 DIGEST-MD5 LOGIN PLAIN\n")) << out;
    EXPECT_TRUE(has(out, "tls plain 235\n")) << out;
    EXPECT_TRUE(has(out, "sent empty-auth\n")) << out;
    const struct {
        const char *subject, *auth;
    } expected[] = {{"with-auth", "bob+submit@site-a.example"}, {"without-auth", ""}, {"empty-auth", "<>"}};
    std::vector<std::string> names;
    for (const auto &e : expected) {
        SCOPED_TRACE(e.subject);
        const vorl::test::QueuedMessage m = queued(e.subject);
        expect_submitted(m, "bob", names.empty());
        names.push_back(m.path.substr(m.path.rfind('/') + 1));
    }

    const std::string delivered = run_auth_channel(inst_);
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), '\n'), 3) << delivered;
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(has(delivered, names[i] + " from=bob@site-a.example auth=" + expected[i].auth +
                                       " to=root@site-a.example\n"))
            << delivered;
    EXPECT_TRUE(queued().empty()) << "every message delivered and finished";
}

// ---- The store's accounts ----------------------------------------------------------------

// With the store's own source after the others, stella of the store
// (a profile written by tests/peers/store_writer.py from the format) logs
// in: CRAM-MD5's challenge comes from the password database, which does
// not know her and hands her response on with it to the store's source;
// PLAIN walks past the password database and the system accounts.
class AuthRoadStore : public AuthRoad {
  protected:
    void SetUp() override {
        enable_more_ = ",DROVENEX/*";
        AuthRoad::SetUp();
        if (HasFatalFailure()) return;
        // The store, started here, is the worker's too (it is forked).
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "auth_road", 9), 0);
        store_started_ = true;
        vstring path{};
        ASSERT_EQ(MAILCRIB_user_to_file(nullptr, 0, "stella", 6, &path, nullptr), 0);
        const std::string changed = std::to_string(std::time(nullptr));
        const std::string spec = scratch_.write(
            "profiles.json", "{\"profiles\": [{\"path\": \"" + vorl::test::str(path) +
                                 "\", \"username\": \"stella\", \"password\": \"stella-pw\", \"version\": 3, "
                                 "\"accounting\": [0, 0, 0, " + changed + ", 0, 0, 0, 0]}]}");
        int status = -1;
        const std::string out = run_command(
            "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/store_writer.py profile " + shell_quote(spec) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override {
        AuthRoad::TearDown();
        if (store_started_) MAILCRIB_end();
    }
    bool store_started_ = false;
};

TEST_F(AuthRoadStore, AStoreAccountLogsInWithItsOwnPassword) {
    expect_logins("stella", {
                                {"CRAM-MD5", "stella-pw", "store-cram", true},
                                {"PLAIN", "stella-pw", "store-plain", true},
                                {"DIGEST-MD5", "stella-pw", "store-digest", true},
                                {"PLAIN", "stella-px", "store-wrong", false},
                            });
}

// ---- The directory -----------------------------------------------------------------------

// With the LDAP source after the others (a directory of site-a's own,
// slapd started here), dora of the directory logs in with PLAIN: the
// password database and the system accounts do not know her, the LDAP
// source binds as her entry and decides.
class AuthRoadLdap : public vorl::test::WithLdapSource<AuthRoad> {};

TEST_F(AuthRoadLdap, ADirectoryUserLogsInWithPlain) {
    expect_logins("dora", {
                              {"PLAIN", "dora-secret", "ldap-plain", true},
                              {"LOGIN", "dora-secret", "ldap-login", true},
                              {"PLAIN", "dora-secreT", "ldap-wrong", false},
                          });
}

// ---- Anonymous logins ---------------------------------------------------------------------

// With ANONYMOUS enabled (its user guest), smtplib in clear logs in with
// only a trace text and sends: the message is queued with ESMTPA (no S:
// no TLS) and guest's local address as Sender.
class AuthRoadAnonymous : public AuthRoad {
  protected:
    void SetUp() override {
        enable_more_ = ",ANONYMOUS/ANONYMOUS";
        security_more_ = "[AUTH_SOURCE=ANONYMOUS]\nUSER=guest\n";
        AuthRoad::SetUp();
    }
};

constexpr const char *kAnonymous = R"PY(
import base64, smtplib, sys
c = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20, source_address=("127.0.0.5", 0))
c.ehlo("client.site-a.example")
print("auth", c.esmtp_features.get("auth", "").strip())
print("anonymous", *c.docmd("AUTH", "ANONYMOUS " + base64.b64encode(b"trace@client.example").decode()))
c.sendmail("guest@site-a.example", ["root@site-a.example"], "Subject: anonymous\r\n\r\nfrom a guest\r\n")
c.quit()
)PY";

TEST_F(AuthRoadAnonymous, ATraceTextLogsInAsTheConfiguredUser) {
    const std::string out = python_session(kAnonymous);
    EXPECT_TRUE(has(out, "auth ANONYMOUS CRAM-MD5 DIGEST-MD5\n")) << out;
    EXPECT_TRUE(has(out, "anonymous 235 b'2.7.0 ANONYMOUS authentication successful.'\n")) << out;
    const vorl::test::QueuedMessage m = queued("anonymous");
    EXPECT_EQ(m.channel, "l");
    EXPECT_TRUE(has(m.received, " with ESMTPA id ")) << m.received;
    EXPECT_EQ(m.sender, "guest@site-a.example");
}

// ---- The client's AUTH ----------------------------------------------------------------------

// tcp_local as an authenticating client (maysaslclient; connecting from
// 127.0.0.5, the interface address of the site's SMTP settings, where
// PORT_ACCESS gives the submission ruleset): the client's own CRAM-MD5 as
// bob, from the CLIENT_AUTH group named default.
class AuthRoadClient : public AuthRoad {
  protected:
    void SetUp() override {
        local_keywords_ = " maysaslclient saslpassauth";
        security_more_ = "[CLIENT_AUTH=default]\nMECHANISMS=CRAM-MD5\nUSER=bob\nPASSWORD=tanstaaf\n";
        AuthRoad::SetUp();
    }

    // The SMTP client on tcp_local, in a child (SASL's client side started
    // there), delivers the queued file to the master's port at 127.0.0.1
    // and shuts the connection; the child's exit status (0: delivered).
    int deliver(const std::string &file) {
        const int port = master_->port();
        return vorl::test::in_child([&] {
            if (vorl_sasl_client_init() != SASL_OK) return 2;
            smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
            smtp_environment.max_line_length = 10000;
            initstrings(&smtp_environment.interface_address, vorl::test::kSubmitter);
            os_environment.queue_cache_mode = 1;
            mm_channel *channel = mm_lookup_channel("tcp_local");
            smtp_context *c = nullptr;
            smtpc_init(&c, "tcp_local");
            if (channel == nullptr || c == nullptr) return 3;
            smtpc_read_options(&c, "tcp_local", FALSE);
            c->smtp_port = port;
            initstrings(&c->smtp_routing_system, "[127.0.0.1]");
            int32_t handle = -1;
            vstring name{};
            initstrings(&name, file.c_str());
            const auto call = [&](vstring *f, boolean last) {
                return smtpc_dequeue(&c, &handle, &channel, f, last, 0, TRUE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                                     smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
            };
            const rp_replyval r = call(&name, FALSE);
            vstring shut{};
            shut.length = -1;
            (void)call(&shut, TRUE);
            return r == RP_OK ? 0 : 1;
        });
    }
};

// bob submits a message for a partner through smtplib, with an AUTH
// parameter; tcp_local's client takes it from the queue and hands it to
// site-a's server again, over STARTTLS (the channel's maytls), logged in
// as bob and passing the AUTH parameter on (saslpassauth): the copy queued
// the second time carries the second hop's ESMTPSA on top and bob's
// address as Sender, and the channel program reads the AUTH value that
// came through both hops.
constexpr const char *kRelayed = R"PY(
import smtplib, ssl, sys
c = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20, source_address=("127.0.0.5", 0))
c.starttls(context=ssl._create_unverified_context())
c.user, c.password = "bob", "tanstaaf"
print("auth", c.auth("CRAM-MD5", c.auth_cram_md5)[0])
c.sendmail("bob@site-a.example", ["friend@partner.example"], "Subject: relayed\r\n\r\nfor a partner\r\n",
           mail_options=["AUTH=bob+2Brelay@site-a.example"])
c.quit()
)PY";

TEST_F(AuthRoadClient, TheClientLogsInWithItsOwnCramMd5AndPassesTheAuthParameterOn) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    int status = -1;
    const std::string out = python(kRelayed, "", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "auth 235\n");
    const vorl::test::QueuedMessage first = queued("relayed");
    ASSERT_EQ(first.channel, "tcp_local") << first.path;
    EXPECT_EQ(deliver(first.path), 0);
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    EXPECT_FALSE(std::filesystem::exists(first.path)) << "finished once delivered";
    const vorl::test::QueuedMessage second = queued("relayed");
    EXPECT_EQ(second.channel, "tcp_local") << second.path;
    EXPECT_EQ(second.from, "bob@site-a.example");
    EXPECT_TRUE(has(second.received, "from mx.site-a.example by site-a.example (VORL 1.0.0) with ESMTPSA id "))
        << second.received;
    EXPECT_EQ(second.sender, "bob@site-a.example");
    const std::string name = second.path.substr(second.path.rfind('/') + 1);
    const std::string read = run_auth_channel(inst_, "", "tcp_local");
    EXPECT_TRUE(has(read, name + " from=bob@site-a.example auth=bob+relay@site-a.example to=friend@partner.example\n"))
        << read;
}

// ---- A message sent back ----------------------------------------------------------------

// The report that VORL_return_message queued, read by Python's email
// package: its envelope and header, and its parts.
constexpr const char *kReturnedReport = R"PY(
import email, email.policy, json, sys
files = json.load(open(sys.argv[1]))
for name, f in sorted(files.items()):
    t = f["text"]
    msg = email.message_from_string("\n".join(t["header_lines"] + [""] + t["body_lines"]) + "\n",
                                    policy=email.policy.default)
    if not str(msg["subject"]).startswith("Undeliverable mail"):
        continue
    print("to", [r["address"] for r in f["recipients"]])
    print("from", msg["from"])
    print("subject", msg["subject"])
    print("type", msg.get_content_type())
    for part in msg.iter_parts():
        print("part", part.get_content_type())
        if part.get_content_type() == "text/plain":
            print("lists root", "root@site-a.example" in part.get_content())
        if part.get_content_type() == "message/rfc822":
            inner = part.get_content()
            print("inner subject", inner["subject"])
            print("inner return-path", inner["return-path"])
            print("inner body", inner.get_content().strip())
)PY";

TEST_F(AuthRoad, AMessageSentBackReadsAsAReport) {
    VORL_REQUIRE_PEER(kSwaks, "swaks (Debian swaks with libauthen-sasl-perl)");
    ASSERT_NO_FATAL_FAILURE(start_worker());
    int status = -1;
    const std::string out = swaks("CRAM-MD5", "bob", "tanstaaf", "to-come-back", &status,
                                   "--from root@site-a.example --body 'Back to root.'");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    const std::string file = queued("to-come-back").path;
    const std::string name = file.substr(file.rfind('/') + 1);
    const std::string sent_back = run_auth_channel(inst_, "--return");
    EXPECT_TRUE(has(sent_back, name + " from=root@site-a.example auth= to=root@site-a.example\n")) << sent_back;
    EXPECT_FALSE(std::filesystem::exists(file)) << "finished after the return";

    std::string json;
    ASSERT_TRUE(vorl::test::msgfile_check_tree(inst_.queue(), &json));
    const std::string report = run_command("/usr/bin/python3 " + shell_quote(scratch_.write("r.py", kReturnedReport)) +
                                               " " + shell_quote(scratch_.write("r.json", json)) + " 2>&1",
                                           &status);
    ASSERT_EQ(status, 0) << report;
    for (const std::string line :
         {"to ['root@site-a.example']", "subject Undeliverable mail: Processing failure", "type multipart/mixed",
          "part text/plain", "lists root True", "part message/rfc822", "inner subject to-come-back",
          "inner return-path root@site-a.example", "inner body Back to root."})
        EXPECT_TRUE(has(report, line + "\n")) << line << "\n" << report;
    EXPECT_TRUE(has(report, "from VORL Mail Server <postmaster@")) << report;
}

// ---- System accounts ----------------------------------------------------------------------

// The worker runs as root over private account files: SYSTEM checks
// sven's PLAIN password against his shadow entry itself (PASSDB does not
// know him), and gives his local address; a wrong password, and CRAM-MD5
// (SYSTEM has plain passwords only), are refused.
TEST_F(AuthRoad, SystemChecksPlainPasswordsInThePrivilegedWorker) {
    VORL_REQUIRE_PEER(kRoot, "root, for a private mount namespace over /etc/passwd and /etc/shadow");
    ASSERT_NO_FATAL_FAILURE(private_accounts({{"sven", "sven-secret-6"}}));
    WorkerSetup how;
    how.accounts = true;
    expect_logins("sven",
                  {
                      {"PLAIN", "sven-secret-6", "system-plain", true},
                      {"PLAIN", "sven-secret-7", "system-wrong", false},
                      {"CRAM-MD5", "sven-secret-6", "system-cram", false},
                  },
                  how);
}

// The worker runs as the CI account vorltest, so the system password
// routine asks the pwcheck server (tests/peers/pwcheck_peer.py, as root
// on VORL_LOCKS:pwcheck.socket), which knows petra.
TEST_F(AuthRoad, SystemAsksThePwcheckServerInAnUnprivilegedWorker) {
    VORL_REQUIRE_PEER(kRoot && getpwnam("vorltest") != nullptr, "root and the CI account vorltest");
    const std::string socket = inst_.locks() + "/pwcheck.socket", record = scratch_.file("pwcheck.requests");
    vorl::test::Peer pwcheck({"/usr/bin/python3", VORL_SOURCE_DIR "/tests/peers/pwcheck_peer.py", "--socket", socket,
                              "--record", record, "--account", "petra:petra-pw"},
                             scratch_.file("pwcheck.log"));
    ASSERT_TRUE(pwcheck.wait_ready([&] { return has(read_file(scratch_.file("pwcheck.log")), "ready"); }))
        << read_file(scratch_.file("pwcheck.log"));
    WorkerSetup how;
    how.user = "vorltest";
    expect_logins("petra",
                  {
                      {"PLAIN", "petra-pw", "pwcheck-right", true},
                      {"PLAIN", "petra-px", "pwcheck-wrong", false},
                  },
                  how);
    if (HasFatalFailure() || IsSkipped()) return;
    pwcheck.stop();
    // One check request per login: "c", then petra's name.
    const std::vector<std::string> requests = vorl::test::split_on(read_file(record), '\n');
    ASSERT_GE(requests.size(), 2u) << read_file(record);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(requests[i].substr(4, 18), "630005706574726100") << requests[i];
}

// ---- The POP proxy and the password transition -------------------------------------------------

// dora is known to a private POP server (dovecot) alone: CRAM-MD5 fails
// for her until a PLAIN login, which the POP proxy checks, moves her
// password into the password database (transition on PLAIN); CRAM-MD5
// then works against the database.
class AuthRoadPop : public AuthRoad {
  protected:
    void SetUp() override {
        pop_ = std::make_unique<dovecot_pop::DovecotPop>(std::vector<dovecot_pop::Account>{{"dora", "dora-pw"}});
        VORL_REQUIRE_PEER(pop_->error().empty(), pop_->error());
        pop_server_ = pop_->port();
        submission_options_ = "TRANSITION_CRITERIA=PLAIN\nTRANSITION_ADD=PASSDB/PLAIN\n";
        AuthRoad::SetUp();
    }
    std::unique_ptr<dovecot_pop::DovecotPop> pop_;
};

TEST_F(AuthRoadPop, APopUserMovesIntoThePasswordDatabase) {
    expect_logins("dora", {
                              {"CRAM-MD5", "dora-pw", "pop-cram-before", false},
                              {"PLAIN", "dora-pw", "pop-plain", true},
                              {"CRAM-MD5", "dora-pw", "pop-cram-after", true},
                              // Last: the POP server slows its answers to a
                              // client after a failed login.
                              {"PLAIN", "dora-px", "pop-wrong", false},
                          });
}

}  // namespace
