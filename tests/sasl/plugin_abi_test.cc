// plugin_abi_test.cc - a password source built apart from the library, in
// C against saslplug.h alone (tests/plugins/sasl_test_source.c), loaded
// with dlopen and registered through its init routine: its records are
// laid out as the library lays them out, and exchanges, direct checks,
// password changes and a password transition run through it, the source
// reaching the framework only through the services table and its
// parameters' canon_user and transition.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "plugins/sasl_test_layout.h"
#include "sasl/test_module.h"
#include "sasl/test_sources.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/saslplug.h"

namespace {

using sasl_test::cram_response;
using sasl_test::plain_message;

constexpr const char *kHost = "mail.test.example";

std::string prop_text(sasl_conn_t *conn, int prop) {
    const void *v = nullptr;
    if (sasl_getprop(conn, prop, &v) != SASL_OK || v == nullptr) return "<none>";
    return static_cast<const char *>(v);
}

class SaslPluginAbi : public ::testing::Test {
  protected:
    void SetUp() override {
        opts_.values["ENABLE"] = "TESTSRC/*,SPARESRC/*";
        ASSERT_EQ(sasl_server_init(opts_.callbacks(), "abi-test"), SASL_OK);
        std::string why;
        ASSERT_EQ(sasl_test::add_test_module({"TESTSRC", "SPARESRC"}, &why), SASL_OK) << why;
    }
    void TearDown() override {
        for (sasl_conn_t *&c : conns_) sasl_dispose(&c);
        sasl_done();
    }

    sasl_conn_t *connect() {
        sasl_conn_t *conn = nullptr;
        EXPECT_EQ(sasl_server_new("smtp", kHost, nullptr, "127.0.0.1;25", "127.0.0.1;40000", opts_.callbacks(), 0,
                                  &conn),
                  SASL_OK);
        conns_.push_back(conn);
        return conn;
    }

    // A CRAM-MD5 exchange for user with pass: the final result.
    int cram(sasl_conn_t *conn, const std::string &user, const std::string &pass, std::string *challenge) {
        const char *out = nullptr;
        unsigned outlen = 0;
        const int r = sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen);
        if (r != SASL_CONTINUE) return r;
        *challenge = std::string(out, outlen);
        const std::string resp = cram_response(user, pass, *challenge);
        return sasl_server_step(conn, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen);
    }

    sasl_test::Options opts_;
    std::vector<sasl_conn_t *> conns_;
};

// The C compiler lays out the records as the library's C++ build does,
// each field directly after the one before it in the order of the
// published interface; and the module needs nothing from the library (its
// undefined symbols are the C library's).
TEST(SaslPluginAbiLayout, RecordsAgreeAndTheModuleLinksNothingOfTheLibrary) {
    std::string why;
    using Layout = const sasl_test_field *(*)(int, size_t *, size_t *);
    auto layout = reinterpret_cast<Layout>(sasl_test::test_module_symbol("test_source_layout", &why));
    ASSERT_NE(layout, nullptr) << why;
#define FIELD(type, f) {offsetof(type, f), sizeof(type::f), alignof(decltype(type::f))},
    const std::vector<sasl_test_field> ours[] = {{SASL_TEST_UTILS_FIELDS(FIELD)},
                                                 {SASL_TEST_SERVER_PARAMS_FIELDS(FIELD)},
                                                 {SASL_TEST_SERVER_PLUG_FIELDS(FIELD)}};
#undef FIELD
    const size_t sizes[] = {sizeof(sasl_utils_t), sizeof(sasl_server_params_t), sizeof(sasl_server_plug_t)};
    for (int record = 0; record < 3; ++record) {
        SCOPED_TRACE(record);
        size_t n = 0, size = 0;
        const sasl_test_field *theirs = layout(record, &n, &size);
        ASSERT_NE(theirs, nullptr);
        ASSERT_EQ(n, ours[record].size());
        EXPECT_EQ(size, sizes[record]);
        unsigned long next = 0;
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const sasl_test_field &f = ours[record][i];
            EXPECT_EQ(theirs[i].offset, f.offset);
            EXPECT_EQ(theirs[i].size, f.size);
            EXPECT_EQ(f.offset, (next + f.align - 1) / f.align * f.align) << "a field out of order or missing";
            next = f.offset + f.size;
        }
        EXPECT_EQ((next + 7) / 8 * 8, sizes[record]) << "fields after the last one";
    }

    const std::string command = std::string("nm -D --undefined-only ") + VORL_SASL_TEST_SOURCE + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
    EXPECT_NE(out.find("strlen"), std::string::npos) << out;
    for (const char *name : {"sasl_", "hmac_md5", "MD5", "vorl"}) EXPECT_EQ(out.find(name), std::string::npos) << out;
}

