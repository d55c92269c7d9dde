// server_auth_passdb_test.cc - SMTP AUTH on site-a over the password
// database source, end to end: a password set through sasl_setpass logs
// in with CRAM-MD5 from swaks and from Python's smtplib, with PLAIN and
// with DIGEST-MD5 from swaks; a wrong password is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "sasl/sasl_passdb.h"
#include "sasl/sasl_plain.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_seams.h"
#include "support/testkit.h"
#include "vorl/unixdb/database.h"

namespace {

const char kHost[] = "mx.site-a.example";

// The connections' options: PASSDB enabled, and what a case adds.
std::map<std::string, std::string> options = {{"ENABLE", "PASSDB/*"}};

int passdb_option(void *, const char *, const char *option, const char **result, unsigned *len) {
    const auto it = options.find(option);
    if (it == options.end()) return SASL_FAIL;
    *result = it->second.c_str();
    if (len != nullptr) *len = unsigned(it->second.size());
    return SASL_OK;
}
const sasl_callback_t kOptions[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(passdb_option)), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// The session's connection, without the domain site-a's PORT_ACCESS gives:
// the password database's users have none, and a connection that serves a
// domain offers only sources that handle domains.
int passdb_connection(const char *service, const char *, unsigned, const char *, const char *, const char *,
                      unsigned, int, sasl_conn_t **pconn) {
    return sasl_server_new(service, kHost, nullptr, nullptr, nullptr, kOptions, 0, pconn);
}

// An old password source "SYSTEM" offering PLAIN, knowing sven only.
int old_check(void *, const sasl_utils_t *, const char *, const char *user, const char *pass, unsigned len) {
    return strcmp(user, "sven") != 0 ? SASL_NOUSER
           : std::string(pass, len) == "sven-pw" ? SASL_OK
                                                 : SASL_BADAUTH;
}
int old_step(void *ctx, sasl_server_params_t *sp, const char *in, unsigned inlen, const char **out,
             unsigned *outlen, sasl_out_params_t *op) {
    return sasl_plain_step(ctx, sp, in, inlen, out, outlen, op, nullptr, old_check);
}
int old_query(void *, sasl_server_params_t *, const char *user, int, const char **) {
    return strcmp(user, "sven") == 0 ? SASL_OK : SASL_NOUSER;
}
const sasl_server_plug_t kOldSource[] = {{"PLAIN", 0, 0, 0, nullptr, sasl_plain_new, old_step, sasl_plain_dispose,
                                          nullptr, nullptr, old_query, nullptr, nullptr, nullptr}};
int old_init(const sasl_utils_t *, const char *, int, int *version, const sasl_server_plug_t **list, int *count) {
    *version = 1;
    *list = kOldSource;
    *count = 1;
    return SASL_OK;
}

// A client-mode transition (argv port): CRAM-MD5 for sven, which only the
// old source knows, then PLAIN in the same session, then CRAM-MD5 in a new
// one.
constexpr const char *kTransition = R"PY(
import smtplib, sys
port = int(sys.argv[1])
def session():
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    s.ehlo('client.example')
    s.user, s.password = 'sven', 'sven-pw'
    return s
def attempt(s, mech, how):
    try:
        print(mech, s.auth(mech, how)[0])
    except smtplib.SMTPAuthenticationError as e:
        print(mech, e.smtp_code, e.smtp_error.decode())
s = session()
attempt(s, 'CRAM-MD5', s.auth_cram_md5)
attempt(s, 'PLAIN', s.auth_plain)
s.quit()
s = session()
attempt(s, 'CRAM-MD5', s.auth_cram_md5)
s.quit()
)PY";

// Logs in with CRAM-MD5 (argv port, user, password) and sends a message.
constexpr const char *kSmtplib = R"PY(
import smtplib, sys
port, user, pw = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = smtplib.SMTP('127.0.0.1', port, timeout=30)
s.ehlo('client.example')
s.user, s.password = user, pw
try:
    code, text = s.auth('CRAM-MD5', s.auth_cram_md5)
except smtplib.SMTPAuthenticationError as e:
    print('refused', e.smtp_code)
    s.quit()
    sys.exit(0)
print('auth', code)
s.sendmail(user + '@site-a.example', ['root@site-a.example'], 'Subject: hi\r\n\r\nhello\r\n')
print('sent')
s.quit()
)PY";

