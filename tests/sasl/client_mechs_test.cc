// The client mechanisms: whole exchanges against gsasl --server (a process
// of its own, over base64 lines), and the messages each mechanism refuses.
#include <string>
#include <vector>

#include "client_fixture.h"

namespace sasl_client_test {
namespace {

// A skip in SetUp keeps the test body from running, but TearDown still runs, with conn null. USER
// and PASS start as the account most gsasl servers below are given; a test that wants others sets
// them before connect(), which builds the callback list from these fields.
struct SaslClientGsasl : ClientSide {
    void SetUp() override {
        if (!gsasl_present()) GTEST_SKIP() << "gsasl is not installed (package gsasl)";
        cb.user = "jo";
        cb.pass = "secret";
    }
};

using SaslClientMechs = ClientSide;

// Realm, host and service have to agree with the client's side: connect() uses "smtp" and
// "mx.example.org", and the digest-uri checked below is made of those two.
const std::vector<std::string> kDigestServer{
    "--mechanism=DIGEST-MD5", "--authentication-id=jo",    "--password=secret", "--quality-of-protection=qop-auth",
    "--realm=example.org",    "--hostname=mx.example.org", "--service=smtp"};

// PLAIN without AUTHNAME sends an empty authorisation identity; with one
// that differs from USER, USER is the identity to act as.
TEST_F(SaslClientGsasl, PlainSendsBothAuthorisationForms) {
    // The expected bytes contain NULs, so each string is built with an explicit length:
    // "\0jo\0secret" is 1 + 2 + 1 + 6 = 10 and the form with "boss" in front is 14. Without it the
    // string would end at the first NUL.
    struct Case {
        const char *user;
        const char *authname; // null: no AUTHNAME callback
        std::vector<std::string> server;
        std::string sent;
    } cases[] = {
        {"jo", nullptr, {"-m", "PLAIN", "-a", "jo", "-p", "secret"}, std::string("\0jo\0secret", 10)},
        {"jo", "jo", {"-m", "PLAIN", "-a", "jo", "-p", "secret"}, std::string("\0jo\0secret", 10)},
        {"boss", "jo", {"-m", "PLAIN", "-a", "jo", "-z", "boss", "-p", "secret"}, std::string("boss\0jo\0secret", 14)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user) + "/" + (k.authname ? k.authname : "-"));
        cb.user = k.user;
        // cb is shared by the rows, so a name kept from the row before would put AUTHNAME back
        // into the callback list.
        cb.authname.reset();
        if (k.authname) cb.authname = k.authname;
        ASSERT_EQ(connect(), SASL_OK);
        const GsaslRun run = run_gsasl(conn, k.server);
        EXPECT_EQ(run.start, SASL_OK);
        EXPECT_EQ(run.last, SASL_OK);
        ASSERT_FALSE(run.sent.empty());
        EXPECT_EQ(run.sent[0], k.sent);
        EXPECT_EQ(run.exit_status, 0);
    }
    // A wrong password is refused by the server.
    cb.user = "jo";
    cb.authname.reset();
    cb.pass = "wrong";
    ASSERT_EQ(connect(), SASL_OK);
    // PLAIN brings the client no proof from the server, so the verdict is read from gsasl's exit
    // status.
    EXPECT_EQ(run_gsasl(conn, {"-m", "PLAIN", "-a", "jo", "-p", "secret"}).exit_status, 1);
}

TEST_F(SaslClientGsasl, LoginAndCramMd5Authenticate) {
    for (const char *mech : {"LOGIN", "CRAM-MD5"}) {
        SCOPED_TRACE(mech);
        cb.pass = "secret";
        ASSERT_EQ(connect(), SASL_OK);
        GsaslRun run = run_gsasl(conn, {"-m", mech, "-a", "jo", "-p", "secret"});
        EXPECT_EQ(run.last, SASL_OK);
        EXPECT_EQ(run.exit_status, 0);
        if (std::string(mech) == "LOGIN") {
            // The start yields no data for LOGIN. The two prompts draw the name and the password,
            // and the last empty string is what run_gsasl() answers, without a step, to gsasl's
            // empty line after success.
            EXPECT_EQ(run.sent, (std::vector<std::string>{"jo", "secret", ""}));
        }
        cb.pass = "wrong";
        ASSERT_EQ(connect(), SASL_OK);
        run = run_gsasl(conn, {"-m", mech, "-a", "jo", "-p", "secret"});
        EXPECT_EQ(run.exit_status, 1);
    }
}

// gsasl's command line has no hook that accepts an external identity, so
// it refuses every EXTERNAL exchange; what it was sent is shown.
TEST_F(SaslClientGsasl, ExternalSendsTheAuthorisationIdentity) {
    cb.user = "postmaster@example.org";
    ASSERT_EQ(connect(), SASL_OK);
    const GsaslRun run = run_gsasl(conn, {"-m", "EXTERNAL"});
    EXPECT_EQ(run.start, SASL_OK);
    // The identity comes from the start itself; run_gsasl() holds it back until gsasl's empty
    // first line and then sends it as the first reply.
    ASSERT_FALSE(run.sent.empty());
    EXPECT_EQ(run.sent[0], "postmaster@example.org");
}

TEST_F(SaslClientGsasl, DigestMd5AuthenticatesAndChecksTheServer) {
    ASSERT_EQ(connect(), SASL_OK);
    GsaslRun run = run_gsasl(conn, kDigestServer);
    EXPECT_EQ(run.last, SASL_OK);
    EXPECT_EQ(run.exit_status, 0);
    // Two replies are needed before sent[1] may be read: the response to the challenge, then the
    // empty answer to rspauth, after which run_gsasl() stops.
    ASSERT_GE(run.sent.size(), 2u);
    EXPECT_NE(run.sent[0].find("qop=auth"), std::string::npos) << run.sent[0];
    EXPECT_NE(run.sent[0].find("digest-uri=\"smtp/mx.example.org\""), std::string::npos) << run.sent[0];
    EXPECT_NE(run.sent[0].find("realm=\"example.org\""), std::string::npos) << run.sent[0];
    EXPECT_EQ(run.sent[1], "");

    // A flipped byte in the server's rspauth.
    ASSERT_EQ(connect(), SASL_OK);
    run = run_gsasl(conn, kDigestServer, [](int line, std::string &data) {
        if (line == 2 && !data.empty()) data.back() = data.back() == '0' ? '1' : '0';
    });
    // The failed step ends the loop before a reply goes out, so here the client's result counts
    // and not gsasl's exit status.
    EXPECT_EQ(run.last, SASL_BADSERV);

    // A wrong password: the server refuses our response.
    cb.pass = "wrong";
    ASSERT_EQ(connect(), SASL_OK);
    run = run_gsasl(conn, kDigestServer);
    EXPECT_EQ(run.exit_status, 1);
}

// Each mechanism's refusals, one exchange per row: the start (PLAIN and
// EXTERNAL send their message with it), the server messages in turn, and
// the result of the last call.
TEST_F(SaslClientMechs, RefuseUnexpectedServerDataAndOversizedValues) {
    // A challenge the client accepts, shared by the rows that must get past the first DIGEST-MD5
    // step before the second message is refused.
    const std::string chal =
        "realm=\"example.org\",nonce=\"OA6MG9tEQGm2hh\",qop="
        "\"auth\",charset=utf-8,algorithm=md5-sess";
    // Empty steps mean that the start's own result is judged. The length rows sit on both sides of
    // a limit: PLAIN takes a name of 255 bytes and a password of 256, but refuses 256 and 257.
    // LOGIN already refuses a password of 256, so the two limits are not interchangeable.
    struct Case {
        const char *name;
        const char *mech;
        std::string user, pass;
        std::vector<std::string> steps;
        int result;
    } cases[] = {
        {"CRAM-MD5 without brackets", "CRAM-MD5", "jo", "pw", {"1896.697170952@host"}, SASL_BADPROT},
        {"CRAM-MD5 only open", "CRAM-MD5", "jo", "pw", {"<1896.697170952@host"}, SASL_BADPROT},
        {"CRAM-MD5 twice", "CRAM-MD5", "jo", "pw", {"<1.2@h>", "<1.2@h>"}, SASL_BADPROT},
        {"CRAM-MD5 empty user", "CRAM-MD5", "", "pw", {"<1.2@h>"}, SASL_BADPARAM},
        {"PLAIN with server data", "PLAIN", "jo", "pw", {"x"}, SASL_BADPROT},
        {"PLAIN name of 256", "PLAIN", std::string(256, 'u'), "pw", {}, SASL_BADPARAM},
        {"PLAIN password of 257", "PLAIN", "jo", std::string(257, 'p'), {}, SASL_BADPARAM},
        {"PLAIN largest message", "PLAIN", std::string(255, 'u'), std::string(256, 'p'), {}, SASL_OK},
        {"LOGIN password of 256", "LOGIN", "jo", std::string(256, 'p'), {"Username:", "Password:"}, SASL_BADPARAM},
        {"LOGIN third prompt", "LOGIN", "jo", "pw", {"Username:", "Password:", "More:"}, SASL_BADPROT},
        {"EXTERNAL with server data", "EXTERNAL", "jo", "pw", {"x"}, SASL_BADPROT},
        {"EXTERNAL after completion", "EXTERNAL", "jo", "pw", {""}, SASL_BADPROT},
        {"DIGEST-MD5 challenge above 2048", "DIGEST-MD5", "jo", "pw", {chal + std::string(2048, ' ')}, SASL_BADPROT},
        {"DIGEST-MD5 malformed challenge", "DIGEST-MD5", "jo", "pw", {"realm=\"unterminated"}, SASL_BADPROT},
        {"DIGEST-MD5 final without rspauth", "DIGEST-MD5", "jo", "pw", {chal, "nextnonce=\"abc\""}, SASL_BADPROT},
        {"DIGEST-MD5 wrong rspauth", "DIGEST-MD5", "jo", "pw", {chal, "rspauth=" + std::string(32, '0')}, SASL_BADSERV},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // An empty name still counts as set, so the USER callback is listed and answers with
        // length 0. That is why the empty user row expects SASL_BADPARAM and not a prompt.
        cb.user = k.user;
        cb.pass = k.pass;
        ASSERT_EQ(connect(), SASL_OK);
        const char *out = nullptr;
        unsigned len = 0;
        // out is passed so that PLAIN and EXTERNAL build their message here; the length rows
        // without steps depend on that.
        int r = sasl_client_start(conn, k.mech, nullptr, &out, &len, nullptr);
        for (size_t i = 0; r == SASL_OK && i < k.steps.size(); ++i) {
            r = sasl_client_step(conn, k.steps[i].data(), static_cast<unsigned>(k.steps[i].size()), nullptr, &out,
                                 &len);
            if (r != SASL_OK) break;
        }
        EXPECT_EQ(r, k.result);
        // The connection must remember the same result it returned, for the accepted row as well
        // as for the refusals.
        EXPECT_EQ(conn->lasterr, k.result);
    }
}

// EXTERNAL against the server side's own, which accepts exactly the
// external identity.
TEST_F(SaslClientMechs, ExternalAuthenticatesToTheServersExternal) {
    ASSERT_EQ(sasl_server_init(nullptr, "tests"), SASL_OK);
    for (const char *id : {"cert-user", "someone-else"}) {
        SCOPED_TRACE(id);
        cb.user = id;
        ASSERT_EQ(connect(), SASL_OK);
        const char *out = nullptr, *mech = nullptr;
        unsigned len = 0;
        ASSERT_EQ(sasl_client_start(conn, "EXTERNAL", nullptr, &out, &len, &mech), SASL_OK);
        EXPECT_STREQ(mech, "EXTERNAL");
        sasl_conn_t *server = nullptr;
        ASSERT_EQ(sasl_server_new("smtp", "mx.example.org", nullptr, nullptr, nullptr, nullptr, 0, &server), SASL_OK);
        // The server's external identity stays "cert-user" in both turns, so the second client
        // asks for a name it doesn't hold and gets SASL_NOAUTHZ.
        ASSERT_EQ(sasl_setprop(server, SASL_AUTH_EXTERNAL, "cert-user"), SASL_OK);
        const char *sout = nullptr;
        unsigned slen = 0;
        // The client's bytes go straight to the server, without base64, while the client
        // connection that produced them is still alive.
        EXPECT_EQ(sasl_server_start(server, "EXTERNAL", out, len, &sout, &slen),
                  std::string(id) == "someone-else" ? SASL_NOAUTHZ : SASL_OK);
        // TearDown disposes only of conn, so each turn has to end its own server connection.
        sasl_dispose(&server);
    }
}

TEST_F(SaslClientMechs, DigestMd5ParseFailuresNameTheAttribute) {
    cb.user = "jo";
    cb.pass = "pw";
    ASSERT_EQ(connect(), SASL_OK);
    const char *out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sasl_client_start(conn, "DIGEST-MD5", nullptr, &out, &len, nullptr), SASL_OK);
    // The value of maxbuf is the broken part, since it must be a number; the attributes before it
    // are well formed.
    const std::string bad = "realm=\"example.org\",nonce=\"abc\",qop=\"auth\",maxbuf=abc";
    EXPECT_EQ(sasl_client_step(conn, bad.data(), static_cast<unsigned>(bad.size()), nullptr, &out, &len), SASL_BADPROT);
    // The check looks for the word "attribute" alone, so the rest of the message may be reworded
    // freely.
    EXPECT_NE(std::string(sasl_errdetail(conn)).find("attribute"), std::string::npos) << sasl_errdetail(conn);
}

} // namespace
} // namespace sasl_client_test
