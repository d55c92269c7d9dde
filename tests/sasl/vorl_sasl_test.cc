// vorl_sasl_test.cc - SASL started from the security options: the groups
// of site-a's security file choosing each connection's sources and
// mechanisms, the defaults without an option file, the option and prompt
// callbacks, shared-library sources, and the process start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "sasl/vorl_sasl_internal.h"
#include "sasl/vorl_sasl_fixture.h"
#include "support/debug_capture.h"
#include "vorl/api/database.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/status.h"
#include "vorl/config/channel.h"
#include "vorl/config/pool.h"
#include "vorl/util/strings.h"
#include "vorl/util/options.h"

namespace {

using vorl_sasl_test::enabled;
using vorl_sasl_test::SiteASasl;
class SaslRuleset : public SiteASasl {};

using Lines = std::vector<std::string>;

// An option of a context as sec_getopt answers it: the value, or "(none)".
std::string getopt_value(void *ctx, const char *plugin, const char *name, int *rc = nullptr) {
    const char *v = nullptr;
    unsigned len = 0;
    const int r = sec_getopt(ctx, plugin, name, &v, &len);
    if (rc) *rc = r;
    return v ? std::string(v, len) : "(none)";
}

std::vector<std::string> registered_sources() {
    std::vector<std::string> names;
    for (int i = 0; sasl_server && i < sasl_server->splug_count; ++i) names.push_back(sasl_server->spluglist[i].name);
    return names;
}

// ---- Without an option file ----------------------------------------------------------

class SaslRulesetDefaults : public SiteASasl {};

TEST_F(SaslRulesetDefaults, ContextsWithoutAGroupAnswerTheirKindsDefaults) {
    start_without_option_file();
    vorlsaslopt_t *process = sec_option_init();
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->base, nullptr);
    struct Row {
        const char *ruleset;
        bool client;
        int def;
        const char *enable, *mechanisms;
    };
    const Row rows[] = {
        {nullptr, false, 0, "DROVENEX/*,PASSDB/*,SYSTEM/*", "DIGEST-MD5,CRAM-MD5,PLAIN,LOGIN"},
        {"default", false, 0, "DROVENEX/*,PASSDB/*,SYSTEM/*", "DIGEST-MD5,CRAM-MD5,PLAIN,LOGIN"},
        {"login", false, 2, "SYSTEM/*", ""},
        {"Login", false, 1, "", ""}, // the names compare exactly
        {"smtp", false, 1, "", ""},
        {"login", true, 1, "", ""}, // no special client ruleset
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.ruleset ? row.ruleset : "(null)") + (row.client ? " client" : ""));
        cbstruct *cb = nullptr;
        ASSERT_EQ(row.client ? sec_option_client_auth(process, row.ruleset, 0, &cb)
                             : sec_option_ruleset(process, row.ruleset, 0, &cb),
                  SASL_OK);
        EXPECT_EQ(cb->ctx.def, row.def);
        EXPECT_EQ(getopt_value(&cb->ctx, nullptr, "ENABLE"), row.enable);
        EXPECT_EQ(getopt_value(&cb->ctx, nullptr, "Mechanisms"), row.mechanisms);
        EXPECT_EQ(getopt_value(&cb->ctx, nullptr, "LOG_LEVEL"), "(none)");
        EXPECT_EQ(getopt_value(&cb->ctx, "POPPROXY", "SERVER"), "(none)");
        vorl_sasl_block_free(cb);
    }
    EXPECT_EQ(vorl_sasl_loglevel(), 1);
    vorl_sasl_block_free(vorl_sasl_block_of(process));
}

// ---- Site-a --------------------------------------------------------------------------

