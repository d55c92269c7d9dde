// Cases of the DIGEST-MD5 computations: RFC 2831's worked example, the
// server's challenge byte for byte, the folding of UTF-8 to ISO 8859-1,
// the client's response with its escaping and its nonce count.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "sasl/digest_fixture.h"

namespace sasl_test {
namespace {

// Writes the high half of each byte first and in lower case, so 0xa2 becomes "a2", the form the
// protocol uses for its hashes. The default of 16 is the length of an MD5 value.
std::string hex(const unsigned char *b, int n = 16) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int k = 0; k < n; ++k) s += d[b[k] >> 4], s += d[b[k] & 15];
    return s;
}

// The reference the computations are checked against: one MD5 over the whole text, joined by the
// test itself. It goes by the string's size and takes bytes above 0x7f as they are.
std::string md5_hex(const std::string &text) {
    MD5_CTX ctx;
    unsigned char out[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), unsigned(text.size()));
    MD5Final(out, &ctx);
    return hex(out);
}

class SaslDigest : public DigestCase {
  protected:
    void SetUp() override {
        DigestCase::SetUp();
        // Service and host give the digest-uri "imap/elwood.innosoft.com" of the worked example.
        // Cases that need other names change cparams, which is set anew for each case.
        cparams.service = "imap";
        cparams.serverFQDN = "elwood.innosoft.com";
        cparams.utils = utils;
    }
    sasl_client_params_t cparams{};
};

// RFC 2831, section 4: user chris, password secret.
constexpr const char kRfcChallenge[] =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8";
// Compared as a whole with what the client routine writes, so the order of the directives matters
// here although a parser would not care.
constexpr const char kRfcResponse[] =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
    "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
    "response=d388dad90d4bbd760a152321f2143af7,qop=auth";

TEST_F(SaslDigest, ReproducesTheWorkedExampleOfRfc2831) {
    // A length of 0 reads up to the NUL; the 1 says that the text is a challenge, where 0 stands
    // for a response.
    ASSERT_EQ(digest_parse(utils, kRfcChallenge, 0, 1, &attrs), SASL_OK);
    attrs.user = "chris";
    attrs.ulen = 5;
    // A client nonce set beforehand replaces the random one, which makes the result repeatable.
    // H(A1) depends on it, so digest_hash_a1 must run after this and before the response is made.
    attrs.cnonce = "OA6MHXh6VqTrRk";
    attrs.clen = 14;
    unsigned char hp[16], ha1[16];
    digest_hash_pass("chris", 0, "elwood.innosoft.com", 0, "secret", 0, 0, hp);
    // The first stage is the MD5 of "user:realm:password". Its 16 raw bytes, not their hexadecimal
    // form, go into A1 together with the two nonces.
    EXPECT_EQ(hex(hp), md5_hex("chris:elwood.innosoft.com:secret"));
    digest_hash_a1(&attrs, hp, ha1);
    EXPECT_EQ(hex(ha1), "a2549853149b0536f01f0b850c643c57"); // hashlib over the RFC's values

    char out[512];
    unsigned len = 0;
    ASSERT_EQ(digest_client_resp("AUTHENTICATE", 0, &cparams, hp, ha1, &attrs, out, sizeof out, &len), SASL_OK);
    EXPECT_EQ(std::string(out, len), kRfcResponse);
    // The routine also records the value and the digest-uri it used in attrs, where the rspauth
    // computation below finds the digest-uri.
    EXPECT_EQ(std::string(attrs.resp, attrs.resplen), "d388dad90d4bbd760a152321f2143af7");
    EXPECT_EQ(std::string(attrs.uri, attrs.urilen), "imap/elwood.innosoft.com");

    char rspauth[33];
    // With an empty method A2 is ":imap/elwood.innosoft.com", so the server's proof differs from
    // the client's value over the same H(A1).
    digest_calc_resp(&attrs, ha1, "", 0, nullptr, rspauth);
    EXPECT_STREQ(rspauth, "ea40f60335c427b5527b84dbabcdfffd");

    // The server side reaches the same values from the response as sent.
    digest_attrs_t server{};
    ASSERT_EQ(digest_parse(utils, kRfcResponse, 0, 0, &server), SASL_OK);
    char expect[33];
    // H(A1) can be used again because the parsed response carries the same nonces, realm and user
    // as the attributes it was made from.
    digest_calc_resp(&server, ha1, "AUTHENTICATE", 0, nullptr, expect);
    EXPECT_STREQ(expect, "d388dad90d4bbd760a152321f2143af7");
    digest_attrs_t reply{};
    EXPECT_EQ(digest_parse(utils, "rspauth=ea40f60335c427b5527b84dbabcdfffd", 0, 0, &reply), SASL_OK);
}

