// The SMTP road end to end: site-a's SMTP server on tcp_local, a worker of
// the service dispatcher (the master peer hands it the connections), takes
// mail from swaks with STARTTLS and AUTH (PLAIN, LOGIN, CRAM-MD5 and
// DIGEST-MD5 over the password database, PLAIN and LOGIN over the
// directory) and from gnutls-cli, a second TLS client; each queued file's
// Received line carries the protocol word of TLS and a login (ESMTPSA),
// its Sender the user, and the log's enqueue line marks both.  The cipher
// is the connection's, in its application info, never in the header.  A
// channel program of tcp_local (smtp_road_channel_program.cc,
// smtp_dequeue) takes the queue to smtp-sink (Debian's postfix), by a
// domain literal and by the exchangers of a name server of the test's
// own; python3's email package reads what the sink wrote, the queue is
// empty after it and the message log, read by the log line grammar, holds
// each message's enqueue and delivery.  A message submitted in one call
// (VORL_send) goes the same way.
// Variants: a sink that refuses the recipient (the sender's notification,
// read by tests/peers/dsn_check.py), ETRN starting tcp_local through the
// job controller peer, the server killed during DATA (what it
// acknowledged stays, whole; the partial message is never queued) and a
// command written behind STARTTLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/auth_road_kit.h"
#include "support/dns_namespace.h"
#include "support/dsn_check.h"
#include "support/jbc_peer.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/send.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;

const char kSink[] = "/usr/sbin/smtp-sink";
// The sink listens here: a domain literal of tcp_local (127.0.0.1 is l's).
const char kSinkHost[] = "127.0.0.2";
const char kSinkRefusal[] = "550 5.7.1 Refused by the sink";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Whether something accepts connections at host:port.
bool answers(const std::string &host, int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// What python3's email package reads of a dump of the sink: the sink's
// own lines come first as header fields, then the message.  Printed: the
// Subject, From and To fields, each Received field on a line of its own
// (folding undone), then "body" and the body's bytes, its transfer
// encoding undone.
constexpr char kReadDump[] = R"PY(
import email, email.policy, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.compat32)
for name in ("Subject", "From", "To"):
    print("%s: %s" % (name, m.get(name, "")))
for r in m.get_all("Received", []):
    print("Received: " + " ".join(r.split()))
body = m.get_payload(decode=True).decode("latin-1")
# The sink ends each dump with an empty line of its own.
print("body")
sys.stdout.write(body[:-1] if body.endswith("\n") else body)
)PY";

