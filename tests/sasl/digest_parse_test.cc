// Cases of the DIGEST-MD5 directive parser in its challenge and response
// forms: every failure text over a table of messages, and what a good
// message leaves in the record.
#include <gtest/gtest.h>

#include <string>

#include "sasl/digest_fixture.h"

namespace sasl_test {
namespace {

class SaslDigestParse : public DigestCase {
  protected:
    int parse(const std::string &text, int challenge) {
        digest_dispose(utils, &a);
        a = {};
        held = text; // the values point into the text
        return digest_parse(utils, held.data(), unsigned(held.size()), challenge, &a);
    }
    static std::string s(const char *p, unsigned n) { return p ? std::string(p, n) : "(null)"; }
    digest_attrs_t &a = attrs;
    std::string held;
};

// A complete response and challenge that each row extends or breaks.
const std::string kResp = "username=\"bob\",nonce=\"n1\",cnonce=\"c1\",nc=00000001,"
                          "response=0123456789abcdef0123456789abcdef";
const std::string kChal = "nonce=\"n1\",algorithm=md5-sess";

constexpr int C = 1, R = 0;

TEST_F(SaslDigestParse, RefusesWithTheTextOfEachFault) {
    struct Case {
        int form;
        std::string text;
        const char *error; // null: accepted
    } cases[] = {
        // names and values
        {R, "", "Couldn't parse DIGEST attribute name"},
        {R, kResp + ",", "Couldn't parse DIGEST attribute name"},
        {R, kResp + ",=x", "Couldn't parse DIGEST attribute name"},
        {R, kResp + ",(x)=1", "Couldn't parse DIGEST attribute name"},
        {R, kResp + ",maxbuf", "Couldn't parse DIGEST attribute value"},
        {R, kResp + ",maxbuf=", "Couldn't parse DIGEST attribute value"},
        {R, kResp + ",maxbuf:1", "Couldn't parse DIGEST attribute value"},
        {R, kResp + ",maxbuf= ", "Empty DIGEST value"},
        {R, kResp + ",realm=\"\"", "Empty DIGEST value"},
        {R, kResp + ",maxbuf=,x=1", "Empty DIGEST value"},
        {R, kResp + ",realm=\"ab\\", "Unterminated \\ in DIGEST value"},
        {R, kResp + ",realm=\"ab", "Unterminated quoted-string DIGEST value"},
        {R, kResp + ",realm=\"a\" b", "Unexpected characters after DIGEST value"},
        {R, kResp + ",maxbuf=1;2", "Unexpected characters after DIGEST value"},
        {R, kResp + " , Some-Future-Thing = \"x\" \t", nullptr}, // unknown names are skipped
        {R, " USERNAME=bob , Nonce=\"n1\",CNONCE=\"c1\",Nc=00000001,RESPONSE=0123456789abcdef0123456789abcdef",
         nullptr},
        // quoting
        {R, kResp + ",realm=r", "DIGEST value must be quoted"},
        {C, kChal + ",realm=r", "DIGEST value must be quoted"},
        {R, "username=\"bob\",nonce=n1,cnonce=\"c1\",nc=00000001,response=0123456789abcdef0123456789abcdef",
         "DIGEST value must be quoted"},
        {R, kResp + ",authzid=admin", "DIGEST value must be quoted"},
        {R, kResp + ",qop=\"auth\"", "DIGEST value must not be quoted"},
        {C, kChal + ",qop=auth", "DIGEST value must be quoted"},
        {R, kResp + ",charset=\"utf-8\"", "DIGEST value must not be quoted"},
        {C, "nonce=\"n1\",algorithm=\"md5-sess\"", "DIGEST value must not be quoted"},
        {R, "username=bob,nonce=\"n1\",cnonce=\"c1\",nc=00000001,response=0123456789abcdef0123456789abcdef,"
            "digest-uri=smtp/h",
         "DIGEST-URI missing '/' separator"}, // a token holds no slash: quoted, or it cannot parse
        // duplicates
        {R, kResp + ",username=\"eve\"", "Invalid duplicate DIGEST attribute"},
        {R, kResp + ",realm=\"a\",realm=\"b\"", "Invalid duplicate DIGEST attribute"},
        {C, kChal + ",realm=\"a\",realm=\"b\"", nullptr},
        {C, kChal + ",nonce=\"n2\"", "Invalid duplicate DIGEST attribute"},
        {R, kResp + ",maxbuf=1,MaxBuf=2", "Invalid duplicate DIGEST attribute"},
        // qop and cipher lists
        {C, kChal + ",qop=\"auth, auth-int,,auth-conf\",cipher=\"des\"", nullptr},
        {C, kChal + ",qop=\"auth;auth-int\"", "Unexpected characters in DIGEST qop list"},
        {C, kChal + ",qop=\"x-future\"", nullptr},
        {R, kResp + ",qop=auth-int", nullptr},
        {R, kResp + ",qop=AUTH", nullptr},
        {R, kResp + ",qop=x-future", "Client selected unknown DIGEST qop"},
        {C, kChal + ",qop=\"auth-conf\"", "DIGEST cipher attribute mandatory if auth-conf present"},
        {R, kResp + ",qop=auth-conf", "DIGEST cipher attribute mandatory if auth-conf present"},
        {R, kResp + ",qop=auth-conf,cipher=3des", nullptr},
        {C, kChal + ",cipher=\"des,3des rc4-40 aes\"", nullptr},
        {C, kChal + ",cipher=\"des/3des\"", "Unexpected characters in DIGEST cipher list"},
        {R, kResp + ",cipher=aes", "Client selected unknown DIGEST cipher"},
        {R, kResp + ",cipher=\"des\"", "DIGEST value must not be quoted"},
        // fixed words
        {C, kChal + ",stale=TRUE", nullptr},
        {C, kChal + ",stale=false", "Invalid DIGEST stale value"},
        {C, kChal + ",charset=iso-8859-1", "Illegal DIGEST charset value"},
        {C, "nonce=\"n1\",algorithm=md5", "Illegal DIGEST algorithm value"},
        // nc, response and rspauth
        {R, "username=\"bob\",nonce=\"n1\",cnonce=\"c1\",nc=0000001,response=0123456789abcdef0123456789abcdef",
         "Incorrect DIGEST value length"},
        {R, "username=\"bob\",nonce=\"n1\",cnonce=\"c1\",nc=0000000A,response=0123456789abcdef0123456789abcdef",
         "Invalid characters in DIGEST value"},
        {R, "username=\"bob\",nonce=\"n1\",cnonce=\"c1\",nc=00000001,response=0123456789ABCDEF0123456789abcdef",
         "Invalid characters in DIGEST value"},
        {R, "username=\"bob\",nonce=\"n1\",cnonce=\"c1\",nc=00000001,response=0123456789abcdef0123456789abcde",
         "Incorrect DIGEST value length"},
        {R, "rspauth=0123456789abcdef0123456789abcdef", nullptr},
        {R, "rspauth=0123456789abcdef0123456789abcdeg", "Invalid characters in DIGEST value"},
        {R, "rspauth=0123456789abcdef0123456789abcdef0", "Incorrect DIGEST value length"},
        {R, "rspauth=\"0123456789abcdef0123456789abcdef\"", "DIGEST value must not be quoted"},
        // digest-uri
        {R, kResp + ",digest-uri=\"smtp/mx.example.org/example.org\"", nullptr},
        {R, kResp + ",digest-uri=\"smtp\"", "DIGEST-URI missing '/' separator"},
        {R, kResp + ",digest-uri=\"sm1tp/h\"", "DIGEST serv-type must only contain letters"},
        {R, kResp + ",digest-uri=\"smtp/mx_1.example.org\"", "Invalid character in DIGEST-URI host"},
        {R, kResp + ",digest-uri=\"smtp/[::1]\"", "Invalid character in DIGEST-URI host"},
        {R, kResp + ",digest-uri=\"smtp/h/ex ample\"", "Invalid character in DIGEST-URI serv-name"},
        {R, kResp + ",digest-uri=\"smtp/h/a/b\"", "Invalid character in DIGEST-URI serv-name"},
        // mandatory and unexpected directives
        {R, "username=\"bob\",nonce=\"n1\",cnonce=\"c1\",nc=00000001", "Missing mandatory attribute in DIGEST exchange"},
        {R, "rspauth=0123456789abcdef0123456789abcdef,qop=auth", "Missing mandatory attribute in DIGEST exchange"},
        {R, "x=1", "Missing mandatory attribute in DIGEST exchange"},
        {C, "nonce=\"n1\",realm=\"r\"", "Missing mandatory attribute in DIGEST exchange"},
        {C, "algorithm=md5-sess", "Missing mandatory attribute in DIGEST exchange"},
        {C, kChal + ",cnonce=\"c\"", "Unexpected attribute in DIGEST exchange"},
    };
    for (const Case &k : cases) {
        const int r = parse(k.text, k.form);
        SCOPED_TRACE((k.form ? "challenge: " : "response: ") + k.text);
        if (!k.error) {
            EXPECT_EQ(r, SASL_OK) << (a.errstr ? a.errstr : "");
            EXPECT_EQ(a.errattr, nullptr);
            continue;
        }
        EXPECT_EQ(r, SASL_BADPROT);
        EXPECT_STREQ(a.errstr, k.error);
    }
}

TEST_F(SaslDigestParse, NamesTheAttributeAndValueLastSeen) {
    ASSERT_EQ(parse(kResp + ", nc = 0000001", R), SASL_BADPROT);
    EXPECT_EQ(s(a.errattr, a.errattrlen), "nc");
    EXPECT_EQ(s(a.errval, a.errvallen), "0000001");
    ASSERT_EQ(parse(kResp + ",maxbuf", R), SASL_BADPROT);
    EXPECT_EQ(s(a.errattr, a.errattrlen), "maxbuf");
    EXPECT_EQ(a.errval, nullptr);
    ASSERT_EQ(parse("", R), SASL_BADPROT);
    EXPECT_EQ(a.errattr, nullptr);
    // A failure of the whole message clears the names.
    ASSERT_EQ(parse("x=1", R), SASL_BADPROT);
    EXPECT_EQ(a.errattr, nullptr);
    EXPECT_EQ(a.errval, nullptr);
}

TEST_F(SaslDigestParse, KeepsValuesDefaultsAndOwnedCopies) {
    ASSERT_EQ(parse("username=\"b\\\\o\\\"b\",nonce=\"n1\",cnonce=\"c1\",nc=0000000a,"
                    "response=0123456789abcdef0123456789abcdef,digest-uri=\"SMTP/mx.example.org/example.org\","
                    "authzid=\"admin\",maxbuf=65536,charset=utf-8",
                    R),
              SASL_OK);
    EXPECT_EQ(s(a.user, a.ulen), "b\\o\"b");
    ASSERT_NE(a.slist, nullptr); // the unescaped copy
    EXPECT_EQ(a.user, a.slist->buf);
    EXPECT_EQ(s(a.ncount, a.nclen), "0000000a");
    EXPECT_EQ(s(a.max, a.mlen), "65536");
    EXPECT_EQ(s(a.authzid, a.azlen), "admin");
    EXPECT_EQ(a.qop_val, DIGEST_QOP_AUTH); // no qop: auth
    EXPECT_EQ(s(a.qop, a.qlen), "auth");
    ASSERT_NE(a.uribuf, nullptr); // the serv-type folded in a copy
    EXPECT_EQ(a.uri, a.uribuf);
    EXPECT_EQ(s(a.uri, a.urilen), "smtp/mx.example.org/example.org");
    EXPECT_EQ(s(a.service, a.slen), "smtp");
    EXPECT_EQ(s(a.host, a.hlen), "mx.example.org");
    EXPECT_EQ(s(a.serv_name, a.snamelen), "example.org");
    EXPECT_EQ(a.present, DIGEST_P_USERNAME | DIGEST_P_NONCE | DIGEST_P_CNONCE | DIGEST_P_NC | DIGEST_P_RESPONSE |
                             DIGEST_P_URI | DIGEST_P_AUTHZID | DIGEST_P_MAXBUF | DIGEST_P_CHARSET);

    const std::string lower = kResp + ",digest-uri=\"smtp/h\"";
    ASSERT_EQ(parse(lower, R), SASL_OK);
    EXPECT_EQ(a.uribuf, nullptr); // already lower case: points into the message
    EXPECT_EQ(a.uri, held.data() + held.find("smtp/h")); // points into the message
    EXPECT_EQ(s(a.host, a.hlen), "h");
    EXPECT_EQ(a.serv_name, nullptr);

    ASSERT_EQ(parse("realm=\"one\",nonce=\"n1\",realm=\"t\\wo\",qop=\"auth,auth-int\",realm=\"three\","
                    "algorithm=md5-sess",
                    C),
              SASL_OK);
    std::vector<std::string> realms;
    for (const digest_rlist *r = &a.rlist; r; r = r->next) realms.push_back(s(r->realm, r->rlen));
    EXPECT_EQ(realms, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(a.qop_val, DIGEST_QOP_AUTH | DIGEST_QOP_AUTH_INT);
    digest_dispose(utils, &a);
    EXPECT_EQ(a.rlist.next, nullptr);
    EXPECT_EQ(a.slist, nullptr);
    EXPECT_EQ(a.uribuf, nullptr);
}

} // namespace
} // namespace sasl_test
