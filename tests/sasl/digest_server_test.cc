// Cases of the shared DIGEST-MD5 server exchange through the framework:
// a whole login with rspauth, refusals, the error detail of a bad
// response, and the challenge replayed to the next source.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sasl/digest_fixture.h"

namespace sasl_test {
namespace {

class SaslDigestServer : public ServerCase {
  protected:
    // The sources are held by pointer, so their addresses stay fixed when the vector grows; the
    // plugin table and glob_context keep those addresses. The index serves as the slot, so the
    // first source takes slot 0, and a case can have four at most.
    DigestSource &digest_source(const std::string &name) {
        auto &s = sources_.emplace_back(std::make_unique<DigestSource>());
        s->name = name;
        EXPECT_EQ(s->add(int(sources_.size()) - 1), SASL_OK);
        return *s;
    }
    std::vector<std::unique_ptr<DigestSource>> sources_;
};

// Recomputes, from the response as sent and the plain password, the proof the server should
// return. A server that did not know the password could not produce it.
std::string expected_rspauth(sasl_conn_t *c, const std::string &response, const std::string &pass) {
    digest_attrs_t a{};
    EXPECT_EQ(digest_parse(&c->utils, response.data(), unsigned(response.size()), 0, &a), SASL_OK);
    unsigned char hp[16], ha1[16];
    digest_hash_pass(a.user, int(a.ulen), a.rlist.realm, int(a.rlist.rlen), pass.c_str(), 0, 0, hp);
    char out[33];
    // H(A1) covers the nonces as well as the password hash, so it has to be made from this
    // response's attributes. The empty method is what sets an rspauth apart from the client's own
    // response value.
    digest_calc_resp(&a, digest_hash_a1(&a, hp, ha1), "", 0, nullptr, out);
    digest_dispose(&c->utils, &a);
    return std::string("rspauth=") + out;
}

TEST_F(SaslDigestServer, LogsInAndProvesTheServerKnowsThePassword) {
    DigestSource &passdb = digest_source("PASSDB");
    passdb.users["bob"] = "s\xc3\xb6" "cret";
    opts.values["ENABLE"] = "PASSDB/DIGEST-MD5";
    opts.proxy = true;
    sasl_conn_t *c = connect("smtp", "example.com");
    Reply chal = digest_start(c);
    ASSERT_EQ(chal.result, SASL_CONTINUE);
    // The user realm and the server's host are joined with an @ sign into one realm. The nonce is
    // random, so just its length of 14 and the absence of quotes are checked; the rest must match
    // exactly, including the lack of a maxbuf directive.
    EXPECT_TRUE(std::regex_match(chal.out, std::regex("realm=\"example.com@mx.example.org\",nonce=\"[^\"]{14}\","
                                                      "qop=\"auth\",algorithm=md5-sess,charset=utf-8")))
        << chal.out;

    // The response is kept, since the expected rspauth depends on the nonces inside it.
    const std::string resp = digest_answer(c, chal.out, "bob", "s\xc3\xb6" "cret");
    Reply done = digest_step(c, resp);
    ASSERT_EQ(done.result, SASL_OK) << sasl_errdetail(c);
    EXPECT_EQ(done.out, expected_rspauth(c, resp, "s\xc3\xb6" "cret"));
    EXPECT_EQ(username(c), "bob");
    EXPECT_EQ(asource(c), "PASSDB");
    // The comparison of the whole vector also shows that the password was looked up a single time,
    // under the plain name without a realm.
    EXPECT_EQ(passdb.looked_up, std::vector<std::string>{"bob"});

    // With an authorisation identity: the login name is that identity.
    chal = digest_start(c);
    ASSERT_EQ(chal.result, SASL_CONTINUE);
    // A new exchange on the same connection needs a new challenge. The username and password are
    // bob's as before; the last argument is the identity asked for.
    done = digest_step(c, digest_answer(c, chal.out, "bob", "s\xc3\xb6" "cret", "alice"));
    EXPECT_EQ(done.result, SASL_OK) << sasl_errdetail(c);
    EXPECT_EQ(username(c), "alice");
}

// Drives the exchange without the framework, to look at the step counter between calls. The source
// is not registered here; it is passed to each call as the lookup's context.
TEST_F(SaslDigestServer, StepsThroughItsStatesDirectly) {
    DigestSource src;
    src.name = "X";
    src.users["bob"] = "pw";
    sasl_conn_t *c = connect();
    sasl_server_params_t *sp = &c->sparams;
    void *ctx = nullptr;
    // Without an earlier challenge the context starts at step 0, where it writes its own.
    ASSERT_EQ(sasl_digest_new(&src, sp, nullptr, 0, &ctx), SASL_OK);
    auto *d = static_cast<sasl_digest_ctx *>(ctx);
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_digest_step(ctx, sp, "x", 1, &out, &outlen, &c->oparams, &src, DigestSource::lookup),
              SASL_BADPROT); // step 0 takes no client data
    EXPECT_EQ(d->step, 0);
    ASSERT_EQ(sasl_digest_step(ctx, sp, nullptr, 0, &out, &outlen, &c->oparams, &src, DigestSource::lookup),
              SASL_CONTINUE);
    // Copied because later calls reuse out and outlen, and because the text is needed once more to
    // resume after this context has been disposed of.
    const std::string chal(out, outlen);
    EXPECT_EQ(sasl_digest_step(ctx, sp, nullptr, 0, &out, &outlen, &c->oparams, &src, DigestSource::lookup),
              SASL_BADPROT); // step 1 needs client data
    // A wrong password leaves the context at step 1 with the same challenge, so the correct
    // response below can still answer it.
    const std::string wrong = digest_answer(c, chal, "bob", "nope");
    EXPECT_EQ(sasl_digest_step(ctx, sp, wrong.data(), unsigned(wrong.size()), &out, &outlen, &c->oparams, &src,
                               DigestSource::lookup),
              SASL_BADAUTH);
    EXPECT_EQ(outlen, 0u);
    EXPECT_EQ(d->step, 1); // a failed step stays where it was
    const std::string good = digest_answer(c, chal, "bob", "pw");
    ASSERT_EQ(sasl_digest_step(ctx, sp, good.data(), unsigned(good.size()), &out, &outlen, &c->oparams, &src,
                               DigestSource::lookup),
              SASL_OK);
    EXPECT_EQ(std::string(out, outlen), expected_rspauth(c, good, "pw"));
    EXPECT_EQ(d->done, 1);
    // After success the exchange takes one more call without data: it returns SASL_OK and leaves
    // the counter at 3. The call after that is refused.
    EXPECT_EQ(sasl_digest_step(ctx, sp, nullptr, 0, &out, &outlen, &c->oparams, &src, DigestSource::lookup),
              SASL_OK);
    EXPECT_EQ(d->step, 3);
    EXPECT_EQ(sasl_digest_step(ctx, sp, nullptr, 0, &out, &outlen, &c->oparams, &src, DigestSource::lookup),
              SASL_BADPROT);
    sasl_digest_dispose(ctx, &c->utils);

