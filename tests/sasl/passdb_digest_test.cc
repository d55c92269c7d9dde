// passdb_digest_test.cc - DIGEST-MD5 against the password database, the
// client's responses computed by Python's hashlib from RFC 2831.
#include "sasl/passdb_fixture.h"

using namespace sasl_test;

namespace {

// Answers a challenge: argv challenge, user, password, digest-uri.  Names
// and passwords go out in ISO 8859-1 when they fit it, as RFC 2831 asks of
// a client that sends charset=utf-8.
constexpr const char *kClient = R"PY(
import hashlib, re, sys
chal, user, pw, uri = sys.argv[1:5]
def enc(s):
    try:
        return s.encode('latin-1')
    except UnicodeEncodeError:
        return s.encode('utf-8')
def h(b):
    return hashlib.md5(b).digest()
def hx(b):
    return hashlib.md5(b).hexdigest()
nonce = re.search(r'nonce="([^"]*)"', chal).group(1)
m = re.search(r'realm="([^"]*)"', chal)
realm = m.group(1) if m else ''
cnonce, nc, qop = 'OA6MHXh6VqTrRk', '00000001', 'auth'
a1 = h(enc(user) + b':' + enc(realm) + b':' + enc(pw)) + (':%s:%s' % (nonce, cnonce)).encode()
a2 = ('AUTHENTICATE:' + uri).encode()
resp = hx((hx(a1) + ':%s:%s:%s:%s:' % (nonce, nc, cnonce, qop) + hx(a2)).encode())
out = 'charset=utf-8,username="%s",realm="%s",nonce="%s",nc=%s,cnonce="%s",digest-uri="%s",response=%s,qop=%s' % (
    user, realm, nonce, nc, cnonce, uri, resp, qop)
sys.stdout.buffer.write(out.encode('utf-8'))
)PY";

// Plays the client side of DIGEST-MD5 with an implementation independent of the library, so an
// error in the library's own hashing cannot cancel itself out in both halves of the exchange.
class SaslPassdbDigest : public PassdbCase {
protected:
    std::string answer(const std::string &chal, const std::string &user, const std::string &pass,
                       const std::string &uri = "smtp/mx.example.org") {
        // Written anew on each call; dir lives as long as the test, so the script is there when
        // the command runs.
        const std::string script = dir.write("digest_client.py", kClient);
        // Quotes one argument for the shell. A challenge is full of double quotes, so single
        // quotes go around it, and a single quote inside closes, escapes and reopens: it's becomes
        // 'it'\''s'.
        auto q = [](const std::string &s) {
            std::string out = "'";
            for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
            return out + "'";
        };
        int status = -1;
        const std::string out =
            vorl::test::run_command("/usr/bin/python3 " + script + " " + q(chal) + " " + q(user) + " " + q(pass) +
                                        " " + q(uri),
                                    &status);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. On a
        // failed script the error shows here and the login that follows fails too.
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // A whole exchange: the result of the response's step.
    int login(sasl_conn_t *c, const std::string &user, const std::string &pass) {
        // DIGEST-MD5 has the server speak first, so the start carries no client data and must
        // yield a challenge. Any other result is returned as it is.
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = sasl_server_start(c, "DIGEST-MD5", nullptr, 0, &out, &outlen);
        if (r != SASL_CONTINUE) return r;
        const std::string resp = answer(std::string(out, outlen), user, pass);
        return sasl_server_step(c, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen);
    }

    vorl::test::TempDir dir;
};

TEST_F(SaslPassdbDigest, LoginsOverStoredEntries) {
    put("anna.default.clear", "anna-pw");
    put("bert.smtp.clear", "smtp-pw");
    put("bert.default.clear", "default-pw");
    put("cleo.default.cram-md5", "key-only");
    // The literal is split because a hex escape takes all hex digits that follow: unsplit, the d
    // would be read as part of \xb6.
    put("dora.default.clear", "g\xc3\xb6" "d"); // U+00F6 in UTF-8
    struct Case {
        const char *what;
        const char *user;
        const char *pass;
        int want;
    };
    // In the dora row the client hashes g, F6, d while the entry holds g, C3, B6, d, so the login
    // succeeds only if the server folds the stored password before hashing. For cleo the stored
    // HMAC key cannot give the password that DIGEST-MD5 hashes, and the result is the same as for
    // an unknown user.
    const Case cases[] = {
        {"default entry", "anna", "anna-pw", SASL_OK},
        {"wrong password", "anna", "anna-pW", SASL_BADAUTH},
        {"service entry first", "bert", "smtp-pw", SASL_OK},
        {"not the default under a service entry", "bert", "default-pw", SASL_BADAUTH},
        {"a CRAM-MD5 key only", "cleo", "key-only", SASL_NOUSER},
        {"unknown user", "emil", "x", SASL_NOUSER},
        {"password folded to ISO 8859-1", "dora", "g\xc3\xb6" "d", SASL_OK},
    };
    start();
    for (const Case &c : cases) EXPECT_EQ(login(connect("smtp"), c.user, c.pass), c.want) << c.what;
}

// Without a service the lookup reads only the default entries.
TEST_F(SaslPassdbDigest, WithoutAServiceOnlyDefaults) {
    put("bert.smtp.clear", "smtp-pw");
    put("bert.default.clear", "default-pw");
    put("finn.smtp.clear", "smtp-only");
    start();
    for (const auto &[user, pass, want] :
         {std::tuple{"bert", "default-pw", SASL_OK}, std::tuple{"bert", "smtp-pw", SASL_BADAUTH},
          std::tuple{"finn", "smtp-only", SASL_NOUSER}}) {
        sasl_conn_t *c = connect("smtp");
        // Changed on this connection only, after it was set up for smtp. The client's digest-uri
        // still says smtp, so finn's SASL_NOUSER shows that the lookup goes by these parameters
        // and not by the response.
        c->sparams.service = nullptr;
        c->sparams.servicelen = 0;
        EXPECT_EQ(login(c, user, pass), want) << user << " " << pass;
    }
}

// Removal through DIGEST-MD5 leaves every entry; the password it set is
// usable by DIGEST-MD5 at once.
TEST_F(SaslPassdbDigest, SetpassThroughDigest) {
    put("gabi.default.clear", "old");
    put("gabi.default.cram-md5", "old");
    start();
    sasl_conn_t *c = connect("smtp");
    // A null password asks for removal. It is tried without and with flag 1, SASL_SET_CREATE, and
    // must change nothing either way.
    EXPECT_EQ(setpass(c, "DIGEST-MD5", "gabi", nullptr, nullptr, 0), SASL_NOCHANGE);
    EXPECT_EQ(setpass(c, "DIGEST-MD5", "gabi", nullptr, nullptr, 1), SASL_NOCHANGE);
    EXPECT_TRUE(has("gabi.default.clear") && has("gabi.default.cram-md5"));
    EXPECT_EQ(setpass(c, "DIGEST-MD5", "gabi", "new", "old", 0), SASL_OK);
    EXPECT_EQ(login(connect("smtp"), "gabi", "new"), SASL_OK);
    // hans has no entry yet, so this call needs the create flag, while the change for gabi above
    // went without it.
    EXPECT_EQ(setpass(c, "DIGEST-MD5", "hans", "hans-pw", nullptr, 1), SASL_OK);
    EXPECT_EQ(login(connect("smtp"), "hans", "hans-pw"), SASL_OK);
}

} // namespace
