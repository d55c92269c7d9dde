// client_servers_test.cc - whole calls of the SMTP client over the socket
// layer's callbacks against two real servers with STARTTLS and AUTH:
// aiosmtpd (tests/smtp/client_auth_aiosmtpd.py: AUTH PLAIN and LOGIN, a
// record of what it saw) and a private Postfix smtpd
// (tests/support/postfix_instance.h: CRAM-MD5 and DIGEST-MD5 through
// Cyrus SASL, AUTH offered only after STARTTLS).
//
// The client's side is read from its own records: the call's result, the
// message file finished or requeued with its reason, the message log
// entry (its SASL and TLS flags and the connection's application text
// with the cipher) and the connection log, both read by the log line
// grammar.  The server's side from its record or its log.  The client's
// credentials come from a security option file of the test's own: one
// CLIENT_AUTH group per way of logging in, named by the channel's
// client_auth.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "smtp/server_kit.h"
#include "support/debug_capture.h"
#include "support/log_grammar.h"
#include "support/msgfile_check.h"
#include "support/postfix_instance.h"
#include "vorl/config/channel.h"
#include "vorl/config/pool.h"
#include "vorl/queue/log.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/smtp/client.h"
#include "vorl/util/reply.h"
#include "vorl/wkt.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;
using Records = std::vector<std::map<std::string, std::string>>;

constexpr char kUser[] = "relay-user";
constexpr char kPassword[] = "relay-secret-5";

// A password too long for its PLAIN response to go with the AUTH command.
const std::string kLongPassword = "long-" + std::string(200, 'p');

// The client connections: one group for each way of logging in.
std::string client_group(const char *name, const char *mechanisms, const std::string &password) {
    return std::string("[CLIENT_AUTH=") + name + "]\nMECHANISMS=" + mechanisms + "\nUSER=" + kUser +
           "\nPASSWORD=" + password + "\n";
}
const std::string kSecurity = "! Client connections of the delivery tests.\n" +
                              client_group("plain", "PLAIN", kPassword) + client_group("login", "LOGIN", kPassword) +
                              client_group("longplain", "PLAIN", kLongPassword) +
                              client_group("either", "PLAIN LOGIN", kPassword) +
                              client_group("wrong", "PLAIN LOGIN", "not-the-secret") +
                              client_group("cram", "CRAM-MD5", kPassword) +
                              client_group("digest", "DIGEST-MD5", kPassword);

// The message text as queued: lines that begin with dots go out
// dot-stuffed and must arrive as they are.
const std::string kText =
    "From: sender@site-a.example\nTo: user@[127.0.0.1]\nSubject: servers\n"
    "Message-ID: <servers@site-a.example>\n\nfirst line\n.one dot\n..two dots\n.\n\nlast line\n";
const std::string kRecipient = "user@[127.0.0.1]";
const char kSaslRequired[] = "SASL required for message transfer";

std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// A message as CR LF text, its header fields (names in lower case, so
// that the header writer's order and label spelling do not count) sorted,
// then the body as it is.
std::pair<std::vector<std::string>, std::string> fields_and_body(const std::string &text) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return {{}, text};
    std::vector<std::string> fields;
    for (size_t at = 0; at < end + 2;) {
        const size_t eol = text.find("\r\n", at);
        std::string field = text.substr(at, eol - at);
        const size_t colon = field.find(':');
        for (size_t i = 0; i < colon && colon != std::string::npos; ++i) field[i] = static_cast<char>(tolower(field[i]));
        fields.push_back(field);
        at = eol + 2;
    }
    std::sort(fields.begin(), fields.end());
    return {fields, text.substr(end + 4)};
}