class SmtpRoad : public vorl::test::AuthRoad {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(access(kSink, X_OK) == 0, "smtp-sink (Debian postfix)");
        VORL_REQUIRE_PEER(!vorl::test::find_program("swaks").empty(), "swaks (Debian swaks with libauthen-sasl-perl)");
        sink_port_ = vorl::test::free_port();
        ASSERT_GT(sink_port_, 0);
        server_channel_ = "tcp_local";
        // tcp_local takes logins (the user's address becomes the Sender),
        // and its client goes to the sink's port.
        local_keywords_ += " maysasl authrewrite 1 port " + std::to_string(sink_port_);
        AuthRoad::SetUp();
        if (HasFatalFailure()) return;
        // The sink writes its dumps as nobody.
        ASSERT_EQ(chmod(dumps_.path().c_str(), 0777), 0);
    }
    void TearDown() override {
        if (sink_ != nullptr) sink_->stop();
        AuthRoad::TearDown();
    }
    void change_site() override {
        AuthRoad::change_site();
        // The connection log apart from the message log.
        inst_.write_table("option.dat", read_file(inst_.table() + "/option.dat") + "SEPARATE_CONNECTION_LOG=1\n");
        // The sink's domain literal leaves through tcp_local.
        ASSERT_TRUE(vorl::test::insert_after(inst_, "vorl.cnf", "\n[127.0.0.1]                    $U@[127.0.0.1]\n",
                                             std::string("[") + kSinkHost + "]  $U%[" + kSinkHost +
                                                 "]@tcp-local-daemon.site-a.example\n"));
        // The site's own users send out through tcp_local.
        ASSERT_TRUE(vorl::test::insert_after(inst_, "mappings", "  tcp_local|*@*|*@site-a.example       $K$Y\n",
                                             "  tcp_local|*@site-a.example|tcp_local|*  $Y\n"));
    }

    // The sink on its port at host, with the options; its dumps go to
    // dumps_ (as nobody, which it serves as when started by root).
    void start_sink(const std::vector<std::string> &options = {}, const std::string &host = kSinkHost) {
        std::vector<std::string> argv = {kSink};
        if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
        argv.insert(argv.end(), {"-d", dumps_.path() + "/msg.", "-B", kSinkRefusal});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {host + ":" + std::to_string(sink_port_), "5"});
        sink_ = std::make_unique<vorl::test::Peer>(argv, scratch_.file("sink.log"));
        ASSERT_TRUE(sink_->wait_ready([&] { return answers(host, sink_port_); }, std::chrono::seconds(10)))
            << read_file(scratch_.file("sink.log"));
    }
    std::vector<std::string> dumps() const { return vorl::test::files_below(dumps_.path()); }
    // What python3's email reads of a dump (kReadDump).
    std::string read_dump(const std::string &dump) const {
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " + shell_quote(scratch_.write("dump.py", kReadDump)) +
                                                " " + shell_quote(dump) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // The channel program on tcp_local: its output; its exit status must
    // be 0.  nameserver: where it asks DNS.
    std::string deliver(const std::string &nameserver = "") const {
        int status = -1;
        const std::string out = run_command(
            "VORL_CHANNEL=tcp_local " + shell_quote(VORL_E2E_SMTP_ROAD_CHANNEL) + " --mode 1 --tailor " +
                shell_quote(inst_.tailor_file()) + (nameserver.empty() ? "" : " --nameserver " + nameserver) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // One message by swaks after STARTTLS and AUTH mech as user to rcpt,
    // with its subject and a body of its own (kept in sent_).
    void send(const std::string &mech, const std::string &user, const std::string &password,
              const std::string &subject, const std::string &rcpt) {
        const std::string body = "Body of " + subject + ".\n..a line that began with a dot\n\nlast line";
        sent_[subject] = body;
        int status = -1;
        const std::string out =
            swaks(mech, user, password, subject, &status,
                  "--to " + shell_quote(rcpt) + " --body " + shell_quote(body));
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(has(out, "<~  235 2.7.0 " + mech + " authentication successful.")) << out;
    }

    // The message log's records, by action letter and subject-free key.
    std::vector<std::map<std::string, std::string>> log_records() const {
        return vorl::test::log_records(inst_.log() + "/mail.log");
    }

    // Each dump the sink wrote is one of the messages sent (by subject),
    // header and body as sent, carrying our Received line and the sink's
    // own; every message sent arrived once.
    void expect_arrived(const std::string &rcpt, const std::string &user) {
        const std::vector<std::string> dumps = this->dumps();
        EXPECT_EQ(dumps.size(), sent_.size());
        std::set<std::string> arrived;
        for (const std::string &dump : dumps) {
            const std::string text = read_dump(dump);
            SCOPED_TRACE(text);
            const std::string subject = text.substr(9, text.find('\n') - 9);
            ASSERT_TRUE(sent_.count(subject));
            EXPECT_TRUE(arrived.insert(subject).second);
            EXPECT_TRUE(has(text, "\nFrom: " + user + "@site-a.example\nTo: " + rcpt + "\n"));
            EXPECT_TRUE(has(text, "\nbody\n" + sent_[subject] + "\n")) << "the body as sent";
            const std::vector<std::string> lines = vorl::test::split_on(text, '\n');
            const auto received = std::count_if(lines.begin(), lines.end(),
                                                [](const std::string &l) { return l.rfind("Received: ", 0) == 0; });
            EXPECT_EQ(received, 2) << "the sink's and ours";
            EXPECT_TRUE(has(text, "\nReceived: from client.site-a.example by site-a.example (VORL "));
            EXPECT_TRUE(has(text, " with ESMTPSA id "));
        }
        EXPECT_EQ(arrived.size(), sent_.size());
    }

    int sink_port_ = -1;
    vorl::test::TempDir dumps_;
    std::unique_ptr<vorl::test::Peer> sink_;
    std::map<std::string, std::string> sent_;  // subject -> body as sent
};

// swaks sends with STARTTLS and each mechanism of the password database to
// the sink's domain literal: each file queued on tcp_local carries a
// Received line with the cipher and the user; the channel program takes
// them all to the sink, which got each header and body as sent, with our
// Received line and its own; the queue is empty after it and the log holds
// an enqueue and a delivery line for each.
TEST_F(SmtpRoad, SwaksMailReachesTheSinkByADomainLiteral) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const std::string rcpt = std::string("road@[") + kSinkHost + "]";
    const std::vector<std::string> mechs = {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5"};
    for (const std::string &mech : mechs) send(mech, "bob", "tanstaaf", "road-" + mech, rcpt);
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());

    const std::vector<vorl::test::QueuedMessage> queued = this->queued();
    ASSERT_EQ(queued.size(), mechs.size());
    std::map<std::string, std::string> received_of;
    for (const vorl::test::QueuedMessage &m : queued) {
        SCOPED_TRACE(m.subject);
        EXPECT_EQ(m.channel, "tcp_local");
        EXPECT_EQ(m.from, "bob@site-a.example");
        EXPECT_EQ(m.sender, "bob@site-a.example");
        EXPECT_TRUE(has(m.received, " with ESMTPSA id ")) << m.received;
        received_of[m.subject] = m.received;
    }

    ASSERT_NO_FATAL_FAILURE(start_sink());
    const std::string out = deliver();
    EXPECT_TRUE(this->queued().empty()) << out;
    expect_arrived(rcpt, "bob");
    for (const std::string &dump : dumps()) {
        const std::string text = read_dump(dump);
        const std::string subject = text.substr(9, text.find('\n') - 9);
        EXPECT_TRUE(has(text, "\nReceived: " + received_of[subject] + "\n")) << text;
    }

    std::multiset<std::string> actions;
    for (const auto &r : log_records())
        if (r.at("source_channel") == "tcp_local") actions.insert(r.at("action") + " " + r.at("to"));
    // The enqueue lines mark the session's login (A) and TLS (S).
    std::multiset<std::string> want;
    for (size_t i = 0; i < mechs.size(); ++i) want.insert({"EAS " + rcpt, "D " + rcpt});
    EXPECT_EQ(actions, want);
}

// ---- The directory and a second TLS client ----------------------------------------------

// With the LDAP source after the others, dora of the directory sends with
// PLAIN and LOGIN, the mechanisms the source checks by binding as her
// entry; both messages reach the sink.
class SmtpRoadLdap : public vorl::test::WithLdapSource<SmtpRoad> {};

TEST_F(SmtpRoadLdap, ADirectoryUsersMailReachesTheSink) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const std::string rcpt = std::string("road@[") + kSinkHost + "]";
    for (const std::string mech : {"PLAIN", "LOGIN"}) send(mech, "dora", "dora-secret", "ldap-" + mech, rcpt);
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    for (const vorl::test::QueuedMessage &m : queued()) EXPECT_EQ(m.sender, "dora@site-a.example") << m.path;
    ASSERT_NO_FATAL_FAILURE(start_sink());
    const std::string out = deliver();
    EXPECT_TRUE(queued().empty()) << out;
    expect_arrived(rcpt, "dora");
}

