// server_test.cc - the SASL server framework: registration, connections
// and their options, and the mechanism list offered to clients.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sasl/server_fixture.h"

using namespace sasl_test;

namespace {

using Strings = std::vector<std::string>;

// The kit's client answers against the published examples.
TEST(SaslServerKit, ClientAnswersMatchThePublishedExamples) {
    // Each answer is the user name, a space and 32 hex digits. CRAM-MD5 keys an HMAC-MD5 over the
    // challenge with the password, while APOP below hashes the challenge followed by the password.
    EXPECT_EQ(cram_response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "tim b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(apop_response("mrose", "tanstaaf", "<1896.697170952@dbc.mtview.ca.us>"),
              "mrose c4c9334bac560ecc979e58001b3e22fb");
    // The explicit length 4 is needed because the literal begins with a NUL: without it
    // std::string would stop there and compare as empty. The empty authzid still leaves its
    // separator, giving NUL, u, NUL, p.
    EXPECT_EQ(plain_message("", "u", "p"), std::string("\0u\0p", 4));
}

// ---- Registration ---------------------------------------------------------------------

TEST(SaslServerRegistry, NothingRegistersBeforeInitialisation) {
    // A plain TEST on purpose: the ServerCase fixture would call sasl_server_init in SetUp, and
    // SASL_NOTINIT could not be seen.
    TestSource s("PASSDB");
    EXPECT_EQ(s.add(), SASL_NOTINIT);
    sasl_conn_t *c = nullptr;
    EXPECT_EQ(sasl_server_new("smtp", nullptr, nullptr, nullptr, nullptr, nullptr, 0, &c), SASL_NOTINIT);
    EXPECT_EQ(c, nullptr);
}

using SaslServerRegistryCase = ServerCase;

// BUILT-IN holds slot 0, the 31-character name slot 1, and the loop fills 2 to 15. Each source
// here brings one mechanism and so does BUILT-IN, hence 16 for both counts.
TEST_F(SaslServerRegistryCase, SixteenSourcesWithNamesOfAtMost31Characters) {
    EXPECT_EQ(sasl_server->splug_count, 1); // BUILT-IN
    // Goes through unregistered() rather than source(), which expects SASL_OK from add() and would
    // fail the case on the refusals tested here.
    auto make = [&](const std::string &name) -> TestSource & { return unregistered(name); };
    EXPECT_EQ(make(std::string(32, 'L')).add(), SASL_BUFOVER);
    EXPECT_EQ(make(std::string(31, 'L')).add(), SASL_OK);
    for (int i = 2; i < SASL_MAX_PLUGINS; i++) EXPECT_EQ(make("S" + std::to_string(i)).add(), SASL_OK) << i;
    EXPECT_EQ(sasl_server->splug_count, 16);
    // The mechanism count is checked after this refusal, so it also shows that a source turned
    // away for lack of a slot adds no mechanism.
    EXPECT_EQ(make("EXTRA").add(), SASL_BUFOVER);
    EXPECT_EQ(sasl_server->mech_count, 16);
    EXPECT_STREQ(sasl_server->spluglist[1].name, std::string(31, 'L').c_str());
    EXPECT_EQ(sasl_server->spluglist[1].namelen, 31);
}

// The two refusals come before the good source, so a slot or mechanism left behind would show in
// the counts: 2 sources (BUILT-IN, PASSDB) and 3 mechanisms (EXTERNAL, PLAIN, CRAM-MD5).
TEST_F(SaslServerRegistryCase, AFailingOrForeignSourceLeavesNoTrace) {
    TestSource &wrong = unregistered("NEWER"), &failing = unregistered("BROKEN");
    TestSource &good = unregistered("PASSDB", {"PLAIN", "CRAM-MD5"});
    wrong.init_version = 2;
    failing.init_result = SASL_UNAVAIL;
    EXPECT_EQ(wrong.add(), SASL_BADVERS);
    EXPECT_EQ(failing.add(), SASL_UNAVAIL);
    EXPECT_EQ(good.add(), SASL_OK);
    EXPECT_EQ(sasl_server->splug_count, 2);
    EXPECT_EQ(sasl_server->mech_count, 3);
    // No source is called NONE, so nothing is enabled. The connection still gets a descriptor for
    // every registered mechanism, as enabling only sets a flag on it.
    opts.values["ENABLE"] = "NONE/*";
    EXPECT_EQ(descriptors(connect()), (Strings{"BUILT-IN/EXTERNAL", "PASSDB/PLAIN", "PASSDB/CRAM-MD5"}));
}

// Left zeroed, without callbacks: the case below only registers it and opens no connection that
// would translate a name with it.
sasl_canonuser_plug_t canon_plug{};
int canon_init(const sasl_utils_t *, const char *, int, int *v, sasl_canonuser_plug_t **p) {
    *v = 1;
    *p = &canon_plug;
    return SASL_OK;
}
// Differs from canon_init only in the version it reports, which is what makes registration answer
// SASL_BADVERS.
int canon_init_v2(const sasl_utils_t *, const char *, int, int *v, sasl_canonuser_plug_t **p) {
    *v = 2;
    *p = &canon_plug;
    return SASL_OK;
}

TEST_F(SaslServerRegistryCase, PlugInRegistriesHoldSixteenAndCopyTheirNames) {
    // The three canonical-user plug-ins are built in.
    ASSERT_EQ(sasl_server->uplug_count, 3);
    EXPECT_STREQ(sasl_server->cuserlist[0].plugname, "default");
    EXPECT_STREQ(sasl_server->cuserlist[1].plugname, "ascii-nocase");
    EXPECT_STREQ(sasl_server->cuserlist[2].plugname, "identity");
    EXPECT_EQ(sasl_canonuser_add_plugin("v2", canon_init_v2), SASL_BADVERS);
    // A writable buffer, overwritten after registration: a registry that kept the pointer would
    // then show "gone". Finding "mine" at index 3 also shows that the refused "v2" took no slot.
    char name[8] = "mine";
    EXPECT_EQ(sasl_canonuser_add_plugin(name, canon_init), SASL_OK);
    std::strcpy(name, "gone");
    EXPECT_STREQ(sasl_server->cuserlist[3].plugname, "mine");
    // Indexes 0 to 2 are built in and 3 is "mine", so this fills 4 to 15. Reusing one name is
    // accepted; only the full table refuses.
    for (int i = 4; i < SASL_MAX_PLUGINS; i++) EXPECT_EQ(sasl_canonuser_add_plugin("more", canon_init), SASL_OK);
    EXPECT_EQ(sasl_canonuser_add_plugin("one-too-many", canon_init), SASL_BUFOVER);
}

// ---- Connections and their options ------------------------------------------------------------

using SaslServerNew = ServerCase;

// Registration order is SYSTEM, OTHER, PASSDB, DROVENEX, yet after BUILT-IN the descriptors follow
// the default enable list: DROVENEX, PASSDB, SYSTEM. OTHER is not on that list, so it comes last
// and stays disabled, as does BUILT-IN.
TEST_F(SaslServerNew, DescriptorsFollowRegistrationAndTheDefaultEnableList) {
    source("SYSTEM");
    source("OTHER");
    source("PASSDB", {"PLAIN", "CRAM-MD5"});
    source("DROVENEX", {"CRAM-MD5"});
    sasl_conn_t *c = connect();
    EXPECT_EQ(descriptors(c), (Strings{"BUILT-IN/EXTERNAL", "DROVENEX/CRAM-MD5", "PASSDB/PLAIN", "PASSDB/CRAM-MD5",
                                       "SYSTEM/PLAIN", "OTHER/PLAIN"}));
    EXPECT_EQ(descriptors(c, true), (Strings{"DROVENEX/CRAM-MD5", "PASSDB/PLAIN", "PASSDB/CRAM-MD5", "SYSTEM/PLAIN"}));
    // The sum of the name lengths over all six descriptors, in their order, with repeated and
    // disabled ones counted too: 39.
    EXPECT_EQ(c->mech_chars, 8 + 8 + 5 + 8 + 5 + 5);
    EXPECT_EQ(c->sparams.log_level, 1);
    EXPECT_EQ(c->transition, 0);
    EXPECT_EQ(c->sparams.transition, &trans_callback);
    EXPECT_STREQ(c->sparams.serverFQDN, "mx.example.org");
    EXPECT_STREQ(c->sparams.iplocalport, "127.0.0.1;25");
    EXPECT_EQ(c->sparams.ipremlen, 14u);
    // Without a TRANSLATE option the "default" plug-in splits names.
    ASSERT_NE(c->cuser, nullptr);
    EXPECT_STREQ(c->cuser->plugname, "default");
}

// The entries lack a source, lack a mechanism, or have a stray separator at the start or end of
// the list. A space after a comma between two entries is accepted, as the next case shows.
TEST_F(SaslServerNew, AMalformedEnableOrRestrictListRefusesTheConnection) {
    source("SYSTEM");
    const struct {
        const char *option, *value;
    } cases[] = {{"ENABLE", "/PLAIN"}, {"ENABLE", "SYSTEM/"}, {"ENABLE", " SYSTEM/*"},
                 {"RESTRICT", ",SYSTEM/PLAIN"}, {"RESTRICT", "SYSTEM/PLAIN;"}};
    for (const auto &k : cases) {
        opts.values.clear();
        opts.values[k.option] = k.value;
        // Passing &r also keeps connect() from expecting SASL_OK itself.
        int r = 0;
        EXPECT_EQ(connect("smtp", nullptr, 0, &r), nullptr) << k.option << " " << k.value;
        EXPECT_EQ(r, SASL_BADPARAM) << k.option << " " << k.value;
    }
}

TEST_F(SaslServerNew, OptionsSetLevelTransitionStrengthsAndTranslation) {
    source("PASSDB", {"PLAIN", "CRAM-MD5"});
    source("SYSTEM");
    source("LDAP");
    // SYSTEM is named first and so precedes PASSDB, although it was registered later. PASSDB/PLAIN
    // is not named and stays disabled, which is why its flags below hold SASL_DESC_TRANS_ADD
    // alone.
    opts.values = {{"ENABLE", "SYSTEM/*, PASSDB/CRAM-MD5"},
                   {"RESTRICT", "PASSDB/CRAM-MD5:128"},
                   {"LOG_LEVEL", "6"},
                   {"TRANSITION_CRITERIA", "client"},
                   {"TRANSITION_FROM", "LDAP/*"},
                   {"TRANSITION_ADD", "PASSDB/*"},
                   {"TRANSITION_DELETE", "SYSTEM/*"},
                   {"TRANSITION_DISABLE", "LDAP/PLAIN"},
                   {"TRANSLATE", "ASCII-nocase"}};
    sasl_conn_t *c = connect();
    EXPECT_EQ(descriptors(c, true), (Strings{"SYSTEM/PLAIN", "PASSDB/CRAM-MD5"}));
    EXPECT_EQ(find(c, "PASSDB/CRAM-MD5")->min_ssf, 128u);
    EXPECT_EQ(find(c, "SYSTEM/PLAIN")->min_ssf, 0u);
    EXPECT_EQ(c->sparams.log_level, 6);
    EXPECT_EQ(c->transition, 1);
    EXPECT_EQ(find(c, "LDAP/PLAIN")->flags, SASL_DESC_TRANS_FROM | SASL_DESC_TRANS_DISABLE);
    EXPECT_EQ(find(c, "PASSDB/PLAIN")->flags, SASL_DESC_TRANS_ADD);
    EXPECT_EQ(find(c, "SYSTEM/PLAIN")->flags, SASL_DESC_ENABLED | SASL_DESC_TRANS_DELETE);
    ASSERT_NE(c->cuser, nullptr);
    EXPECT_STREQ(c->cuser->plugname, "ascii-nocase");

    // The criteria match as whole words without regard to case: "Client" gives 1, but "plainly" is
    // not taken for "plain" and gives 0, like the empty text.
    const struct {
        const char *criteria;
        int mode;
    } modes[] = {{"PLAIN", 2}, {"Client", 1}, {"plainly", 0}, {"", 0}};
    for (const auto &m : modes) {
        // The assignment replaces the whole map, so the options set above no longer apply. An
        // unknown TRANSLATE name leaves cuser null instead of falling back to "default", and the
        // connection is still created.
        opts.values = {{"TRANSITION_CRITERIA", m.criteria}, {"TRANSLATE", "nosuch"}};
        sasl_conn_t *k = connect();
        EXPECT_EQ(k->transition, m.mode) << m.criteria;
        EXPECT_EQ(k->cuser, nullptr);
    }
}

TEST_F(SaslServerNew, AuxpropEnableExpandsDefaultAndSkipsUnknownNames) {
    register_aux_plugins();
    // Returns the connection's auxprop plug-ins in order, with "+" before those whose flags are
    // set. The option stays set between calls, so the nullptr call for the unset option has to
    // come first.
    auto enabled = [&](const char *value) {
        if (value) opts.values["AUXPROP_ENABLE"] = value;
        sasl_conn_t *c = connect();
        std::vector<std::string> out;
        for (int i = 0; i < c->aux_count; i++)
            out.push_back(std::string(c->aux[i].flags ? "+" : "") + c->aux[i].desc->plugname);
        return out;
    };
    EXPECT_EQ(enabled(nullptr), (Strings{"drovenex", "passwd", "localmail"}));
    // A plug-in named twice is kept twice: "passwd" from the expanded default, then again with its
    // flag.
    EXPECT_EQ(enabled("default,+passwd"), (Strings{"drovenex", "passwd", "localmail", "+passwd"}));
    // Commas and spaces both separate names, and case is ignored: "nosuch" is dropped, "EXTRA"
    // finds "extra".
    EXPECT_EQ(enabled(" nosuch, EXTRA  +localmail"), (Strings{"extra", "+localmail"}));
    // The "+" carries over to each name that "default" expands to.
    EXPECT_EQ(enabled("+default"), (Strings{"+drovenex", "+passwd", "+localmail"}));
    // At most sixteen; the rest of the list is ignored.
    std::string many;
    // Twenty entries against a limit of sixteen; repeats of one plug-in each use up a place.
    for (int i = 0; i < 20; i++) many += "extra,";
    EXPECT_EQ(enabled(many.c_str()).size(), 16u);
}

// ---- The mechanism list --------------------------------------------------------------------

using SaslServerListmech = ServerCase;

// Returns "(null)" when no list was produced, so a case can compare it like any other text. The
// reported length must leave out the terminating NUL.
std::string listed(sasl_conn_t *c, int *count = nullptr, int *result = nullptr) {
    const char *text = nullptr;
    unsigned len = 0;
    int n = -1;
    int r = sasl_listmech(c, nullptr, "250-AUTH ", " ", "", &text, &len, &n);
    if (result) *result = r;
    if (count) *count = n;
    if (!text) return "(null)";
    EXPECT_EQ(len, std::strlen(text));
    return text;
}

// The service is "pop", where APOP may be used, so its absence shows that the list omits it even
// there. The seven other enabled descriptors... six of them reduce to three distinct names, which
// is the count reported.
TEST_F(SaslServerListmech, SortedOnceEachAndNeverApop) {
    source("PASSDB", {"PLAIN", "DIGEST-MD5", "APOP", "CRAM-MD5"});
    source("DROVENEX", {"CRAM-MD5", "APOP", "DIGEST-MD5", "PLAIN"}, SASL_FEAT_DOMAIN);
    source("SYSTEM", {"plain", "LOGIN"});
    opts.values["ENABLE"] = "PASSDB/*,DROVENEX/*";
    sasl_conn_t *c = connect("pop");
    int count = 0;
    EXPECT_EQ(listed(c, &count), "250-AUTH CRAM-MD5 DIGEST-MD5 PLAIN");
    EXPECT_EQ(count, 3);

    // Names differing in case only are listed once; the prefix, separator
    // and suffix are the caller's.
    opts.values["ENABLE"] = "SYSTEM/*,DROVENEX/*";
    // Enabling is recorded in a connection's descriptors, so the changed list needs a new
    // connection. SYSTEM now comes before DROVENEX, which makes its "plain" the spelling that is
    // listed.
    c = connect();
    const char *text = nullptr;
    // The length and count outputs may be null when the caller wants only the text.
    EXPECT_EQ(sasl_listmech(c, "anyone", "(", "|", ")", &text, nullptr, nullptr), SASL_OK);
    // Of names differing in case, the first in the connection's order.
    EXPECT_STREQ(text, "(CRAM-MD5|DIGEST-MD5|LOGIN|plain)");
    sasl_free_listmech(c, &text);
    EXPECT_EQ(text, nullptr);
}

TEST_F(SaslServerListmech, OnlyAdmittedMechanismsAndNomechWithoutAny) {
    source("PASSDB", {"PLAIN", "CRAM-MD5"});
    source("DROVENEX", {"CRAM-MD5"}, SASL_FEAT_DOMAIN);
    opts.values["ENABLE"] = "NONE/*";
    sasl_conn_t *c = connect();
    int r = 0;
    EXPECT_EQ(listed(c, nullptr, &r), "(null)");
    EXPECT_EQ(r, SASL_NOMECH);
    EXPECT_EQ(c->lasterr, SASL_NOMECH);

    // An external identity enables the built-in EXTERNAL.
    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, "ext"), SASL_OK);
    EXPECT_EQ(listed(c), "250-AUTH EXTERNAL");

    // Demanded security flags and strengths drop mechanisms; a domain
    // admits only sources that handle domains.
    opts.values["ENABLE"] = "PASSDB/*,DROVENEX/*";
    c = connect();
    sasl_security_properties_t props{};
    // PLAIN is dropped because it does not claim this flag; CRAM-MD5 does and stays.
    props.security_flags = SASL_SEC_NOPLAINTEXT;
    ASSERT_EQ(sasl_setprop(c, SASL_SEC_PROPS, &props), SASL_OK);
    EXPECT_EQ(listed(c), "250-AUTH CRAM-MD5");
    // Clearing the flags first leaves the strength as the only demand. At 56, with no external
    // layer yet, neither mechanism qualifies.
    props = {};
    props.min_ssf = 56;
    ASSERT_EQ(sasl_setprop(c, SASL_SEC_PROPS, &props), SASL_OK);
    EXPECT_EQ(listed(nullptr), "(null)");
    EXPECT_EQ(listed(c), "(null)");
    // An external strength equal to the minimum is enough: 56 meets 56, and both mechanisms
    // return.
    sasl_ssf_t ext = 56;
    ASSERT_EQ(sasl_setprop(c, SASL_SSF_EXTERNAL, &ext), SASL_OK);
    EXPECT_EQ(listed(c), "250-AUTH CRAM-MD5 PLAIN");
    // A fresh connection without the strength demand. PLAIN is offered by PASSDB alone, which
    // lacks SASL_FEAT_DOMAIN, so only DROVENEX's CRAM-MD5 remains.
    EXPECT_EQ(listed(connect("smtp", "example.com")), "250-AUTH CRAM-MD5");
}

} // namespace
