// The LDAP password source: PLAIN checked against site-a's directory (the
// slapd fixture's two instances: one offering StartTLS, one without TLS),
// the options as the init routine takes them, and the directory's answers
// a real server does not give on demand (through a table of calls in place
// of the LDAP client library).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "sasl/sasl_ldap.h"
#include "sasl/sasl_sources.h"
#include "sasl/test_sources.h"
#include "sasl/vorl_sasl_fixture.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"

namespace {

using sasl_ldap::ldapctx;
using sasl_ldap::ldapglob;
using sasl_test::plain_message;

const vorl::test::SlapdState &servers() {
    // Read once, on first use, and kept for the life of the test process, so the returned
    // reference stays valid for the tables and strings built from it.
    static const vorl::test::SlapdState s = vorl::test::read_slapd_state(VORL_SLAPD_STATE);
    return s;
}

constexpr const char kBase[] = "ou=accounts,o=site-a";
// The search account: bound before the search, it finds entries that the directory hides from
// anonymous searches (hedda's, in the rows below). The password beside it is also searched for in
// the log, where it must not turn up.
constexpr const char kAccount[] = "cn=vorl,ou=services,dc=site-a,dc=example";
constexpr const char kAccountPassword[] = "site-a-directory-secret";

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

// The framework with the LDAP source registered over opts, and exchanges
// on fresh connections.
class SaslLdap : public ::testing::Test {
  protected:
    void TearDown() override { stop_sasl(); }

