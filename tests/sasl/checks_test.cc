// checks_test.cc - direct password, APOP and anonymous checks, and whether
// a user exists.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "sasl/checks_fixture.h"

using namespace sasl_test;

namespace {

class SaslChecks : public CheckConn {
protected:
    void SetUp() override {
        passdb = &source("PASSDB", {"PLAIN", "CRAM-MD5", "APOP"});
        system = &source("SYSTEM", {"PLAIN", "ANONYMOUS"});
        opts.values["ENABLE"] = "PASSDB/*,SYSTEM/*";
    }
    TestSource *passdb = nullptr;
    TestSource *system = nullptr;
};

TEST_F(SaslChecks, CheckpassArgumentsAndLimits) {
    const std::string u257(257, 'u'), p256(256, 'p');
    passdb->add_user("bob", "secret");
    passdb->add_user("carol", p256);
    open();
    struct Case {
        const char *what;
        const char *user;
        unsigned ulen;
        const char *pass;
        unsigned plen;
        int want;
    };
    const std::string p257 = p256 + "p";
    const Case cases[] = {
        {"null password", "bob", 0, nullptr, 0, SASL_BADPARAM},
        {"257-character password", "bob", 0, p257.c_str(), 0, SASL_BADPARAM},
        {"257-character user", u257.c_str(), 0, "secret", 0, SASL_BADPARAM},
        {"256-character password", "carol", 0, p256.c_str(), 256, SASL_OK},
        {"lengths count to the NUL", "bob", 0, "secret", 0, SASL_OK},
        {"given lengths cut the texts", "bobby", 3, "secretive", 6, SASL_OK},
        {"wrong password", "bob", 0, "secreT", 0, SASL_BADAUTH},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sasl_checkpass(conn, c.user, c.ulen, c.pass, c.plen), c.want) << c.what;
        EXPECT_EQ(conn->lasterr, c.want < 0 ? c.want : 0) << c.what;
    }
    EXPECT_EQ(passdb->step_calls, 4);  // the refused arguments reach no source
    EXPECT_EQ(live_states(), 0);
}

TEST_F(SaslChecks, ProbesNameAUsableSourceAndCheckNothing) {
    opts.values["ENABLE"] = "SYSTEM/*,PASSDB/*";
    opts.proxy = true;
    opts.proxy_result = SASL_NOAUTHZ;
    open("pop");
    EXPECT_EQ(sasl_checkpass(conn, nullptr, 0, nullptr, 0), SASL_OK);
    EXPECT_EQ(asource(), "SYSTEM");
    EXPECT_EQ(sasl_checkapop(conn, nullptr, 0, nullptr, 0), SASL_OK);
    EXPECT_EQ(asource(), "PASSDB");
    EXPECT_EQ(sasl_checkanon(conn, nullptr, 0, nullptr, 0), SASL_OK);
    EXPECT_EQ(asource(), "SYSTEM");
    EXPECT_EQ(passdb->mech_new_calls + system->mech_new_calls, 0);
    EXPECT_TRUE(opts.proxy_asked.empty());
}

TEST_F(SaslChecks, SourcesThatDoNotEnablePlainAreNotAsked) {
    passdb->add_user("bob", "secret");
    opts.values["ENABLE"] = "SYSTEM/PLAIN";
    open();
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "secret", 0), SASL_NOUSER);
    EXPECT_EQ(asource(), "");
    EXPECT_EQ(passdb->mech_new_calls, 0);
    EXPECT_EQ(sasl_checkpass(conn, nullptr, 0, nullptr, 0), SASL_OK);
    EXPECT_EQ(asource(), "SYSTEM");
}

TEST_F(SaslChecks, NoPlainEnabledAnywhereIsTooWeak) {
    passdb->add_user("bob", "secret");
    opts.values["ENABLE"] = "PASSDB/CRAM-MD5";
    open();
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "secret", 0), SASL_TOOWEAK);
    EXPECT_EQ(conn->lasterr, SASL_TOOWEAK);
    EXPECT_EQ(sasl_checkpass(conn, nullptr, 0, nullptr, 0), SASL_TOOWEAK);
    EXPECT_EQ(sasl_checkanon(conn, "x", 0, "trace", 0), SASL_TOOWEAK);
}

TEST_F(SaslChecks, AcceptedCheckIsAuthorised) {
    system->add_user("bob", "secret");
    opts.proxy = true;
    opts.proxy_result = SASL_NOAUTHZ;
    open();
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "secret", 0), SASL_NOAUTHZ);
    EXPECT_EQ(asource(), "SYSTEM");
    ASSERT_EQ(opts.proxy_asked.size(), 1u);
    opts.proxy_result = SASL_OK;
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "secret", 0), SASL_OK);
    const void *user = nullptr;
    ASSERT_EQ(sasl_getprop(conn, SASL_USERNAME, &user), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(user), "bob");
}

