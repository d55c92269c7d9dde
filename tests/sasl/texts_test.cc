// texts_test.cc - the result texts, the language rows and the audit rows
// as data against a transcription, language matching, the codes shown to
// users, response codes, audit tags and a connection's error detail.
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "sasl/sasl_texts.h"
#include "vorl/util/types.h"

using sasl_core_test::BareSide;

namespace {

// Compares the library's text, language and audit tables with copies typed out here, then runs the
// lookup functions that read them. kTexts and kAudit are checked index by index, so the order of
// rows counts as well as their content. The later tests carry small local tables of inputs and
// expected answers. The last one sets up a bare connection whose language callbacks note in
// g_asked which side was consulted.
struct Text {
    int code;
    const char *text;
};

// Transcribed in the table's order.
const Text kTexts[] = {
    {2, "Interaction with user is needed to authenticate"},
    {1, "Continue with authentication exchange"},
    {0, "No error"},
    {-1, "Internal authentication error"},
    {-2, "Not enough memory available"},
    {-3, "Internal buffer overflow"},
    {-4, "Mechanism not available"},
    {-5, "Invalid authentication protocol"},
    {-6, "Authentication not complete"},
    {-7, "Invalid parameter supplied"},
    {-8, "Transient failure -- try authentication again"},
    {-9, "Message corrupted in transit"},
    {-10, "Server failed authentication"},
    {-11, "Mechanism doesn't support requested feature"},
    {-13, "Authentication failed"},
    {-14, "Not authorized to login as specified user"},
    {-15, "A stonger authentication mechanism is required"},
    {-16, "Encryption or a stronger authentication mechanism required"},
    {-17, "A transition is needed to use the specified mechanism"},
    {-18, "Password or credentials need to be changed or reset"},
    {-19, "Account disabled"},
    {-20, "User not found"},
    {-21, "Password locked"},
    {-22, "No change was made"},
    {-23, "Version mismatch with plug-in"},
    {-12, "SASL library not initialized"},
    {-24, "Remote authentication server unavailable"},
    {-26, "Missing server authentication entry for user"},
    {-27, "Password fails site security policy, try another"},
    {-28, "User supplied password not permitted"},
    {3, "Unknown error"},
};

// The word is what ends an audit tag: -13 with mechanism LOGIN gives LOGIN-E-LOGIN-bad-auth. The
// response code is a separate token that sasl_respcode hands out, and many rows have none.
struct Audit {
    int code;
    const char *word;
    const char *resp; // null: none
};

// The row for 1 closes the table with the plain word error. Codes without a row, such as -12 and
// -25, get the same word in AuditTags, followed by a dash and the number without its sign.
const Audit kAudit[] = {
    {0, "successful", nullptr},
    {-13, "bad-auth", nullptr},
    {-20, "no-user", nullptr},
    {-26, "user-not-init", nullptr},
    {-15, "too-weak", "AUTH-TOO-WEAK"},
    {-4, "nomech", nullptr},
    {-1, "fail", nullptr},
    {-2, "out-of-memory", nullptr},
    {-3, "bufover", nullptr},
    {-5, "bad-protocol", nullptr},
    {-7, "bad-param", nullptr},
    {-8, "tmp-fail", "TRYLATER"},
    {-14, "not-authorized", nullptr},
    {-16, "need-encryption", "ENCRYPT-NEEDED"},
    {-17, "transition-needed", "TRANSITION-NEEDED"},
    {-18, "pass-expired", "EXPIRED-PASS"},
    {-19, "account-disabled", "DISABLED"},
    {-21, "pass-locked", nullptr},
    {-27, "weak-pass", nullptr},
    {-28, "no-user-pass", nullptr},
    {1, "error", nullptr},
};

// Makes null pointers comparable and printable, since building a std::string from null is
// undefined. A real "(none)" would pass for null, so no expected row may hold that text.
std::string or_null(const char *s) { return s ? s : "(none)"; }

TEST(SaslTexts, TablesMatchTheTranscription) {
    // Equal sizes are settled at compile time, which keeps the loops below inside both arrays. A
    // row added to a library table stops the build until it is transcribed here.
    static_assert(std::size(kTexts) == SASL_TEXT_COUNT);
    static_assert(std::size(kAudit) == SASL_LOG_ROWS);
    for (int i = 0; i < SASL_TEXT_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i_default[i].err, kTexts[i].code);
        EXPECT_STREQ(i_default[i].string, kTexts[i].text);
        // With no language list the lookup falls back to the i-default row and reports that tag
        // through lang.
        const char *lang = nullptr;
        EXPECT_STREQ(sasl_errstring(kTexts[i].code, nullptr, &lang), kTexts[i].text);
        EXPECT_STREQ(lang, "i-default");
    }
    for (int i = 0; i < SASL_LOG_ROWS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sasllogtable[i].val, kAudit[i].code);
        EXPECT_STREQ(sasllogtable[i].loginfo, kAudit[i].word);
        EXPECT_EQ(or_null(sasllogtable[i].resp_code), or_null(kAudit[i].resp));
    }
    EXPECT_STREQ(etab[0].lang, "i-default");
    EXPECT_STREQ(etab[1].lang, "en");
    // Both language rows point at one text table, so choosing en changes the tag reported but not
    // the words.
    EXPECT_EQ(etab[0].emap, i_default);
    EXPECT_EQ(etab[1].emap, i_default);
    EXPECT_EQ(etab[2].lang, nullptr);
    EXPECT_EQ(curtab, &etab[0]);
}