    // Registers the source anew from what opts holds now. The options are read at registration, so
    // a test changes opts.values first and calls this afterwards; it may be called once per table
    // row, since it shuts down the previous run itself. The result is that of the source's
    // registration, not of the framework's start.
    int start_sasl() {
        stop_sasl();
        // Set here rather than by the tests, because many of them replace the whole option map
        // before each start.
        opts.values["ENABLE"] = "LDAP/*";
        // An EXPECT, since the ASSERT macros return without a value and so cannot stand in a
        // function that returns int.
        EXPECT_EQ(sasl_server_init(opts.callbacks(), "test"), SASL_OK);
        running_ = true;
        return sasl_server_add_plugin("LDAP", sasl_ldap_init);
    }
    // The connection goes before the framework it belongs to. running_ pairs each sasl_done with
    // one sasl_server_init, so a second call, or one before the first start, does not end a
    // framework that is not up.
    void stop_sasl() {
        sasl_dispose(&conn);
        if (running_) sasl_done();
        running_ = false;
    }
    // Drops the connection of the exchange before. The ASSERT leaves this method alone when it
    // fails: the caller goes on, with the failure recorded.
    void new_conn() {
        sasl_dispose(&conn);
        ASSERT_EQ(sasl_server_new("smtp", "mx.site-a.example", nullptr, nullptr, nullptr, opts.callbacks(), 0, &conn),
                  SASL_OK);
        sasl_security_properties_t props{};
        props.max_ssf = 256; // plaintext mechanisms allowed
        sasl_setprop(conn, SASL_SEC_PROPS, &props);
    }
    // One whole PLAIN exchange: the message goes along as the initial response, so the start call
    // already gives the verdict and no step follows. The connection stays open afterwards, because
    // username() and detail() read it.
    int login(const std::string &user, const std::string &pass) {
        new_conn();
        const std::string msg = plain_message("", user, pass);
        const char *out = nullptr;
        unsigned outlen = 0;
        // The length is passed explicitly because a PLAIN message has NUL bytes between its
        // fields; here the first field, the authorization name, is empty.
        return sasl_server_start(conn, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
    }
    // Gives an empty string when no name is set, so that a comparison fails with a readable
    // message instead of reading a null pointer.
    std::string username() const {
        const void *user = nullptr;
        return sasl_getprop(conn, SASL_USERNAME, &user) == SASL_OK && user ? static_cast<const char *>(user) : "";
    }
    std::string detail() const { return sasl_errdetail(conn); }
    // The text of the log lines in one string, without their levels. It serves as the message of a
    // failed check and as the text in which passwords are looked for.
    std::string logged() const {
        std::string all;
        for (const auto &l : opts.log) all += l.second + "\n";
        return all;
    }
    // The directory options for one of the fixture's instances.
    void directory(int port, const char *base = kBase) {
        // Writes two keys and leaves the others. It therefore has to come after an assignment to
        // opts.values, which would throw both away again.
        opts.values["SERVER"] = at(port);
        opts.values["BASEDN"] = base;
    }

    sasl_test::Options opts;
    sasl_conn_t *conn = nullptr;

  private:
    bool running_ = false;
};

// An empty reason means that the servers run; otherwise the reason is handed on as the text to
// report.
#define NEED_SLAPD() VORL_REQUIRE_PEER(servers().unavailable.empty(), servers().unavailable)

// ---- Against the directory ----------------------------------------------------------------------

struct Login {
    // Shown in the trace of a failing row. Rows that wrap a Login in a struct with a text of its
    // own leave it empty.
    const char *what;
    const char *user, *pass;
    int result;
};

// Logins with the source's defaults (anonymous search on uid), on either
// instance: names that are filter syntax are matched as they stand.
const Login kAnonymous[] = {
    {"right password", "dora", "dora-secret", SASL_OK},
    {"wrong password", "dora", "dora-secret2", SASL_BADAUTH},
    {"unknown user", "nobody-here", "x", SASL_NOUSER},
    {"hidden from anonymous searches", "hedda", "hidden-secret", SASL_NOUSER},
    {"an asterisk as such", "a*", "star-secret", SASL_OK},
    {"no wildcard", "d*", "dora-secret", SASL_NOUSER},
    {"parentheses as such", "x)(uid=*", "paren-secret", SASL_OK},
    {"parentheses, wrong password", "x)(uid=*", "dora-secret", SASL_BADAUTH},
};

TEST_F(SaslLdap, PlainLoginsOnBothInstances) {
    NEED_SLAPD();
    // No TLS mode is set, which means mode 0, so the instance that offers StartTLS is spoken to in
    // clear as well.
    for (const int port : {servers().plain_port, servers().tls_port}) {
        SCOPED_TRACE(port);
        directory(port);
        ASSERT_EQ(start_sasl(), SASL_OK);
        // One start serves the whole table: login() makes a fresh connection each time while the
        // registered source stays.
        for (const Login &l : kAnonymous) {
            SCOPED_TRACE(l.what);
            EXPECT_EQ(login(l.user, l.pass), l.result) << detail() << "\n" << logged();
            // The name reported is the one the client sent, asterisk and parentheses included, not
            // the escaped form used in the filter nor the entry's DN.
            if (l.result == SASL_OK) { EXPECT_EQ(username(), l.user); }
        }
    }
}

TEST_F(SaslLdap, SearchAccountAndAttribute) {
    NEED_SLAPD();
    // The options come on top of an otherwise default source. A row without LDAP_SEARCHACCT_DN
    // searches anonymously; one whose account is refused ends as SASL_UNAVAIL and not
    // SASL_BADAUTH, since the user's own password was never tried.
    struct Row {
        const char *what;
        std::map<std::string, std::string> options;
        Login login;
    };
    const Row rows[] = {
        {"hidden entry, search account",
         {{"LDAP_SEARCHACCT_DN", kAccount}, {"LDAP_SEARCHACCT_PASSWORD", kAccountPassword}},
         {"", "hedda", "hidden-secret", SASL_OK}},
        {"hidden entry, wrong password",
         {{"LDAP_SEARCHACCT_DN", kAccount}, {"LDAP_SEARCHACCT_PASSWORD", kAccountPassword}},
         {"", "hedda", "dora-secret", SASL_BADAUTH}},
        {"search account refused",
         {{"LDAP_SEARCHACCT_DN", kAccount}, {"LDAP_SEARCHACCT_PASSWORD", "not-the-secret"}},
         {"", "dora", "dora-secret", SASL_UNAVAIL}},
        {"by mail", {{"LDAP_ATTRIBUTE", "mail"}}, {"", "dora.post", "dora-secret", SASL_OK}},
        {"not by uid then", {{"LDAP_ATTRIBUTE", "mail"}}, {"", "dora", "dora-secret", SASL_NOUSER}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Replaces the whole map, so that the search account of one row does not linger in the
        // next. The log level and the directory are added after it for the same reason.
        opts.values = row.options;
        // At level 7 the source logs the most, including the lines that have a place for the
        // password, which makes the search for passwords below worth something.
        opts.values["LOG_LEVEL"] = "7";
        opts.log.clear();
        directory(servers().plain_port);
        ASSERT_EQ(start_sasl(), SASL_OK);
        EXPECT_EQ(login(row.login.user, row.login.pass), row.login.result) << detail() << "\n" << logged();
        if (row.login.result == SASL_OK) { EXPECT_EQ(username(), row.login.user); }
        // Neither password shows in any line, whatever the level.
        EXPECT_EQ(logged().find(kAccountPassword), std::string::npos) << logged();
        EXPECT_EQ(logged().find(row.login.pass), std::string::npos) << logged();
    }
    // The log was cleared at the start of each row, so these two lines come from the last one: no
    // search account, hence an anonymous bind, and a search by mail for dora, whose mail is
    // dora.post, hence an empty result.
    EXPECT_TRUE(opts.logged("LDAPAUTH: for user 'dora' ldap_simple_bind_s(anonymous) successful")) << logged();
    EXPECT_TRUE(opts.logged("LDAPAUTH: ldap_search_s '(mail=dora)' empty result"));
}

TEST_F(SaslLdap, LogLinesOfAWrongPassword) {
    NEED_SLAPD();
    // Level 1 is below the two failure lines, 2 shows them in the form without asterisks, and 7
    // swaps the bind line for the one that has asterisks where the password would be.
    for (const char *level : {"1", "2", "7"}) {
        SCOPED_TRACE(level);
        opts.values = {{"LOG_LEVEL", level}};
        opts.log.clear();
        directory(servers().plain_port);
        ASSERT_EQ(start_sasl(), SASL_OK);
        ASSERT_EQ(login("dora", "wrong-one"), SASL_BADAUTH);
        // A comparison of characters, which orders the levels rightly as long as each is a single
        // digit.
        const bool shown = level[0] >= '2';
        EXPECT_EQ(opts.logged("LDAPAUTH: username/password failed (49)"), shown) << logged();
        EXPECT_EQ(opts.logged("LDAPAUTH: user 'dora' ldap_simple_bind_s returned: Invalid credentials (49)"),
                  level[0] == '2');
        EXPECT_EQ(opts.logged("LDAPAUTH: user 'dora' ldap_simple_bind_s pass '********' returned: Invalid credentials "
                              "(49)"),
                  level[0] == '7');
        EXPECT_EQ(opts.logged("LDAPAUTH: checking password: dora, ********"), level[0] == '7');
    }
}

// StartTLS: at best (mode 1) goes on in clear where the directory has no
// TLS; required (mode 2) gives up there, and works only with the CA that
// signed the directory's certificate.  Each handle takes the CA file it is
// given, whatever an exchange before it used.
TEST_F(SaslLdap, StartTlsModes) {
    NEED_SLAPD();
    struct Row {
        const char *what;
        int port;
        const char *mode;
        std::string cafile;
        int result;
        // Whether StartTLS succeeds, which is not the same as whether the login does: the first
        // row logs in without it.
        bool tls;
    };
    const Row rows[] = {
        {"best try, no TLS there", servers().plain_port, "1", servers().ca_file, SASL_OK, false},
        {"required, no TLS there", servers().plain_port, "2", servers().ca_file, SASL_UNAVAIL, false},
        {"required, right CA", servers().tls_port, "2", servers().ca_file, SASL_OK, true},
        {"required, wrong CA", servers().tls_port, "2", servers().wrong_ca_file, SASL_UNAVAIL, false},
        {"required, right CA again", servers().tls_port, "2", servers().ca_file, SASL_OK, true},
        {"required, no CA file", servers().tls_port, "2", "/nonexistent/ca.pem", SASL_UNAVAIL, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Level 6 is the lowest that shows both the "using TLS" line and the one for a successful
        // StartTLS, which are checked for each row.
        opts.values = {{"LDAP_TLS_MODE", row.mode}, {"LDAP_CACERTFILE", row.cafile}, {"LOG_LEVEL", "6"}};
        opts.log.clear();
        directory(row.port);
        ASSERT_EQ(start_sasl(), SASL_OK);
        EXPECT_EQ(login("dora", "dora-secret"), row.result) << detail() << "\n" << logged();
        EXPECT_EQ(opts.logged("LDAPAUTH: ldap_start_tls_s successful"), row.tls) << logged();
        // Exactly one of the two StartTLS lines has to appear. The text stops before the reason,
        // which differs between a directory without TLS, a certificate that does not verify and a
        // CA file that is not there.
        EXPECT_EQ(opts.logged("LDAPAUTH: ldap_start_tls_s failed: "), !row.tls);
        // Going on in clear takes both mode 1 and a failed StartTLS. For mode 2 on the plain port
        // the failure is logged, this line is not, and the login ends as SASL_UNAVAIL.
        EXPECT_EQ(opts.logged("LDAPAUTH: continuing without TLS"), row.mode[0] == '1' && !row.tls);
        EXPECT_TRUE(opts.logged(std::string("LDAPAUTH: using TLS (") +
                                (row.mode[0] == '1' ? "best try" : "required")));
    }
    // The two lines of a failed StartTLS are there at the lowest level.
    opts.values = {{"LDAP_TLS_MODE", "1"}, {"LOG_LEVEL", "0"}};
    opts.log.clear();
    directory(servers().plain_port);
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("dora", "dora-secret"), SASL_OK);
    EXPECT_TRUE(opts.logged("LDAPAUTH: ldap_start_tls_s failed: ")) << logged();
    EXPECT_TRUE(opts.logged("LDAPAUTH: continuing without TLS"));
}

// A directory that refuses simple binds in clear (slapd's "security
// simple_bind=128", on servers of this case's own) answers the user bind
// with result 13: the check ends as needing encryption; over StartTLS the
// same bind passes.
TEST_F(SaslLdap, ADirectoryDemandingEncryption) {
    vorl::test::TempDir dir;
    // The variable has to be set before the servers are made, and is removed straight after so
    // that servers made by later cases in this process do not inherit the demand.
    setenv("SLAPD_SECURITY", "simple_bind=128", 1);
    // Declared after the temporary directory and so destroyed before it: the servers are gone when
    // the directory holding their state file is removed.
    vorl::test::SlapdServers own(dir.file("slapd.state"));
    unsetenv("SLAPD_SECURITY");
    VORL_REQUIRE_PEER(own.state().unavailable.empty(), own.state().unavailable);
    // In mode 1 the directory without TLS is tried in clear after all, so the user bind meets the
    // same refusal as in mode 0. The third row uses the instance with TLS and that instance's CA
    // file.
    struct Row {
        const char *what;
        int port;
        const char *mode;
        int result;
    };
    const Row rows[] = {
        {"in clear", own.state().plain_port, "0", SASL_ENCRYPT},
        {"StartTLS at best, none there", own.state().plain_port, "1", SASL_ENCRYPT},
        {"over StartTLS", own.state().tls_port, "2", SASL_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        opts.values = {{"LDAP_TLS_MODE", row.mode}, {"LDAP_CACERTFILE", own.state().ca_file}, {"LOG_LEVEL", "2"}};
        opts.log.clear();
        directory(row.port);
        ASSERT_EQ(start_sasl(), SASL_OK);
        EXPECT_EQ(login("dora", "dora-secret"), row.result) << detail() << "\n" << logged();
        // Code 13 comes from the bind as the user, so the search before it got through in clear;
        // the demand applies to binds with a password.
        EXPECT_EQ(opts.logged("LDAPAUTH: user 'dora' ldap_simple_bind_s returned: Confidentiality required (13)"),
                  row.result == SASL_ENCRYPT)
            << logged();
        EXPECT_EQ(opts.logged("LDAPAUTH: username/password failed (13)"), row.result == SASL_ENCRYPT);
    }
}

// Connections kept for the next exchange whose directory has gone (servers
// of this case's own, stopped between two checks): the next check finds
// the kept one dead, cannot open another and ends unavailable; closing the
// kept connections afterwards ends neither the process (the library
// writes to sockets closed at the other end) nor the next check.
TEST_F(SaslLdap, KeptConnectionsOutliveTheirDirectory) {
    vorl::test::TempDir dir;
    // Held by pointer so that the servers can be stopped in the middle of the test, while the
    // source still holds connections to them.
    auto own = std::make_unique<vorl::test::SlapdServers>(dir.file("slapd.state"));
    VORL_REQUIRE_PEER(own->state().unavailable.empty(), own->state().unavailable);
    opts.values = {{"LDAP_TLS_MODE", "2"}, {"LDAP_CACERTFILE", own->state().ca_file}};
    directory(own->state().tls_port);
    ASSERT_EQ(start_sasl(), SASL_OK);
    // These two checks leave connections behind for the next one. The wrong password matters too:
    // a refused bind is an answer, not a broken connection.
    EXPECT_EQ(login("dora", "dora-secret"), SASL_OK);
    EXPECT_EQ(login("dora", "wrong"), SASL_BADAUTH);
    own.reset();
    EXPECT_EQ(login("dora", "dora-secret"), SASL_UNAVAIL);
    stop_sasl();
    // Asked for only here, since the steps above run on this case's own servers and need nothing
    // of the shared ones.
    NEED_SLAPD();
    // Drops the TLS mode and the CA file of the stopped servers; the last login goes to the shared
    // directory in clear.
    opts.values = {};
    directory(servers().plain_port);
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("dora", "dora-secret"), SASL_OK);
}

// A directory that takes the connection and never answers: the exchange
// ends, unavailable, within the time-outs.
TEST_F(SaslLdap, ASilentDirectoryTimesOut) {
    // A listening socket on which accept is never called. The kernel completes the TCP handshake
    // by itself, so the client's connect succeeds and its first request then waits for an answer.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 8), 0);
    // The address was bound with port 0, for which the kernel picks a free port; the number has to
    // be read back before it can go into SERVER.
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // In mode 0 the silence meets the ordinary LDAP requests; mode 1 adds a StartTLS request,
    // whose failure is no reason to stop and so must not make the waits add up beyond the limit.
    for (const char *mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        opts.values = {{"LDAP_TLS_MODE", mode}};
        directory(ntohs(a.sin_port));
        ASSERT_EQ(start_sasl(), SASL_OK);
        // The steady clock is not moved by changes to the system time, so the limit holds for the
        // time really spent. It covers one exchange, not the loop.
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(login("dora", "dora-secret"), SASL_UNAVAIL);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    }
    close(s);
}

// The directory issues the CRAM-MD5 challenge and judges the digest; a
// name without an entry is not relayed.
TEST_F(SaslLdap, CramMd5IsRelayedToTheDirectory) {
    NEED_SLAPD();
    directory(servers().plain_port);
    ASSERT_EQ(start_sasl(), SASL_OK);
    struct Row {
        const char *user, *pass;
        int result;
    };
    // The two refusals come from different places: a wrong digest is refused by the directory, an
    // unknown name by the source after its search finds no entry.
    for (const Row &row : {Row{"dora", "not-dora-secret", SASL_BADAUTH}, Row{"nobody-here", "x", SASL_NOUSER}}) {
        SCOPED_TRACE(row.user);
        new_conn();
        const char *out = nullptr;
        unsigned outlen = 0;
        // Started without client data, because in CRAM-MD5 the server speaks first: the answer is
        // SASL_CONTINUE with the challenge in out.
        ASSERT_EQ(sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen), SASL_CONTINUE) << detail();
        // Copied before the step below, which is given the same out and outlen to fill.
        const std::string challenge(out, outlen);
        EXPECT_TRUE(challenge.size() > 2 && challenge.front() == '<' && challenge.back() == '>') << challenge;
        const std::string answer = sasl_test::cram_response(row.user, row.pass, challenge);
        EXPECT_EQ(sasl_server_step(conn, answer.data(), static_cast<unsigned>(answer.size()), &out, &outlen),
                  row.result)
            << detail();
    }
}

// Without the LDAP client library an exchange is unavailable, with the
// loader's reason.
TEST_F(SaslLdap, WithoutTheLibraryExchangesAreUnavailable) {
    // A library name that cannot be loaded, so the reload has to report false. The call at the end
    // of this test, with nullptr, brings the usual library back for the cases that follow.
    ASSERT_FALSE(vorl::config::ldap_library_reload("libvorl-no-such-ldap.so.0"));
    // The port does not matter, since the exchange ends before a connection could be opened.
    // Registration still succeeds: a lacking library shows in the exchanges, not at the start.
    directory(1);
    ASSERT_EQ(start_sasl(), SASL_OK);
    EXPECT_EQ(login("dora", "dora-secret"), SASL_UNAVAIL);
    // rfind with position 0 tests for a prefix; the loader's own words follow it and differ
    // between systems.
    EXPECT_EQ(detail().rfind("LDAP client library unavailable: ", 0), 0u) << detail();
    new_conn();
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen), SASL_UNAVAIL);
    EXPECT_TRUE(vorl::config::ldap_library_reload(nullptr));
}