TEST_F(SaslDigest, ChallengeIsWrittenByteForByte) {
    // head and tail are the fixed text before and after the random nonce. qop_val is a set of
    // bits: 1 for auth alone, 3 when auth-int is offered too.
    struct Case {
        const char *user_realm;
        uint32_t maxbuf;
        sasl_ssf_t max_ssf;
        const char *head, *tail;
        unsigned qop_val;
    } cases[] = {
        {nullptr, 0, 0, "realm=\"mx.example.org\"", ",qop=\"auth\"", 1},
        {"", 0, 56, "realm=\"mx.example.org\"", ",qop=\"auth\"", 1},
        {"example.com", 0, 0, "realm=\"example.com@mx.example.org\"", ",qop=\"auth\"", 1},
        {nullptr, 65536, 0, "realm=\"mx.example.org\"", ",maxbuf=65536,qop=\"auth\"", 1},
        {nullptr, 65536, 56, "realm=\"mx.example.org\"", ",maxbuf=65536,qop=\"auth,auth-int\"", 3},
    };
    // An empty user realm counts as none. A strength of 56 without a buffer size changes nothing,
    // and a buffer size of 65536 without a strength writes maxbuf but still offers auth alone; it
    // takes both for "auth,auth-int".
    for (const Case &k : cases) {
        // A copy, so that the settings of one row do not reach the connection or the next row.
        sasl_server_params_t sp = conn->sparams;
        sp.user_realm = k.user_realm;
        sp.props.maxbufsize = k.maxbuf;
        sp.props.max_ssf = k.max_ssf;
        digest_attrs_t a{};
        char buf[512];
        unsigned len = 0;
        ASSERT_EQ(digest_server_chal(&sp, buf, sizeof buf, &len, &a), SASL_OK);
        ASSERT_NE(a.nonce, nullptr);
        const std::string nonce(a.nonce, a.nlen);
        EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/=]{14}"))) << nonce;
        EXPECT_EQ(std::string(buf, len), std::string(k.head) + ",nonce=\"" + nonce + "\"" + k.tail +
                                             ",algorithm=md5-sess,charset=utf-8");
        // The text is NUL-terminated, and the reported length leaves the NUL out.
        EXPECT_EQ(strlen(buf), len);
        // The realm recorded in the attributes must be the joined one as written; it starts at 7,
        // right after the seven characters of realm=" in the challenge.
        EXPECT_EQ(std::string(k.head).find(std::string(a.rlist.realm, a.rlist.rlen)), 7u);
        EXPECT_EQ(a.qop_val, k.qop_val);
        // What we offer, we read back.
        digest_attrs_t back{};
        EXPECT_EQ(digest_parse(utils, buf, len, 1, &back), SASL_OK);
        EXPECT_EQ(back.qop_val, k.qop_val);
        digest_dispose(utils, &back);
    }

    sasl_server_params_t sp = conn->sparams;
    char buf[64];
    unsigned len = 0;
    // Two places where the buffer can run out. With the realm mx.example.org, the realm directive
    // and the opening of the nonce directive take 30 characters, so 27 bytes end before the nonce.
    // The text up to qop takes 56, so 60 bytes end inside the algorithm directive.
    EXPECT_EQ(digest_server_chal(&sp, buf, 27, &len, &attrs), SASL_BUFOVER);
    EXPECT_EQ(digest_server_chal(&sp, buf, 60, &len, &attrs), SASL_BUFOVER);
    sp.serverFQDN = "";
    EXPECT_EQ(digest_server_chal(&sp, buf, sizeof buf, &len, &attrs), SASL_BADPARAM);
}