TEST_F(SaslRuleset, EachRulesetEnablesItsGroupsSources) {
    start();
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    // Registration order: BUILT-IN, the fixed sources, then the images of
    // the groups after [RULESET=default]; SPARESRC lies before it.
    EXPECT_EQ(registered_sources(), (Lines{"BUILT-IN", "DROVENEX", "POPPROXY", "PASSDB", "LOGIN", "SYSTEM", "ANONYMOUS", "TESTSRC"}));
    struct Row {
        const char *ruleset;
        int result;
        Lines mechanisms;
    };
    const Row rows[] = {
        {nullptr, SASL_OK, {"TESTSRC/PLAIN", "TESTSRC/CRAM-MD5", "POPPROXY/PLAIN"}},
        {"default", SASL_OK, {"TESTSRC/PLAIN", "TESTSRC/CRAM-MD5", "POPPROXY/PLAIN"}},
        {"smtp", SASL_OK, {"TESTSRC/CRAM-MD5", "TESTSRC/PLAIN", "POPPROXY/PLAIN"}},
        {"submission", SASL_OK, {"TESTSRC/PLAIN", "POPPROXY/PLAIN", "TESTSRC/CRAM-MD5"}},
        {"relay", SASL_NOMECH, {}}, // a ruleset without its group
        {"login", SASL_NOMECH, {}}, // special only without an option file
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.ruleset ? row.ruleset : "(null)");
        sasl_conn_t *conn = reinterpret_cast<sasl_conn_t *>(1);
        ASSERT_EQ(vorl_sasl_new("smtp", row.ruleset, 0, &conn), row.result);
        if (row.result != SASL_OK) {
            EXPECT_EQ(conn, nullptr);
            continue;
        }
        EXPECT_EQ(enabled(conn), row.mechanisms);
        vorl_sasl_server_dispose(&conn);
        EXPECT_EQ(conn, nullptr);
    }
}

TEST_F(SaslRuleset, SubmissionOffersPlainOnlyOnceTlsSetsTheStrength) {
    start();
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    const auto listed = [](sasl_conn_t *conn) {
        const char *list = nullptr;
        EXPECT_EQ(sasl_listmech(conn, nullptr, "", " ", "", &list, nullptr, nullptr), SASL_OK);
        return std::string(list ? list : "");
    };
    for (const char *ruleset : {"submission", "smtp"}) {
        SCOPED_TRACE(ruleset);
        sasl_conn_t *conn = nullptr;
        ASSERT_EQ(vorl_sasl_new("smtp", ruleset, 0, &conn), SASL_OK);
        const bool restricted = std::strcmp(ruleset, "submission") == 0;
        EXPECT_EQ(listed(conn), restricted ? "CRAM-MD5" : "CRAM-MD5 PLAIN");
        const sasl_ssf_t tls = 128;
        ASSERT_EQ(sasl_setprop(conn, SASL_SSF_EXTERNAL, &tls), SASL_OK);
        EXPECT_EQ(listed(conn), "CRAM-MD5 PLAIN");
        vorl_sasl_server_dispose(&conn);
    }
}

TEST_F(SaslRuleset, OptionsAreReadFromTheContextsGroupOrThePluginsOwn) {
    start();
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    sasl_conn_t *conn = nullptr;
    ASSERT_EQ(vorl_sasl_new("smtp", "submission", 0, &conn), SASL_OK);
    void *ctx = conn->utils.getopt_context;
    struct Row {
        const char *plugin, *name, *value;
        int result;
    };
    const Row rows[] = {
        {nullptr, "RESTRICT", "PLAIN:56", SASL_OK},
        {nullptr, "restrict", "PLAIN:56", SASL_OK},
        {nullptr, "SERVER", "(none)", SASL_OK},     // not the ruleset's
        {nullptr, "LOG_LEVEL", "(none)", SASL_OK},  // the default ruleset's is not inherited
        {"POPPROXY", "SERVER", "127.0.0.1:1110", SASL_OK},
        {"popproxy", "user_prefix", "site-a-", SASL_OK},
        {"POPPROXY", "RESTRICT", "(none)", SASL_OK},
        {"default", "USER", "site-a-relay", SASL_OK}, // a client plug-in's group
        {"LDAP", "SERVER", "(none)", SASL_FAIL},      // a source without its group
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.plugin ? row.plugin : "(null)") + " " + row.name);
        int rc = 0;
        EXPECT_EQ(getopt_value(ctx, row.plugin, row.name, &rc), row.value);
        EXPECT_EQ(rc, row.result);
    }
    int rc = 0;
    EXPECT_EQ(getopt_value(nullptr, nullptr, "ENABLE", &rc), "(none)");
    EXPECT_EQ(rc, SASL_FAIL);
    EXPECT_EQ(vorl_sasl_loglevel(), 1);
    vorl_sasl_server_dispose(&conn);
}

