// server_walk_test.cc - server exchanges over several password sources:
// moving on from sources that do not know the user, the kept challenge,
// admission, transition, and the mechanism state of each exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sasl/server_fixture.h"

using namespace sasl_test;

namespace {

using SaslServerWalk = ServerCase;

struct Reply {
    int result;
    std::string out;
};

Reply start(sasl_conn_t *c, const char *mech, const std::string *in = nullptr) {
    const char *out = nullptr;
    unsigned len = 0;
    int r = sasl_server_start(c, mech, in ? in->data() : nullptr, in ? in->size() : 0, &out, &len);
    return {r, out ? std::string(out, len) : ""};
}

Reply step(sasl_conn_t *c, const std::string &in) {
    const char *out = nullptr;
    unsigned len = 0;
    int r = sasl_server_step(c, in.data(), in.size(), &out, &len);
    return {r, out ? std::string(out, len) : ""};
}

TEST_F(SaslServerWalk, PlainMovesOnFromAnUnknownUserToTheSourceThatKnowsIt) {
    TestSource &passdb = source("PASSDB");
    TestSource &system = source("SYSTEM");
    system.add_user("bob", "secret");
    opts.values["ENABLE"] = "PASSDB/*,SYSTEM/*";
    sasl_conn_t *c = connect();
    EXPECT_EQ(start_plain(c, "", "bob", "secret"), SASL_OK);
    EXPECT_EQ(asource(c), "SYSTEM");
    EXPECT_EQ(username(c), "bob");
    EXPECT_EQ(c->oparams.doneflag, 1);
    EXPECT_EQ(passdb.step_calls, 1);
    EXPECT_EQ(system.step_calls, 1);

    // Nobody knows the user: NOUSER, and no source decided.
    EXPECT_EQ(start_plain(c, "", "carol", "x"), SASL_NOUSER);
    EXPECT_EQ(asource(c), "(none)");
    EXPECT_EQ(c->lasterr, SASL_NOUSER);
    // A user known without a password outranks the unknown user.
    passdb.add_user_nopass("dave");
    EXPECT_EQ(start_plain(c, "", "dave", "x"), SASL_NOVERIFY);
}

TEST_F(SaslServerWalk, AWrongPasswordEndsTheWalkUnlessAuthMethodTwo) {
    TestSource &passdb = source("PASSDB");
    TestSource &system = source("SYSTEM");
    passdb.add_user("bob", "old");
    system.add_user("bob", "new");
    opts.values["ENABLE"] = "PASSDB/*,SYSTEM/*";
    sasl_conn_t *c = connect();
    EXPECT_EQ(start_plain(c, "", "bob", "new"), SASL_BADAUTH);
    EXPECT_EQ(asource(c), "PASSDB");
    EXPECT_EQ(system.step_calls, 0);
    EXPECT_NE(std::string(sasl_errdetail(c)).find("wrong response at PASSDB"), std::string::npos);

    opts.values["AUTH_METHOD"] = "2, check all";
    EXPECT_EQ(start_plain(c, "", "bob", "new"), SASL_OK);
    EXPECT_EQ(asource(c), "SYSTEM");
    // With nobody accepting, the last answer stands.
    system.force("bob", "PLAIN", SASL_UNAVAIL);
    EXPECT_EQ(start_plain(c, "", "bob", "new"), SASL_UNAVAIL);
}

TEST_F(SaslServerWalk, ACramResponseReachesTheNextSourceWithTheKeptChallenge) {
    TestSource &passdb = source("PASSDB", {"CRAM-MD5"});
    TestSource &drovenex = source("DROVENEX", {"CRAM-MD5"});
    drovenex.add_user("tim", "tanstaaf");
    opts.values["ENABLE"] = "PASSDB/*,DROVENEX/*";
    sasl_conn_t *c = connect();
    Reply first = start(c, "CRAM-MD5");
    ASSERT_EQ(first.result, SASL_CONTINUE);
    ASSERT_EQ(passdb.challenges_sent.size(), 1u);
    EXPECT_EQ(first.out, passdb.challenges_sent[0]);
    EXPECT_STREQ(c->challenge, first.out.c_str());

    Reply done = step(c, cram_response("tim", "tanstaaf", first.out));
    EXPECT_EQ(done.result, SASL_OK);
    EXPECT_EQ(asource(c), "DROVENEX");
    ASSERT_EQ(drovenex.challenges_given.size(), 1u);
    EXPECT_EQ(drovenex.challenges_given[0], first.out);
    EXPECT_TRUE(drovenex.challenges_sent.empty());
    EXPECT_EQ(c->challenge, nullptr); // forgotten on success
    EXPECT_EQ(live_states(), 0);
}

TEST_F(SaslServerWalk, ApopStartsOnlyForPop) {
    TestSource &passdb = source("PASSDB", {"APOP", "PLAIN"});
    sasl_conn_t *smtp = connect();
    EXPECT_EQ(start(smtp, "APOP").result, SASL_NOMECH);
    EXPECT_EQ(start(smtp, "apop").result, SASL_NOMECH);
    EXPECT_EQ(passdb.mech_new_calls, 0);
    EXPECT_EQ(start(smtp, "NOSUCH").result, SASL_NOMECH);

    sasl_conn_t *pop = connect("pop");
    std::string response = apop_response("bob", "pw", "<1.2@host>");
    start(pop, "APOP", &response);
    EXPECT_EQ(passdb.mech_new_calls, 1);
    EXPECT_EQ(asource(pop), "PASSDB");

    opts.values["ENABLE"] = "PASSDB/PLAIN";
    EXPECT_EQ(start(connect(), "APOP").result, SASL_TOOWEAK);
}

TEST_F(SaslServerWalk, AConnectionServingADomainAdmitsDomainSourcesOnly) {
    TestSource &passdb = source("PASSDB");
    TestSource &drovenex = source("DROVENEX", {"PLAIN"}, SASL_FEAT_DOMAIN);
    passdb.add_user("bob", "pw");
    drovenex.add_user("bob", "pw");
    drovenex.add_user("bob@other.org", "pw");
    opts.values["ENABLE"] = "PASSDB/*,DROVENEX/*";
    sasl_conn_t *c = connect("smtp", "example.com");
    EXPECT_EQ(start_plain(c, "", "bob", "pw"), SASL_OK);
    EXPECT_EQ(asource(c), "DROVENEX");
    EXPECT_EQ(passdb.mech_new_calls, 0);
    EXPECT_EQ(std::string(c->oparams.user_realm, c->oparams.urlen), "example.com");
    EXPECT_EQ(start_plain(c, "", "bob@example.com", "pw"), SASL_NOUSER);

    EXPECT_EQ(start_plain(c, "", "bob@other.org", "pw"), SASL_NOAUTHZ);
    EXPECT_STREQ(sasl_errdetail(c), "Attempt to use account in unauthorized domain: 'bob@other.org'");
    EXPECT_EQ(c->oparams.doneflag, 0);
    sasl_conn_t *any = connect("smtp", "example.com", SASL_SECFLAG_ANYDOMAIN);
    EXPECT_EQ(start_plain(any, "", "bob@other.org", "pw"), SASL_OK);
}

TEST_F(SaslServerWalk, RefusalsForStrengthOutrankUnknownUsers) {
    // PLAIN at PASSDB, SYSTEM (which claims NOPLAINTEXT) and DROVENEX, none
    // knowing the user; the options make some of them refuse.
    const struct {
        const char *restrict_list;
        unsigned demand; // security flags the connection demands
        int mech_new;    // the mech_new answer of SYSTEM and DROVENEX
        int result;
    } cases[] = {
        {nullptr, 0, SASL_OK, SASL_NOUSER},
        // In the start: a refusal is kept over mech_new's unknown user.
        {"PASSDB/PLAIN:56", 0, SASL_NOUSER, SASL_ENCRYPT},
        {nullptr, SASL_SEC_NOPLAINTEXT, SASL_NOVERIFY, SASL_TOOWEAK},
        // ENCRYPT is kept over an earlier and a later TOOWEAK.
        {"SYSTEM/PLAIN:56", SASL_SEC_NOPLAINTEXT, SASL_OK, SASL_ENCRYPT},
        // In the steps: PASSDB runs; the refusal of SYSTEM outranks the
        // unknown user at DROVENEX.
        {"SYSTEM/PLAIN:56", 0, SASL_OK, SASL_ENCRYPT},
    };
    source("PASSDB");
    TestSource &system =
        source("SYSTEM", {"PLAIN"}, 0, [](TestSource &s) { s.security_flags["PLAIN"] = SASL_SEC_NOPLAINTEXT; });
    TestSource &drovenex = source("DROVENEX");
    for (const auto &k : cases) {
        opts.values = {{"ENABLE", "PASSDB/*,SYSTEM/*,DROVENEX/*"}};
        if (k.restrict_list) opts.values["RESTRICT"] = k.restrict_list;
        sasl_conn_t *c = connect();
        sasl_security_properties_t props{};
        props.security_flags = k.demand;
        ASSERT_EQ(sasl_setprop(c, SASL_SEC_PROPS, &props), SASL_OK);
        system.mech_new_result = drovenex.mech_new_result = k.mech_new;
        EXPECT_EQ(start_plain(c, "", "nobody", "x"), k.result)
            << (k.restrict_list ? k.restrict_list : "-") << " " << k.demand;
    }
}

TEST_F(SaslServerWalk, AMissingSecretAtASourceThatSetsPasswordsAsksForTransition) {
    auto setpass = [](TestSource &s) { s.has_setpass = true; };
    TestSource &ldap = source("LDAP", {"PLAIN"}, 0, setpass);
    TestSource &system = source("SYSTEM");
    ldap.add_user_nopass("bob");
    system.add_user("bob", "pw");
    opts.values = {{"ENABLE", "LDAP/*,SYSTEM/*"}, {"TRANSITION_CRITERIA", "CLIENT"}};
    sasl_conn_t *c = connect();
    // A source that decides ends the exchange without a transition.
    EXPECT_EQ(start_plain(c, "", "bob", "pw"), SASL_OK);
    EXPECT_EQ(start_plain(c, "", "bob", "wrong"), SASL_BADAUTH);
    EXPECT_EQ(c->trans_desc, nullptr);
    // LDAP holds no secret and SYSTEM cannot check one either.
    system.force("bob", "PLAIN", SASL_NOVERIFY);
    EXPECT_EQ(start_plain(c, "", "bob", "pw"), SASL_TRANS);
    ASSERT_NE(c->trans_desc, nullptr);
    EXPECT_STREQ(c->trans_desc->plugname, "LDAP");
    EXPECT_STREQ(c->trans_user, "bob");
    EXPECT_EQ(c->trans_ok, nullptr);
    EXPECT_EQ(c->lasterr, SASL_TRANS);

    // Without transition mode the same walk reports the missing secret.
    opts.values.erase("TRANSITION_CRITERIA");
    EXPECT_EQ(start_plain(connect(), "", "bob", "pw"), SASL_NOVERIFY);
}

TEST_F(SaslServerWalk, AnUnknownUserKnownElsewhereAsksForTransition) {
    // sasl_user_exists asks every registered source, enabled or not.
    source("LDAP", {"PLAIN"}, 0, [](TestSource &s) { s.has_setpass = true; });
    source("SYSTEM").add_user("bob", "pw");
    opts.values = {{"ENABLE", "LDAP/*"}, {"TRANSITION_CRITERIA", "client"}};
    sasl_conn_t *c = connect();
    EXPECT_EQ(start_plain(c, "", "bob", "pw"), SASL_TRANS);
    EXPECT_STREQ(c->trans_desc ? c->trans_desc->plugname : "", "LDAP");
    EXPECT_EQ(start_plain(connect(), "", "nobody", "pw"), SASL_NOUSER);
}

TEST_F(SaslServerWalk, EachExchangeOwnsItsMechanismState) {
    TestSource &passdb = source("PASSDB", {"PLAIN", "ANONYMOUS"});
    passdb.add_user("bob", "pw");
    register_aux_plugins();
    opts.values["ENABLE"] = "PASSDB/*";
    opts.values["AUXPROP_ENABLE"] = "passwd";
    sasl_conn_t *c = connect();
    const uint32_t ids[] = {1, 0};
    ASSERT_EQ(sasl_auxprop_request(c, ids), SASL_OK);

    // AUTH PLAIN then "*", again and again over one session.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(start(c, "PLAIN").result, SASL_CONTINUE) << i;
        EXPECT_EQ(live_states(), 1) << i;
    }
    EXPECT_EQ(passdb.mech_dispose_calls, 4);

