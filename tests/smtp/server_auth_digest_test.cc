// server_auth_digest_test.cc - DIGEST-MD5 through the SMTP server's AUTH
// on site-a, end to end: swaks (with Authen::SASL) logs in over a real
// socket against the framework with a DIGEST-MD5 source of the test's own
// (tests/sasl/digest_source.h), takes the rspauth challenge and sends a
// message; a wrong password is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sasl/digest_source.h"
#include "smtp/server_kit.h"
#include "smtp/smtp_seams.h"
#include "support/testkit.h"

namespace {

const char kHost[] = "mx.site-a.example";

int digest_option(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (strcmp(option, "ENABLE") != 0) return SASL_FAIL;
    *result = "PASSDB/DIGEST-MD5";
    if (len != nullptr) *len = unsigned(strlen(*result));
    return SASL_OK;
}
const sasl_callback_t kOptions[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(digest_option)), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

int digest_connection(const char *service, const char *realm, unsigned, const char *, const char *, const char *,
                      unsigned, int, sasl_conn_t **pconn) {
    static std::string kept; // the framework keeps the realm's pointer
    kept = realm != nullptr ? realm : "";
    return sasl_server_new(service, kHost, realm != nullptr ? kept.c_str() : nullptr, nullptr, nullptr, kOptions, 0,
                           pconn);
}

class SaslDigestSmtp : public vorl::test::SiteASession {
  protected:
    void SetUp() override {
        SiteASession::SetUp();
        saved_ = *channel_;
        channel_->sasl = MM_SASL_MAY_SERVER;
        ASSERT_EQ(sasl_server_init(nullptr, "smtp"), SASL_OK);
        source_.name = "PASSDB";
        source_.users["bob"] = "tanstaaf";
        ASSERT_EQ(source_.add(0), SASL_OK);
        vorl::smtp::sasl_server_new_d = digest_connection;
    }
    void TearDown() override {
        vorl::smtp::sasl_server_new_d = stand_in_;
        sasl_done();
        *channel_ = saved_;
        SiteASession::TearDown();
    }

    std::string swaks(int port, const std::string &pass, int *status) {
        return vorl::test::run_command(
            "timeout 60 " + swaks_ + " --server 127.0.0.1 --port " + std::to_string(port) +
                " --ehlo client.example --from bob@site-a.example --to root@site-a.example"
                " --auth DIGEST-MD5 --auth-user bob --auth-password " + pass + " 2>&1",
            status);
    }

    const std::string swaks_ = vorl::test::find_program("swaks");
    decltype(vorl::smtp::sasl_server_new_d) stand_in_ = vorl::smtp::sasl_server_new_d;
    mm_channel saved_;
    sasl_test::DigestSource source_;
};

TEST_F(SaslDigestSmtp, SwaksLogsInAndSendsAMessage) {
    VORL_REQUIRE_PEER(!swaks_.empty(), "swaks (Debian swaks with libauthen-sasl-perl)");
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    int status = -1;
    const std::string out = swaks(server.port(), "tanstaaf", &status);
    server.finish();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("AUTH DIGEST-MD5"), std::string::npos) << out;
    // "rspauth=" and a digit or a letter: the twelfth base64 character
    // depends on the next byte, so only the first ten are fixed.
    EXPECT_NE(out.find("<-  334 cnNwYXV0aD"), std::string::npos) << out; // answered empty
    EXPECT_NE(out.find("<-  235 2.7.0 DIGEST-MD5 authentication successful."), std::string::npos) << out;
    EXPECT_NE(out.find("<-  250 2.5.0 Ok."), std::string::npos) << out;
    EXPECT_EQ(source_.looked_up.size(), 1u);
    EXPECT_EQ(server.results, std::vector<rp_replyval>{RP_OK});
}

TEST_F(SaslDigestSmtp, AWrongPasswordIsRefused) {
    VORL_REQUIRE_PEER(!swaks_.empty(), "swaks (Debian swaks with libauthen-sasl-perl)");
    vorl::test::SmtpTestServer server(&ctx_, channel_);
    int status = -1;
    const std::string out = swaks(server.port(), "nope", &status);
    server.finish();
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("<** 535 "), std::string::npos) << out;
    EXPECT_EQ(out.find("235 "), std::string::npos) << out;
}

} // namespace