// Both stores register and list their mechanisms once each; an init
// routine's failure is what registration returns.
TEST_F(SaslPluginAbi, RegistersAndListsTheModulesMechanisms) {
    std::string why;
    EXPECT_EQ(sasl_test::add_test_module({"NOSUCHSTORE"}, &why), SASL_BADPARAM);
    sasl_conn_t *conn = connect();
    const char *list = nullptr;
    unsigned len = 0;
    int count = 0;
    ASSERT_EQ(sasl_listmech(conn, nullptr, "", " ", "", &list, &len, &count), SASL_OK);
    EXPECT_STREQ(list, "CRAM-MD5 PLAIN");
    EXPECT_EQ(count, 2);
}

// PLAIN through the module: the login name comes back through canon_user,
// a user the first store does not know is decided by the second, and the
// module's failures and error texts come through unchanged.
TEST_F(SaslPluginAbi, PlainExchangesRunThroughTheModule) {
    struct Case {
        std::string clientin;
        int result;
        const char *user, *asource, *detail;
    } const cases[] = {
        {plain_message("", "alice", "alice-secret-1"), SASL_OK, "alice", "TESTSRC", nullptr},
        {plain_message("", "carol", "carol-secret-3"), SASL_OK, "carol", "SPARESRC", nullptr},
        {plain_message("", "alice", "wrong"), SASL_BADAUTH, nullptr, "TESTSRC", "password verification failed"},
        {plain_message("", "nobody", "x"), SASL_NOUSER, nullptr, nullptr, nullptr},
        {plain_message("bob", "alice", "alice-secret-1"), SASL_NOAUTHZ, nullptr, nullptr, "not authorized"},
        {"no separators", SASL_BADPROT, nullptr, "TESTSRC", "malformed message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.clientin));
        sasl_conn_t *conn = connect();
        const char *out = nullptr;
        unsigned outlen = 0;
        EXPECT_EQ(sasl_server_start(conn, "PLAIN", c.clientin.data(), static_cast<unsigned>(c.clientin.size()), &out,
                                    &outlen),
                  c.result);
        if (c.user) {
            EXPECT_EQ(prop_text(conn, SASL_USERNAME), c.user);
        }
        if (c.asource) {
            EXPECT_EQ(prop_text(conn, SASL_AUTHSOURCE), c.asource);
        }
        if (c.detail) {
            EXPECT_NE(std::string(sasl_errdetail(conn)).find(c.detail), std::string::npos) << sasl_errdetail(conn);
        }
    }

    // Without an initial response the module asks for one with empty data.
    sasl_conn_t *conn = connect();
    const char *out = nullptr;
    unsigned outlen = 99;
    ASSERT_EQ(sasl_server_start(conn, "PLAIN", nullptr, 0, &out, &outlen), SASL_CONTINUE);
    EXPECT_EQ(outlen, 0u);
    const std::string msg = plain_message("", "bob", "bob-secret-2");
    EXPECT_EQ(sasl_server_step(conn, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen), SASL_OK);
    EXPECT_EQ(prop_text(conn, SASL_USERNAME), "bob");
}

// CRAM-MD5 through the module: its challenge comes from the table's mkchal
// with the connection's host name; a user the first store does not know is
// checked by the second against the challenge the first one sent.
TEST_F(SaslPluginAbi, CramMd5ChallengesComeFromTheTableAndPassToTheNextStore) {
    const std::regex shape("<[A-Za-z0-9+/]{14}@mail\\.test\\.example>");
    struct Case {
        const char *user, *pass;
        int result;
        const char *asource;
    } const cases[] = {
        {"alice", "alice-secret-1", SASL_OK, "TESTSRC"},
        {"carol", "carol-secret-3", SASL_OK, "SPARESRC"},
        {"alice", "carol-secret-3", SASL_BADAUTH, "TESTSRC"},
        {"dave", "anything", SASL_NOVERIFY, nullptr},
        {"nobody", "anything", SASL_NOUSER, nullptr},
    };
    std::vector<std::string> challenges;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        sasl_conn_t *conn = connect();
        std::string challenge;
        EXPECT_EQ(cram(conn, c.user, c.pass, &challenge), c.result);
        EXPECT_TRUE(std::regex_match(challenge, shape)) << challenge;
        if (c.asource) {
            EXPECT_EQ(prop_text(conn, SASL_AUTHSOURCE), c.asource);
        }
        if (c.result == SASL_OK) {
            EXPECT_EQ(prop_text(conn, SASL_USERNAME), c.user);
        }
        for (const std::string &earlier : challenges) EXPECT_NE(challenge, earlier);
        challenges.push_back(challenge);
    }
}