    // A successful exchange disposes of its state and fills the property.
    EXPECT_EQ(step(c, plain_message("", "bob", "pw")).result, SASL_OK);
    EXPECT_EQ(live_states(), 0);
    EXPECT_STREQ(sasl_auxprop_get(c)[0].data, "passwd");
    // A step after the end belongs to no exchange.
    EXPECT_EQ(step(c, plain_message("", "bob", "pw")).result, SASL_BADPROT);

    // A failing exchange leaves neither state nor the earlier values.
    std::string bad = plain_message("", "bob", "nope");
    EXPECT_EQ(start(c, "PLAIN", &bad).result, SASL_BADAUTH);
    EXPECT_EQ(live_states(), 0);
    EXPECT_EQ(sasl_auxprop_get(c)[0].data, nullptr);
    EXPECT_EQ(sasl_auxprop_get(c)[0].id, 1u);
    EXPECT_EQ(username(c), "bob"); // canonicalised before the check
    const void *ssf = nullptr;
    EXPECT_EQ(sasl_getprop(c, SASL_SSF, &ssf), SASL_NOTDONE);

    // A step of a continuing exchange keeps it.
    ASSERT_EQ(start(c, "ANONYMOUS").result, SASL_CONTINUE);
    EXPECT_EQ(step(c, "trace@example").result, SASL_OK);
    EXPECT_EQ(passdb.last_trace, "trace@example");
    EXPECT_EQ(live_states(), 0);
    EXPECT_EQ(passdb.mech_new_calls, passdb.mech_dispose_calls);
    ASSERT_EQ(aux_calls.size(), 2u);
    EXPECT_EQ(aux_calls[1].user, "anonymous");
}