// gnutls-cli starts TLS itself (--starttls-proto smtp); a python3 driver
// then speaks the session through it, waiting for each reply (the lines
// with their CR LF, as gnutls-cli passes on what it reads): it greets
// again and sends one message, queued for root with the protocol word of
// a TLS session and its text as sent.
constexpr char kGnutls[] = R"PY(
import signal, subprocess, sys
signal.alarm(60)
port, body = sys.argv[1], sys.argv[2]
p = subprocess.Popen(["gnutls-cli", "--insecure", "--starttls-proto=smtp", "--port", port, "127.0.0.1"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
def until(test):
    while True:
        line = p.stdout.readline().decode("latin-1")
        if not line:
            sys.exit("gnutls-cli ended")
        if test(line):
            return line.rstrip("\r\n")
def reply():
    return until(lambda l: l[:3].isdigit() and l[3:4] == " ")
def send(*lines):
    p.stdin.write(b"".join(line.encode() + b"\r\n" for line in lines))
    p.stdin.flush()
print(until(lambda l: l.startswith("- Description:")))
send("EHLO gnutls.site-a.example"); print("ehlo", reply())
send("MAIL FROM:<bob@site-a.example>"); print("mail", reply())
send("RCPT TO:<root@site-a.example>"); print("rcpt", reply())
send("DATA"); print("data", reply())
lines = ["From: bob@site-a.example", "To: root@site-a.example", "Subject: gnutls", ""] + body.split("\n")
send(*[("." + l) if l.startswith(".") else l for l in lines], "."); print("sent", reply())
send("QUIT"); print("quit", reply())
p.stdin.close()
p.wait()
)PY";

TEST_F(SmtpRoad, GnutlsCliSendsAfterStarttls) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("gnutls-cli").empty(), "gnutls-cli (Debian gnutls-bin)");
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const std::string body = "Body of gnutls.\n..a line that began with a dot\n\nlast line";
    int status = -1;
    const std::string out = python(kGnutls, shell_quote(body), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(- Description: \(TLS1\.[23]-)"))) << out;
    for (const char *step : {"mail 250 ", "rcpt 250 ", "data 354 ", "sent 250 ", "quit 221 "})
        EXPECT_TRUE(has(out, std::string("\n") + step)) << step << "\n" << out;
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    const vorl::test::QueuedMessage m = queued("gnutls");
    EXPECT_EQ(m.channel, "l");
    EXPECT_TRUE(has(m.received, "from gnutls.site-a.example by site-a.example (VORL ")) << m.received;
    EXPECT_TRUE(has(m.received, " with ESMTPS id ")) << m.received;
    EXPECT_TRUE(has(vorl::test::queued_texts(inst_.queue())["l"], "\n\n" + body + "\n"));
}

// ---- DNS ----------------------------------------------------------------------------------

// The zone of the road: road.test's exchanger is the sink's host.
constexpr char kRoadZone[] = R"($ORIGIN road.test.
$TTL 300
@ SOA ns.road.test. admin.road.test. 1 3600 600 86400 300
@ NS ns.road.test.
ns A 127.0.0.1
@ MX 10 sink.road.test.
sink A 127.0.0.2
)";