TEST_F(SaslDigest, FoldsUtf8ToIso8859_1OnlyWhenEveryCharacterFits) {
    // hashed is the form the name should have when it goes into the hash. A pair folds as the low
    // two bits of the lead byte followed by the low six of the next: C3 B6 gives C0 + 36 = F6.
    struct Case {
        const char *user;  // as given
        std::string hashed; // as hashed
    } cases[] = {
        {"j\xc3\xb6rg", "j\xf6rg"},                      // U+00F6 folded
        {"\xc3\xa9t\xc3\xa9", "\xe9t\xe9"},              // runs around two pairs
        {"j\xc4\x80rg", "j\xc4\x80rg"},                  // U+0100 above U+00FF: unchanged
        {"\xc3\xb6\xc4\x80", "\xc3\xb6\xc4\x80"},        // one such character keeps the whole text
        {"ab\xc3", "ab\xc3"},                            // a lead byte at the end
        {"\xc3(", "\xc3("},                              // a lead byte without its continuation
        {"\xc2\x80\xc1\xbf", std::string("\x80\x7f")},   // C0 and C1 leads fold arithmetically
    };
    for (const Case &k : cases) {
        unsigned char hp[16];
        digest_hash_pass(k.user, 0, "r\xc3\xb6", 0, "p\xc3\xb6", 0, 0, hp);
        // Realm and password are folded here in every row, even where the name is kept as UTF-8:
        // whether a text can be folded is decided for each of the three separately.
        EXPECT_EQ(hex(hp), md5_hex(k.hashed + ":r\xf6:p\xf6")) << k.user;
        // use8859_1 hashes all three as they are.
        digest_hash_pass(k.user, 0, "r", 1, "pw", 2, 1, hp);
        EXPECT_EQ(hex(hp), md5_hex(std::string(k.user) + ":r:pw")) << k.user;
    }
    unsigned char hp[16];
    // A missing realm is hashed as an empty one, and both colons stay.
    digest_hash_pass("u", 0, nullptr, 0, "pw", 0, 0, hp);
    EXPECT_EQ(hex(hp), md5_hex("u::pw"));
    // The length 2 cuts "user" to "us", while -1 for the realm reads up to the NUL just as 0 does.
    digest_hash_pass("user", 2, "realm", -1, "pw", 0, 0, hp); // lengths cut, or up to the NUL
    EXPECT_EQ(hex(hp), md5_hex("us:realm:pw"));
}

TEST_F(SaslDigest, ClientNonceCountAdvancesInLowerCaseHexadecimal) {
    ASSERT_EQ(digest_parse(utils, kRfcChallenge, 0, 1, &attrs), SASL_OK);
    attrs.user = "chris";
    attrs.ulen = 5;
    unsigned char hp[16], ha1[16];
    digest_hash_pass("chris", 0, "elwood.innosoft.com", 0, "secret", 0, 0, hp);
    std::vector<std::string> counts;
    char out[512]; // reused, as a client reuses its buffer
    // Seventeen rounds take the count past both places where a decimal or one-digit counter would
    // go wrong: 9 to a, and f to 10. Entry k holds the count k + 1, so counts[15] is 16, written
    // 00000010.
    for (int k = 0; k < 17; ++k) {
        // attrs has no client nonce at first, so the first call makes one and fills ha1 to match.
        // The count is carried on in attrs from call to call, which is why the same attrs must be
        // passed each time. The length may be left out with a null pointer.
        ASSERT_EQ(digest_client_resp("AUTHENTICATE", 0, &cparams, hp, ha1, &attrs, out, sizeof out, nullptr),
                  SASL_OK);
        std::cmatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(",nc=([0-9a-f]{8}),")));
        counts.push_back(m[1]);
        if (k == 0) { // H(A1) made with the client nonce the response carries
            unsigned char again[16];
            digest_hash_a1(&attrs, hp, again);
            EXPECT_EQ(hex(ha1), hex(again));
        }
    }
    EXPECT_EQ(counts[0], "00000001");
    EXPECT_EQ(counts[8], "00000009");
    EXPECT_EQ(counts[9], "0000000a");
    EXPECT_EQ(counts[14], "0000000f");
    EXPECT_EQ(counts[15], "00000010");
}