TEST_F(SaslServerWalk, DebugLinesHidePasswords) {
    TestSource &passdb = source("PASSDB", {"PLAIN"});
    TestSource &system = source("SYSTEM", {"PLAIN"});
    (void)passdb;
    system.add_user("bob", "hunter2");
    opts.values = {{"ENABLE", "PASSDB/*,SYSTEM/*"}, {"LOG_LEVEL", "6"}};
    sasl_conn_t *c = connect();
    EXPECT_EQ(start_plain(c, "", "bob", "hunter2"), SASL_OK);
    EXPECT_TRUE(opts.logged("sasl_server_step: clientin=********"));
    EXPECT_TRUE(opts.logged("sasl_server_step: trying mechanism PASSDB/PLAIN"));
    EXPECT_TRUE(opts.logged("sasl_server_step: result=User not found (-20)"));
    EXPECT_TRUE(opts.logged("sasl_server_step: trying mechanism SYSTEM/PLAIN"));
    EXPECT_TRUE(opts.logged("sasl_server_step: result=No error (0)"));
    EXPECT_FALSE(opts.logged("hunter2"));

    opts.log.clear();
    opts.values["LOG_LEVEL"] = "4";
    EXPECT_EQ(start_plain(connect(), "", "bob", "hunter2"), SASL_OK);
    EXPECT_FALSE(opts.logged("sasl_server_step"));
}

} // namespace