// Mail to road.test leaves through tcp_local by the exchanger nsd names:
// the channel program runs beside nsd and the sink in a network namespace
// of their own and asks nsd (--nameserver 127.0.0.1); the message arrives
// and the queue is empty.
TEST_F(SmtpRoad, MailGoesToTheExchangerThatDnsNames) {
    VORL_REQUIRE_PEER(vorl::test::have_nsd(), "nsd and dig (Debian nsd, dnsutils)");
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const std::string rcpt = "road@road.test";
    send("CRAM-MD5", "bob", "tanstaaf", "by-dns", rcpt);
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued("by-dns").channel, "tcp_local");

    vorl::test::TempDir dns;
    dns.write("road.zone", kRoadZone);
    const std::string conf =
        dns.write("nsd.conf", vorl::test::nsd_server_config(dns) + "zone:\n  name: road.test\n  zonefile: road.zone\n");
    vorl::test::DnsReport r = vorl::test::with_nsd(dns, conf, "road.test", [&](const vorl::test::DnsPut &put) {
        start_sink();
        if (::testing::Test::HasFatalFailure()) return put("setup", "the sink did not start");
        put("delivered", deliver("127.0.0.1"));
        if (sink_ != nullptr) sink_->stop();
        sink_.reset();
    });
    ASSERT_EQ(r.count("setup"), 0u) << r["setup"] << "\n" << read_file(dns.file("nsd.log"));
    EXPECT_TRUE(queued().empty()) << r["delivered"];
    expect_arrived(rcpt, "bob");
}