std::string base64(const std::string &data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Records of a log file as the log line grammar reads it (extra: its
// settings beyond those fixed here); none when the file is missing.
Records grammar(const std::string &path, const std::string &extra) {
    if (!fs::exists(path)) return {};
    int status = -1;
    const std::string out = run_command(
        "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/log_line_grammar.py") +
            " --format 2 --message-id --source-system " + extra + " " + shell_quote(path) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    return vorl::test::grammar_records(out);
}

// What one call left behind.
struct Outcome {
    rp_replyval result = -1;
    std::string queued;            // the message files of tcp_local afterwards
    std::string action, application;  // the recipient's log entry
    std::vector<std::string> connection_applications;  // the connection log's close lines
    std::string debug;             // the call's debug output
};

class ClientServers : public vorl::test::SiteASession {
  protected:
    void change_site() override {
        // What a channel program fills in before the first init.
        smtp_environment.max_packet_size = HUGEVSTRING_CAPACITY;
        smtp_environment.max_line_length = 1000;
        inst_.write_table("security.cnf", kSecurity);
        // Transport and application texts in message entries, connection
        // lines in a log of their own.
        std::string options = read_file(inst_.table() + "/option.dat");
        const size_t at = options.find("\nLOG_CONNECTION=");
        ASSERT_NE(at, std::string::npos);
        options.replace(at, options.find('\n', at + 1) - at, "\nLOG_CONNECTION=99\nSEPARATE_CONNECTION_LOG=1");
        inst_.write_table("option.dat", options);
    }
    void SetUp() override {
        SiteASession::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(vorl_sasl_client_init(), SASL_OK);
        channel_->cache = 0;
        channel_->master_debug = TRUE;
        // The channel's option file and TLS, as the channel program reads
        // them after the init.
        smtpc_read_options(&ctx_, "tcp_local", FALSE);
        ASSERT_EQ(ctx_->smtp_tls_context, 0);
    }
    void TearDown() override {
        sasl_done();
        SiteASession::TearDown();
    }

    // Sends the message to the server at 127.0.0.1:port on a connection
    // of its own, logging in (sasl: the channel's bits) as the client
    // group says.
    Outcome deliver(int port, const char *group, uint8_t sasl) {
        ctx_->smtp_port = port;
        channel_->sasl = sasl;
        vstring name;
        initstrings(&name, group);
        channel_->client_auth = mm_put_pool_string(&name, FALSE, FALSE);
        const std::string dir = inst_.queue() + "/tcp_local";
        fs::create_directories(dir);
        const std::string path = dir + "/ZZ" + std::to_string(10000000000000 + ++serial_) + ".00";
        std::ofstream(path, std::ios::binary)
            << crlf("t;1798000000\nu;jdoe\nc;l\nm;sender@site-a.example\n" + kRecipient + "\n" + kBoundary + "\n" +
                    kText + kBoundary + "\n");
        Outcome o;
        {
            vorl::test::debug_capture capture;
            vstring file = vorl::test::vs(path);
            o.result = smtpc_dequeue(&ctx_, &handle_, &channel_, &file, TRUE, 0, TRUE, TRUE, smtp_wkt_getmx,
                                     wkt_smtp_open, smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
            o.debug = capture.text();
        }
        for (const auto &e : fs::directory_iterator(dir)) o.queued += read_file(e.path());
        (void)log_close_log();
        // The log lines this call added.
        const Records entries = grammar(inst_.log() + "/mail.log", "--transport --application");
        for (size_t i = entries_seen_; i < entries.size(); ++i) {
            auto r = entries[i];
            if (r["kind"] == "entry" && r["to"] == kRecipient && r["action"] != "E") {
                o.action = r["action"];
                o.application = r["application"];
            }
        }
        entries_seen_ = entries.size();
        const Records connections = grammar(inst_.log() + "/connection.log", "--connection");
        for (size_t i = connections_seen_; i < connections.size(); ++i)
            if (connections[i].at("action") == "C")
                o.connection_applications.push_back(connections[i].at("application"));
        connections_seen_ = connections.size();
        return o;
    }

    const std::string kBoundary = "\x01\x01" "Boundary_(ID_SeRvErSsErVeRsSeRvErSsEr)";
    int32_t handle_ = -1;
    long serial_ = 0;
    size_t entries_seen_ = 0, connections_seen_ = 0;
};

// ---- aiosmtpd ----

class ClientServersAiosmtpd : public ClientServers {
  protected:
    void SetUp() override {
        ClientServers::SetUp();
        if (HasFatalFailure()) return;
        int status = -1;
        run_command("/usr/bin/python3 -c 'import aiosmtpd' 2>&1", &status);
        VORL_REQUIRE_PEER(status == 0, "python3-aiosmtpd (Debian's /usr/bin/python3)");
        ASSERT_EQ(run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=aiosmtpd.test -keyout " +
                                  dir_.file("key.pem") + " -out " + dir_.file("cert.pem") + " >/dev/null 2>&1 && echo ok"),
                  "ok\n");
    }
    // Starts the server: with STARTTLS (tls), AUTH also in clear (clear).
    void start_server(bool tls, bool clear, const std::string &password = kPassword) {
        port_ = vorl::test::free_port();
        ASSERT_GT(port_, 0);
        record_ = dir_.file("record" + std::to_string(port_));
        fs::create_directories(record_);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(VORL_SOURCE_DIR) + "/tests/smtp/client_auth_aiosmtpd.py",
                                         "--port", std::to_string(port_), "--user", kUser, "--password", password,
                                         "--record", record_};
        if (tls) argv.insert(argv.end(), {"--cert", dir_.file("cert.pem"), "--key", dir_.file("key.pem")});
        if (clear) argv.push_back("--auth-in-clear");
        server_ = std::make_unique<vorl::test::Peer>(argv, dir_.file("server.log"));
        ASSERT_TRUE(server_->wait_port(port_)) << read_file(dir_.file("server.log"));
    }
    // The server's events, each as "event item=value ..." in its order.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (auto &r : vorl::test::grammar_records(read_file(record_ + "/events"))) {
            std::string line = r["event"];
            for (auto &[k, v] : r)
                if (k != "event" && k != "file") line += " " + k + "=" + v;
            out.push_back(line);
        }
        return out;
    }
    std::string received(int n) const { return read_file(record_ + "/message-" + std::to_string(n)); }

    vorl::test::TempDir dir_;
    int port_ = 0;
    std::string record_;
    std::unique_ptr<vorl::test::Peer> server_;
};

