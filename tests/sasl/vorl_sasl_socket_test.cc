// vorl_sasl_socket_test.cc - server connections for services and accepted
// sockets on site-a: endpoints split from transport texts or made from
// socket addresses, the ruleset and domain PORT_ACCESS gives, its
// refusals, the debug lines of VORL_SASL_DEBUG and of a high log level
// (never with a password), and the external strength of a TLS socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "sasl/vorl_sasl_fixture.h"
#include "sasl/vorl_sasl_internal.h"
#include "support/debug_capture.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/wkt.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"

namespace {

using vorl_sasl_test::enabled;
using Lines = std::vector<std::string>;

// Opens server connections on site-a and checks what they take from their surroundings: endpoints
// from texts, addresses or live sockets, ruleset and domain from PORT_ACCESS, and the external
// strength from TLS. The fixture starts site-a and then initializes the SASL interface, in that
// order, before each test body. Results are read back through prop() and enabled(), or from
// captured debug output through debug_lines(). The logging test at the end starts site-a itself
// because it needs its own option file.
class SaslRulesetSockets : public vorl_sasl_test::SiteASasl {
  protected:
    void SetUp() override {
        // A setting inherited from the caller's environment would add debug lines that the first
        // check of the debug test does not expect.
        unsetenv("VORL_SASL_DEBUG");
        start();
        ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    }
};

// Folds a failed call and a null value into "(none)". Fit only for properties that are strings,
// because the value is cast without a check. The result is a copy, so it stays valid after the
// connection is disposed of.
std::string prop(sasl_conn_t *conn, int which) {
    const void *v = nullptr;
    if (sasl_getprop(conn, which, &v) != SASL_OK || !v) return "(none)";
    return static_cast<const char *>(v);
}

sockaddr_in address(const char *dotted, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port needs converting to network order; inet_addr already returns the address in that
    // order.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(dotted);
    return a;
}

// The lines of the debug output with their time stamps cut off.
Lines debug_lines(const std::string &text, const std::string &marker) {
    Lines out;
    size_t at = 0;
    // Takes complete lines only: text after the last newline is ignored.
    for (size_t nl; (nl = text.find('\n', at)) != text.npos; at = nl + 1) {
        const std::string line = text.substr(at, nl - at);
        // Keeps a line from the marker on, which removes the time stamp in front of it, and passes
        // over lines without the marker, so other debug output does not disturb the comparison.
        const size_t m = line.find(marker);
        if (m != line.npos) out.push_back(line.substr(m));
    }
    return out;
}

TEST_F(SaslRulesetSockets, TransportTextsAreSplitIntoTheirTwoEndpoints) {
    struct Row {
        const char *local, *remote;
        const char *want_local, *want_remote;
    };
    const std::string long_address(48, '1');
    // The first endpoint would be 48 digits, a bar and 2525, 53 characters in all and over the
    // limit of 51. The whole text is therefore used as the local endpoint and cut to 51: "TCP|"
    // and 47 of the digits.
    const std::string too_long = "TCP|" + long_address + "|2525|10.0.0.2|1025", cut = too_long.substr(0, 51);
    // A text is split only if it starts with TCP, has both endpoints and comes without a separate
    // remote one. Anything after the fourth bar stays with the remote endpoint. A text that cannot
    // be split becomes the local endpoint as it stands, with the remote one left empty.
    const Row rows[] = {
        {"TCP|192.0.2.1|25|198.51.100.7|1025", nullptr, "192.0.2.1|25", "198.51.100.7|1025"},
        {"TCP|192.0.2.1|25|198.51.100.7|1025|more", nullptr, "192.0.2.1|25", "198.51.100.7|1025|more"},
        {"TCP|192.0.2.1|25|198.51.100.7|1025", "10.0.0.9;4", "TCP|192.0.2.1|25|198.51.100.7|1025", "10.0.0.9;4"},
        {"UDP|192.0.2.1|25|198.51.100.7|1025", nullptr, "UDP|192.0.2.1|25|198.51.100.7|1025", ""},
        {"TCP|192.0.2.1|25|198.51.100.7", nullptr, "TCP|192.0.2.1|25|198.51.100.7", ""},
        {too_long.c_str(), nullptr, cut.c_str(), ""}, // a part over 51 characters: kept whole, then cut
        {"192.0.2.1;25", nullptr, "192.0.2.1;25", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.local);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(vorl_sasl_new_d("smtp", nullptr, 0, "smtp", row.local, row.remote, 0, 0, &conn), SASL_OK);
        EXPECT_EQ(prop(conn, SASL_IPLOCALPORT), row.want_local);
        EXPECT_EQ(prop(conn, SASL_IPREMOTEPORT), row.want_remote);
        vorl_sasl_server_dispose(&conn);
    }
}

TEST_F(SaslRulesetSockets, TheDomainIsTheCallersCopyCountedToItsNulWhenNoLengthIsGiven) {
    const char realm[] = "mail.site-a.example and more";
    struct Row {
        unsigned len;
        const char *want;
    };
    // A length of 4 takes just "mail" out of the longer text; 0 means that the caller gave no
    // length, so the text runs to its NUL.
    for (const Row &row : {Row{4, "mail"}, Row{0, realm}}) {
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(vorl_sasl_new_d("smtp", realm, row.len, nullptr, nullptr, nullptr, 0, 1, &conn), SASL_OK);
        EXPECT_EQ(prop(conn, SASL_USER_REALM), row.want);
        EXPECT_NE(prop(conn, SASL_USER_REALM).c_str(), realm);
        vorl_sasl_server_dispose(&conn);
    }
    sasl_conn_t *conn = nullptr;
    ASSERT_EQ(vorl_sasl_new_d("smtp", "", 0, nullptr, nullptr, nullptr, 0, 1, &conn), SASL_OK);
    EXPECT_EQ(prop(conn, SASL_USER_REALM), "(none)");
    vorl_sasl_server_dispose(&conn);
}

// site-a's PORT_ACCESS: the server's 127.0.0.1 serves smtp for
// site-a.example, its 127.0.0.2 submission for submit.site-a.example;
// 192.0.2.66 is refused ($F), and the last entry refuses anything else
// but port 25 from 192.0.2.0/24 ($N).
TEST_F(SaslRulesetSockets, PortAccessChoosesRulesetAndDomainOrRefuses) {
    // The three lists hold the same descriptors in different orders, so it is the order that shows
    // which ruleset was chosen.
    const Lines smtp = {"TESTSRC/CRAM-MD5", "TESTSRC/PLAIN", "POPPROXY/PLAIN"};
    const Lines submission = {"TESTSRC/PLAIN", "POPPROXY/PLAIN", "TESTSRC/CRAM-MD5"};
    const Lines by_default = {"TESTSRC/PLAIN", "TESTSRC/CRAM-MD5", "POPPROXY/PLAIN"};
    struct Row {
        const char *local;
        int lport;
        const char *remote;
        const char *realm; // the caller's
        int result;
        Lines mechanisms;
        const char *want_realm;
    };
    const Row rows[] = {
        {"127.0.0.1", 2525, "127.0.0.1", nullptr, SASL_OK, smtp, "site-a.example"},
        {"127.0.0.2", 587, "127.0.0.9", nullptr, SASL_OK, submission, "submit.site-a.example"},
        {"127.0.0.2", 587, "127.0.0.9", "mine.example", SASL_OK, submission, "mine.example"},
        {"192.0.2.1", 25, "192.0.2.77", nullptr, SASL_OK, by_default, "(none)"}, // a match without output
        {"192.0.2.1", 2525, "192.0.2.77", nullptr, SASL_FAIL, {}, nullptr},     // $N
        {"127.0.0.1", 2525, "10.1.2.3", "mine.example", SASL_FAIL, {}, nullptr},
        {"192.0.2.1", 25, "192.0.2.66", nullptr, SASL_FAIL, {}, nullptr}, // $F, within the subnet
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.local) + ":" + std::to_string(row.lport) + " from " + row.remote);
        sockaddr_in local = address(row.local, row.lport), remote = address(row.remote, 40001);
        // Starts as a pointer that is neither null nor valid, so the null check after a refusal
        // proves that the call reset it.
        sasl_conn_t *conn = reinterpret_cast<sasl_conn_t *>(1);
        // Socket -1 means there is none, so both endpoints come from the address arguments. The
        // two functions differ in the domain argument, which is why a row without a domain takes
        // the shorter one.
        const int r = row.realm ? vorl_sasl_server_new_d(-1, "smtp", row.realm, 0, 0, &conn,
                                                         reinterpret_cast<sockaddr *>(&local), sizeof local,
                                                         reinterpret_cast<sockaddr *>(&remote), sizeof remote)
                                : vorl_sasl_server_new(-1, "smtp", 0, &conn, reinterpret_cast<sockaddr *>(&local),
                                                       sizeof local, reinterpret_cast<sockaddr *>(&remote),
                                                       sizeof remote);
        ASSERT_EQ(r, row.result);
        if (r != SASL_OK) {
            EXPECT_EQ(conn, nullptr);
            continue;
        }
        EXPECT_EQ(enabled(conn), row.mechanisms);
        EXPECT_EQ(prop(conn, SASL_USER_REALM), row.want_realm);
        // Endpoints made from socket addresses join address and port with a colon, unlike the bar
        // that stays in split transport texts.
        EXPECT_EQ(prop(conn, SASL_IPLOCALPORT), std::string(row.local) + ":" + std::to_string(row.lport));
        EXPECT_EQ(prop(conn, SASL_IPREMOTEPORT), std::string(row.remote) + ":40001");
        vorl_sasl_server_dispose(&conn);
    }
    // Addresses that are not IPv4 socket addresses are not taken.
    sockaddr_in local = address("127.0.0.1", 25), remote = address("127.0.0.1", 40001);
    sasl_conn_t *conn = nullptr;
    // The local length of 8 is shorter than a sockaddr_in, so the address is rejected although its
    // contents are fine.
    EXPECT_EQ(vorl_sasl_server_new(-1, "smtp", 0, &conn, reinterpret_cast<sockaddr *>(&local), 8,
                                   reinterpret_cast<sockaddr *>(&remote), sizeof remote),
              SASL_FAIL);
    EXPECT_EQ(vorl_sasl_server_new(-1, "smtp", 0, &conn, nullptr, 0, nullptr, 0), SASL_FAIL); // no socket
}