// ---- The one-call submission ---------------------------------------------------------

// A message that a program submits in one call (VORL_send) for the sink's
// domain literal goes the same way: queued on tcp_local, taken to the
// sink by the channel program, and read back with its subject and body as
// the program gave them (the submission may give the body a transfer
// encoding: its line that begins with a dot comes quoted-printable).
TEST_F(SmtpRoad, AMessageSubmittedInOneCallGoesTheSameWay) {
    ASSERT_EQ(VORL_initialize(0), VORL__OK);
    const std::string body = "Body of one call.\n..a line that began with a dot\n\nlast line";
    const std::string file = scratch_.write("one-call.txt", body + "\n");
    std::string to = std::string("road@[") + kSinkHost + "]", subject = "one-call";
    const int32_t to_length = static_cast<int32_t>(to.size());
    to.resize(260);  // the item's result text comes back into it
    item_list_record items[] = {{VORL_TO, to.data(), 0, to_length},
                                {VORL_HDR_SUBJECT, subject.data(), 0, static_cast<int32_t>(subject.size())},
                                {VORL_BODY_FILE, const_cast<char *>(file.c_str()), 0, static_cast<int32_t>(file.size())},
                                {0, nullptr, 0, 0}};
    ASSERT_EQ(VORL_send(items), VORL__OK) << to.c_str();
    ASSERT_EQ(queued(subject).channel, "tcp_local");

    ASSERT_NO_FATAL_FAILURE(start_sink());
    const std::string out = deliver();
    EXPECT_TRUE(queued().empty()) << out;
    const std::vector<std::string> dumps = this->dumps();
    ASSERT_EQ(dumps.size(), 1u) << out;
    const std::string text = read_dump(dumps[0]);
    EXPECT_TRUE(has(text, "Subject: one-call\n")) << text;
    EXPECT_TRUE(has(text, "\nbody\n" + body + "\n")) << text;
}

// ---- Variants -----------------------------------------------------------------------------

// A sink that refuses RCPT (-f RCPT) fails the recipient: the sender gets
// a failure notice for it, which the report reader takes, with the sink's
// reply and the message returned.
TEST_F(SmtpRoad, ARefusedRecipientComesBackToTheSender) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const std::string rcpt = std::string("road@[") + kSinkHost + "]";
    send("PLAIN", "bob", "tanstaaf", "refused", rcpt);
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    ASSERT_NO_FATAL_FAILURE(start_sink({"-f", "RCPT"}));
    const std::string out = deliver();
    EXPECT_TRUE(dumps().empty());
    std::vector<std::string> notices;
    for (const vorl::test::QueuedFile &f : vorl::test::queued_files(inst_.queue())) {
        EXPECT_NE(f.channel, "tcp_local") << out;
        EXPECT_EQ(f.return_address, "") << f.path;
        for (const vorl::test::QueuedRecipient &r : f.recipients)
            if (r.address == "bob@site-a.example") notices.push_back(f.path);
    }
    ASSERT_EQ(notices.size(), 1u) << out;
    const auto flat = vorl::test::dsn_check_flat(notices);
    ASSERT_EQ(flat.size(), 1u);
    const std::map<std::string, std::string> &dsn = flat.begin()->second;
    EXPECT_EQ(dsn.at("per_recipient.0.action"), "failed") << ::testing::PrintToString(dsn);
    EXPECT_EQ(dsn.at("per_recipient.0.status").substr(0, 5), "5.7.1") << ::testing::PrintToString(dsn);
    EXPECT_EQ(dsn.at("per_recipient.0.original-recipient"), "rfc822;" + rcpt);
    EXPECT_TRUE(has(dsn.at("per_recipient.0.diagnostic-code"), kSinkRefusal)) << ::testing::PrintToString(dsn);
    EXPECT_EQ(dsn.at("returned.type"), "message/rfc822");
    EXPECT_EQ(dsn.at("errors.count"), "0");
}

