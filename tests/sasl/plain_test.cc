// The PLAIN server step shared by the password sources: the client's
// message split and bounded, the names canonicalised, the source's check
// and the transition called with the password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "sasl/sasl_plain.h"
#include "sasl/test_sources.h"

namespace {

using sasl_test::plain_message;

// Feeds PLAIN messages to the shared server step and records what reaches the source. The step is
// given a Recorder as its check context, so record_check notes the service, identity and password
// and returns the result the test has chosen. After a successful check the step calls the
// transition hook, which finds the same Recorder through a global pointer. Tests then compare both
// lists, where an empty one means the step stopped earlier. The last test registers a small source
// and takes the same path through the framework.
struct CheckCall {
    std::string service, authid, pass;
};

// check_result is an input: setting it before a step decides how the source answers. The two lists
// are outputs and keep growing until a test clears them.
struct Recorder {
    std::vector<CheckCall> checks;
    std::vector<std::string> transitions;
    int check_result = SASL_OK;
};

Recorder *recorder = nullptr; // the case's, for the transition hook

int record_check(void *context, const sasl_utils_t *, const char *service, const char *authid, const char *pass,
                 unsigned passlen) {
    auto *r = static_cast<Recorder *>(context);
    // The password is copied by its length, since it is counted data and may hold arbitrary bytes,
    // while the two names are read up to their NUL.
    r->checks.push_back({service, authid, std::string(pass, passlen)});
    return r->check_result;
}

int record_transition(sasl_conn_t *, const char *pass, unsigned passlen) {
    // The hook's signature has no context argument, so the global is its only way to the current
    // test's Recorder; SetUp must have set it.
    recorder->transitions.emplace_back(pass, passlen);
    return SASL_OK;
}

class SaslPlain : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set anew for each test, because rec is a member and the previous one is gone.
        recorder = &rec;
        opts.proxy = true; // any login name may be asked for
        ASSERT_EQ(sasl_server_init(opts.callbacks(), "test"), SASL_OK);
        ASSERT_EQ(sasl_server_new("smtp", "mx.example.org", nullptr, nullptr, nullptr, opts.callbacks(), 0, &conn),
                  SASL_OK);
        // The connection's own parameters, with the transition observed.
        sp = conn->sparams;
        // sp is a copy of the connection's parameters, so the hook replaces the transition only
        // for steps called with sp; the connection keeps its own.
        sp.transition = record_transition;
    }
    void TearDown() override {
        // The connection goes before the library that made it is shut down.
        sasl_dispose(&conn);
        sasl_done();
    }

    // One step over a fresh context.
    int step(const std::string &in, std::string *out = nullptr) {
        // A context accepts only one message, so each call makes and releases its own. The
        // fixture's address serves merely as a recognisable value, to see that the context stores
        // the pointer it was given.
        void *ctx = nullptr;
        EXPECT_EQ(sasl_plain_new(this, &sp, nullptr, 0, &ctx), SASL_OK);
        EXPECT_EQ(static_cast<sasl_plain_context *>(ctx)->glob_context, this);
        const char *so = nullptr;
        unsigned solen = 99;
        int r = sasl_plain_step(ctx, &sp, in.data(), static_cast<unsigned>(in.size()), &so, &solen, &conn->oparams,
                                &rec, record_check);
        // Copied before the context is disposed of, as the output might point into it. The
        // "(null)" text keeps an absent output apart from an empty one.
        if (out) *out = so ? std::string(so, solen) : "(null)";
        sasl_plain_dispose(ctx, sp.utils);
        return r;
    }

    sasl_test::Options opts;
    Recorder rec;
    sasl_conn_t *conn = nullptr;
    // Separate from the connection so that its transition can be exchanged freely; SetUp fills it.
    sasl_server_params_t sp{};
};