TEST_F(SaslRulesetSockets, DebugLinesFollowTheProbeWhenVorlSaslDebugIsSet) {
    const auto lines_of = [](const char *local, const char *remote) {
        sockaddr_in l = address(local, 2525), r = address(remote, 40001);
        // The capture opens before the connection is made and is read before it goes out of scope,
        // so each call of the lambda returns the lines of one connection.
        vorl::test::debug_capture capture;
        sasl_conn_t *conn = nullptr;
        vorl_sasl_server_new(-1, "smtp", 0, &conn, reinterpret_cast<sockaddr *>(&l), sizeof l,
                             reinterpret_cast<sockaddr *>(&r), sizeof r);
        vorl_sasl_server_dispose(&conn);
        return debug_lines(capture.text(), "VORLSASL");
    };
    EXPECT_EQ(lines_of("127.0.0.1", "127.0.0.1"), Lines{});
    // Set after vorl_sasl_init has run and still effective, so the variable is not read just once
    // at initialization.
    setenv("VORL_SASL_DEBUG", "", 1);
    EXPECT_EQ(lines_of("127.0.0.1", "127.0.0.1"),
              (Lines{"VORLSASL: probing PORT_ACCESS with TCP|127.0.0.1|2525|127.0.0.1|40001",
                     "VORLSASL: PORT_ACCESS: matched, output string = smtp|site-a.example",
                     "VORLSASL: ruleset = smtp", "VORLSASL: user_realm = site-a.example"}));
    // The refusal ends the trace: no ruleset or user_realm line follows.
    EXPECT_EQ(lines_of("127.0.0.1", "10.1.2.3"),
              (Lines{"VORLSASL: probing PORT_ACCESS with TCP|127.0.0.1|2525|10.1.2.3|40001",
                     "VORLSASL: PORT_ACCESS: matched, no output string", "VORLSASL: PORT_ACCESS: got $N, exiting"}));
    // The environment belongs to the whole process, and the logging fixture further down does not
    // clear the variable itself.
    unsetenv("VORL_SASL_DEBUG");
}