TEST_F(SaslRuleset, ClientBlocksAnswerUserAndPasswordPerConnection) {
    start();
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    vorlsaslopt_t *process = sec_option_init();
    ASSERT_NE(process, nullptr);
    cbstruct *a = nullptr, *b = nullptr, *server = nullptr;
    ASSERT_EQ(sec_option_client_auth(process, "default", 1, &a), SASL_OK);
    ASSERT_EQ(sec_option_client_auth(process, "default", 2, &b), SASL_OK);
    ASSERT_EQ(sec_option_ruleset(process, "smtp", 0, &server), SASL_OK);
    cbstruct *missing = reinterpret_cast<cbstruct *>(1);
    EXPECT_EQ(sec_option_client_auth(process, "partners", 1, &missing), SASL_NOMECH);
    EXPECT_EQ(missing, nullptr);

    const auto ids = [](const cbstruct *cb) {
        std::vector<uint32_t> out;
        for (const sasl_callback_t *c = cb->callbacks;; ++c) {
            EXPECT_TRUE(c->id == SASL_CB_LIST_END || c->context == &cb->ctx);
            out.push_back(c->id);
            if (c->id == SASL_CB_LIST_END) return out;
        }
    };
    const std::vector<uint32_t> client = {SASL_CB_USER, SASL_CB_PASS, SASL_CB_GETOPT, SASL_CB_LOG, SASL_CB_LIST_END};
    EXPECT_EQ(ids(a), client);
    EXPECT_EQ(a->callbacks[3].proc, as_callback(&svrlog));
    EXPECT_EQ(b->callbacks[3].proc, as_callback(&stderrlog));
    EXPECT_EQ(ids(server), (std::vector<uint32_t>{SASL_CB_GETOPT, SASL_CB_LIST_END}));

    const char *user = nullptr;
    unsigned ulen = 0;
    ASSERT_EQ(sec_getuser(&a->ctx, SASL_CB_USER, &user, &ulen), SASL_OK);
    EXPECT_EQ(std::string(user, ulen), "site-a-relay");
    EXPECT_EQ(user[ulen], '\0');
    sasl_secret_t *first = nullptr, *second = nullptr, *other = nullptr;
    ASSERT_EQ(sec_getpass(nullptr, &a->ctx, SASL_CB_PASS, &first), SASL_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(first->data), first->len), "site-a-relay-secret");
    EXPECT_EQ(first->data[first->len], '\0');
    // Each connection keeps its own answer; the next call gives a new one.
    ASSERT_EQ(sec_getpass(nullptr, &b->ctx, SASL_CB_PASS, &other), SASL_OK);
    ASSERT_EQ(sec_getpass(nullptr, &a->ctx, SASL_CB_PASS, &second), SASL_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(other->data), other->len), "site-a-relay-secret");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(second->data), second->len), "site-a-relay-secret");
    EXPECT_EQ(a->secret, second);
    // The option room does not keep the password after it was answered.
    EXPECT_EQ(std::string(a->ctx.value).find("secret"), std::string::npos);
    for (cbstruct *cb : {a, b, server, vorl_sasl_block_of(process)}) vorl_sasl_block_free(cb);
}