// ETRN for tcp_local, in queue cache mode 2, submits tcp_local's job to
// the job controller (the peer sees it); the channel program it starts
// then empties the queue into the sink.
constexpr char kEtrn[] = R"PY(
import smtplib, sys
c = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20, source_address=("127.0.0.5", 0))
c.ehlo("client.site-a.example")
print("etrn", *c.docmd("ETRN", "#tcp_local"))
c.quit()
)PY";

TEST_F(SmtpRoad, EtrnStartsTheChannel) {
    vorl::test::JbcPeer peer(inst_, {"l", "tcp_local"});
    VORL_REQUIRE_PEER(peer.started(), peer.why());
    submit_ctx_->smtp_integer_option_value_table[SMTP_ALLOW_ETRNS_PER_SESSION] = 10;
    // The worker, forked here, starts channels through the job controller.
    const int32_t mode = os_environment.queue_cache_mode;
    os_environment.queue_cache_mode = 2;
    start_worker();
    os_environment.queue_cache_mode = mode;
    if (HasFatalFailure()) return;
    send("PLAIN", "bob", "tanstaaf", "etrn", std::string("road@[") + kSinkHost + "]");
    peer.clear_mark();
    int status = -1;
    const std::string out = python(kEtrn, "", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(has(out, "etrn 250 b'2.0.0 Delivery started on channel.'")) << out;
    EXPECT_TRUE(peer.wait_for([](const std::vector<std::string> &lines) {
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string &l) { return has(l, "J:tcp_local:1"); });
    })) << ::testing::PrintToString(peer.transcript());
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    ASSERT_NO_FATAL_FAILURE(start_sink());
    const std::string delivered = deliver();
    EXPECT_TRUE(queued().empty()) << delivered;
    expect_arrived(std::string("road@[") + kSinkHost + "]", "bob");
}

// The server killed (SIGKILL) while a session's second message is coming
// in: the first, acknowledged with 250, stays in the queue whole, as the
// reader reads it; of the second nothing is left in the queue.  The
// client writes 16 MiB of the second message's body, more than the
// sockets hold, so that the server has been reading it for a while when
// the write returns.
constexpr char kKilledInData[] = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60, source_address=("127.0.0.5", 0))
f = s.makefile("rb")
def reply():
    while True:
        line = f.readline().decode()
        if not line or line[3:4] == " ":
            return line.strip()
def command(line):
    s.sendall(line.encode() + b"\r\n")
    return reply()
reply()
command("EHLO client.site-a.example")
for subject, complete in (("whole", True), ("partial", False)):
    command("MAIL FROM:<sender@site-a.example>")
    command("RCPT TO:<root@site-a.example>")
    print(subject, "data", command("DATA"))
    s.sendall(("Subject: %s\r\n\r\n" % subject).encode())
    if complete:
        print(subject, command("line of the whole message\r\n."))
    else:
        line = b"x" * 1022 + b"\r\n"
        for _ in range(16384):
            s.sendall(line)
        print(subject, "written", flush=True)
        try:
            end = s.recv(100)
        except ConnectionResetError:
            end = b"(reset)"
        print(subject, "after the kill", repr(end))
)PY";

