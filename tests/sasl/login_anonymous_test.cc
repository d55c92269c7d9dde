// login_anonymous_test.cc - the LOGIN and ANONYMOUS password sources on a
// server connection, with gsasl --client as the client over base64 lines
// where a real client matters: LOGIN's prompts byte for byte and its
// password checked through the PLAIN sources, the name and password
// checks, the user query, and ANONYMOUS's granted user, its authorisation
// and the connection's callbacks after its exchange.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sasl/client_fixture.h"
#include "sasl/sasl_sources.h"
#include "sasl/server_fixture.h"

namespace {

using sasl_test::ServerCase;

using sasl_client_test::b64;
using sasl_client_test::gsasl_present;
using sasl_client_test::unb64;

// One exchange between gsasl --client and the server connection: what the
// server sent (decoded) and its last result.
struct Exchange {
    std::vector<std::string> server_sent;
    int result = SASL_FAIL;
    std::string mechanism;
};

// gsasl starts with the mechanism's name; a client-first mechanism's
// client data follows at once, otherwise gsasl waits for the server's.
Exchange run_client(sasl_conn_t *conn, const std::string &mech, bool client_first,
                    const std::vector<std::string> &args) {
    Exchange ex;
    std::vector<std::string> all = {"--client", "--quiet", "--mechanism", mech};
    all.insert(all.end(), args.begin(), args.end());
    FILE *in = nullptr, *out = nullptr;
    const pid_t pid = sasl_client_test::spawn_gsasl(all, &in, &out);
    if (pid < 0) return ex;
    char *line = nullptr;
    size_t cap = 0;
    auto next_line = [&](std::string *text) {
        if (getline(&line, &cap, in) <= 0) return false;
        text->assign(line, std::strcspn(line, "\r\n"));
        return true;
    };
    next_line(&ex.mechanism);
    const char *data = nullptr;
    unsigned len = 0;
    std::string client;
    if (client_first && next_line(&client)) {
        const std::string decoded = unb64(client);
        ex.result = sasl_server_start(conn, mech.c_str(), decoded.data(), static_cast<unsigned>(decoded.size()),
                                      &data, &len);
    } else {
        ex.result = sasl_server_start(conn, mech.c_str(), nullptr, 0, &data, &len);
    }
    while (ex.result == SASL_CONTINUE) {
        ex.server_sent.emplace_back(data ? std::string(data, len) : std::string());
        std::fprintf(out, "%s\n", b64(ex.server_sent.back()).c_str());
        std::fflush(out);
        if (!next_line(&client)) break;
        const std::string decoded = unb64(client);
        ex.result = sasl_server_step(conn, decoded.data(), static_cast<unsigned>(decoded.size()), &data, &len);
    }
    std::free(line);
    std::fclose(out);
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    return ex;
}

std::string authid(const sasl_conn_t *c) {
    return c->oparams.authid ? std::string(c->oparams.authid, c->oparams.alen) : "(none)";
}

class SaslLogin : public ServerCase {
  protected:
    void SetUp() override {
        ServerCase::SetUp();
        opts.values["ENABLE"] = "TESTSRC/*,LOGIN/*";
        store_ = &source("TESTSRC", {"PLAIN", "CRAM-MD5"});
        store_->add_user("alice", "alice-secret-1");
        ASSERT_EQ(sasl_server_add_plugin("LOGIN", sasl_loginsrv_init), SASL_OK);
    }
    sasl_test::TestSource *store_ = nullptr;
};

// gsasl answers the prompts; the password is checked by the store's PLAIN.
TEST_F(SaslLogin, PromptsAndChecksThroughThePlainSources) {
    if (!gsasl_present()) GTEST_SKIP() << "gsasl (Debian gsasl) is not installed";
    struct Case {
        const char *user, *password;
        int result;
    } cases[] = {
        {"alice", "alice-secret-1", SASL_OK},
        {"alice", "wrong", SASL_BADAUTH},
        {"nobody", "alice-secret-1", SASL_NOUSER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user + std::string("/") + c.password);
        sasl_conn_t *conn = connect();
        const Exchange ex =
            run_client(conn, "LOGIN", false, {"--authentication-id", c.user, "--password", c.password});
        EXPECT_EQ(ex.mechanism, "LOGIN");
        EXPECT_EQ(ex.server_sent, (std::vector<std::string>{"Username:", "Password:"}));
        EXPECT_EQ(ex.result, c.result);
        if (c.result == SASL_OK) {
            EXPECT_EQ(username(conn), "alice");
        }
    }
    EXPECT_EQ(store_->step_users, (std::vector<std::string>{"alice", "alice", "nobody"}));
}

// The name and the password are checked before any source is asked; an
// initial response is the user name.
TEST_F(SaslLogin, InputChecks) {
    const std::string long_name(256, 'n');
    struct Case {
        std::string initial;  // the user name as initial response
        std::string password; // the answer to "Password:", when it is asked
        int result;
        const char *detail;
    } cases[] = {
        {"alice", "alice-secret-1", SASL_OK, nullptr},
        {std::string(255, 'n'), "x", SASL_NOUSER, nullptr},
        {long_name, "", SASL_BADPROT, "Invalid Username"},
        {"", "", SASL_BADPROT, "Invalid Username"},
        {"al\xff" "ice", "", SASL_BADPROT, "Invalid Username; UTF-8 required"},
        {"alice", "se\xff" "cret", SASL_BADPROT, "Invalid Password Syntax; UTF-8 required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.initial.substr(0, 12) + "/" + c.password);
        opts.log.clear();
        sasl_conn_t *conn = connect();
        const char *out = nullptr;
        unsigned len = 0;
        int r = sasl_server_start(conn, "LOGIN", c.initial.data(), static_cast<unsigned>(c.initial.size()), &out,
                                  &len);
        if (r == SASL_CONTINUE) {
            EXPECT_EQ(std::string(out, len), "Password:");
            r = sasl_server_step(conn, c.password.data(), static_cast<unsigned>(c.password.size()), &out, &len);
        }
        EXPECT_EQ(r, c.result);
        if (c.detail) {
            EXPECT_EQ(std::string(sasl_errdetail(conn)).rfind(c.detail, 0), 0u) << sasl_errdetail(conn);
            EXPECT_TRUE(opts.logged(c.detail));
        }
    }
}

// The user query names LOGIN while some enabled source checks plain
// passwords, and never looks the user up.
TEST_F(SaslLogin, UserQueryNeedsAPlainSource) {
    const sasl_server_plug_t *plug = nullptr;
    int version = 0, count = 0;
    ASSERT_EQ(sasl_loginsrv_init(&sasl_server->utils, "LOGIN", 4, &version, &plug, &count), SASL_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(sasl_loginsrv_init(&sasl_server->utils, "LOGIN", 0, &version, &plug, &count), SASL_BADVERS);
    sasl_conn_t *conn = connect();
    const char *mechs[4] = {};
    EXPECT_EQ(plug->user_query(nullptr, &conn->sparams, "whoever", 3, mechs), SASL_OK);
    EXPECT_STREQ(mechs[0], "LOGIN");
    EXPECT_TRUE(store_->queried.empty());
    // Only CRAM-MD5 enabled: no source checks a plain password.
    for (mech_desc_t *d = conn->dlist; d->plugname; d++)
        if (std::strcmp(d->mechname, "PLAIN") == 0) d->flags &= ~SASL_DESC_ENABLED;
    EXPECT_EQ(plug->user_query(nullptr, &conn->sparams, "alice", 3, mechs), SASL_NOUSER);
}

class SaslAnonymous : public ServerCase {
  protected:
    void add_sources(const char *user) {
        if (user) opts.values["USER"] = user;
        opts.values["ENABLE"] = "TESTSRC/*,ANONYMOUS/*";
        // The source reads USER when it is registered: through the
        // process's own option getter.
        sasl_done();
        ASSERT_EQ(sasl_server_init(opts.callbacks(), "test"), SASL_OK);
        store_ = &source("TESTSRC", {"PLAIN"});
        store_->add_user("alice", "alice-secret-1");
        ASSERT_EQ(sasl_server_add_plugin("ANONYMOUS", sasl_anonsrv_init), SASL_OK);
    }
    sasl_test::TestSource *store_ = nullptr;
};

// Any trace text admits the client as the configured user.
TEST_F(SaslAnonymous, GrantsTheConfiguredUser) {
    if (!gsasl_present()) GTEST_SKIP() << "gsasl (Debian gsasl) is not installed";
    add_sources("guest");
    sasl_conn_t *conn = connect();
    const Exchange ex = run_client(conn, "ANONYMOUS", true, {"--anonymous-token", "trace@client.example"});
    EXPECT_EQ(ex.result, SASL_OK);
    EXPECT_TRUE(ex.server_sent.empty());
    EXPECT_EQ(username(conn), "guest");
    EXPECT_EQ(authid(conn), "anonymous");
    // Without a trace: one empty challenge, then any answer.
    conn = connect();
    const char *out = nullptr;
    unsigned len = 7;
    ASSERT_EQ(sasl_server_start(conn, "ANONYMOUS", nullptr, 0, &out, &len), SASL_CONTINUE);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(sasl_server_step(conn, "", 0, &out, &len), SASL_OK);
    EXPECT_EQ(username(conn), "guest");
    // The framework's anonymous check takes the same source.
    conn = connect();
    EXPECT_EQ(sasl_checkanon(conn, "anonymous", 0, "trace", 0), SASL_OK);
    EXPECT_EQ(username(conn), "guest");
}

TEST_F(SaslAnonymous, WithoutUserTheNameIsAnonymous) {
    add_sources(nullptr);
    sasl_conn_t *conn = connect();
    const char *out = nullptr;
    unsigned len = 0;
    EXPECT_EQ(sasl_server_start(conn, "ANONYMOUS", "t", 1, &out, &len), SASL_OK);
    EXPECT_EQ(username(conn), "anonymous");
}

// While the exchange runs, its policy admits only "anonymous" acting as
// the configured user (names compared without regard to case); a
// caller's own policy callback is found first.
TEST_F(SaslAnonymous, Authorisation) {
    add_sources("guest");
    sasl_conn_t *conn = connect();
    const char *out = nullptr;
    unsigned len = 0;
    ASSERT_EQ(sasl_server_start(conn, "ANONYMOUS", nullptr, 0, &out, &len), SASL_CONTINUE);
    sasl_callback_ft proc = nullptr;
    void *context = nullptr;
    ASSERT_EQ(sasl_getcallback(conn, SASL_CB_PROXY_POLICY, &proc, &context), SASL_OK);
    auto *policy = reinterpret_cast<sasl_authorize_t *>(reinterpret_cast<void (*)()>(proc));
    struct Case {
        const char *authid, *user;
        int result;
    } cases[] = {
        {"anonymous", "guest", SASL_OK},
        {"ANONYMOUS", "Guest", SASL_OK},
        {"anonymous", "bob", SASL_NOAUTHZ},
        {"alice", "guest", SASL_NOAUTHZ},
        {"anonymous", "guests", SASL_NOAUTHZ},
    };
    for (const Case &c : cases)
        EXPECT_EQ(policy(context, &conn->utils, c.authid, 0, nullptr, 0, c.user, 0, nullptr, 0), c.result)
            << c.authid << " as " << c.user;

    opts.proxy = true;
    opts.proxy_result = SASL_NOAUTHZ;
    conn = connect();
    EXPECT_EQ(sasl_server_start(conn, "ANONYMOUS", "t", 1, &out, &len), SASL_NOAUTHZ);
    EXPECT_EQ(opts.proxy_asked.size(), 1u);
}

// After an anonymous exchange the connection's own callbacks are back: a
// later PLAIN login on it is authorised as usual, and repeated anonymous
// starts do not pile copies of the list up.
TEST_F(SaslAnonymous, TheConnectionsCallbacksComeBack) {
    add_sources("guest");
    sasl_conn_t *conn = connect();
    const void *own = nullptr;
    ASSERT_EQ(sasl_getprop(conn, SASL_CALLBACK, &own), SASL_OK);
    const char *out = nullptr;
    unsigned len = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sasl_server_start(conn, "ANONYMOUS", nullptr, 0, &out, &len), SASL_CONTINUE);
        const void *during = nullptr;
        ASSERT_EQ(sasl_getprop(conn, SASL_CALLBACK, &during), SASL_OK);
        EXPECT_NE(during, own);
        ASSERT_EQ(sasl_server_step(conn, "t", 1, &out, &len), SASL_OK);
        const void *after = nullptr;
        ASSERT_EQ(sasl_getprop(conn, SASL_CALLBACK, &after), SASL_OK);
        EXPECT_EQ(after, own);
    }
    EXPECT_EQ(start_plain(conn, "", "alice", "alice-secret-1"), SASL_OK);
    EXPECT_EQ(username(conn), "alice");
    const void *after = nullptr;
    ASSERT_EQ(sasl_getprop(conn, SASL_CALLBACK, &after), SASL_OK);
    EXPECT_EQ(after, own);
}

}  // namespace