// ---- Direct calls -----------------------------------------------------------------------------------

// The source's records made by its init routine over a connection's
// parameters (so that options and log lines are the connection's).
class SaslLdapDirect : public SaslLdap {
  protected:
    // dispose() reads the utilities out of conn, so it has to run before the base class gets rid
    // of the connection.
    void TearDown() override {
        dispose();
        SaslLdap::TearDown();
    }
    // Runs the source's init routine by hand and leaves the record it made in g, or null when it
    // refuses. The record is separate from the one the framework registered for itself. May be
    // called again and again: the old record is released first, and the connection is made on the
    // first call and reused.
    int init() {
        dispose();
        if (!conn) {
            // A connection to read the options through, whatever they are.
            const std::map<std::string, std::string> wanted = opts.values;
            // The framework needs options that work to start at all, while the test may want ones
            // that the init routine refuses. The wanted options are put back afterwards, before
            // the direct call, which reads opts through the connection's callbacks.
            opts.values = {{"SERVER", "dir.site-a.example"}, {"BASEDN", kBase}};
            start_sasl();
            new_conn();
            opts.values = wanted;
        }
        const sasl_server_plug_t *list = nullptr;
        int version = 0, count = 0;
        const int r = sasl_ldap_init(conn->sparams.utils, "LDAP", 1, &version, &list, &count);
        if (r != SASL_OK) return r;
        EXPECT_EQ(count, 2);
        EXPECT_STREQ(list[0].mech_name, "CRAM-MD5");
        EXPECT_STREQ(list[1].mech_name, "PLAIN");
        // Both mechanisms carry the same record as their context, so either list entry would do to
        // fetch it.
        g = static_cast<ldapglob *>(list[0].glob_context);
        EXPECT_EQ(list[1].glob_context, g);
        return r;
    }
    // Releases the record once for each mechanism, in line with its reference count of 2. The
    // table of mechanisms lies inside the record itself, so g may be used for the second call just
    // because the first one merely lowers the count. Clearing g makes a repeated dispose() do
    // nothing.
    void dispose() {
        if (!g) return;
        const sasl_utils_t *utils = conn->sparams.utils;
        g->server_plug[0].mech_free(g, utils);
        g->server_plug[1].mech_free(g, utils);
        g = nullptr;
    }
    // Points into the current connection, so it must not be kept across new_conn() or stop_sasl(),
    // and it needs an init() or new_conn() before it.
    sasl_server_params_t *sparams() { return &conn->sparams; }
    ldapglob *g = nullptr;
};