// STARTTLS, then AUTH over TLS with PLAIN and with LOGIN: the message
// arrives whole (dots and all), the log entry carries the SASL and TLS
// flags and the cipher, and the debug output never shows the password
// nor its base64 forms.  A PLAIN response too long for the AUTH command
// answers the server's empty challenge instead.
TEST_F(ClientServersAiosmtpd, StartTlsThenAuthOverTls) {
    struct Row {
        const char *group, *mechanism;
        std::string password;
        bool initial;  // the response goes with the AUTH command
    };
    const Row rows[] = {
        {"plain", "PLAIN", kPassword, true},
        {"login", "LOGIN", kPassword, false},
        {"longplain", "PLAIN", kLongPassword, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.group);
        ASSERT_NO_FATAL_FAILURE(start_server(true, false, row.password));
        const Outcome o = deliver(port_, row.group, MM_SASL_MAY_CLIENT | MM_SASL_MUST_CLIENT);
        EXPECT_EQ(o.result, RP_OK) << o.queued;
        EXPECT_EQ(o.queued, "");  // the message file is finished
        const std::vector<std::string> want = {
            "ehlo tls=0",
            "starttls",
            "ehlo tls=1",
            std::string("auth initial=") + (row.initial ? "1" : "0") + " mechanism=" + row.mechanism + " tls=1",
            std::string("login mechanism=") + row.mechanism + " ok=1 user=" + kUser,
            std::string("message from=sender@site-a.example tls=1 to=") + kRecipient + " user=" + kUser,
        };
        EXPECT_EQ(events(), want);
        EXPECT_EQ(fields_and_body(received(1)), fields_and_body(crlf(kText)));
        EXPECT_EQ(o.action, "DAS");
        EXPECT_TRUE(std::regex_search(o.application, std::regex("/TLS-[1-9][0-9]*-[A-Z0-9_-]+$"))) << o.application;
        ASSERT_FALSE(o.connection_applications.empty());
        EXPECT_EQ(o.connection_applications.back(), o.application);
        // How the password would travel: PLAIN's response, LOGIN's answer.
        const std::string nul(1, '\0');
        for (const std::string &secret : {row.password, base64(nul + kUser + nul + row.password), base64(row.password)})
            EXPECT_EQ(o.debug.find(secret), std::string::npos) << secret << "\n" << o.debug;
        EXPECT_NE(o.debug.find(std::string("AUTH ") + row.mechanism), std::string::npos) << o.debug;
        server_->stop();
    }
}

// Without TLS the client sends neither PLAIN nor LOGIN, though the server
// offers them in clear: the message goes unauthenticated, or, with AUTH
// required, is requeued.
TEST_F(ClientServersAiosmtpd, NoPasswordInClearWithoutTls) {
    ASSERT_NO_FATAL_FAILURE(start_server(false, true));
    const Outcome may = deliver(port_, "either", MM_SASL_MAY_CLIENT);
    EXPECT_EQ(may.result, RP_OK) << may.queued;
    EXPECT_EQ(may.queued, "");
    EXPECT_EQ(may.action, "D");
    const Outcome must = deliver(port_, "either", MM_SASL_MAY_CLIENT | MM_SASL_MUST_CLIENT);
    EXPECT_EQ(must.result, 201);
    EXPECT_NE(must.queued.find(kSaslRequired), std::string::npos) << must.queued;
    EXPECT_EQ(must.action, "Q");
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "ehlo tls=0",
                            std::string("message from=sender@site-a.example tls=0 to=") + kRecipient + " user=",
                            "ehlo tls=0",
                        }));
    EXPECT_EQ(fields_and_body(received(1)), fields_and_body(crlf(kText)));
}

