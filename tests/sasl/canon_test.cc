// canon_test.cc - canonical users, authorisation, EXTERNAL and requested
// auxiliary properties.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sasl/server_fixture.h"

using namespace sasl_test;

namespace {

using Splitter = int(void *, sasl_server_params_t *, const char *, unsigned, unsigned, char *, unsigned, unsigned *,
                     char *, unsigned, unsigned *);

struct Split {
    int result;
    std::string user, realm;
};

Split split(Splitter *fn, const std::string &in, unsigned flags = 0, unsigned umax = SASL_NAME_ROOM,
            unsigned rmax = SASL_NAME_ROOM) {
    char user[SASL_NAME_ROOM + 8] = "untouched", realm[SASL_NAME_ROOM + 8] = "untouched";
    unsigned ulen = 999, rlen = 999;
    int r = fn(nullptr, nullptr, in.data(), static_cast<unsigned>(in.size()), flags, user, umax, &ulen, realm, rmax,
               &rlen);
    if (r != SASL_OK) return {r, "", ""};
    EXPECT_EQ(ulen, std::strlen(user)) << in;
    EXPECT_EQ(rlen, std::strlen(realm)) << in;
    return {r, user, realm};
}

TEST(SaslCanon, PlugInsSplitNamesIntoUserAndRealm) {
    const struct {
        Splitter *fn;
        const char *in;
        unsigned flags;
        const char *user, *realm;
    } cases[] = {
        {default_canon_user, "bob", 0, "bob", ""},
        {default_canon_user, "bob@example.com", 0, "bob", "example.com"},
        {default_canon_user, "a%site@realm", 0, "a%site", "realm"},
        {default_canon_user, "a%site@realm", 1, "a", "site@realm"},
        {default_canon_user, "a@site%realm", 0, "a@site", "realm"},
        {default_canon_user, "bob@", 0, "bob", ""},
        {default_canon_user, "\"john smith\"@example.com", 0, "john smith", "example.com"},
        {default_canon_user, "\"a\\\"b\\\\c\"@r", 0, "a\"b\\c", "r"},
        {default_canon_user, "\"in@side\"@r", 0, "in@side", "r"},
        {default_canon_user, "plain\"quote@r", 0, "plain\"quote", "r"},
        {ascii_canon_user, "BoB.Smith@Example.COM", 0, "bob.smith", "Example.COM"},
        {ascii_canon_user, "\"J\\OE X\"%Site", 0, "joe x", "Site"},
        {identity_canon_user, "bob@example.com", 0, "bob@example.com", ""},
        {identity_canon_user, "", 0, "", ""},
    };
    for (const auto &k : cases) {
        Split s = split(k.fn, k.in, k.flags);
        EXPECT_EQ(s.result, SASL_OK) << k.in;
        EXPECT_EQ(s.user, k.user) << k.in << " flags " << k.flags;
        EXPECT_EQ(s.realm, k.realm) << k.in << " flags " << k.flags;
    }
}

TEST(SaslCanon, NamesThatDoNotFitTheirRoomOverflow) {
    const std::string fits(255, 'u'), over(256, 'u');
    for (Splitter *fn : {default_canon_user, ascii_canon_user, identity_canon_user}) {
        EXPECT_EQ(split(fn, fits).result, SASL_OK);
        EXPECT_EQ(split(fn, over).result, SASL_BUFOVER);
    }
    EXPECT_EQ(split(default_canon_user, "u@" + over).result, SASL_BUFOVER);
    EXPECT_EQ(split(default_canon_user, over + "@r").result, SASL_BUFOVER);
    EXPECT_EQ(split(default_canon_user, "user@realm", 0, 5, 6).result, SASL_OK);
    EXPECT_EQ(split(default_canon_user, "user@realm", 0, 4, 6).result, SASL_BUFOVER);
    EXPECT_EQ(split(default_canon_user, "user@realm", 0, 5, 5).result, SASL_BUFOVER);
}

// ---- Through a connection ----------------------------------------------------------------

using SaslCanonConn = ServerCase;

TEST_F(SaslCanonConn, CanonUserFillsTheResultsWithTheConnectionsRealm) {
    opts.values["TRANSLATE"] = "ascii-nocase";
    sasl_conn_t *c = connect("smtp", "example.com");
    sasl_out_params_t op{};
    ASSERT_EQ(canon_user(c, "Alice", 0, "BOB@Other.org", 0, 0, &op), SASL_OK);
    EXPECT_EQ(std::string(op.user, op.ulen), "alice");
    EXPECT_EQ(std::string(op.user_realm, op.urlen), "example.com");
    EXPECT_EQ(std::string(op.authid, op.alen), "bob");
    EXPECT_EQ(std::string(op.auth_realm, op.arlen), "Other.org");

    // The same identity written twice is one identity.
    ASSERT_EQ(canon_user(c, "Bob", 3, "bob@EXAMPLE.com", 0, 0, &op), SASL_OK);
    EXPECT_EQ(std::string(op.authid, op.alen), "bob");
    EXPECT_EQ(std::string(op.auth_realm, op.arlen), "EXAMPLE.com");
    ASSERT_EQ(canon_user(c, "Bob", 3, "bob@example.com", 0, 0, &op), SASL_OK);
    EXPECT_EQ(op.authid, op.user);
    EXPECT_EQ(op.auth_realm, op.user_realm);

    EXPECT_EQ(canon_user(nullptr, "a", 0, "a", 0, 0, &op), SASL_BADPARAM);
    const std::string over(300, 'x');
    EXPECT_EQ(canon_user(c, over.c_str(), 0, nullptr, 0, 0, &op), SASL_BUFOVER);
    EXPECT_EQ(op.user, nullptr);
}

TEST_F(SaslCanonConn, AuthorisationDemandsOneIdentityInTheServedDomain) {
    TestSource &drovenex = source("DROVENEX", {"PLAIN"}, SASL_FEAT_DOMAIN);
    drovenex.add_user("bob", "pw");
    drovenex.add_user("bob@other.org", "pw");
    sasl_conn_t *plain = connect();
    EXPECT_EQ(start_plain(plain, "alice", "bob", "pw"), SASL_NOAUTHZ);
    EXPECT_STREQ(sasl_errdetail(plain), "User 'bob@' not authorized to login as 'alice@'");
    EXPECT_EQ(start_plain(plain, "bob", "bob", "pw"), SASL_OK);
    // Names from the client reach the text without their control characters.
    EXPECT_EQ(start_plain(plain, "eve\r\n250 OK", "bob", "pw"), SASL_NOAUTHZ);
    EXPECT_STREQ(sasl_errdetail(plain), "User 'bob@' not authorized to login as 'eve  250 OK@'");

    sasl_conn_t *c = connect("smtp", "example.com");
    EXPECT_EQ(start_plain(c, "alice", "bob", "pw"), SASL_NOAUTHZ);
    EXPECT_STREQ(sasl_errdetail(c), "User 'bob@example.com' not authorized to login as 'alice@example.com'");
    EXPECT_EQ(start_plain(c, "bob@example.com", "bob", "pw"), SASL_OK);
    EXPECT_EQ(start_plain(c, "", "bob@other.org", "pw"), SASL_NOAUTHZ);
    EXPECT_STREQ(sasl_errdetail(c), "Attempt to use account in unauthorized domain: 'bob@other.org'");
    // Without a served domain, a realm is one nobody serves.
    EXPECT_EQ(start_plain(plain, "", "bob@other.org", "pw"), SASL_NOAUTHZ);
    EXPECT_EQ(start_plain(connect("smtp", nullptr, SASL_SECFLAG_ANYDOMAIN), "", "bob@other.org", "pw"), SASL_OK);
}

TEST_F(SaslCanonConn, AProxyPolicyCallbackDecides) {
    source("DROVENEX", {"PLAIN"}, SASL_FEAT_DOMAIN).add_user("bob", "pw");
    opts.proxy = true;
    sasl_conn_t *c = connect("smtp", "example.com");
    EXPECT_EQ(start_plain(c, "alice", "bob", "pw"), SASL_OK);
    EXPECT_EQ(username(c), "alice");
    ASSERT_EQ(opts.proxy_asked.size(), 1u);
    EXPECT_EQ(opts.proxy_asked[0], "bob@example.com>alice@example.com");
    opts.proxy_result = SASL_NOAUTHZ;
    EXPECT_EQ(start_plain(c, "bob", "bob", "pw"), SASL_NOAUTHZ);
    EXPECT_EQ(c->oparams.doneflag, 0);
}

TEST_F(SaslCanonConn, ExternalAcceptsExactlyTheExternalIdentity) {
    EXPECT_EQ(defexternal.security_flags, 5u);
    EXPECT_EQ(defexternal.features, unsigned(SASL_FEAT_DOMAIN));
    void *state = nullptr;
    EXPECT_EQ(defexternal.mech_new(nullptr, nullptr, "chal", 4, &state), SASL_BADPARAM);

    sasl_conn_t *c = connect();
    auto ext = [&](const char *in, unsigned len) {
        const char *out = "x";
        unsigned outlen = 9;
        int r = sasl_server_start(c, "EXTERNAL", in, len, &out, &outlen);
        EXPECT_EQ(outlen, 0u);
        return r;
    };
    EXPECT_EQ(ext("cert-user", 9), SASL_TOOWEAK); // no identity: not enabled
    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, "cert-user"), SASL_OK);
    EXPECT_EQ(ext("cert-user", 9), SASL_OK);
    EXPECT_EQ(username(c), "cert-user");
    EXPECT_EQ(asource(c), "BUILT-IN");
    EXPECT_EQ(c->oparams.doneflag, 1);
    EXPECT_EQ(ext("cert-user-and-more", 9), SASL_OK); // only the given length counts
    EXPECT_EQ(ext("someone", 7), SASL_NOAUTHZ);
    EXPECT_EQ(ext("cert-use", 8), SASL_NOAUTHZ);
    // Empty or absent client data names nobody, which is not the identity.
    EXPECT_EQ(ext("", 0), SASL_NOAUTHZ);
    EXPECT_EQ(ext(nullptr, 0), SASL_NOAUTHZ);
    opts.proxy = true;
    sasl_conn_t *policy = connect();
    ASSERT_EQ(sasl_setprop(policy, SASL_AUTH_EXTERNAL, "cert-user"), SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(policy, "EXTERNAL", "someone", 7, &out, &outlen), SASL_OK);
    EXPECT_EQ(opts.proxy_asked.back(), "cert-user@>someone@");
}