// Direct checks reach the module's PLAIN; password changes and existence
// checks reach its setpass and user_query, and a changed password serves
// the next exchange.
TEST_F(SaslPluginAbi, DirectChecksAndPasswordChangesReachTheModule) {
    sasl_conn_t *conn = connect();
    EXPECT_EQ(sasl_checkpass(conn, "alice", 0, "alice-secret-1", 0), SASL_OK);
    EXPECT_EQ(prop_text(conn, SASL_AUTHSOURCE), "TESTSRC");
    EXPECT_EQ(sasl_checkpass(conn, "carol", 0, "carol-secret-3", 0), SASL_OK);
    EXPECT_EQ(prop_text(conn, SASL_AUTHSOURCE), "SPARESRC");
    EXPECT_EQ(sasl_checkpass(conn, "alice", 0, "wrong", 0), SASL_BADAUTH);

    EXPECT_EQ(sasl_user_exists(conn, nullptr, nullptr, "carol"), SASL_OK);
    EXPECT_EQ(sasl_user_exists(conn, nullptr, nullptr, "dave"), SASL_NOVERIFY);
    EXPECT_EQ(sasl_user_exists(conn, nullptr, nullptr, "nobody"), SASL_NOUSER);

    EXPECT_EQ(sasl_setpass(conn, "alice", "alice-new-pass", 0, nullptr, 0, 0), SASL_OK);
    EXPECT_EQ(sasl_checkpass(conn, "alice", 0, "alice-secret-1", 0), SASL_BADAUTH);
    EXPECT_EQ(sasl_checkpass(conn, "alice", 0, "alice-new-pass", 0), SASL_OK);
    std::string challenge;
    EXPECT_EQ(cram(connect(), "alice", "alice-new-pass", &challenge), SASL_OK);

    EXPECT_EQ(sasl_setpass(conn, "erin", "erin-secret-5", 0, nullptr, 0, 0), SASL_NOUSER);
    EXPECT_EQ(sasl_setpass(conn, "erin", "erin-secret-5", 0, nullptr, 0, SASL_SET_CREATE), SASL_OK);
    EXPECT_EQ(sasl_checkpass(conn, "erin", 0, "erin-secret-5", 0), SASL_OK);
}

// A plain login verified by the first store goes through the parameters'
// transition routine into the second store, which then serves CRAM-MD5 for
// that user on its own.
TEST_F(SaslPluginAbi, TransitionCarriesAVerifiedPasswordToTheAddTarget) {
    opts_.values["TRANSITION_CRITERIA"] = "PLAIN";
    opts_.values["TRANSITION_ADD"] = "SPARESRC/*";
    sasl_conn_t *conn = connect();
    EXPECT_EQ(sasl_checkpass(conn, "bob", 0, "bob-secret-2", 0), SASL_OK);
    EXPECT_EQ(prop_text(conn, SASL_AUTHSOURCE), "TESTSRC");

    opts_.values.erase("TRANSITION_CRITERIA");
    opts_.values["ENABLE"] = "SPARESRC/*";
    std::string challenge;
    sasl_conn_t *later = connect();
    EXPECT_EQ(cram(later, "bob", "bob-secret-2", &challenge), SASL_OK);
    EXPECT_EQ(prop_text(later, SASL_AUTHSOURCE), "SPARESRC");
}

} // namespace