// A quote or backslash in a name stays inside its value: the message
// parses back to the same names and no directive more.
TEST_F(SaslDigest, ClientResponseEscapesQuotedValues) {
    // On the wire the realm is a\"b\\c; parsing removes the backslashes that escape, which leaves
    // a"b\c. The hash is made over that plain form, while the response must escape it again.
    const std::string challenge = "realm=\"a\\\"b\\\\c\",nonce=\"n\\\"x\",qop=\"auth\",algorithm=md5-sess";
    ASSERT_EQ(digest_parse(utils, challenge.c_str(), 0, 1, &attrs), SASL_OK);
    ASSERT_EQ(std::string(attrs.rlist.realm, attrs.rlist.rlen), "a\"b\\c");
    // Written without escaping, this name would close its own quotes and add an authzid directive
    // for admin.
    const std::string user = "x\",authzid=\"admin";
    attrs.user = user.data();
    attrs.ulen = unsigned(user.size());
    cparams.service = "smtp";
    cparams.serverFQDN = "h\"st";
    unsigned char hp[16];
    digest_hash_pass(user.c_str(), 0, "a\"b\\c", 0, "pw", 0, 0, hp);
    char out[512];
    unsigned len = 0;
    // Without a client nonce in attrs the H(A1) buffer may be null, since the routine can make
    // both for itself.
    ASSERT_EQ(digest_client_resp("AUTHENTICATE", 0, &cparams, hp, nullptr, &attrs, out, sizeof out, &len), SASL_OK);
    EXPECT_NE(std::string(out, len).find("username=\"x\\\",authzid=\\\"admin\",realm=\"a\\\"b\\\\c\",nonce=\"n\\\"x\""),
              std::string::npos)
        << out;
    // The digest-uri made from the names is kept unescaped in uribuf.
    ASSERT_NE(attrs.uribuf, nullptr);
    EXPECT_EQ(std::string(attrs.uri, attrs.urilen), "smtp/h\"st");

    digest_attrs_t back{};
    // The host's quote is not a host character: the response form refuses it.
    EXPECT_EQ(digest_parse(utils, out, len, 0, &back), SASL_BADPROT);
    EXPECT_STREQ(back.errstr, "Invalid character in DIGEST-URI host");
    digest_dispose(utils, &back);

    // Starts again from the challenge with a plain host name, so that the response can be parsed
    // in full and the names compared.
    digest_attrs_t a2{};
    ASSERT_EQ(digest_parse(utils, challenge.c_str(), 0, 1, &a2), SASL_OK);
    a2.user = user.data();
    a2.ulen = unsigned(user.size());
    cparams.serverFQDN = "host";
    ASSERT_EQ(digest_client_resp("AUTHENTICATE", 0, &cparams, hp, nullptr, &a2, out, sizeof out, &len), SASL_OK);
    digest_attrs_t b{};
    ASSERT_EQ(digest_parse(utils, out, len, 0, &b), SASL_OK) << out;
    EXPECT_EQ(std::string(b.user, b.ulen), user);
    EXPECT_EQ(std::string(b.rlist.realm, b.rlist.rlen), "a\"b\\c");
    EXPECT_EQ(std::string(b.nonce, b.nlen), "n\"x");
    EXPECT_EQ(b.authzid, nullptr);
    // The attribute is checked by its presence bit as well as by its pointer: the text authzid=
    // inside the username must not have counted as a directive.
    EXPECT_EQ(b.present & DIGEST_P_AUTHZID, 0u);
    unsigned char ha1[16];
    char expect[33];
    // The receiving side computes the value from the names it parsed. Agreement shows that the
    // client hashed the unescaped names and not the text with its backslashes.
    digest_calc_resp(&b, digest_hash_a1(&b, hp, ha1), "AUTHENTICATE", 0, nullptr, expect);
    EXPECT_EQ(std::string(b.resp, b.resplen), expect);
    digest_dispose(utils, &a2);
    digest_dispose(utils, &b);
}