TEST(SaslTexts, CodesWithoutTextAreUnknown) {
    // -25 lies in the gap between -24 and -26, and -29 is one past the last code. INT_MIN has no
    // positive counterpart, so a lookup that negated its argument would overflow there.
    for (int code : {-25, 3, 7, 4, -29, 100, INT_MIN, INT_MAX})
        EXPECT_STREQ(sasl_errstring(code, "en", nullptr), "Unknown error") << code;
}

TEST(SaslTexts, LanguageListsPickARow) {
    // Entries are split at commas and blanks and compared without regard to case, and a suffix
    // after a hyphen is ignored, so "EN-us" gives en. Neither "e" nor "english" matches en. The
    // first match wins: "i-default-x, en" stays at i-default although en follows.
    const struct {
        const char *list;
        const char *tag;
    } rows[] = {
        {nullptr, "i-default"}, {"", "i-default"},     {"fr, en", "en"},           {"EN-us", "en"},
        {"En", "en"},           {"fr,,\t en-GB", "en"}, {"en-", "en"},              {"e", "i-default"},
        {"english", "i-default"}, {"fr de", "i-default"}, {"i", "i-default"},      {"I-DEFAULT", "i-default"},
        {"i-default-x, en", "i-default"}, {" ,en", "en"}, {", ", "i-default"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(or_null(row.list));
        const char *lang = nullptr;
        // The text is the same for both rows, so the tag alone shows which one was picked.
        EXPECT_STREQ(sasl_errstring(SASL_NOUSER, row.list, &lang), "User not found");
        EXPECT_STREQ(lang, row.tag);
    }
}

TEST(SaslTexts, UserCodesAndResponseCodes) {
    // An unknown user (-20) and a missing entry (-26) both turn into -13, so the reply does not
    // tell whether the account exists. Codes outside that group pass unchanged, even -25, which
    // has no text.
    const struct {
        int code;
        int user;
    } users[] = {{-26, -13}, {-24, -13}, {-20, -13}, {-15, -13}, {-14, -14}, {-13, -13},
                 {-16, -16}, {0, 0},     {1, 1},     {-25, -25}};
    for (const auto &u : users) EXPECT_EQ(sasl_usererr(u.code), u.user) << u.code;

    // The paranoid switch withholds AUTH-TOO-WEAK for -15, while TRYLATER and EXPIRED-PASS are
    // still given with it on.
    const struct {
        int code;
        int paranoid;
        const char *resp;
    } resps[] = {{-15, 1, nullptr},        {-15, 0, "AUTH-TOO-WEAK"}, {-8, 1, "TRYLATER"},
                 {-16, 0, "ENCRYPT-NEEDED"}, {-17, 0, "TRANSITION-NEEDED"}, {-18, 1, "EXPIRED-PASS"},
                 {-19, 0, "DISABLED"},     {-20, 0, nullptr},         {0, 0, nullptr},
                 {1, 0, nullptr},          {-12, 0, nullptr}};
    for (const auto &r : resps)
        EXPECT_EQ(or_null(sasl_respcode(r.code, r.paranoid)), or_null(r.resp)) << r.code << "/" << r.paranoid;
}

TEST(SaslTexts, AuditTags) {
    const struct {
        int code;
        const char *plug;
        const char *mech;
        const char *tag;
    } rows[] = {
        {0, nullptr, "PLAIN", "LOGIN-I-PLAIN-successful"},
        {-12, nullptr, "CRAM-MD5", "LOGIN-E-CRAM-MD5-error-12"},
        {1, nullptr, "PLAIN", "LOGIN-E-PLAIN-error-1"},
        {-13, nullptr, "LOGIN", "LOGIN-E-LOGIN-bad-auth"},
        {-28, nullptr, "APOP", "LOGIN-E-APOP-no-user-pass"},
        {0, "SYSTEM", "PLAIN", "LOGIN-I-SYSTEM-PLAIN-successful"},
        {-17, "PASSDB", "CRAM-MD5", "LOGIN-E-PASSDB-CRAM-MD5-transition-needed"},
        {-25, "LDAP", "PLAIN", "LOGIN-E-LDAP-PLAIN-error-25"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.tag);
        vstring dst{};
        sasl_logstr2(row.code, row.plug, row.mech, &dst);
        EXPECT_EQ(std::string(dst.body, dst.length), row.tag);
        // Without a source name the shorter call must build the identical tag.
        if (!row.plug) {
            vstring one{};
            sasl_logstr(row.code, row.mech, &one);
            EXPECT_EQ(std::string(one.body, one.length), row.tag);
        }
    }
    // A null destination has to be accepted; returning at all is the check.
    sasl_logstr(0, "PLAIN", nullptr);
}

struct LangAsked {
    std::vector<std::string> who;
};
// Global because the callback is a plain function; it keeps the order of the calls, which the test
// compares as a whole.
LangAsked g_asked;

// The context is the name of the side that was asked. The length 6 counts "fr, en" without its
// NUL.
int answer_lang(void *context, int id, const char **result, unsigned *len) {
    g_asked.who.push_back(static_cast<const char *>(context));
    EXPECT_EQ(id, SASL_CB_LANGUAGE);
    *result = "fr, en";
    *len = 6;
    return SASL_OK;
}

// Goes through void (*)() to keep compilers quiet about mismatched function types. The pointer
// must be cast back to its real type before it is called.
template <class F> sasl_callback_ft as_cb(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

TEST(SaslTexts, ErrorDetailPrefersTheRecordedText) {
    char client[] = "client", server[] = "server";
    const sasl_callback_t ccb[] = {{SASL_CB_LANGUAGE, as_cb(answer_lang), client},
                                   {SASL_CB_LIST_END, nullptr, nullptr}};
    const sasl_callback_t scb[] = {{SASL_CB_LANGUAGE, as_cb(answer_lang), server},
                                   {SASL_CB_LIST_END, nullptr, nullptr}};
    // Declared after the callback arrays, so the connection that points at them is destroyed
    // first.
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    c->cparams.prompt_supp = ccb;
    c->sparams.callbacks = scb;

    sasl_seterror(c, 1, "User '%s' unknown to PASSDB", "bob");
    c->lasterr = SASL_NOUSER;
    EXPECT_STREQ(sasl_errdetail(c), "User 'bob' unknown to PASSDB");
    // Without a text: the code shown to users, asked for in the client's
    // language first.
    sasl_clear_error(c);
    c->lasterr = SASL_NOUSER;
    // The code is mapped for users before its text is looked up: -20 becomes -13, hence not "User
    // not found".
    EXPECT_STREQ(sasl_errdetail(c), "Authentication failed");
    c->cparams.prompt_supp = nullptr;
    c->lasterr = SASL_NOMECH;
    EXPECT_STREQ(sasl_errdetail(c), "Mechanism not available");
    // One entry for each side: the client's answer made asking the server needless, and the
    // recorded text needed no language at all.
    EXPECT_EQ(g_asked.who, (std::vector<std::string>{"client", "server"}));
    c->sparams.callbacks = nullptr;
    c->lasterr = -25;
    EXPECT_STREQ(sasl_errdetail(c), "Unknown error");
    EXPECT_STREQ(sasl_errdetail(nullptr), "Invalid parameter supplied");
}

} // namespace