TEST_F(SaslLdapDirect, OptionsAtInit) {
    struct Row {
        // A refused row has placeholders in the columns after result, which are not compared. The
        // port must lie within 16 bits, so 65536 is the first number out of range, and 389 is
        // taken when none is given. The TLS mode is read from the leading digits: "1x" gives 1,
        // "yes" gives 0. StartTLS is an operation of protocol version 3, so any TLS mode lifts
        // version 2 to 3.
        const char *what;
        std::map<std::string, std::string> options;
        int result;
        const char *server;
        int port, version, tls_mode;
    };
    const Row rows[] = {
        {"no SERVER", {{"BASEDN", "o=x"}}, SASL_BADPARAM, "", 0, 0, 0},
        {"no BASEDN", {{"SERVER", "dir.example"}}, SASL_BADPARAM, "", 0, 0, 0},
        {"no port", {{"SERVER", "dir.example"}, {"BASEDN", "o=x"}}, SASL_OK, "dir.example", 389, 3, 0},
        {"port 636 without TLS", {{"SERVER", "dir.example:636"}, {"BASEDN", "o=x"}}, SASL_OK, "dir.example", 636, 3, 0},
        {"no host", {{"SERVER", ":636"}, {"BASEDN", "o=x"}}, SASL_BADPARAM, "", 0, 0, 0},
        {"not a port", {{"SERVER", "dir.example:ldap"}, {"BASEDN", "o=x"}}, SASL_BADPARAM, "", 0, 0, 0},
        {"port out of range", {{"SERVER", "dir.example:65536"}, {"BASEDN", "o=x"}}, SASL_BADPARAM, "", 0, 0, 0},
        {"version 2", {{"SERVER", "d"}, {"BASEDN", "o=x"}, {"LDAP_VERSION", "2"}}, SASL_OK, "d", 389, 2, 0},
        {"version 2 with TLS is 3",
         {{"SERVER", "d"}, {"BASEDN", "o=x"}, {"LDAP_VERSION", "2"}, {"LDAP_TLS_MODE", "1"}}, SASL_OK, "d", 389, 3, 1},
        {"TLS_MODE when LDAP_TLS_MODE is absent", {{"SERVER", "d"}, {"BASEDN", "o=x"}, {"TLS_MODE", "2"}}, SASL_OK, "d",
         389, 3, 2},
        {"LDAP_TLS_MODE first",
         {{"SERVER", "d"}, {"BASEDN", "o=x"}, {"TLS_MODE", "2"}, {"LDAP_TLS_MODE", "1x"}}, SASL_OK, "d", 389, 3, 1},
        {"another mode is none", {{"SERVER", "d"}, {"BASEDN", "o=x"}, {"LDAP_TLS_MODE", "yes"}}, SASL_OK, "d", 389, 3,
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        opts.values = row.options;
        ASSERT_EQ(init(), row.result);
        // After a refusal g is null, so there is no record to look at.
        if (row.result != SASL_OK) continue;
        EXPECT_STREQ(g->server, row.server);
        EXPECT_EQ(g->port, row.port);
        EXPECT_EQ(g->version, row.version);
        EXPECT_EQ(g->tls_mode, row.tls_mode);
        // One reference for each of the two mechanisms; dispose() gives both back.
        EXPECT_EQ(g->ref_count, 2);
        EXPECT_EQ(g->attribute, nullptr);
        EXPECT_EQ(g->searchacct_dn, nullptr);
        // The search account is kept twice, in the record and in variables of the source's
        // namespace; both have to be null when the options are absent, also after an earlier init
        // that had set them.
        EXPECT_EQ(sasl_ldap::searchacct_dn, nullptr);
        EXPECT_EQ(std::string(g->cacertfile), std::string(VORL_TABLE_DIR_DEFAULT) + "ldap-cacert.pem");
    }

    opts.values = {{"SERVER", "d"},
                   {"BASEDN", "o=x"},
                   {"LDAP_ATTRIBUTE", "mail"},
                   {"LDAP_SEARCHACCT_DN", kAccount},
                   {"LDAP_SEARCHACCT_PASSWORD", kAccountPassword},
                   {"LDAP_CACERTFILE", "/etc/dir-ca.pem"}};
    ASSERT_EQ(init(), SASL_OK);
    EXPECT_STREQ(g->attribute, "mail");
    EXPECT_STREQ(g->searchacct_dn, kAccount);
    EXPECT_STREQ(g->searchacct_pwd, kAccountPassword);
    EXPECT_STREQ(sasl_ldap::searchacct_dn, kAccount);
    EXPECT_STREQ(sasl_ldap::searchacct_pwd, kAccountPassword);
    EXPECT_STREQ(g->cacertfile, "/etc/dir-ca.pem");

    const sasl_server_plug_t *list = nullptr;
    int version = 0, count = 0;
    // The third argument is the highest plug-in version the caller speaks; 0 is below the source's
    // own. The locals keep this refused call away from g.
    EXPECT_EQ(sasl_ldap_init(conn->sparams.utils, "LDAP", 0, &version, &list, &count), SASL_BADVERS);
}

// The directory's monitor counts the binds served: an empty password ends
// the check after the search, before any bind as the user; the searching
// connection is kept bound for the next check, which binds only as the
// user.  (Servers of this case's own, so that no other case's binds are
// counted.)
TEST_F(SaslLdapDirect, AnEmptyPasswordIsRefusedBeforeAnyUserBind) {
    vorl::test::TempDir dir;
    vorl::test::SlapdServers own(dir.file("slapd.state"));
    VORL_REQUIRE_PEER(own.state().unavailable.empty(), own.state().unavailable);
    const int port = own.state().plain_port;
    // The reading itself binds once, before the count is taken.
    const auto binds = [port] {
        const std::string out = vorl::test::run_command(
            "LDAPNOINIT=1 ldapsearch -x -LLL -l 10 -H ldap://127.0.0.1:" + std::to_string(port) +
            " -b cn=Bind,cn=Operations,cn=Monitor -s base '(objectClass=*)' monitorOpCompleted 2>&1");
        const size_t found = out.find("monitorOpCompleted: ");
        return found == std::string::npos ? -1 : std::atoi(out.c_str() + found + 20);
    };
    opts.values = {{"SERVER", at(port)}, {"BASEDN", kBase}};
    ASSERT_EQ(init(), SASL_OK);
    struct Row {
        const char *pass;
        int result, binds;
    };
    // Each row costs one bind, though not the same one. The empty password comes first and pays
    // for the anonymous bind of the searching connection; the other two find that connection still
    // bound and pay for a bind as dora. The order of the rows is therefore part of the test.
    for (const Row &row : {Row{"", SASL_BADAUTH, 1}, Row{"wrong", SASL_BADAUTH, 1}, Row{"dora-secret", SASL_OK, 1}}) {
        SCOPED_TRACE(row.pass);
        void *ctx = nullptr;
        // Entry 1 of the table is PLAIN, entry 0 is CRAM-MD5, as init() has checked.
        ASSERT_EQ(g->server_plug[1].mech_new(g, sparams(), nullptr, 0, &ctx), SASL_OK);
        const int before = binds();
        EXPECT_EQ(sasl_ldap::ldap_checkpass(ctx, sparams()->utils, "smtp", "dora", row.pass,
                                            static_cast<unsigned>(std::strlen(row.pass))),
                  row.result);
        // The second reading adds its own bind to the count. With 10 before, a check that binds
        // once makes it 11 and the reading itself 12, a difference of 2.
        EXPECT_EQ(binds() - before, row.binds + 1);
        g->server_plug[1].mech_dispose(ctx, sparams()->utils);
    }
    EXPECT_TRUE(opts.logged("LDAPAUTH: user 'dora' empty password forbidden"));
}

// ---- The library's answers, scripted ------------------------------------------------------------------

// A table of calls in place of the LDAP client library: one directory
// whose binds and searches answer as set, recording what was asked.
struct FakeDirectory {
    // Also the answer to an anonymous bind, which has no DN and therefore is not the entry's.
    int account_bind = LDAP_SUCCESS; // a bind as anyone but the entry
    int user_bind = LDAP_SUCCESS;    // a bind as the entry found
    int search = LDAP_SUCCESS;
    std::string dn = "uid=dora,ou=accounts,o=site-a"; // empty: nothing found
    int sasl_start = LDAP_SASL_BIND_IN_PROGRESS;
    std::string challenge = "<1896.697170952@dir.site-a.example>"; // empty: none given
    // The answer to the second SASL bind, the one that carries the digest; sasl_start is for the
    // first, which asks for the challenge.
    int sasl_answer = LDAP_SUCCESS;
    int tls_inplace = 0;
    int start_tls = LDAP_SUCCESS;
    // Counts down with each search, so 1 fails a kept connection and lets its replacement through,
    // while 2 fails both.
    int search_lost = 0;    // searches still to answer "server down"
    int user_bind_lost = 0; // user binds still to answer so

    // A null argument and an empty string are told apart: "-/-" is a bind with neither DN nor
    // password, while an empty DN leaves nothing before the slash.
    std::vector<std::string> simple_binds; // "dn/password" ("-" for none)
    std::vector<std::string> sasl_binds;   // "dn/mechanism/credentials"
    std::vector<std::string> filters;
    // Raised by fake_init and lowered by fake_unbind; what is left at the end of a test is a
    // handle that the source forgot to close.
    int open = 0; // handles not yet unbound
};

// The library's calls are plain function pointers with no room for a context, so the functions
// below find their directory through this variable. It is set in SetUp and has to stay set until
// the last handle is closed.
FakeDirectory *fake = nullptr;
// Addresses in this array serve as handles and results; the fakes never read through them. Entry 0
// stands for a search result and handles start at entry 1, which leaves room for 15 open at a
// time.
char handles[16];

LDAP *fake_init(const char *, int) { return reinterpret_cast<LDAP *>(&handles[++fake->open]); }
int fake_unbind(LDAP *, LDAPControl **, LDAPControl **) {
    --fake->open;
    return LDAP_SUCCESS;
}
int fake_set_option(LDAP *, int, const void *) { return LDAP_OPT_SUCCESS; }
int fake_start_tls(LDAP *, LDAPControl **, LDAPControl **) { return fake->start_tls; }
int fake_rebind_proc(LDAP *, LDAP_REBIND_PROC *, void *) { return LDAP_SUCCESS; }
int fake_tls_inplace(LDAP *) { return fake->tls_inplace; }
// Records the bind before deciding on its answer, so that binds lost with their connection are in
// the list as well.
int fake_simple_bind(LDAP *, const char *dn, const char *pass) {
    fake->simple_binds.push_back(std::string(dn ? dn : "-") + "/" + (pass ? pass : "-"));
    // The null test has to come first, as an anonymous bind passes no DN and a string cannot be
    // compared with a null pointer.
    const bool user = dn && dn == fake->dn;
    // The postfix decrement yields the value before it, which is positive here, so the condition
    // holds and one loss is used up. With 1 set, the first user bind answers "server down" and the
    // second gives user_bind.
    if (user && fake->user_bind_lost > 0 && fake->user_bind_lost--) return LDAP_SERVER_DOWN;
    return user ? fake->user_bind : fake->account_bind;
}
int fake_search(LDAP *, const char *, int, const char *filter, char **, int, LDAPControl **, LDAPControl **, timeval *,
                int, LDAPMessage **res) {
    fake->filters.push_back(filter);
    if (fake->search_lost > 0 && fake->search_lost--) return LDAP_SERVER_DOWN;
    *res = reinterpret_cast<LDAPMessage *>(&handles[0]);
    // The result is set even when the search reports an error, as the real library may do; a lost
    // search leaves it alone.
    return fake->search;
}
LDAPMessage *fake_first_entry(LDAP *, LDAPMessage *res) { return fake->dn.empty() ? nullptr : res; }
// Allocated with strdup, to be given back through fake_memfree, which uses free. The two must stay
// a pair.
char *fake_get_dn(LDAP *, LDAPMessage *) { return strdup(fake->dn.c_str()); }
void fake_memfree(void *p) { std::free(p); }
int fake_msgfree(LDAPMessage *) { return 0; }
// Accepts null, as ber_bvfree does. The value and the structure are separate allocations, made in
// fake_sasl_bind, and the value is freed while the structure can still be read.
void fake_bvfree(berval *bv) {
    if (!bv) return;
    std::free(bv->bv_val);
    std::free(bv);
}
// Serves both steps of CRAM-MD5 and tells them apart by the credentials: without any it is the
// request for a challenge, with them the answer.
int fake_sasl_bind(LDAP *, const char *dn, const char *mech, berval *cred, LDAPControl **, LDAPControl **,
                   berval **servercred) {
    fake->sasl_binds.push_back(std::string(dn ? dn : "-") + "/" + mech + "/" +
                               (cred ? std::string(cred->bv_val, cred->bv_len) : "-"));
    if (cred) return fake->sasl_answer;
    // The challenge does not depend on sasl_start, so that a test can combine success with a
    // missing challenge or with one present. An empty challenge leaves servercred as the caller
    // set it.
    if (!fake->challenge.empty()) {
        auto *bv = static_cast<berval *>(std::malloc(sizeof(berval)));
        bv->bv_len = fake->challenge.size();
        bv->bv_val = strdup(fake->challenge.c_str());
        *servercred = bv;
    }
    return fake->sasl_start;
}

class SaslLdapScripted : public SaslLdapDirect {
  protected:
    // Fills the table and puts it in place before the tests start the source, so that no handle is
    // opened in one library and closed in another.
    void SetUp() override {
        fake = &dir;
        calls.ldap_init = fake_init;
        calls.ldap_unbind_ext_s = fake_unbind;
        calls.ldap_set_option = fake_set_option;
        calls.ldap_start_tls_s = fake_start_tls;
        calls.ldap_set_rebind_proc = fake_rebind_proc;
        calls.ldap_tls_inplace = fake_tls_inplace;
        calls.ldap_simple_bind_s = fake_simple_bind;
        calls.ldap_search_ext_s = fake_search;
        calls.ldap_first_entry = fake_first_entry;
        calls.ldap_get_dn = fake_get_dn;
        calls.ldap_memfree = fake_memfree;
        calls.ldap_msgfree = fake_msgfree;
        calls.ber_bvfree = fake_bvfree;
        calls.ldap_sasl_bind_s = fake_sasl_bind;
        // These three are the real library's: they turn codes into texts and take URLs apart,
        // without a connection, and the tests compare their real results.
        calls.ldap_err2string = ::ldap_err2string;
        calls.ldap_url_parse = ::ldap_url_parse;
        calls.ldap_free_urldesc = ::ldap_free_urldesc;
        sasl_ldap::use_library(&calls);
        opts.values = {{"SERVER", "dir.site-a.example"}, {"BASEDN", kBase}};
    }
    void TearDown() override {
        // Has to come first: it closes the connections still kept, and does so through the fake
        // calls. Only then is the count of open handles final, and only then may the table and the
        // pointer be taken away.
        SaslLdapDirect::TearDown();
        EXPECT_EQ(dir.open, 0) << "a handle was left bound";
        // Kept connections are a setting of the whole process, which some tests here turn off; the
        // next test has to find it on.
        sasl_ldap::keep_connections(true);
        sasl_ldap::use_library(nullptr);
        fake = nullptr;
    }
    // CRAM-MD5 on a fresh connection: the first step's result, and the
    // second's with answer when the first gave a challenge.
    int cram(const std::string &answer, int *first = nullptr) {
        new_conn();
        const char *out = nullptr;
        unsigned outlen = 0;
        const int r = sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen);
        if (first) *first = r;
        // Without a challenge there is nothing to answer; the result of the first step then stands
        // for the exchange.
        if (r != SASL_CONTINUE) return r;
        // What the client is given is the directory's challenge unchanged; a digest over any other
        // text could not be judged by the directory.
        EXPECT_EQ(std::string(out, outlen), dir.challenge);
        return sasl_server_step(conn, answer.data(), static_cast<unsigned>(answer.size()), &out, &outlen);
    }

    FakeDirectory dir;
    vorl::config::LdapLibrary calls;
};