class SaslPassdbSmtp : public vorl::test::SiteASession {
protected:
    void change_site() override { inst_.set_tailor("VORL_PASSWORD_DATABASE", inst_.table() + "/password"); }
    void SetUp() override {
        SiteASession::SetUp();
        saved_channel_ = *channel_;
        channel_->sasl = MM_SASL_MAY_SERVER;
        ASSERT_EQ(sasl_server_init(nullptr, "smtp"), SASL_OK);
        ASSERT_EQ(sasl_server_add_plugin("PASSDB", sasl_vorlpass_init), SASL_OK);
        ASSERT_EQ(sasl_server_add_plugin("SYSTEM", old_init), SASL_OK);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(sasl_server_new("smtp", kHost, nullptr, nullptr, nullptr, kOptions, 0, &conn), SASL_OK);
        EXPECT_EQ(sasl_setpass(conn, "bob", "tanstaaf", 0, nullptr, 0, SASL_SET_CREATE), SASL_OK);
        sasl_dispose(&conn);
        vorl::smtp::sasl_server_new_d = passdb_connection;
    }
    void TearDown() override {
        vorl::smtp::sasl_server_new_d = stand_in_;
        options = {{"ENABLE", "PASSDB/*"}};
        sasl_done();
        os_close_database(password_database);
        *channel_ = saved_channel_;
        SiteASession::TearDown();
    }

    std::string swaks(int port, const std::string &mech, const std::string &pass, int *status) {
        return vorl::test::run_command("timeout 60 " + swaks_ + " --server 127.0.0.1 --port " + std::to_string(port) +
                                           " --ehlo client.example --from bob@site-a.example --to root@site-a.example"
                                           " --auth " +
                                           mech + " --auth-user bob --auth-password " + pass + " 2>&1",
                                       status);
    }

    const std::string swaks_ = vorl::test::find_program("swaks");
    decltype(vorl::smtp::sasl_server_new_d) stand_in_ = vorl::smtp::sasl_server_new_d;
    mm_channel saved_channel_;
};

TEST_F(SaslPassdbSmtp, SwaksLogsInWithEachMechanism) {
    VORL_REQUIRE_PEER(!swaks_.empty(), "swaks (Debian swaks with libauthen-sasl-perl)");
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    for (const char *mech : {"CRAM-MD5", "PLAIN", "DIGEST-MD5"}) {
        int status = -1;
        const std::string out = swaks(server.port(), mech, "tanstaaf", &status);
        EXPECT_EQ(status, 0) << mech << "\n" << out;
        EXPECT_NE(out.find(std::string("<-  235 2.7.0 ") + mech + " authentication successful."), std::string::npos)
            << out;
        EXPECT_NE(out.find("<-  250 2.5.0 Ok."), std::string::npos) << out;
    }
    for (const char *mech : {"CRAM-MD5", "PLAIN", "DIGEST-MD5"}) {
        int status = -1;
        const std::string out = swaks(server.port(), mech, "tanstaaF", &status);
        EXPECT_NE(status, 0) << mech << "\n" << out;
        EXPECT_NE(out.find("<** 535 "), std::string::npos) << mech << "\n" << out;
    }
    server.finish();
}

TEST_F(SaslPassdbSmtp, SmtplibLogsInWithCramMd5) {
    vorl::test::TempDir dir;
    const std::string script = dir.write("cram_login.py", kSmtplib);
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    int status = -1;
    std::string out = vorl::test::run_command(
        "timeout 60 /usr/bin/python3 " + script + " " + std::to_string(server.port()) + " bob tanstaaf 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "auth 235\nsent\n");
    out = vorl::test::run_command(
        "timeout 60 /usr/bin/python3 " + script + " " + std::to_string(server.port()) + " bob wrong 2>&1", &status);
    EXPECT_EQ(out, "refused 535\n");
    server.finish();
}

// Client mode: CRAM-MD5 of a user only the old source knows asks for a
// password change, the PLAIN login after it fills the password database,
// and CRAM-MD5 then works.
TEST_F(SaslPassdbSmtp, ClientTransitionFillsTheDatabase) {
    options["TRANSITION_CRITERIA"] = "CLIENT";
    options["TRANSITION_FROM"] = "SYSTEM/*";
    vorl::test::TempDir dir;
    const std::string script = dir.write("transition.py", kTransition);
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    int status = -1;
    const std::string out = vorl::test::run_command(
        "timeout 60 /usr/bin/python3 " + script + " " + std::to_string(server.port()) + " 2>&1", &status);
    server.finish();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "CRAM-MD5 422 4.7.12 Try changing your password (A transition is needed to use the specified "
                   "mechanism).\nPLAIN 235\nCRAM-MD5 235\n");
}

} // namespace