// A loopback listener, and connections to it through the socket layer.
struct Loopback {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Loopback() {
        // Port 0 lets the system pick a free port, which getsockname then reads back, so parallel
        // runs do not collide.
        sockaddr_in a = address("127.0.0.1", 0);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(sd, 4), 0);
        getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closes the listener only; a socket from accept_one is the caller's to close.
    ~Loopback() { close(sd); }
    int accept_one() const {
        pollfd p = {sd, POLLIN, 0};
        // Waits 30 seconds at most, so a client that never connects gives -1 instead of a test
        // that hangs.
        if (poll(&p, 1, 30000) != 1) return -1;
        const int c = accept(sd, nullptr, nullptr);
        if (c >= 0) {
            // The descriptor comes from plain accept, so it is handed to the socket layer, whose
            // timeout, TLS and close calls are used on it afterwards.
            wkt_assign(c);
            wkt_set_timeout(c, 20);
        }
        return c;
    }
};

// The braces make the redirection cover the whole command; without them it would apply only to the
// last part of a pipeline. A shell that did not exit normally yields -1, which no exit status can
// equal.
int run(const std::string &command) {
    const int status = system(("{ " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SaslRulesetSockets, SocketConnectionsTakeAddressesAndTheTlsStrengthFromTheSocket) {
    // Writing to a peer that has already closed would otherwise kill the test process.
    signal(SIGPIPE, SIG_IGN);
    Loopback l;
    // In the clear: the addresses of the socket, strength 0.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = address("127.0.0.1", l.port);
    // Completes before accept is called, because the listener queues the connection, so this half
    // needs no second thread.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    // The port the system gave the client is what the server side must report as the remote one.
    getsockname(client, reinterpret_cast<sockaddr *>(&from), &fromlen);
    int sd = l.accept_one();
    ASSERT_GE(sd, 0);
    sasl_conn_t *conn = nullptr;
    // With null addresses both endpoints are read from the connected socket.
    ASSERT_EQ(vorl_sasl_server_new(sd, "smtp", 0, &conn, nullptr, 0, nullptr, 0), SASL_OK);
    EXPECT_EQ(prop(conn, SASL_IPLOCALPORT), "127.0.0.1:" + std::to_string(l.port));
    EXPECT_EQ(prop(conn, SASL_IPREMOTEPORT), "127.0.0.1:" + std::to_string(ntohs(from.sin_port)));
    EXPECT_EQ(prop(conn, SASL_USER_REALM), "site-a.example");
    EXPECT_EQ(conn->sparams.external_ssf, 0u);
    vorl_sasl_server_dispose(&conn);
    close(client);
    wkt_close(sd);

    // Over TLS: the key bits of the cipher in use.
    vorl::test::TempDir dir;
    const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    // Makes a self-signed certificate; -nodes leaves the key without a passphrase, so nothing
    // prompts while it is loaded.
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vorl-test -keyout " + key +
                  " -out " + cert),
              0);
    ASSERT_EQ(wkt_tls_init(), 0);
    // The loader takes writable character pointers, hence the copies.
    std::string c = cert, k = key;
    ASSERT_EQ(wkt_tls_load_cert(c.data(), k.data(), TRUE), 0);
    // The client has to run beside the test: the handshake in wkt_tls_accept needs both ends at
    // work at once. The lambda refers to l, which is declared earlier and so outlives the future.
    auto peer = std::async(std::launch::async, [&] {
        // The one line of input is followed by end of file, and timeout bounds the client's life
        // should the handshake stall.
        return run("printf 'x\\n' | timeout 30 openssl s_client -brief -connect 127.0.0.1:" + std::to_string(l.port));
    });
    sd = l.accept_one();
    ASSERT_GE(sd, 0);
    ASSERT_EQ(wkt_tls_accept(sd), 0);
    // The cipher is negotiated, so the expected strength is asked of the socket rather than fixed;
    // the bound of 128 rules out a 0 that would match an unset field.
    const int bits = wkt_tls_bit_strength(sd);
    EXPECT_GE(bits, 128);
    ASSERT_EQ(vorl_sasl_server_new(sd, "smtp", 0, &conn, nullptr, 0, nullptr, 0), SASL_OK);
    EXPECT_EQ(conn->sparams.external_ssf, static_cast<sasl_ssf_t>(bits));
    vorl_sasl_server_dispose(&conn);
    // TLS is ended while the socket is still open, and the socket is closed before the client's
    // result is awaited, so the client sees the end of the connection.
    wkt_tls_shutdown(sd);
    wkt_close(sd);
    // A pipeline exits with the status of its last command, so 0 means openssl finished by itself;
    // timeout would report 124.
    EXPECT_EQ(peer.get(), 0);
}