// A connection made with a caller's own callbacks is disposed of without
// touching them.
TEST_F(SaslRuleset, DisposalFreesOnlyWhatAConnectionMadeHereOwns) {
    start();
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    static const char realm[] = "site-a.example";
    vorlsaslopt_t own{};
    own.log_level = 1;
    const sasl_callback_t callbacks[] = {{SASL_CB_GETOPT, as_callback(&sec_getopt), &own},
                                         {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_conn_t *conn = nullptr;
    ASSERT_EQ(sasl_server_new("smtp", nullptr, realm, nullptr, nullptr, callbacks, 0, &conn), SASL_OK);
    vorl_sasl_server_dispose(&conn);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(callbacks[0].context, &own);
    ASSERT_EQ(vorl_sasl_new_d("smtp", realm, 0, nullptr, nullptr, nullptr, 0, 1, &conn), SASL_OK);
    vorl_sasl_server_dispose(&conn);
    EXPECT_EQ(conn, nullptr);
    vorl_sasl_server_dispose(&conn); // null is allowed
    vorl_sasl_server_dispose(nullptr);
}

// A channel's client ruleset is its client_auth value, else "default".
TEST_F(SaslRuleset, ClientConnectionsTakeTheChannelsClientRuleset) {
    start();
    sasl_conn_t *conn = reinterpret_cast<sasl_conn_t *>(1);
    EXPECT_EQ(vorl_sasl_client_new("smtp", "relay.example", 0, &conn, nullptr), SASL_NOTINIT);
    EXPECT_EQ(conn, nullptr);
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    mm_channel partners{};
    vstring name;
    initstrings(&name, "partners");
    partners.client_auth = mm_put_pool_string(&name, FALSE, FALSE);
    ASSERT_GT(partners.client_auth, 0);
    conn = reinterpret_cast<sasl_conn_t *>(1);
    EXPECT_EQ(vorl_sasl_client_new("smtp", "relay.example", 0, &conn, &partners), SASL_NOMECH);
    EXPECT_EQ(conn, nullptr);

    mm_channel plain{};
    const int r = vorl_sasl_client_new("smtp", "relay.example", 0, &conn, &plain);
    if (r == SASL_NOMECH) { // a client side without mechanisms makes no connection
        EXPECT_EQ(conn, nullptr);
        return;
    }
    ASSERT_EQ(r, SASL_OK);
    sasl_callback_ft proc = nullptr;
    void *ctx = nullptr;
    ASSERT_EQ(sasl_getcallback(conn, SASL_CB_USER, &proc, &ctx), SASL_OK);
    const char *user = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sec_getuser(ctx, SASL_CB_USER, &user, &len), SASL_OK);
    EXPECT_EQ(std::string(user, len), "site-a-relay");
    vorl_sasl_server_dispose(&conn);
    EXPECT_EQ(conn, nullptr);
}

// A process that started only the client side gets its server side from
// vorl_sasl_init, rather than a success with no server side behind it.
TEST_F(SaslRuleset, InitAfterClientInitSetsTheServerSideUp) {
    start();
    sasl_conn_t *conn = reinterpret_cast<sasl_conn_t *>(1);
    EXPECT_EQ(vorl_sasl_new("smtp", nullptr, 0, &conn), SASL_NOTINIT);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(vorl_sasl_server_new(-1, "smtp", 0, &conn, nullptr, 0, nullptr, 0), SASL_NOTINIT);
    ASSERT_EQ(vorl_sasl_client_init(), SASL_OK);
    EXPECT_NE(sasl_client, nullptr);
    EXPECT_EQ(sasl_server, nullptr);
    EXPECT_EQ(vorl_sasl_new("smtp", nullptr, 0, &conn), SASL_NOTINIT);

    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    ASSERT_NE(sasl_server, nullptr);
    EXPECT_EQ(registered_sources(), (Lines{"BUILT-IN", "DROVENEX", "POPPROXY", "PASSDB", "LOGIN", "SYSTEM", "ANONYMOUS", "TESTSRC"}));
    ASSERT_EQ(vorl_sasl_new("smtp", "smtp", 0, &conn), SASL_OK);
    vorl_sasl_server_dispose(&conn);
    // Once done, a second call changes nothing.
    ASSERT_EQ(vorl_sasl_init("vorl_sasl_test"), SASL_OK);
    EXPECT_EQ(registered_sources(), (Lines{"BUILT-IN", "DROVENEX", "POPPROXY", "PASSDB", "LOGIN", "SYSTEM", "ANONYMOUS", "TESTSRC"}));
}

// ---- Shared-library sources -------------------------------------------------------

// One security option file each: the sources registered from its images.
struct ImageCase {
    const char *name;
    std::string (*file)(const std::string &lib);
    Lines sources;
};

std::string image(const std::string &lib) { return "IMAGE=" + lib + "\nFUNCTION=test_source_init\n"; }

const ImageCase kImageCases[] = {
    {"NoDefaultRuleset",
     [](const std::string &lib) { return "[AUTH_SOURCE=TESTSRC]\n" + image(lib) + "[RULESET=smtp]\nENABLE=*\n"; },
     {}},
    {"BeforeAndAfterTheDefault",
     [](const std::string &lib) {
         return "[AUTH_SOURCE=SPARESRC]\n" + image(lib) + "[RULESET=default]\n[AUTH_SOURCE=TESTSRC]\n" + image(lib);
     },
     {"TESTSRC"}},
    {"GroupsThatCannotBeLoadedAreSkipped",
     [](const std::string &lib) {
         return "[RULESET=default]\n[AUTH_SOURCE=NOIMAGE]\nFUNCTION=test_source_init\n"
                "[AUTH_SOURCE=TESTSRC]\nIMAGE=" + lib + "\nFUNCTION=no_such_routine\n"
                "[AUTH_SOURCE=GONE]\nIMAGE=" + lib + ".missing\nFUNCTION=test_source_init\n"
                "[AUTH_SOURCE=UNKNOWN]\n" + image(lib) +         // the source refuses the name
                "[PROP_SOURCE=props]\nIMAGE=" + lib + "\n" +    // no sasl_auxprop_init there
                "[USERNAME_TRANSLATE=names]\nIMAGE=" + lib + "\n" + // nor sasl_canonuser_init
                "[AUTH_SOURCE=SpareSrc]\n" + image(lib);
     },
     {"SpareSrc"}},
};

void PrintTo(const ImageCase &c, std::ostream *os) { *os << c.name; }

// The sources registered from images: all but the built-in ones.
Lines image_sources() {
    static const Lines fixed = {"BUILT-IN", "LDAP", "DROVENEX", "POPPROXY", "PASSDB", "LOGIN", "SYSTEM", "ANONYMOUS"};
    Lines out;
    for (const std::string &name : registered_sources())
        if (std::find(fixed.begin(), fixed.end(), name) == fixed.end()) out.push_back(name);
    return out;
}

class SaslRulesetImages : public SiteASasl, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(SaslRulesetImages, AreLoadedOnlyFromGroupsAfterTheDefaultRuleset) {
    const std::string file = GetParam().file(lib());
    start(&file);
    (void)vorl_sasl_init("vorl_sasl_test"); // images load whatever the built-in sources answer
    EXPECT_EQ(image_sources(), GetParam().sources);
}

INSTANTIATE_TEST_SUITE_P(Files, SaslRulesetImages, ::testing::ValuesIn(kImageCases),
                         [](const ::testing::TestParamInfo<ImageCase> &info) { return info.param.name; });

// ---- Finding groups ----------------------------------------------------------------

TEST(SaslOptionGroups, GroupsAreFoundByKindAndNameFromAPosition) {
    FILE *f = std::tmpfile();
    std::fputs("TOP=1\n[RULESET=default]\nA=1\n[ruleset=Empty]\n[RULESET=smtp]\nA=2\n[AUTH_SOURCE=X]\nA=3\n", f);
    std::rewind(f);
    option *list = nullptr;
    ASSERT_TRUE(read_options(f, &list, 0));
    std::fclose(f);
    const auto a_of = [](option *group) {
        char v[16] = "";
        int n = 0;
        return group && VORLoptionGetString(group, "A", 1, v, &n, 15) == VORL__OK && n > 0 ? std::string(v, n)
                                                                                          : "(none)";
    };
    char name[8];
    int len = -1;
    option *out = nullptr;
    EXPECT_EQ(a_of(VORLoptionGetGroup(list, "RULESET", nullptr, &out, name, &len, sizeof name)), "1");
    EXPECT_EQ(std::string(name), "default");
    EXPECT_EQ(len, 7);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(a_of(VORLoptionGetGroup(list, "ruleset", "SMTP", nullptr, nullptr, nullptr, 0)), "2");
    // An empty group is found and holds nothing.
    option *empty = VORLoptionGetGroup(list, "RULESET", "empty", nullptr, name, &len, 4);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(a_of(empty), "(none)");
    EXPECT_EQ(std::string(name), "Emp");
    EXPECT_EQ(len, 3);
    // From a group on, the next one; names compare whole.
    option *smtp = VORLoptionGetGroup(list, "RULESET", "smtp", nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(VORLoptionGetGroup(smtp, "RULESET", nullptr, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(a_of(VORLoptionGetGroup(smtp, "AUTH_SOURCE", nullptr, nullptr, nullptr, nullptr, 0)), "3");
    out = list;
    EXPECT_EQ(VORLoptionGetGroup(list, "RULESET", "smt", &out, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(VORLoptionGetGroup(list, "AUTH", nullptr, nullptr, nullptr, nullptr, 0), nullptr);
    dispose_options(&list);
}

}  // namespace