TEST_F(SaslChecks, ApopResponsesAreCheckedBeforeAnySource) {
    const std::string chal = "<1896.697170952@dbc.mtview.ca.us>";
    passdb->add_user("mrose", "tanstaaf");
    open("pop");
    const std::string good = apop_response("mrose", "tanstaaf", chal);
    const std::string digest = good.substr(good.rfind(' ') + 1);
    struct Case {
        const char *what;
        const char *challenge;
        std::string response;
        bool null_response;
        int want;
    };
    const Case cases[] = {
        {"null response", chal.c_str(), "", true, SASL_BADPARAM},
        {"empty challenge", "", good, false, SASL_BADPARAM},
        {"no space", chal.c_str(), "mrose" + digest, false, SASL_BADPROT},
        {"31-character digest", chal.c_str(), "mrose " + digest.substr(1), false, SASL_BADPROT},
        {"33-character digest", chal.c_str(), good + "0", false, SASL_BADPROT},
        {"257-character user", chal.c_str(), std::string(257, 'm') + " " + digest, false, SASL_BADPROT},
        {"good response", chal.c_str(), good, false, SASL_OK},
        {"wrong digest", chal.c_str(), "mrose " + std::string(32, '0'), false, SASL_BADAUTH},
    };
    for (const Case &c : cases) {
        const char *resp = c.null_response ? nullptr : c.response.c_str();
        EXPECT_EQ(sasl_checkapop(conn, c.challenge, 0, resp, 0), c.want) << c.what;
        EXPECT_EQ(conn->lasterr, c.want) << c.what;
    }
    EXPECT_EQ(passdb->mech_new_calls, 2);
    ASSERT_FALSE(passdb->challenges_given.empty());
    EXPECT_EQ(passdb->challenges_given.back(), chal);
    EXPECT_EQ(asource(), "PASSDB");
    EXPECT_EQ(live_states(), 0);
}

TEST_F(SaslChecks, ApopSourceThatRefusesToStartHandsOn) {
    const std::string chal = "<1.2@host>";
    TestSource &store = source("STORE", {"APOP"});
    store.add_user("mrose", "tanstaaf");
    passdb->mech_new_result = SASL_NOUSER;
    opts.values["ENABLE"] = "PASSDB/APOP,STORE/APOP";
    open("pop");
    EXPECT_EQ(sasl_checkapop(conn, chal.c_str(), 0, apop_response("mrose", "tanstaaf", chal).c_str(), 0), SASL_OK);
    EXPECT_EQ(asource(), "STORE");
    passdb->mech_new_result = SASL_UNAVAIL;
    EXPECT_EQ(sasl_checkapop(conn, chal.c_str(), 0, apop_response("mrose", "tanstaaf", chal).c_str(), 0),
              SASL_UNAVAIL);
    EXPECT_EQ(asource(), "PASSDB");
    EXPECT_EQ(live_states(), 0);
}

TEST_F(SaslChecks, AnonymousTraceTexts) {
    open();
    const std::string t256(256, 't');
    EXPECT_EQ(sasl_checkanon(conn, "anonymous", 0, t256.c_str(), 0), SASL_OK);
    EXPECT_EQ(system->last_trace, t256);
    EXPECT_EQ(asource(), "SYSTEM");
    EXPECT_EQ(sasl_checkanon(conn, "anonymous", 0, (t256 + "t").c_str(), 0), SASL_BADPARAM);
    EXPECT_EQ(sasl_checkanon(conn, std::string(257, 'a').c_str(), 0, "t", 0), SASL_BADPARAM);
    EXPECT_EQ(sasl_checkanon(conn, "anonymous", 0, "mail@example.org and more", 16), SASL_OK);
    EXPECT_EQ(system->last_trace, "mail@example.org");
    system->force("anonymous", "ANONYMOUS", SASL_BADAUTH);
    EXPECT_EQ(sasl_checkanon(conn, "anonymous", 0, "x", 0), SASL_BADAUTH);
    EXPECT_EQ(system->mech_new_calls, system->mech_dispose_calls);
}