    // An earlier challenge resumes at step 1; one too long or unreadable is refused.
    ASSERT_EQ(sasl_digest_new(&src, sp, chal.data(), unsigned(chal.size()), &ctx), SASL_OK);
    // The client has already been sent the resumed challenge, so the context must begin by waiting
    // for a response and not write a second challenge.
    EXPECT_EQ(static_cast<sasl_digest_ctx *>(ctx)->step, 1);
    sasl_digest_dispose(ctx, &c->utils);
    const std::string big(2048, 'x');
    // Cleared first, so that the check for non-null below shows that the failing call itself set
    // the pointer and not the previous one.
    ctx = nullptr;
    EXPECT_EQ(sasl_digest_new(&src, sp, big.data(), unsigned(big.size()), &ctx), SASL_BADPARAM);
    ASSERT_NE(ctx, nullptr); // handed back all the same
    // Since a refused challenge still yields a context, the caller has to dispose of it on failure
    // as on success.
    sasl_digest_dispose(ctx, &c->utils);
    ctx = nullptr;
    // A well-formed directive of nine characters, but with no realm, qop or algorithm beside it.
    EXPECT_EQ(sasl_digest_new(&src, sp, "nonce=\"x\"", 9, &ctx), SASL_BADPARAM);
    sasl_digest_dispose(ctx, &c->utils);
}

TEST_F(SaslDigestServer, RefusesResponsesItCannotAccept) {
    DigestSource &passdb = digest_source("PASSDB");
    passdb.users["bob"] = "pw";
    // The long name is a known user with the right password, so its refusal must come from the
    // length; an unknown name would give SASL_NOUSER instead.
    passdb.users[std::string(256, 'u')] = "pw";
    opts.values["ENABLE"] = "PASSDB/DIGEST-MD5";
    sasl_conn_t *c = connect();
    // make receives a correct response and the challenge it answers, and returns what is sent in
    // its place. A null detail means that the error text is not compared.
    struct Case {
        const char *what;
        std::function<std::string(const std::string &good, const std::string &chal)> make;
        int result;
        const char *detail;
    } cases[] = {
        {"wrong password", [&](const std::string &, const std::string &ch) { return digest_answer(c, ch, "bob", "x"); },
         SASL_BADAUTH, nullptr},
        {"another nonce",
         [&](const std::string &, const std::string &ch) {
             // The response is computed over the changed challenge, so its hash agrees with the
             // nonce it names. What is wrong is that the server never issued that nonce.
             std::string other = std::regex_replace(ch, std::regex("nonce=\"[^\"]*\""), "nonce=\"forged\"");
             return digest_answer(c, other, "bob", "pw");
         },
         SASL_BADAUTH, nullptr},
        {"auth-int chosen",
         [&](const std::string &g, const std::string &) { return std::regex_replace(g, std::regex("qop=auth"), "qop=auth-int"); },
         SASL_BADPROT, nullptr},
        {"long username",
         [&](const std::string &, const std::string &ch) { return digest_answer(c, ch, std::string(256, 'u'), "pw"); },
         SASL_BADPROT, nullptr},
        {"not UTF-8 under charset",
         [&](const std::string &, const std::string &ch) { return digest_answer(c, ch, "b\xff", "pw"); },
         SASL_BADPROT, nullptr},
        {"unknown user", [&](const std::string &, const std::string &ch) { return digest_answer(c, ch, "eve", "pw"); },
         SASL_NOUSER, nullptr},
        {"upper-case response",
         [&](const std::string &g, const std::string &) {
             std::string u = g;
             // "response=" has nine characters, so this replaces the first digit of the value. 'A'
             // is a hexadecimal digit, but just lower case is accepted. The expected detail ends
             // at the opening quote because the value differs on each run.
             u[u.find("response=") + 9] = 'A';
             return u;
         },
         SASL_BADPROT, "Invalid characters in DIGEST value (attribute 'response' value '"},
        {"bad digest-uri",
         [&](const std::string &g, const std::string &) {
             // The underscore is not allowed in the host part, and the detail is expected to quote
             // the whole offending value.
             return std::regex_replace(g, std::regex("digest-uri=\"[^\"]*\""), "digest-uri=\"smtp/a_b\"");
         },
         SASL_BADPROT, "Invalid character in DIGEST-URI host (attribute 'digest-uri' value 'smtp/a_b')"},
        {"missing directive", [&](const std::string &, const std::string &) { return std::string("username=\"bob\""); },
         SASL_BADPROT, "Missing mandatory attribute in DIGEST exchange"},
        {"trailing comma", [&](const std::string &g, const std::string &) { return g + ","; }, SASL_BADPROT,
         "Couldn't parse DIGEST attribute name"},
    };
    for (const Case &k : cases) {
        // Each case answers a challenge of its own, so a refusal in one cannot influence the next.
        Reply chal = digest_start(c);
        ASSERT_EQ(chal.result, SASL_CONTINUE) << k.what;
        const std::string good = digest_answer(c, chal.out, "bob", "pw");
        const std::string sent = k.make(good, chal.out);
        Reply r = digest_step(c, sent);
        EXPECT_EQ(r.result, k.result) << k.what << ": " << sent;
        EXPECT_EQ(r.out, "") << k.what;
        if (k.detail) {
            EXPECT_NE(std::string(sasl_errdetail(c)).find(k.detail), std::string::npos)
                << k.what << ": " << sasl_errdetail(c);
        }
        // The stored password must not turn up in the detail, whatever the refusal. This searches
        // the whole text, so wording that happens to contain "pw" would fail here too.
        EXPECT_EQ(std::string(sasl_errdetail(c)).find("pw"), std::string::npos);
    }
}

// The challenge offers auth-int when the connection has a buffer size and
// a strength, but only auth is accepted.
TEST_F(SaslDigestServer, OffersAuthIntWithAStrengthButAcceptsOnlyAuth) {
    DigestSource &passdb = digest_source("PASSDB");
    passdb.users["bob"] = "pw";
    opts.values["ENABLE"] = "PASSDB/DIGEST-MD5";
    sasl_conn_t *c = connect();
    // Set on the connection before digest_start, because the challenge is written from these
    // values. Both are needed: the size gives the maxbuf directive, and the size with the strength
    // adds auth-int.
    c->sparams.props.maxbufsize = 65536;
    c->sparams.props.max_ssf = 56;
    Reply chal = digest_start(c);
    ASSERT_EQ(chal.result, SASL_CONTINUE);
    // The leading quote closes the nonce, so this also fixes the place of maxbuf and qop directly
    // after it.
    EXPECT_NE(chal.out.find("\",maxbuf=65536,qop=\"auth,auth-int\","), std::string::npos) << chal.out;
    const std::string good = digest_answer(c, chal.out, "bob", "pw");
    EXPECT_EQ(digest_step(c, std::regex_replace(good, std::regex("qop=auth"), "qop=auth-int")).result, SASL_BADPROT);
    // The refused response ended the first exchange, and the same connection can begin another.
    chal = digest_start(c);
    EXPECT_EQ(digest_step(c, digest_answer(c, chal.out, "bob", "pw")).result, SASL_OK);
}

TEST_F(SaslDigestServer, ReplaysTheChallengeToTheNextSource) {
    DigestSource &passdb = digest_source("PASSDB");
    DigestSource &store = digest_source("STORE");
    passdb.users["ann"] = "a";
    // tim is known to the second source alone, so PASSDB writes the challenge and then fails the
    // lookup, and the response has to be carried over to STORE.
    store.users["tim"] = "tanstaaf";
    opts.values["ENABLE"] = "PASSDB/DIGEST-MD5,STORE/DIGEST-MD5";
    sasl_conn_t *c = connect();
    Reply chal = digest_start(c);
    ASSERT_EQ(chal.result, SASL_CONTINUE);
    ASSERT_EQ(passdb.challenges_given.size(), 1u);
    // PASSDB comes first in ENABLE and was started without an earlier challenge, so it made its
    // own.
    EXPECT_EQ(passdb.challenges_given[0], std::nullopt);

    const std::string resp = digest_answer(c, chal.out, "tim", "tanstaaf");
    Reply done = digest_step(c, resp);
    ASSERT_EQ(done.result, SASL_OK) << sasl_errdetail(c);
    EXPECT_EQ(asource(c), "STORE");
    // STORE was started once, when the response came. It must take over PASSDB's challenge: with a
    // nonce of its own it could not match the client's response.
    ASSERT_EQ(store.challenges_given.size(), 1u);
    EXPECT_EQ(store.challenges_given[0], chal.out); // the very challenge the client answered
    EXPECT_EQ(done.out, expected_rspauth(c, resp, "tanstaaf"));
    // Both sources were asked for the same name, in the order of ENABLE; the first one's
    // SASL_NOUSER moved the walk on.
    EXPECT_EQ(passdb.looked_up, std::vector<std::string>{"tim"});
    EXPECT_EQ(store.looked_up, std::vector<std::string>{"tim"});

    // Nobody knowing the user: the walk ends with SASL_NOUSER.
    chal = digest_start(c);
    EXPECT_EQ(digest_step(c, digest_answer(c, chal.out, "eve", "x")).result, SASL_NOUSER);
}

} // namespace
} // namespace sasl_test