// At LOG_LEVEL 5 every step of the contexts is written, and no password:
// not the client's own, nor a source's secret option read through them.
class SaslRulesetLogging : public vorl_sasl_test::SiteASasl {};

TEST_F(SaslRulesetLogging, HighLevelsTraceEachStepAndNeverAPassword) {
    // LOG_LEVEL appears in two sections because the ruleset and the client context each read their
    // own. The two passwords are distinct, so a failed search tells which of them was written.
    const std::string file = "[RULESET=default]\nLOG_LEVEL=5\n[AUTH_SOURCE=TESTSRC]\nIMAGE=" + lib() +
                             "\nFUNCTION=test_source_init\nBIND_PASSWORD=source-secret-7\n"
                             "[CLIENT_AUTH=default]\nLOG_LEVEL=5\nUSER=relay-user\nPASSWORD=client-secret-9\n";
    start(&file);
    // Opened before initialization, so steps traced during it are captured too.
    vorl::test::debug_capture capture;
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    sasl_conn_t *conn = nullptr;
    ASSERT_EQ(vorl_sasl_new_log("smtp", nullptr, 0, 1, &conn), SASL_OK);
    sasl_conn_t *none = nullptr;
    // An unknown ruleset yields NOMECH, and its lines are among those expected below.
    EXPECT_EQ(vorl_sasl_new_log("smtp", "nosuch", 0, 1, &none), SASL_NOMECH);
    vorlsaslopt_t *process = sec_option_init();
    cbstruct *cb = nullptr;
    ASSERT_EQ(sec_option_client_auth(process, "default", 1, &cb), SASL_OK);
    const char *user = nullptr, *value = nullptr;
    unsigned len = 0;
    sasl_secret_t *secret = nullptr;
    ASSERT_EQ(sec_getuser(&cb->ctx, SASL_CB_USER, &user, &len), SASL_OK);
    ASSERT_EQ(sec_getpass(nullptr, &cb->ctx, SASL_CB_PASS, &secret), SASL_OK);
    // The source's name selects its section, so its secret can be read through the client's
    // context, the path that has to mask it.
    ASSERT_EQ(sec_getopt(&cb->ctx, "TESTSRC", "BIND_PASSWORD", &value, &len), SASL_OK);
    // The caller gets the real value; the asterisks are confined to the trace.
    EXPECT_EQ(std::string(value, len), "source-secret-7");
    EXPECT_EQ(sec_getopt(&cb->ctx, "NOSUCH", "SERVER", &value, &len), SASL_FAIL);
    // The limit is inclusive: at LOG_LEVEL 5 a message of level 5 is written and one of level 6 is
    // dropped.
    svrlog(&cb->ctx, 5, "at five");
    svrlog(&cb->ctx, 6, "at six");

    const std::string text = capture.text();
    // Searches the whole captured text and not just the VORLSASL lines, so a password written
    // under another prefix is found as well.
    EXPECT_EQ(text.find("client-secret-9"), std::string::npos) << text;
    EXPECT_EQ(text.find("source-secret-7"), std::string::npos) << text;
    const Lines lines = debug_lines(text, "VORLSASL");
    // Each line must match in full after its time stamp, but the order and any additional lines
    // are left open.
    for (const char *want : {
             "VORLSASL sec_option_init: options successfully initialized",
             "VORLSASL sec_option_ruleset: creating context for default",
             "VORLSASL sec_getopt: plugin=NULL, opt=LOG_LEVEL",
             "VORLSASL sec_getopt: returning \"5\"",
             "VORLSASL sec_option_ruleset: returning success for default",
             "VORLSASL sec_option_ruleset: creating context for nosuch",
             "VORLSASL sec_option_ruleset: no options found, returning NOMECH",
             "VORLSASL sec_option_client_auth: returning success for default",
             "VORLSASL sec_getuser: returning username \"relay-user\"",
             "VORLSASL sec_getpass: returning password",
             "VORLSASL sec_getopt: plugin=TESTSRC, opt=BIND_PASSWORD",
             "VORLSASL sec_getopt: returning \"********\"",
             "VORLSASL sec_getopt: plugin not found",
         })
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << text;
    // This marker picks out the two svrlog messages, as the trace lines go on differently after
    // SASL.
    const Lines logged = debug_lines(text, "SASL at");
    EXPECT_EQ(logged, Lines{"SASL at five"});
    vorl_sasl_server_dispose(&conn);
    // The client block is released before the process options it was made from. Those are known
    // here by their inner pointer, so vorl_sasl_block_of has to find the block to free.
    vorl_sasl_block_free(cb);
    vorl_sasl_block_free(vorl_sasl_block_of(process));
}

}  // namespace