// 32 hexadecimal digits, the length of an MD5 digest in text. Its value plays no part, as the fake
// directory answers with what sasl_answer says.
const std::string kDigest = "b913a602c7eda7a495b4e6e7334d3890";

TEST_F(SaslLdapScripted, PlainBindResults) {
    struct Row {
        int ldap, sasl;
        // An empty text means that the detail is not looked at, not that it has to be empty.
        const char *detail;
    };
    const Row rows[] = {
        {LDAP_SUCCESS, SASL_OK, ""},
        {LDAP_INAPPROPRIATE_AUTH, SASL_TOOWEAK, ""},
        {LDAP_INVALID_CREDENTIALS, SASL_BADAUTH, ""},
        {LDAP_CONFIDENTIALITY_REQUIRED, SASL_ENCRYPT, ""},
        {LDAP_PARAM_ERROR, SASL_BADPARAM, ""},
        {LDAP_NO_MEMORY, SASL_NOMEM, ""},
        {LDAP_TIMEOUT, SASL_UNAVAIL, ""},
        {LDAP_UNWILLING_TO_PERFORM, SASL_FAIL, "LDAP proxy error: Server is unwilling to perform (53)"},
    };
    // Each exchange on connections of its own, as without kept ones.
    sasl_ldap::keep_connections(false);
    ASSERT_EQ(start_sasl(), SASL_OK);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.ldap);
        dir.user_bind = row.ldap;
        dir.simple_binds.clear();
        EXPECT_EQ(login("dora", "dora-secret"), row.sasl);
        if (*row.detail) { EXPECT_EQ(detail(), row.detail); }
        // The search bound anonymously on one handle, the user on a fresh one.
        EXPECT_EQ(dir.simple_binds, (std::vector<std::string>{"-/-", dir.dn + "/dora-secret"}));
    }
    EXPECT_EQ(dir.filters.back(), "(uid=dora)");

    // Checks that end before the user bind. user_bind still holds the last code of the table
    // above, which has no effect here, since that bind must not be reached.
    struct Early {
        const char *what;
        int account, search;
        std::string dn;
        int sasl;
    };
    // dir.dn is copied into the rows when the table is built, before the loop starts to change it;
    // the first two rows thus carry the DN that would be found.
    const Early early[] = {
        {"search account refused", LDAP_INVALID_CREDENTIALS, LDAP_SUCCESS, dir.dn, SASL_UNAVAIL},
        {"search failed", LDAP_SUCCESS, LDAP_NO_SUCH_OBJECT, dir.dn, SASL_NOUSER},
        {"nothing found", LDAP_SUCCESS, LDAP_SUCCESS, "", SASL_NOUSER},
    };
    for (const Early &e : early) {
        SCOPED_TRACE(e.what);
        dir.account_bind = e.account;
        dir.search = e.search;
        dir.dn = e.dn;
        dir.simple_binds.clear();
        EXPECT_EQ(login("dora", "dora-secret"), e.sasl);
        // The one bind is that of the searching connection, made or tried before the search.
        EXPECT_EQ(dir.simple_binds.size(), 1u) << "no bind as the user";
    }
}