TEST_F(SaslDigest, ClientResponseRefusesIncompleteAttributesAndShortBuffers) {
    unsigned char hp[16] = {}, ha1[16];
    char out[512];
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table capture nothing and work just on
        // the copies they are given.
        void (*change)(digest_attrs_t &, sasl_client_params_t &);
        int result;
    } cases[] = {
        {"no nonce", [](digest_attrs_t &a, sasl_client_params_t &) { a.nonce = nullptr; }, SASL_BADPROT},
        {"no realm", [](digest_attrs_t &a, sasl_client_params_t &) { a.rlist.realm = nullptr; }, SASL_BADPROT},
        {"no qop", [](digest_attrs_t &a, sasl_client_params_t &) { a.qop = nullptr; }, SASL_BADPROT},
        {"short nc", [](digest_attrs_t &a, sasl_client_params_t &) { a.ncount = "0001", a.nclen = 4; }, SASL_BADPROT},
        {"cnonce without H(A1) buffer", [](digest_attrs_t &a, sasl_client_params_t &) { a.cnonce = "c", a.clen = 1; },
         SASL_BADPROT},
        {"no host", [](digest_attrs_t &, sasl_client_params_t &p) { p.serverFQDN = nullptr; }, SASL_BADPARAM},
        {"empty service", [](digest_attrs_t &, sasl_client_params_t &p) { p.service = ""; }, SASL_BADPARAM},
        {"long digest-uri",
         [](digest_attrs_t &, sasl_client_params_t &p) {
             // Static because serverFQDN keeps a bare pointer, which is read after the lambda has
             // returned.
             static const std::string host(260, 'h');
             p.serverFQDN = host.c_str();
         },
         SASL_BUFOVER},
    };
    for (const Case &k : cases) {
        // Each row changes fresh attributes and a copy of the parameters, so it has one defect and
        // leaves the next row untouched.
        digest_attrs_t a{};
        ASSERT_EQ(digest_parse(utils, kRfcChallenge, 0, 1, &a), SASL_OK);
        sasl_client_params_t p = cparams;
        k.change(a, p);
        EXPECT_EQ(digest_client_resp("AUTHENTICATE", 0, &p, hp, nullptr, &a, out, sizeof out, nullptr), k.result)
            << k.what;
        // The length 1 lets through the row that set the client nonce "c" itself; in the other
        // rows the pointer must be null again after the failure.
        EXPECT_TRUE(a.cnonce == nullptr || a.clen == 1) << k.what; // nothing left pointing at the routine's buffers
        digest_dispose(utils, &a);
    }
    ASSERT_EQ(digest_parse(utils, kRfcChallenge, 0, 1, &attrs), SASL_OK);
    EXPECT_EQ(digest_client_resp(nullptr, 4, &cparams, hp, nullptr, &attrs, out, sizeof out, nullptr), SASL_BADPARAM);
    EXPECT_EQ(digest_client_resp("AUTHENTICATE", 0, &cparams, nullptr, nullptr, &attrs, out, sizeof out, nullptr),
              SASL_BADPARAM);
    // The calls here share attrs, so each failure has to leave it as it was. A client nonce left
    // behind would make the later call with a null H(A1) buffer fail with SASL_BADPROT in place of
    // SASL_BUFOVER.
    EXPECT_EQ(attrs.cnonce, nullptr);
    EXPECT_EQ(digest_client_resp("AUTHENTICATE", 0, &cparams, nullptr, ha1, &attrs, out, sizeof out, nullptr),
              SASL_BADPARAM);
    // 100 bytes cannot hold the response, whose username, realm, nonce and digest-uri are already
    // longer. The digest-uri recorded on the way must be taken back as well.
    EXPECT_EQ(digest_client_resp("AUTHENTICATE", 0, &cparams, hp, nullptr, &attrs, out, 100, nullptr), SASL_BUFOVER);
    EXPECT_EQ(attrs.cnonce, nullptr);
    EXPECT_EQ(attrs.uri, nullptr);
}