TEST_F(SaslChecks, DebugLinesShowPasswordsAsAsterisks) {
    system->add_user("bob", "hunter2");
    opts.values["LOG_LEVEL"] = "6";
    opts.values["AUTH_METHOD"] = "2";
    open();
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "hunter2", 0), SASL_OK);
    EXPECT_TRUE(opts.logged("sasl_checkpass: checking password: bob, ********"));
    EXPECT_TRUE(opts.logged("sasl_checkpass: AUTH_METHOD set to check auth sources until PASS result"));
    EXPECT_TRUE(opts.logged("sasl_checkpass: found PASSDB/PLAIN mechanism, trying it..."));
    EXPECT_TRUE(opts.logged("sasl_checkpass: result=User not found (-20)"));
    EXPECT_TRUE(opts.logged("sasl_checkpass: result=No error (0)"));
    EXPECT_EQ(sasl_setpass(conn, "bob", "hunter3", 0, "hunter2", 0, 0), SASL_OK);
    EXPECT_TRUE(opts.logged("setting password: user=bob, new password=********, old password=********, flags=0"));
    EXPECT_TRUE(opts.logged("setting password done, returning 0"));
    for (const auto &line : opts.log) {
        EXPECT_EQ(line.second.find("hunter"), std::string::npos) << line.second;
        if (line.second.find("checking password") != std::string::npos ||
            line.second.find("setting password:") != std::string::npos) {
            EXPECT_GT(line.first, 4) << line.second;
        }
    }
}

TEST_F(SaslChecks, QuietBelowLevelFive) {
    system->add_user("bob", "hunter2");
    opts.values["LOG_LEVEL"] = "4";
    open();
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "hunter2", 0), SASL_OK);
    EXPECT_EQ(sasl_setpass(conn, "bob", "hunter3", 0, nullptr, 0, 0), SASL_OK);
    EXPECT_FALSE(opts.logged("checking password"));
    EXPECT_FALSE(opts.logged("setting password: user="));
}

TEST_F(SaslChecks, EveryCheckStartsWithoutPropertyValues) {
    open();
    const uint32_t ids[] = {7, 9, 0};
    ASSERT_EQ(sasl_auxprop_request(conn, ids), SASL_OK);
    for (sasl_auxprop_t *p = sasl_auxprop_get(conn); p && p->id; ++p) {
        p->data = "left over";
        p->len = 9;
    }
    EXPECT_EQ(sasl_checkpass(conn, "nobody", 0, "x", 0), SASL_NOUSER);
    sasl_auxprop_t *p = sasl_auxprop_get(conn);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0].id, 7u);
    EXPECT_EQ(p[1].id, 9u);
    for (; p->id; ++p) {
        EXPECT_EQ(p->data, nullptr);
        EXPECT_EQ(p->len, 0u);
    }
}

// A source whose one step checks a plain password through the services
// table, as a prompting mechanism does in the middle of its exchange.
int nested_states = 0;
int nested_new(void *, sasl_server_params_t *, const char *, unsigned, void **ctx) {
    ++nested_states;
    *ctx = &nested_states;
    return SASL_OK;
}
int nested_step(void *ctx, sasl_server_params_t *sp, const char *, unsigned, const char **, unsigned *,
                sasl_out_params_t *) {
    sasl_conn_t *conn = sp->utils->conn;
    const int r = sp->utils->checkpass(conn, "bob", 0, "secret", 0);
    // The exchange keeps its own mechanism state through the check.
    return conn->context == ctx && conn->desc && std::string(conn->desc->plugname) == "PROMPT" ? r : SASL_FAIL;
}
void nested_dispose(void *, const sasl_utils_t *) { --nested_states; }
const sasl_server_plug_t nested_plug{"LOGIN", 0, 0, 0, nullptr, nested_new, nested_step, nested_dispose,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
int nested_init(const sasl_utils_t *, const char *, int, int *version, const sasl_server_plug_t **list, int *count) {
    *version = 1;
    *list = &nested_plug;
    *count = 1;
    return SASL_OK;
}

TEST_F(SaslChecks, CheckInsideAnExchangeLeavesTheExchangeAlone) {
    ASSERT_EQ(sasl_server_add_plugin("PROMPT", nested_init), SASL_OK);
    system->add_user("bob", "secret");
    opts.values["ENABLE"] = "PROMPT/*,PASSDB/*,SYSTEM/*";
    open();
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_server_start(conn, "LOGIN", "x", 1, &out, &outlen), SASL_OK);
    EXPECT_EQ(asource(), "PROMPT");
    EXPECT_EQ(nested_states, 0);
    EXPECT_EQ(system->mech_new_calls, 1);
    EXPECT_EQ(live_states(), 0);
}

// ---- Copies of secrets go back zeroed ---------------------------------------------------

// An allocator that, when a block is freed, notes whether it still holds
// one of the watched texts.
struct Watch {
    std::map<void *, size_t> sizes;
    std::vector<std::string> watched;
    std::vector<std::string> found;
};
Watch *watch = nullptr;