TEST_F(SaslCanonConn, AuxpropRequestsFitTheRoomOrAreAllocated) {
    sasl_conn_t *c = connect();
    EXPECT_EQ(sasl_auxprop_request(nullptr, nullptr), SASL_BADPARAM);
    EXPECT_EQ(sasl_auxprop_get(nullptr), nullptr);
    auto ids = [](const std::vector<uint32_t> &want, sasl_auxprop_t *list) {
        std::vector<uint32_t> got;
        for (; list->id; list++) {
            EXPECT_EQ(list->data, nullptr);
            got.push_back(list->id);
        }
        return got == want;
    };
    const uint32_t seven[] = {1, 2, 3, 4, 5, 6, 7, 0};
    ASSERT_EQ(sasl_auxprop_request(c, seven), SASL_OK);
    EXPECT_EQ(sasl_auxprop_get(c), c->aprop);
    EXPECT_TRUE(ids({1, 2, 3, 4, 5, 6, 7}, sasl_auxprop_get(c)));
    const uint32_t nine[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    ASSERT_EQ(sasl_auxprop_request(c, nine), SASL_OK);
    EXPECT_NE(sasl_auxprop_get(c), c->aprop);
    EXPECT_EQ(c->sparams.proplist, sasl_auxprop_get(c));
    EXPECT_TRUE(ids({9, 8, 7, 6, 5, 4, 3, 2, 1}, sasl_auxprop_get(c)));
    // The allocated list goes with the next request (and with the connection).
    const uint32_t one[] = {42, 0};
    ASSERT_EQ(sasl_auxprop_request(c, one), SASL_OK);
    EXPECT_EQ(sasl_auxprop_get(c), c->aprop);
    EXPECT_TRUE(ids({42}, sasl_auxprop_get(c)));
    ASSERT_EQ(sasl_auxprop_request(c, nine), SASL_OK);
}

TEST_F(SaslCanonConn, LookupsRunAfterAuthorisationWithTheirFlags) {
    register_aux_plugins();
    source("DROVENEX", {"PLAIN"}, SASL_FEAT_DOMAIN).add_user("bob", "pw");
    opts.values["AUXPROP_ENABLE"] = "localmail,+extra";
    sasl_conn_t *c = connect("smtp", "example.com");
    // No request: no lookups.
    EXPECT_EQ(start_plain(c, "", "bob", "pw"), SASL_OK);
    EXPECT_TRUE(aux_calls.empty());
    const uint32_t ids[] = {7, 0};
    ASSERT_EQ(sasl_auxprop_request(c, ids), SASL_OK);
    EXPECT_EQ(start_plain(c, "alice", "bob", "pw"), SASL_NOAUTHZ);
    EXPECT_TRUE(aux_calls.empty());
    EXPECT_EQ(start_plain(c, "", "bob", "pw"), SASL_OK);
    ASSERT_EQ(aux_calls.size(), 2u);
    EXPECT_EQ(aux_calls[0].plugin, "localmail");
    EXPECT_EQ(aux_calls[0].flags, 0u);
    EXPECT_EQ(aux_calls[1].plugin, "extra");
    EXPECT_EQ(aux_calls[1].flags, 1u);
    EXPECT_EQ(aux_calls[1].user, "bob");
    EXPECT_EQ(aux_calls[1].realm, "example.com");
    EXPECT_STREQ(sasl_auxprop_get(c)[0].data, "extra");
}

} // namespace
