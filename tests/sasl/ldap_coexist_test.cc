// ldap_coexist_test.cc - the LDAP password source binding through libldap
// while our SASL server runs other exchanges in the same process.
//
// The test program links libldap, which brings the system SASL library;
// the source reaches libldap through the on-demand loader.  libldap's SASL
// client start goes to libsasl2 before, between and after our exchanges,
// and neither side's state reaches the other: a CRAM-MD5 exchange of ours
// left open across the source's directory binds still completes, and the
// source's PLAIN checks bind as the entry on the fixture's directory.
#include <gtest/gtest.h>

#include <string>

#include "config/ldap_library.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_sources.h"
#include "sasl/test_sources.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/sasl/sasl.h"

namespace {

// libldap's own SASL client mechanisms (from libsasl2), or none.
bool libldap_lists_mechanisms() {
    char **mechs = nullptr;
    return ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &mechs) == LDAP_OPT_SUCCESS && mechs && *mechs;
}

TEST(SaslLdapCoexist, TheSourceBindsBetweenTheStepsOfAnotherExchange) {
    const vorl::test::SlapdState servers = vorl::test::read_slapd_state(VORL_SLAPD_STATE);
    VORL_REQUIRE_PEER(servers.unavailable.empty(), servers.unavailable);
    ASSERT_TRUE(libldap_lists_mechanisms()) << "libldap's SASL client start did not reach libsasl2";
    sasl_mutex_alloc_t *const our_mutex_alloc = sasl_utils.mutex_alloc;

    sasl_test::Options opts;
    opts.values["ENABLE"] = "PASSDB/CRAM-MD5,LDAP/PLAIN";
    opts.values["SERVER"] = "127.0.0.1:" + std::to_string(servers.plain_port);
    opts.values["BASEDN"] = "ou=accounts,o=site-a";
    ASSERT_EQ(sasl_server_init(opts.callbacks(), "coexist"), SASL_OK);
    sasl_test::TestSource passdb("PASSDB", {"CRAM-MD5"});
    passdb.add_user("alice", "alice-secret-1");
    ASSERT_EQ(passdb.add(), SASL_OK);
    ASSERT_EQ(sasl_server_add_plugin("LDAP", sasl_ldap_init), SASL_OK);

    auto new_conn = [&](sasl_conn_t **conn) {
        ASSERT_EQ(sasl_server_new("smtp", "mx.site-a.example", nullptr, nullptr, nullptr, opts.callbacks(), 0, conn),
                  SASL_OK);
        sasl_security_properties_t props{};
        props.max_ssf = 256; // plaintext mechanisms allowed
        sasl_setprop(*conn, SASL_SEC_PROPS, &props);
    };
    auto source = [](sasl_conn_t *conn) {
        const void *s = nullptr;
        return sasl_getprop(conn, SASL_AUTHSOURCE, &s) == SASL_OK && s ? std::string(static_cast<const char *>(s))
                                                                      : std::string();
    };
    sasl_conn_t *cram = nullptr, *plain = nullptr;
    new_conn(&cram);
    new_conn(&plain);

    // Our CRAM-MD5 exchange is left at its challenge ...
    const char *out = nullptr;
    unsigned outlen = 0;
    ASSERT_EQ(sasl_server_start(cram, "CRAM-MD5", nullptr, 0, &out, &outlen), SASL_CONTINUE);
    const std::string challenge(out, outlen);

    // ... while the LDAP source searches and binds through libldap.
    struct Row {
        const char *user, *pass;
        int result;
    };
    for (const Row &row : {Row{"dora", "dora-secret", SASL_OK}, Row{"dora", "dora-secret2", SASL_BADAUTH}}) {
        SCOPED_TRACE(row.pass);
        const std::string msg = sasl_test::plain_message("", row.user, row.pass);
        EXPECT_EQ(sasl_server_start(plain, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen),
                  row.result)
            << sasl_errdetail(plain);
        EXPECT_TRUE(libldap_lists_mechanisms());
    }
    EXPECT_EQ(source(plain), "LDAP");

    const std::string answer = sasl_test::cram_response("alice", "alice-secret-1", challenge);
    EXPECT_EQ(sasl_server_step(cram, answer.data(), static_cast<unsigned>(answer.size()), &out, &outlen), SASL_OK)
        << sasl_errdetail(cram);
    EXPECT_EQ(source(cram), "PASSDB");

    // libldap's SASL start never reached our client side or our mutexes.
    EXPECT_EQ(sasl_client, nullptr);
    EXPECT_EQ(sasl_utils.mutex_alloc, our_mutex_alloc);
    sasl_dispose(&cram);
    sasl_dispose(&plain);
    sasl_done();
    EXPECT_TRUE(libldap_lists_mechanisms()) << "our sasl_done reached libsasl2";
}

} // namespace