void *w_malloc(unsigned long n) {
    void *p = std::malloc(n ? n : 1);
    if (p) watch->sizes[p] = n;
    return p;
}
void *w_calloc(unsigned long c, unsigned long n) {
    void *p = std::calloc(c ? c : 1, n ? n : 1);
    if (p) watch->sizes[p] = c * n;
    return p;
}
void w_free(void *p) {
    if (!p) return;
    auto it = watch->sizes.find(p);
    if (it != watch->sizes.end()) {
        const std::string block(static_cast<char *>(p), it->second);
        for (const std::string &w : watch->watched)
            if (block.find(w) != std::string::npos) watch->found.push_back(w);
        watch->sizes.erase(it);
    }
    std::free(p);
}
void *w_realloc(void *p, unsigned long n) {
    void *q = w_malloc(n);
    if (q && p) {
        memcpy(q, p, std::min<size_t>(n, watch->sizes[p]));
        w_free(p);
    }
    return q;
}

TEST(SaslChecksSecrets, PasswordAndTraceCopiesAreZeroedOnEveryPath) {
    Watch w;
    w.watched = {"Pw-right-4u", "Pw-wrong-4u", "trace-text-77"};
    watch = &w;
    sasl_set_alloc(w_malloc, w_calloc, w_realloc, w_free);
    ASSERT_EQ(sasl_server_init(nullptr, "checks"), SASL_OK);
    TestSource sys("SYSTEM", {"PLAIN", "ANONYMOUS"});
    sys.add_user("bob", "Pw-right-4u");
    ASSERT_EQ(sys.add(), SASL_OK);
    Options opts;
    opts.values["ENABLE"] = "SYSTEM/*";
    sasl_conn_t *conn = nullptr;
    ASSERT_EQ(sasl_server_new("imap", "h", nullptr, nullptr, nullptr, opts.callbacks(), 0, &conn), SASL_OK);
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "Pw-right-4u", 0), SASL_OK);
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "Pw-wrong-4u", 0), SASL_BADAUTH);
    EXPECT_EQ(sasl_checkanon(conn, "anonymous", 0, "trace-text-77", 0), SASL_OK);
    sys.force("anonymous", "ANONYMOUS", SASL_BADAUTH);
    EXPECT_EQ(sasl_checkanon(conn, "anonymous", 0, "trace-text-77", 0), SASL_BADAUTH);
    sasl_dispose(&conn);
    sasl_done();
    EXPECT_TRUE(w.found.empty()) << w.found.front();
    sasl_set_alloc(std::malloc, std::calloc, std::realloc, std::free);
    watch = nullptr;
}

// ---- Existence ----------------------------------------------------------------

TEST(SaslChecksExistence, BeforeInitialisation) { EXPECT_EQ(sasl_user_exists(nullptr, "imap", nullptr, "bob"), SASL_NOTINIT); }

TEST_F(SaslChecks, UserExistsAsksEveryRegisteredSource) {
    TestSource &ldap = source("LDAP", {"PLAIN"});
    ldap.add_user("carol", "c");
    passdb->add_user_nopass("dave");
    system->add_user("dave", "d");
    opts.values["ENABLE"] = "SYSTEM/*";  // LDAP and PASSDB are not enabled
    open();
    EXPECT_EQ(sasl_user_exists(conn, "imap", nullptr, nullptr), SASL_BADPARAM);
    EXPECT_EQ(sasl_user_exists(conn, "imap", nullptr, "carol"), SASL_OK);
    EXPECT_EQ(sasl_user_exists(conn, "imap", nullptr, "dave"), SASL_NOVERIFY);  // PASSDB is registered first
    EXPECT_EQ(sasl_user_exists(conn, "imap", nullptr, "erin"), SASL_NOUSER);
    EXPECT_EQ(sasl_user_exists(nullptr, "imap", nullptr, "carol"), SASL_OK);
    // Every mechanism of a source with a user query is asked.
    EXPECT_EQ(std::count(passdb->queried.begin(), passdb->queried.end(), "erin"), 3);
}

TEST_F(SaslChecks, UserExistsCanonicalisesWithoutARealm) {
    system->add_user("bob", "secret");
    open();
    ASSERT_EQ(sasl_checkpass(conn, "bob", 0, "secret", 0), SASL_OK);
    EXPECT_EQ(sasl_user_exists(conn, "imap", nullptr, "carol@example.org"), SASL_NOUSER);
    EXPECT_EQ(system->queried.back(), "carol");
    EXPECT_EQ(sasl_user_exists(conn, "imap", "example.org", "carol@example.org"), SASL_NOUSER);
    EXPECT_EQ(system->queried.back(), "carol@example.org");
    // The connection keeps the identity it authenticated.
    const void *user = nullptr;
    ASSERT_EQ(sasl_getprop(conn, SASL_USERNAME, &user), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(user), "bob");
}

}  // namespace