// A mechanism whose success carries a last word for the client, kept in
// its exchange state (as DIGEST-MD5's rspauth): the state is overwritten
// and freed when the exchange ends, and the caller still reads the word.
namespace lastword {

struct State {
    char word[32];
};

int mech_new(void *, sasl_server_params_t *sp, const char *, unsigned, void **ctx) {
    auto *st = static_cast<State *>(sp->utils->malloc(sizeof(State)));
    if (!st) return SASL_NOMEM;
    memcpy(st->word, "rspauth=0123456789", 19);
    *ctx = st;
    return SASL_OK;
}

int mech_step(void *ctx, sasl_server_params_t *sp, const char *, unsigned, const char **out, unsigned *outlen,
              sasl_out_params_t *op) {
    int r = sp->canon_user(sp->utils->conn, "alice", 0, "alice", 0, 0, op);
    if (r != SASL_OK) return r;
    *out = static_cast<State *>(ctx)->word;
    *outlen = 18;
    return SASL_OK;
}

void mech_dispose(void *ctx, const sasl_utils_t *utils) {
    memset(ctx, 'X', sizeof(State));
    utils->free(ctx);
}

const sasl_server_plug_t plug = {"LASTWORD", 0, 1, 0, nullptr, mech_new, mech_step, mech_dispose, nullptr,
                                 nullptr,    nullptr, nullptr, nullptr, nullptr};

int init(const sasl_utils_t *, const char *, int, int *version, const sasl_server_plug_t **list, int *count) {
    *version = 1;
    *list = &plug;
    *count = 1;
    return SASL_OK;
}

}  // namespace lastword

TEST_F(SaslServerWalk, ASuccessfulExchangesLastWordOutlivesItsState) {
    ASSERT_EQ(sasl_server_add_plugin("WORDS", lastword::init), SASL_OK);
    opts.values["ENABLE"] = "WORDS/*";
    sasl_conn_t *c = connect();
    const Reply r = start(c, "LASTWORD");
    EXPECT_EQ(r.result, SASL_OK);
    EXPECT_EQ(r.out, "rspauth=0123456789");
    EXPECT_EQ(c->context, nullptr);
}