// Exchanges take the connections earlier ones left: the searching one
// still bound as the search account, another for the user binds.  One the
// directory dropped is replaced at once, and the check goes on.
TEST_F(SaslLdapScripted, ConnectionsAreKeptBetweenExchanges) {
    ASSERT_EQ(start_sasl(), SASL_OK);
    const std::string user = dir.dn + "/dora-secret";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login("dora", "dora-secret"), SASL_OK);
    // One anonymous bind for three logins, as the searching connection stays bound. The user's
    // password is still put to the directory each time: a kept connection never stands in for a
    // check.
    EXPECT_EQ(dir.simple_binds, (std::vector<std::string>{"-/-", user, user, user}));
    EXPECT_EQ(dir.open, 2) << "one searching and one binding connection kept";

    struct Row {
        const char *what;
        int search_lost, user_bind_lost;
        std::vector<std::string> binds;
    };
    // When the search is lost, a new connection has to bind as the search account again, and the
    // kept binding one serves the user. When the user bind is lost, it appears twice, once on the
    // dead connection and once on the new one, and the searching connection needs no bind.
    const Row rows[] = {
        {"searching connection dropped", 1, 0, {"-/-", user}},
        {"binding connection dropped", 0, 1, {user, user}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        dir.simple_binds.clear();
        dir.search_lost = row.search_lost;
        dir.user_bind_lost = row.user_bind_lost;
        EXPECT_EQ(login("dora", "dora-secret"), SASL_OK);
        EXPECT_EQ(dir.simple_binds, row.binds);
        EXPECT_EQ(dir.open, 2) << "the dropped connection closed, its successor kept";
    }
    // A search the directory refuses leaves the connection usable; one lost
    // twice (the fresh connection too) ends the check as unavailable.
    dir.search = LDAP_NO_SUCH_OBJECT;
    EXPECT_EQ(login("dora", "dora-secret"), SASL_NOUSER);
    dir.search = LDAP_SUCCESS;
    dir.search_lost = 2;
    EXPECT_EQ(login("dora", "dora-secret"), SASL_NOUSER);
    // The one left is the binding connection, which this check never got to use.
    EXPECT_EQ(dir.open, 1) << "a connection that failed is not kept";
    // Both losses are used up by now, so a new searching connection opens and the check runs
    // through.
    EXPECT_EQ(login("dora", "dora-secret"), SASL_OK);
}

// Every line of a PLAIN check, at each log level from 1 to 7: a line the
// source makes whatever the level appears at every level, the others from
// their own level up (the bind failure without asterisks only below 7,
// where the line with them takes its place); each is logged at its level,
// no other line of the source appears, and no password is ever shown.
TEST_F(SaslLdapScripted, LogLinesByLevel) {
    struct Line {
        // The level the line is logged at. For lines not marked as always made, it is also the
        // lowest log level that shows them.
        int level;
        bool always;
        std::string text;
        int upto = 7; // the highest log level that shows it
    };
    const std::string server = "dir.site-a.example", dn = dir.dn;
    const Line init_ok{6, false, "LDAPAUTH: ldap_init to server '" + server + "' port '389' successful"};
    const Line version{6, false, "LDAPAUTH: ldap_set_option version 3 (server '" + server + "') returned: Success (0)"};
    const Line referrals{6, false,
                         "LDAPAUTH: ldap_set_option referrals on (server '" + server + "') returned: Success (0)"};
    const Line checking{5, false, "LDAPAUTH: checking password: dora, ********"};
    const Line account_ok{6, false, "LDAPAUTH: for user 'dora' ldap_simple_bind_s(anonymous) successful"};
    const Line found{6, false, "LDAPAUTH: ldap_search_s '(uid=dora)' returned DN '" + dn + "'"};
    const std::vector<Line> opening = {init_ok, version, referrals};
    // Takes its first list by value and returns the copy, so that the shared beginnings stay as
    // they are for the next case.
    const auto with = [](std::vector<Line> a, const std::vector<Line> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Line> up_to_search = with(opening, {checking, account_ok, found});
    const vorl::test::TempDir tmp;
    // An empty file is enough: it exists, which decides between the two log lines about the CA
    // file, and the fake option call does not read it.
    const std::string ca = tmp.write("ca.pem", "");

    struct Case {
        const char *what;
        std::map<std::string, std::string> options;
        // Applied to a directory fresh for the pass, so it need only change what sets the case
        // apart.
        std::function<void(FakeDirectory &)> set;
        const char *pass;
        int result;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"right password", {}, [](FakeDirectory &) {}, "dora-secret", SASL_OK,
         with(up_to_search,
              {{6, false, "LDAPAUTH: user 'dora' bind successful"}, {5, false, "LDAPAUTH: username/password passed"}})},
        {"wrong password", {}, [](FakeDirectory &d) { d.user_bind = LDAP_INVALID_CREDENTIALS; }, "dora-secret",
         SASL_BADAUTH,
         with(up_to_search,
              {{2, false, "LDAPAUTH: user 'dora' ldap_simple_bind_s returned: Invalid credentials (49)", 6},
               {7, false, "LDAPAUTH: user 'dora' ldap_simple_bind_s pass '********' returned: Invalid credentials (49)"},
               {2, false, "LDAPAUTH: username/password failed (49)"}})},
        {"an answer of no policy", {}, [](FakeDirectory &d) { d.user_bind = LDAP_UNWILLING_TO_PERFORM; },
         "dora-secret", SASL_FAIL,
         with(up_to_search,
              {{1, false, "LDAPAUTH: user 'dora' ldap_simple_bind_s returned: Server is unwilling to perform (53)", 6},
               {7, false,
                "LDAPAUTH: user 'dora' ldap_simple_bind_s pass '********' returned: Server is unwilling to perform "
                "(53)"},
               {2, false, "LDAPAUTH: username/password failed (53)"}})},
        {"unknown user", {}, [](FakeDirectory &d) { d.dn.clear(); }, "dora-secret", SASL_NOUSER,
         with(opening, {checking, account_ok, {2, true, "LDAPAUTH: ldap_search_s '(uid=dora)' empty result"}})},
        {"search refused", {}, [](FakeDirectory &d) { d.search = LDAP_NO_SUCH_OBJECT; }, "dora-secret", SASL_NOUSER,
         with(opening,
              {checking, account_ok, {3, true, "LDAPAUTH: ldap_search_s '(uid=dora)' returned: No such object (32)"}})},
        {"search account refused", {}, [](FakeDirectory &d) { d.account_bind = LDAP_INVALID_CREDENTIALS; },
         "dora-secret", SASL_UNAVAIL,
         with(opening,
              {checking,
               {3, true, "LDAPAUTH: for user 'dora' ldap_simple_bind_s(anonymous) failed: Invalid credentials (49)"}})},
        {"empty password", {}, [](FakeDirectory &) {}, "", SASL_BADAUTH,
         with(up_to_search, {{1, true, "LDAPAUTH: user 'dora' empty password forbidden"}})},
        {"StartTLS at best, refused",
         {{"LDAP_TLS_MODE", "1"}, {"LDAP_CACERTFILE", "/nonexistent/ca.pem"}},
         [](FakeDirectory &d) { d.start_tls = LDAP_CONNECT_ERROR; }, "dora-secret", SASL_OK,
         with(up_to_search,
              {{6, false, "LDAPAUTH: using TLS (best try) "},
               {6, false, "LDAPAUTH: CA cert file (/nonexistent/ca.pem) not found"},
               {3, true, "LDAPAUTH: ldap_start_tls_s failed: Connect error (-11)"},
               {3, true, "LDAPAUTH: continuing without TLS"},
               {6, false, "LDAPAUTH: user 'dora' bind successful"},
               {5, false, "LDAPAUTH: username/password passed"}})},
        {"StartTLS required", {{"LDAP_TLS_MODE", "2"}, {"LDAP_CACERTFILE", ca}}, [](FakeDirectory &) {},
         "dora-secret", SASL_OK,
         with(up_to_search,
              {{6, false, "LDAPAUTH: using TLS (required) "},
               {6, false, "LDAPAUTH: ldap_set_option cacertfile on ('" + ca + "') returned: Success (0)"},
               {6, false, "LDAPAUTH: ldap_start_tls_s successful"},
               {6, false, "LDAPAUTH: user 'dora' bind successful"},
               {5, false, "LDAPAUTH: username/password passed"}})},
    };
    // Each check opens its own connections, so that every line is made.
    sasl_ldap::keep_connections(false);
    // Assigned back before each pass. Assignment keeps the address of dir, so the pointer the
    // fakes use stays good.
    const FakeDirectory fresh = dir;
    for (const Case &c : cases) {
        for (int level = 1; level <= 7; ++level) {
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            dir = fresh;
            c.set(dir);
            opts.values = {{"SERVER", server}, {"BASEDN", kBase}, {"LOG_LEVEL", std::to_string(level)}};
            // Laid over the common options, so a case could also replace one of them.
            for (const auto &o : c.options) opts.values[o.first] = o.second;
            opts.log.clear();
            ASSERT_EQ(init(), SASL_OK);
            // init() makes its connection on the first pass and reuses it after that, so the level
            // of the pass is put into its parameters by hand. It has to follow init(), as before
            // the first one there is no connection to write to.
            sparams()->log_level = level;
            void *ctx = nullptr;
            ASSERT_EQ(g->server_plug[1].mech_new(g, sparams(), nullptr, 0, &ctx), SASL_OK);
            EXPECT_EQ(sasl_ldap::ldap_checkpass(ctx, sparams()->utils, "smtp", "dora", c.pass,
                                                static_cast<unsigned>(std::strlen(c.pass))),
                      c.result);
            g->server_plug[1].mech_dispose(ctx, sparams()->utils);
            // Releases the record while the options and the directory it was made for are still in
            // place.
            dispose();

            // Keyed by text, so a line made for both the searching and the binding connection
            // counts once. Neither the order of the lines nor how often they come is checked.
            std::map<std::string, int> seen; // LDAPAUTH line -> level logged at
            for (const auto &[at, text] : opts.log) {
                EXPECT_EQ(text.find("dora-secret"), std::string::npos) << text;
                if (text.rfind("LDAPAUTH: ", 0) == 0) seen[text] = at;
            }
            for (const Line &line : c.lines) {
                // The bind failure at level 2 with upto 6 is expected at log levels 2 to 6 and
                // absent at 1 and 7. A line always made, of level 3, is expected at log level 1
                // too, and the check below still wants it logged at 3.
                const bool shown = (line.always || level >= line.level) && level <= line.upto;
                const auto it = seen.find(line.text);
                EXPECT_EQ(it != seen.end(), shown) << line.text;
                if (it == seen.end()) continue;
                EXPECT_EQ(it->second, line.level) << line.text;
                // Lines accounted for are taken out, so what remains after the loop is a line that
                // the case did not name.
                seen.erase(it);
            }
            for (const auto &[text, at] : seen) ADD_FAILURE() << "unexpected line at " << at << ": " << text;
        }
    }
}