TEST_F(SaslDigest, ResponseValueCoversTheIntegrityHashBeyondAuth) {
    ASSERT_EQ(digest_parse(utils, kRfcResponse, 0, 0, &attrs), SASL_OK);
    // The value is computed from H(A1) whatever its bytes are, so a fixed one will do and no
    // password is needed.
    unsigned char ha1[16] = {1, 2, 3};
    char auth[33], inted[33], zeros[33], other[33];
    digest_calc_resp(&attrs, ha1, "AUTHENTICATE", 0, nullptr, auth);
    // Text, length and bit value describe the same choice and are changed together; the text
    // itself becomes part of the hashed string.
    attrs.qop = "auth-int";
    attrs.qlen = 8;
    attrs.qop_val = DIGEST_QOP_AUTH_INT;
    // 12 is the length of "AUTHENTICATE", so this gives the same method as the length 0 does. A
    // missing integrity hash stands for 32 zeros, as the comparison with zeros shows.
    digest_calc_resp(&attrs, ha1, "AUTHENTICATE", 12, nullptr, inted);
    digest_calc_resp(&attrs, ha1, "AUTHENTICATE", 0, "00000000000000000000000000000000", zeros);
    digest_calc_resp(&attrs, ha1, "AUTHENTICATE", 0, "0123456789abcdef0123456789abcdef", other);
    EXPECT_STRNE(auth, inted);
    EXPECT_STREQ(inted, zeros);
    EXPECT_STRNE(inted, other);
    // Independent of our MD5 chain: the value over a fixed H(A1).
    const std::string a2 = md5_hex("AUTHENTICATE:imap/elwood.innosoft.com:00000000000000000000000000000000");
    // The value is the MD5 of H(A1) in hexadecimal, nonce, nonce count, client nonce, qop and the
    // hash of A2, joined by colons. Under auth-int A2 has the integrity hash as a third part.
    EXPECT_EQ(zeros, md5_hex(hex(ha1) + ":OA6MG9tEQGm2hh:00000001:OA6MHXh6VqTrRk:auth-int:" + a2));

    // Without a digest-uri A2 is the method and a colon; without a nonce
    // count the first is assumed.
    attrs.qop = "auth";
    attrs.qlen = 4;
    attrs.qop_val = DIGEST_QOP_AUTH;
    // Pointer and length are cleared together. The missing digest-uri leaves "AUTHENTICATE:" as
    // A2, and the missing count is hashed as 00000001.
    attrs.uri = nullptr;
    attrs.urilen = 0;
    attrs.ncount = nullptr;
    attrs.nclen = 0;
    digest_calc_resp(&attrs, ha1, "AUTHENTICATE", 0, nullptr, auth);
    EXPECT_EQ(auth, md5_hex(hex(ha1) + ":OA6MG9tEQGm2hh:00000001:OA6MHXh6VqTrRk:auth:" + md5_hex("AUTHENTICATE:")));
    // With the method empty too, as for an rspauth, A2 shrinks to the single colon.
    digest_calc_resp(&attrs, ha1, "", 0, nullptr, auth);
    EXPECT_EQ(auth, md5_hex(hex(ha1) + ":OA6MG9tEQGm2hh:00000001:OA6MHXh6VqTrRk:auth:" + md5_hex(":")));
}

} // namespace
} // namespace sasl_test