// A wrong password is refused (535) for each mechanism the client tries;
// the message then goes unauthenticated, or, with AUTH required, is
// requeued.
TEST_F(ClientServersAiosmtpd, WrongPasswordIsRefused) {
    struct Row {
        uint8_t sasl;
        bool delivered;
    } rows[] = {{MM_SASL_MAY_CLIENT, true}, {MM_SASL_MAY_CLIENT | MM_SASL_MUST_CLIENT, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.delivered ? "may" : "must");
        ASSERT_NO_FATAL_FAILURE(start_server(true, false));
        const Outcome o = deliver(port_, "wrong", row.sasl);
        std::vector<std::string> want = {"ehlo tls=0", "starttls", "ehlo tls=1"};
        for (const char *mechanism : {"PLAIN", "LOGIN"}) {
            want.push_back(std::string("auth initial=") + (mechanism == std::string("PLAIN") ? "1" : "0") +
                           " mechanism=" + mechanism + " tls=1");
            want.push_back(std::string("login mechanism=") + mechanism + " ok=0 user=" + kUser);
        }
        if (row.delivered) {
            want.push_back(std::string("message from=sender@site-a.example tls=1 to=") + kRecipient + " user=");
            EXPECT_EQ(o.result, RP_OK) << o.queued;
            EXPECT_EQ(o.queued, "");
            EXPECT_EQ(o.action, "DS");
        } else {
            EXPECT_EQ(o.result, 201);
            EXPECT_NE(o.queued.find(kSaslRequired), std::string::npos) << o.queued;
            EXPECT_EQ(o.action, "QS");  // the attempt went over TLS
        }
        EXPECT_EQ(events(), want);
        EXPECT_NE(o.debug.find("535"), std::string::npos) << o.debug;
        server_->stop();
    }
}

// ---- Postfix ----

class ClientServersPostfix : public ClientServers {
  protected:
    void SetUp() override {
        ClientServers::SetUp();
        if (HasFatalFailure()) return;
        const std::string missing = vorl::test::PostfixInstance::missing();
        VORL_REQUIRE_PEER(missing.empty(), missing);
        vorl::test::PostfixSetup setup;
        setup.port = vorl::test::free_port();
        ASSERT_GT(setup.port, 0);
        setup.user = kUser;
        setup.password = kPassword;
        port_ = setup.port;
        postfix_ = std::make_unique<vorl::test::PostfixInstance>(setup);
        const std::string why = postfix_->start();
        ASSERT_EQ(why, "");
    }
    int port_ = 0;
    std::unique_ptr<vorl::test::PostfixInstance> postfix_;
};

// Postfix offers AUTH only after STARTTLS, so the client logs in on the
// second EHLO's keywords: CRAM-MD5 and DIGEST-MD5 against the sasldb,
// the message accepted (Postfix relays for authenticated clients only).
// The cipher in the client's application text is the one Postfix logged.
TEST_F(ClientServersPostfix, AuthenticatesOnTheSecondEhlo) {
    struct Row {
        const char *group, *mechanism;
    } rows[] = {{"cram", "CRAM-MD5"}, {"digest", "DIGEST-MD5"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mechanism);
        const Outcome o = deliver(port_, row.group, MM_SASL_MAY_CLIENT | MM_SASL_MUST_CLIENT);
        EXPECT_EQ(o.result, RP_OK) << o.queued << postfix_->log() << o.debug;
        EXPECT_EQ(o.queued, "");
        EXPECT_EQ(o.action, "DAS");
        const std::string login = std::string("sasl_method=") + row.mechanism + ", sasl_username=" + kUser +
                                  "@postfix.test";
        EXPECT_TRUE(postfix_->wait_log(login)) << postfix_->log();
        EXPECT_TRUE(postfix_->wait_log("ehlo=2 starttls=1 auth=1 mail=1 rcpt=1 data=1 quit=1 commands=8"))
            << postfix_->log();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.application, m, std::regex("/TLS-([0-9]+)-([A-Z0-9_-]+)$")))
            << o.application;
        EXPECT_NE(postfix_->log().find("with cipher " + m[2].str() + " (" + m[1].str() + "/"), std::string::npos)
            << o.application << "\n" << postfix_->log();
        ASSERT_FALSE(o.connection_applications.empty());
        EXPECT_EQ(o.connection_applications.back(), o.application);
    }
}

}  // namespace