TEST_F(SmtpRoad, AKilledServerLosesNothingAcknowledgedAndQueuesNoPartialMessage) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const std::string log = scratch_.file("client.out");
    const std::string script = scratch_.write("killed.py", kKilledInData);
    vorl::test::Peer client({"/usr/bin/python3", script, std::to_string(master_->port())}, log);
    ASSERT_TRUE(client.wait_ready([&] { return has(read_file(log), "partial written"); }, std::chrono::seconds(60)))
        << read_file(log);
    ASSERT_EQ(kill(worker_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(worker_, &status, 0), worker_);
    worker_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(vorl::test::wait_until([&] { return has(read_file(log), "after the kill"); }, std::chrono::seconds(30)))
        << read_file(log);
    const std::string out = read_file(log);
    EXPECT_TRUE(has(out, "whole 250 ")) << out;
    EXPECT_TRUE(has(out, "partial data 354 ")) << out;

    const std::vector<vorl::test::QueuedMessage> queued = this->queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].subject, "whole");
    EXPECT_TRUE(has(vorl::test::queued_texts(inst_.queue())["l"], "\n\nline of the whole message\n"));
    EXPECT_EQ(vorl::test::stray_files(inst_.queue(), {queued[0].path}), std::vector<std::string>{});
}

// STARTTLS with a command behind it in the same write is refused, and the
// command is answered in clear, not taken as spoken under TLS (a
// transaction it opens keeps STARTTLS refused until RSET); a STARTTLS
// alone then starts TLS, and the message sent under it is the one queued.
constexpr char kPipelinedStarttls[] = R"PY(
import socket, ssl, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20, source_address=("127.0.0.5", 0))
f = s.makefile("rb")
def reply(f):
    while True:
        line = f.readline().decode()
        if not line or line[3:4] == " ":
            return line.strip()
reply(f)
s.sendall(b"EHLO client.site-a.example\r\n"); reply(f)
s.sendall(b"STARTTLS\r\nMAIL FROM:<smuggled@site-a.example>\r\n")
print("starttls", reply(f))
print("behind it", reply(f))
s.sendall(b"STARTTLS\r\n"); print("alone", reply(f))
s.sendall(b"RSET\r\n"); reply(f)
s.sendall(b"STARTTLS\r\n"); print("after rset", reply(f))
t = ssl._create_unverified_context().wrap_socket(s)
g = t.makefile("rb")
for line in (b"EHLO client.site-a.example", b"MAIL FROM:<sender@site-a.example>", b"RCPT TO:<root@site-a.example>",
             b"DATA"):
    t.sendall(line + b"\r\n"); reply(g)
t.sendall(b"Subject: under tls\r\n\r\nbody\r\n.\r\n"); print("sent", reply(g))
t.sendall(b"QUIT\r\n"); print("quit", reply(g))
)PY";

TEST_F(SmtpRoad, ACommandWrittenBehindStarttlsIsNotTakenUnderTls) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    int status = -1;
    const std::string out = python(kPipelinedStarttls, "", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(has(out, "starttls 503 5.7.0 Attempt to do STARTTLS with additional buffer data.\n")) << out;
    EXPECT_TRUE(has(out, "behind it 250 ")) << out;
    EXPECT_TRUE(has(out, "alone 503 5.7.1 Mail transaction already in progress.\n")) << out;
    EXPECT_TRUE(has(out, "after rset 220 2.5.0 Go ahead with TLS negotiation.\n")) << out;
    EXPECT_TRUE(has(out, "sent 250 ")) << out;
    EXPECT_TRUE(has(out, "quit 221 ")) << out;
    EXPECT_EQ(stop_worker(), 0) << read_file(worker_log());
    const std::vector<vorl::test::QueuedMessage> queued = this->queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].from, "sender@site-a.example");
    EXPECT_TRUE(has(queued[0].received, " with ESMTPS id ")) << queued[0].received;
}

}  // namespace