TEST_F(SaslLdapScripted, FiltersEscapeTheName) {
    opts.values["LDAP_ATTRIBUTE"] = "mail";
    ASSERT_EQ(start_sasl(), SASL_OK);
    // The results are of no interest here, only the filters sent. Each of the four characters with
    // a meaning in filters becomes a backslash and its two hexadecimal digits: the asterisk 2a,
    // the parentheses 28 and 29, the backslash 5c.
    for (const char *user : {"a*", "x)(uid=*", "back\\slash"}) login(user, "p");
    EXPECT_EQ(dir.filters,
              (std::vector<std::string>{"(mail=a\\2a)", "(mail=x\\29\\28uid=\\2a)", "(mail=back\\5cslash)"}));
    // A filter that does not fit its 512 characters is refused unsent.
    EXPECT_EQ(login(std::string(170, '*'), "p"), SASL_BADPROT);
    EXPECT_EQ(dir.filters.size(), 3u);
}

TEST_F(SaslLdapScripted, CramChallengeResults) {
    struct Row {
        int ldap;
        bool challenge;
        int sasl;
        const char *detail;
    };
    // The challenge decides as much as the code does: with one, even plain success continues the
    // exchange; without one, neither success nor "in progress" is of use.
    const Row rows[] = {
        {LDAP_SASL_BIND_IN_PROGRESS, true, SASL_CONTINUE, ""},
        {LDAP_SUCCESS, true, SASL_CONTINUE, ""},
        {LDAP_SUCCESS, false, SASL_FAIL, "Bad response from LDAP server"},
        {LDAP_SASL_BIND_IN_PROGRESS, false, SASL_FAIL, "Bad response from LDAP server"},
        {LDAP_CONFIDENTIALITY_REQUIRED, false, SASL_ENCRYPT, ""},
        {LDAP_AUTH_METHOD_NOT_SUPPORTED, false, SASL_NOMECH, ""},
        {LDAP_INAPPROPRIATE_AUTH, false, SASL_TOOWEAK, ""},
        {LDAP_PARAM_ERROR, false, SASL_BADPARAM, ""},
        {LDAP_NO_MEMORY, false, SASL_NOMEM, ""},
        {LDAP_SERVER_DOWN, false, SASL_UNAVAIL, "LDAP bind error: Can't contact LDAP server (-1)"},
    };
    ASSERT_EQ(start_sasl(), SASL_OK);
    const std::string challenge = dir.challenge;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.ldap);
        dir.sasl_start = row.ldap;
        // The full challenge is saved before the loop, as rows without one empty the field.
        dir.challenge = row.challenge ? challenge : "";
        int first = 0;
        cram("dora " + kDigest, &first);
        EXPECT_EQ(first, row.sasl);
        if (*row.detail) { EXPECT_EQ(detail(), row.detail); }
    }
    // The first SASL bind of the test: an empty DN, not a null one, and no credentials, which is
    // how a challenge is asked for.
    EXPECT_EQ(dir.sasl_binds.front(), "/CRAM-MD5/-");
}

TEST_F(SaslLdapScripted, CramAnswerResults) {
    struct Row {
        int ldap, sasl;
    };
    const Row rows[] = {
        {LDAP_SUCCESS, SASL_OK},
        {LDAP_INVALID_CREDENTIALS, SASL_BADAUTH},
        {LDAP_INAPPROPRIATE_AUTH, SASL_TOOWEAK},
        {LDAP_CONFIDENTIALITY_REQUIRED, SASL_ENCRYPT},
        {LDAP_AUTH_METHOD_NOT_SUPPORTED, SASL_NOVERIFY},
        {LDAP_PARAM_ERROR, SASL_BADPARAM},
        {LDAP_NO_MEMORY, SASL_NOMEM},
        {LDAP_OTHER, SASL_UNAVAIL},
    };
    ASSERT_EQ(start_sasl(), SASL_OK);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.ldap);
        dir.sasl_answer = row.ldap;
        // Leaves the two binds of this exchange in the list: entry 0 asks for the challenge and
        // entry 1 carries the answer.
        dir.sasl_binds.clear();
        EXPECT_EQ(cram("dora " + kDigest), row.sasl);
        // The answer names the entry, not the client's name.
        ASSERT_EQ(dir.sasl_binds.size(), 2u);
        EXPECT_EQ(dir.sasl_binds[1], dir.dn + "/CRAM-MD5/" + dir.dn + " " + kDigest);
        if (row.sasl == SASL_OK) { EXPECT_EQ(username(), "dora"); }
    }
    // The connection is still that of the last row, LDAP_OTHER, so this is the text for code 80.
    EXPECT_EQ(detail(), "LDAP bind error: Other (e.g., implementation specific) error (80)");
    EXPECT_EQ(dir.filters.back(), "(uid=dora)");
    EXPECT_TRUE(dir.simple_binds.empty()) << "the CRAM-MD5 search is made without a bind";
}