TEST_F(SaslPlain, MessagesAreSplitBoundedAndChecked) {
    // The bound is 255 bytes for each of the three parts, so the pairs give the longest value
    // accepted and the first one refused.
    const std::string f255(255, 'p'), f256(256, 'p');
    const std::string u255(255, 'u'), u256(256, 'u');
    struct Row {
        const char *what;
        std::string in;
        int result;
        std::string authid, pass, user; // of the check, and the login name after it
    };
    // A message is login name, NUL, identity, NUL, password. An empty login name means the
    // identity's own, so the first row logs in as alice. Names must be UTF-8, but the password is
    // passed on as bytes. With every part at 255 a message has 255 + 1 + 255 + 1 + 255 = 767
    // bytes, so 769 cannot be valid. The strings with a NUL inside are built with explicit
    // lengths, 6 and 7, because a plain literal would end at the NUL.
    const Row rows[] = {
        {"own identity", plain_message("", "alice", "secret"), SASL_OK, "alice", "secret", "alice"},
        {"login as another", plain_message("bob", "alice", "secret"), SASL_OK, "alice", "secret", "bob"},
        {"password of 255", plain_message("", "alice", f255), SASL_OK, "alice", f255, "alice"},
        {"names of 255", plain_message(u255, std::string(255, 'a'), "pw"), SASL_OK, std::string(255, 'a'), "pw",
         u255},
        {"UTF-8 names", plain_message("", "j\xc3\xbcrgen", "pw"), SASL_OK, "j\xc3\xbcrgen", "pw", "j\xc3\xbcrgen"},
        {"password not UTF-8", plain_message("", "alice", "\xff\xfe"), SASL_OK, "alice", "\xff\xfe", "alice"},
        {"no NUL", "alice", SASL_BADPROT, "", "", ""},
        {"empty identity", plain_message("", "", "secret"), SASL_BADPROT, "", "", ""},
        {"identity of a realm alone", plain_message("", "@example.org", "secret"), SASL_BADPROT, "", "", ""},
        {"no second NUL", std::string("\0alice", 6), SASL_BADPROT, "", "", ""},
        {"empty password", plain_message("", "alice", ""), SASL_BADPROT, "", "", ""},
        {"NUL in password", plain_message("", "alice", std::string("se\0cret", 7)), SASL_BADPROT, "", "", ""},
        {"password of 256", plain_message("", "alice", f256), SASL_BADPROT, "", "", ""},
        {"identity of 256", plain_message("", u256, "pw"), SASL_BADPROT, "", "", ""},
        {"login name of 256", plain_message(u256, "alice", "pw"), SASL_BADPROT, "", "", ""},
        {"identity not UTF-8", plain_message("", "j\xfcrgen", "pw"), SASL_BADPROT, "", "", ""},
        {"login name not UTF-8", plain_message("\x80", "alice", "pw"), SASL_BADPROT, "", "", ""},
        {"input of 769", std::string(769, 'x'), SASL_BADPROT, "", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The Recorder lives through all the rows, so the previous one's calls must be dropped
        // before counting.
        rec.checks.clear();
        rec.transitions.clear();
        ASSERT_EQ(step(row.in), row.result);
        // A malformed message must be stopped before the source sees it, so neither list may have
        // grown.
        if (row.result != SASL_OK) {
            EXPECT_TRUE(rec.checks.empty());
            EXPECT_TRUE(rec.transitions.empty());
            continue;
        }
        ASSERT_EQ(rec.checks.size(), 1u);
        EXPECT_EQ(rec.checks[0].service, "smtp");
        EXPECT_EQ(rec.checks[0].authid, row.authid);
        EXPECT_EQ(rec.checks[0].pass, row.pass);
        // The check is made for the identity, while the connection takes the login name: for
        // "login as another" that is alice checked and bob logged in.
        EXPECT_EQ(std::string(conn->oparams.user, conn->oparams.ulen), row.user);
        // Comparing the whole list proves a single call, with the password unshortened even at 255
        // bytes.
        EXPECT_EQ(rec.transitions, std::vector<std::string>{row.pass});
    }
}

// The check sees the canonical identity, and its failure is the answer,
// with no transition.
TEST_F(SaslPlain, TheCheckSeesTheCanonicalIdentityAndDecides) {
    ASSERT_EQ(step(plain_message("", "alice@example.org", "pw")), SASL_OK);
    // The realm is removed before the check, so a source looks up plain "alice".
    EXPECT_EQ(rec.checks.at(0).authid, "alice");

    rec.check_result = SASL_BADAUTH;
    EXPECT_EQ(step(plain_message("", "alice", "wrong")), SASL_BADAUTH);
    // The lists were not cleared, so the one entry is from the successful step above; the failed
    // one added none.
    EXPECT_EQ(rec.transitions.size(), 1u);
}

// Empty input asks for the message; a context takes one message only.
TEST_F(SaslPlain, EmptyInputContinuesAndASecondMessageIsRefused) {
    void *ctx = nullptr;
    // The mechanism accepts a challenge from an earlier exchange although PLAIN makes no use of
    // one.
    ASSERT_EQ(sasl_plain_new(nullptr, &sp, "challenge", 9, &ctx), SASL_OK);
    const char *so = nullptr;
    // Starts at a non-zero value so that the 0 expected below must have been written by the step.
    unsigned solen = 9;
    EXPECT_EQ(sasl_plain_step(ctx, &sp, "", 0, &so, &solen, &conn->oparams, &rec, record_check), SASL_CONTINUE);
    EXPECT_EQ(solen, 0u);
    // The output is an empty string, not an absent one.
    ASSERT_NE(so, nullptr);
    const std::string msg = plain_message("", "alice", "secret");
    const auto n = static_cast<unsigned>(msg.size());
    // The empty input did not use up the context, so the real message is still accepted.
    EXPECT_EQ(sasl_plain_step(ctx, &sp, msg.data(), n, &so, &solen, &conn->oparams, &rec, record_check), SASL_OK);
    EXPECT_EQ(sasl_plain_step(ctx, &sp, msg.data(), n, &so, &solen, &conn->oparams, &rec, record_check),
              SASL_BADPROT);
    // The repeated message was refused before the source was asked a second time.
    EXPECT_EQ(rec.checks.size(), 1u);
    sasl_plain_dispose(ctx, sp.utils);
}

// A source built on the shared step runs a whole exchange through the
// framework: the empty initial response, the message, the login name.
struct SharedStepSource {
    // A mechanism's step has no parameters for a check, so this wrapper supplies them. The global
    // recorder stands in for the source's own context.
    static int step(void *ctx, sasl_server_params_t *sp, const char *in, unsigned inlen, const char **out,
                    unsigned *outlen, sasl_out_params_t *op) {
        return sasl_plain_step(ctx, sp, in, inlen, out, outlen, op, recorder, record_check);
    }
    static int init(const sasl_utils_t *, const char *, int, int *version, const sasl_server_plug_t **list,
                    int *count) {
        // Static because init hands out a pointer to it that is still used after the function has
        // returned. The members not set here stay null or zero.
        static sasl_server_plug_t plug{};
        plug.mech_name = "PLAIN";
        plug.mech_new = sasl_plain_new;
        plug.mech_step = step;
        plug.mech_dispose = sasl_plain_dispose;
        *version = 1;
        *list = &plug;
        *count = 1;
        return SASL_OK;
    }
};

TEST_F(SaslPlain, ASourceOnTheSharedStepAuthenticatesThroughTheFramework) {
    ASSERT_EQ(sasl_server_add_plugin("shared", SharedStepSource::init), SASL_OK);
    // The option is set before the new connection is made, so that its mechanisms come from the
    // shared source.
    opts.values["ENABLE"] = "shared/*";
    sasl_conn_t *c = nullptr;
    ASSERT_EQ(sasl_server_new("imap", "mx.example.org", nullptr, nullptr, nullptr, opts.callbacks(), 0, &c), SASL_OK);
    sasl_security_properties_t props{};
    props.max_ssf = 256; // plaintext mechanisms allowed
    ASSERT_EQ(sasl_setprop(c, SASL_SEC_PROPS, &props), SASL_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    // An empty but non-null initial response is treated like none: the server asks for the
    // message.
    ASSERT_EQ(sasl_server_start(c, "PLAIN", "", 0, &out, &outlen), SASL_CONTINUE);
    const std::string msg = plain_message("", "carol", "pw");
    ASSERT_EQ(sasl_server_step(c, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen), SASL_OK);
    const void *user = nullptr;
    ASSERT_EQ(sasl_getprop(c, SASL_USERNAME, &user), SASL_OK);
    EXPECT_STREQ(static_cast<const char *>(user), "carol");
    ASSERT_EQ(rec.checks.size(), 1u);
    // The service is that of the new connection, not the "smtp" of the fixture's.
    EXPECT_EQ(rec.checks[0].service, "imap");
    // TearDown releases only the fixture's connection, so this one has to be disposed of here.
    sasl_dispose(&c);
}

} // namespace