TEST_F(SaslLdapScripted, CramAnswersRefused) {
    ASSERT_EQ(start_sasl(), SASL_OK);
    struct Row {
        const char *what;
        std::string answer;
        int sasl;
    };
    // An answer is a name, a blank and 32 digits. The shortest has 34 characters, so one letter
    // with the digest, 33, is refused; a name of 254 makes 287 and passes, one of 255 makes 288
    // and does not. The row with a NUL gives its length, 6, as the string would otherwise end at
    // that NUL.
    const Row rows[] = {
        {"too short", "d" + kDigest, SASL_BADPROT},
        {"no blank before the digest", "dora-" + kDigest, SASL_BADPROT},
        {"too long", std::string(255, 'u') + " " + kDigest, SASL_BADPROT},
        {"a line feed in the name", "do\nra " + kDigest, SASL_BADPROT},
        {"a NUL in the name", std::string("do\0ra ", 6) + kDigest, SASL_BADPROT},
        {"not UTF-8", "d\xffra " + kDigest, SASL_BADPROT},
        {"the longest name", std::string(254, 'u') + " " + kDigest, SASL_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        dir.sasl_binds.clear();
        EXPECT_EQ(cram(row.answer), row.sasl);
        // The one bind left after a refusal is the request for the challenge, made before the
        // client answered.
        EXPECT_EQ(dir.sasl_binds.size(), row.sasl == SASL_OK ? 2u : 1u) << "refused answers are not relayed";
    }

    dir.dn = "";
    EXPECT_EQ(cram("dora " + kDigest), SASL_NOUSER);
    // The DN takes the place of the client's name in the relayed answer: 9 and 470 characters make
    // 479, and the blank and the digest bring that to 512. The client's own answer is short, so
    // its length check does not catch this.
    dir.dn = "uid=dora," + std::string(470, 'o');
    EXPECT_EQ(cram("dora " + kDigest), SASL_BADPARAM);
    EXPECT_EQ(detail(), "LDAP DN too long");

    // A challenge handed in (a replay) cannot be the directory's.
    ASSERT_EQ(init(), SASL_OK);
    void *ctx = nullptr;
    EXPECT_EQ(g->server_plug[0].mech_new(g, sparams(), "<1.2@x>", 7, &ctx), SASL_BADPARAM);
    // Client data before the challenge.
    ASSERT_EQ(g->server_plug[0].mech_new(g, sparams(), nullptr, 0, &ctx), SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    sasl_out_params_t oparams{};
    // The server has to speak first in CRAM-MD5, so data arriving while no challenge is out is a
    // protocol error.
    EXPECT_EQ(g->server_plug[0].mech_step(ctx, sparams(), "x", 1, &out, &outlen, &oparams), SASL_BADPROT);
    g->server_plug[0].mech_dispose(ctx, sparams()->utils);
}

// The search account goes to the configured server alone.
TEST_F(SaslLdapScripted, ReferralsAreRebound) {
    opts.values = {{"SERVER", "dir.site-a.example:1389"},
                   {"BASEDN", kBase},
                   {"LDAP_SEARCHACCT_DN", kAccount},
                   {"LDAP_SEARCHACCT_PASSWORD", kAccountPassword}};
    ASSERT_EQ(init(), SASL_OK);
    struct Row {
        const char *url;
        int result;
    };
    // A rebind passes only if scheme, host and port all match the configured server. The host is
    // compared without regard to case and as a whole, so a longer name that merely begins with it
    // fails. A URL without a port means 389, which is not 1389.
    const Row rows[] = {
        {"ldap://dir.site-a.example:1389/o=site-a", LDAP_SUCCESS},
        {"ldap://DIR.site-a.example:1389/", LDAP_SUCCESS},
        {"ldap://elsewhere.example:1389/o=site-a", LDAP_OTHER},
        {"ldap://dir.site-a.example/o=site-a", LDAP_OTHER},
        {"ldap://dir.site-a.example:389/o=site-a", LDAP_OTHER},
        {"ldaps://dir.site-a.example:1389/o=site-a", LDAP_OTHER},
        {"ldap://dir.site-a.example.evil.example:1389/", LDAP_OTHER},
        {"not a url", LDAP_OTHER},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        dir.simple_binds.clear();
        // Called as the library would on following a referral, with the source's record as the
        // parameter. The handle is just an address; it was not opened, so the count of open
        // handles is not touched.
        EXPECT_EQ(sasl_ldap::ldap_rebind(reinterpret_cast<LDAP *>(&handles[1]), row.url, LDAP_REQ_SEARCH, 1, g),
                  row.result);
        // A refused URL must lead to no bind at all, since the attempt alone would send the
        // account's password to that server.
        EXPECT_EQ(dir.simple_binds, row.result == LDAP_SUCCESS
                                        ? std::vector<std::string>{std::string(kAccount) + "/" + kAccountPassword}
                                        : std::vector<std::string>{});
    }
    // A bind that the right server refuses also ends as LDAP_OTHER; the directory's own code is
    // not passed on.
    dir.account_bind = LDAP_INVALID_CREDENTIALS;
    EXPECT_EQ(sasl_ldap::ldap_rebind(reinterpret_cast<LDAP *>(&handles[1]), rows[0].url, LDAP_REQ_SEARCH, 1, g),
              LDAP_OTHER);

    // Under a TLS mode the account goes over TLS only.
    dir.account_bind = LDAP_SUCCESS;
    opts.values["LDAP_TLS_MODE"] = "1";
    ASSERT_EQ(init(), SASL_OK);
    // Mode 1 lets a user's check go on in clear when StartTLS fails, but the rebind is stricter:
    // without TLS in place on the handle it fails before any bind, even for the configured server.
    for (const int tls : {0, 1}) {
        SCOPED_TRACE(tls);
        dir.tls_inplace = tls;
        dir.simple_binds.clear();
        EXPECT_EQ(sasl_ldap::ldap_rebind(reinterpret_cast<LDAP *>(&handles[1]), rows[0].url, LDAP_REQ_SEARCH, 1, g),
                  tls ? LDAP_SUCCESS : LDAP_OTHER);
        EXPECT_EQ(dir.simple_binds.size(), tls ? 1u : 0u);
    }
}

// ---- Registration -----------------------------------------------------------------------------------

class SaslLdapGlue : public vorl_sasl_test::SiteASasl {};

// The names in the order in which the framework holds its sources; empty while no framework is up.
std::vector<std::string> registered_sources() {
    std::vector<std::string> names;
    for (int i = 0; sasl_server && i < sasl_server->splug_count; ++i) names.push_back(sasl_server->spluglist[i].name);
    return names;
}

TEST_F(SaslLdapGlue, TheSourceComesFirstWhenConfigured) {
    const std::string security = "[RULESET=default]\nENABLE=LDAP/*\n"
                                 "[AUTH_SOURCE=LDAP]\nSERVER=127.0.0.1:1389\nBASEDN=ou=accounts,o=site-a\n";
    // The options come through the security file here, not through the callbacks of the tests
    // above, so the registration runs as configured by a site.
    start(&security);
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    const std::vector<std::string> names = registered_sources();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "BUILT-IN");
    EXPECT_EQ(names[1], "LDAP");
    sasl_conn_t *c = nullptr;
    ASSERT_EQ(vorl_sasl_new("smtp", nullptr, 0, &c), SASL_OK);
    EXPECT_EQ(vorl_sasl_test::enabled(c), (std::vector<std::string>{"LDAP/CRAM-MD5", "LDAP/PLAIN"}));
    vorl_sasl_server_dispose(&c);
    // The default CA file lies in the installation's table directory.
    const vstring &ca = sasl_ldap::dflt_cacertfile;
    // Built from body and length, so the check covers the exact extent of the string.
    EXPECT_EQ(std::string(ca.body, static_cast<size_t>(ca.length)), inst_.table() + "/ldap-cacert.pem");
}

// The security option file's getter answers each option in one buffer
// of the connection's, overwritten by the next answer: every option keeps
// its own value all the same.
TEST_F(SaslLdapGlue, EachOptionFromTheSecurityFileKeepsItsValue) {
    const std::string security = std::string("[RULESET=default]\nENABLE=LDAP/*\n[AUTH_SOURCE=LDAP]\n"
                                             "LDAP_ATTRIBUTE=mail\nLDAP_SEARCHACCT_DN=") +
                                 kAccount + "\nLDAP_SEARCHACCT_PASSWORD=" + kAccountPassword +
                                 "\nLDAP_CACERTFILE=/srv/dir-ca.pem\nSERVER=127.0.0.1:1389\n"
                                 "BASEDN=ou=accounts,o=site-a\nLDAP_TLS_MODE=1\n";
    start(&security);
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    const ldapglob *g = nullptr;
    // Looks the source up by name and takes the record from its first mechanism. If it was not
    // registered, g stays null and the ASSERT below stops the test before the record is read.
    for (int i = 0; sasl_server && i < sasl_server->splug_count; ++i)
        if (std::string(sasl_server->spluglist[i].name) == "LDAP")
            g = static_cast<const ldapglob *>(sasl_server->spluglist[i].list[0].glob_context);
    ASSERT_NE(g, nullptr);
    // A field that merely pointed into the shared buffer would show the text of whichever option
    // was asked for last, so the values are all different from each other.
    EXPECT_STREQ(g->server, "127.0.0.1");
    EXPECT_EQ(g->port, 1389);
    EXPECT_STREQ(g->basedn, "ou=accounts,o=site-a");
    EXPECT_STREQ(g->attribute, "mail");
    EXPECT_STREQ(g->searchacct_dn, kAccount);
    EXPECT_STREQ(g->searchacct_pwd, kAccountPassword);
    EXPECT_STREQ(sasl_ldap::searchacct_pwd, kAccountPassword);
    EXPECT_STREQ(g->cacertfile, "/srv/dir-ca.pem");
    EXPECT_EQ(g->tls_mode, 1);
}

} // namespace
