// hmac_test.cc - keyed digests from conditioned keys, CRAM and APOP answers.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>

#include "md/md_oracle.h"
#include "support/testkit.h"
#include "vorl/md.h"
#include "vorl/util/encdec.h"

namespace {

using namespace mdtest;

// Our HMAC of data under key, in lower-case hexadecimal.
std::string our_hmac(md_algorithms alg, const std::string &key, const std::string &data) {
    vstring k = make_vstring(key), ck;
    md_hmac_condition_key(&k, alg, &ck);
    md_type md;
    md_hmac_init(&md, alg, &ck);
    for (std::size_t at = 0; at < data.size(); at += 100) {
        vstring piece = make_vstring(data.substr(at, 100));
        md_vstring(&md, &piece, FALSE);
    }
    vstring line;
    md_hmac_encode(&md, &ck, content_encoding_hexadecimal, FALSE, &line);
    return text_of(line);
}

// HMAC straight from its definition over a plain digest routine.
template <class Digest>
std::string hmac_by_definition(Digest digest, const std::string &key_in, const std::string &data) {
    std::string key = key_in.size() > 64 ? digest(key_in) : key_in;
    key.resize(64, '\0');
    std::string ipad = key, opad = key;
    for (auto &c : ipad) c ^= 0x36;
    for (auto &c : opad) c ^= 0x5c;
    return hex(digest(opad + digest(ipad + data)));
}

struct Rfc {
    md_algorithms alg;
    std::string key, data;
    const char *mac;
};

const std::string k0b16(16, '\x0b'), k0b20(20, '\x0b'), kaa16(16, '\xaa'), kaa20(20, '\xaa'),
    kaa80(80, '\xaa'), kc16(16, '\x0c'), kc20(20, '\x0c'), dd50(50, '\xdd'), cd50(50, '\xcd');
const std::string k25 = [] {
    std::string s;
    for (int k = 1; k <= 25; ++k) s += char(k);
    return s;
}();
const std::string kJefe = "Jefe", kWhat = "what do ya want for nothing?";
const std::string kLong1 = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLong2 = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";

// RFC 2202 (MD5, SHA-1) and RFC 2286 (RIPEMD-128, RIPEMD-160).
const Rfc kRfcCases[] = {
    {md5, k0b16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {md5, kJefe, kWhat, "750c783e6ab0b503eaa86e310a5db738"},
    {md5, kaa16, dd50, "56be34521d144c88dbb8c733f0e8b3f6"},
    {md5, k25, cd50, "697eaf0aca3a3aea3a75164746ffaa79"},
    {md5, kc16, "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    {md5, kaa80, kLong1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {md5, kaa80, kLong2, "6f630fad67cda0ee1fb1f562db3aa53e"},
    {sha, k0b20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {sha, kJefe, kWhat, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {sha, kaa20, dd50, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {sha, k25, cd50, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {sha, kc20, "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {sha, kaa80, kLong1, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {sha, kaa80, kLong2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {rmd128, k0b16, "Hi There", "fbf61f9492aa4bbf81c172e84e0734db"},
    {rmd128, kJefe, kWhat, "875f828862b6b334b427c55f9f7ff09b"},
    {rmd160, k0b20, "Hi There", "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
    {rmd160, kJefe, kWhat, "dda6c0213a485a9e24f4742064a7f033b43c4069"},
};

TEST(HmacVectors, PublishedValuesAndOpenSsl) {
    for (const auto &c : kRfcCases) {
        SCOPED_TRACE(std::string(md_hash_name(c.alg)) + " key of " + std::to_string(c.key.size()));
        EXPECT_EQ(our_hmac(c.alg, c.key, c.data), c.mac);
        if (auto peer = openssl_hmac(c.alg, c.key, c.data)) {
            EXPECT_EQ(hex(*peer), c.mac);
        }
    }
}

// Keys around the block size (64 is used as it is, 65 is digested first),
// random data, every algorithm with an outside HMAC; RIPEMD-128 and MD2
// against the definition over the plain digest (nettle's for MD2).
TEST(HmacPeers, KeysAroundTheBlockSize) {
    std::mt19937 rng(2104);
    for (md_algorithms alg : {md4, md5, sha, rmd160, md2, rmd128}) {
        for (std::size_t keylen : {0, 1, 20, 63, 64, 65, 100, 252}) {
            std::string key = random_bytes(rng, keylen), data = random_bytes(rng, rng() % 300);
            std::string want;
            if (alg == rmd128) {
                want = hmac_by_definition([](const std::string &s) { return our_digest(rmd128, s); }, key, data);
            } else if (alg == md2) {
                // The conditioned MD2 key is the whole state record after
                // one block, so the keyed digest is exactly HMAC-MD2.
                bool have = peer_digest(md2, "").has_value();
                VORL_REQUIRE_PEER(have, "nettle's MD2 (libnettle8)");
                want = hmac_by_definition([](const std::string &s) { return *peer_digest(md2, s); }, key, data);
            } else {
                auto peer = openssl_hmac(alg, key, data);
                ASSERT_TRUE(peer) << md_hash_name(alg);
                want = hex(*peer);
            }
            EXPECT_EQ(our_hmac(alg, key, data), want) << md_hash_name(alg) << " key " << keylen;
        }
    }
}

TEST(HmacKeys, ConditionedFormInPlaceAndWithoutState) {
    const std::pair<md_algorithms, int32_t> lengths[] = {{md2, 136}, {md4, 32}, {md5, 32}, {sha, 40},
                                                         {rmd128, 32}, {rmd160, 40}, {haval, 0}, {mdnone, 0}};
    for (auto [alg, want] : lengths) {
        vstring a = make_vstring("a secret"), b = a, out;
        md_hmac_condition_key(&a, alg, &out);
        md_hmac_condition_key(&b, alg, &b);  // the same string in and out
        EXPECT_EQ(out.length, want) << md_hash_name(alg);
        EXPECT_EQ(text_of(out), text_of(b));
    }
    // The inner half is the chaining state after the key XOR 0x36.
    std::string key = "key";
    std::string block(64, '\0');
    for (int k = 0; k < 64; ++k) block[k] = char((k < 3 ? key[k] : 0) ^ 0x36);
    md_type md;
    md_init(&md, md5);
    for (char c : block) md_char(&md, (unsigned char)c);
    unsigned char *chain;
    int32_t n;
    md_get_context(&md, &chain, &n);
    vstring k = make_vstring(key), ck;
    md_hmac_condition_key(&k, md5, &ck);
    EXPECT_EQ(std::string((char *)chain, 16), text_of(ck).substr(0, 16));
    // Without state nothing comes out.
    md_type none;
    md_hmac_init(&none, tiger, &ck);
    vstring line = make_vstring("stale");
    md_hmac_encode(&none, &ck, content_encoding_hexadecimal, FALSE, &line);
    EXPECT_EQ(line.length, 0);
}

TEST(HmacCram, Rfc2195ExampleAndBoundedResponse) {
    char response[MD_CRAM_RESPONSE_LENGTH];
    md_cram_generate("<1896.697170952@postoffice.reston.mci.net>", "tim", "tanstaaftanstaaf", response, md5);
    EXPECT_STREQ(response, "tim b913a602c7eda7a495b4e6e7334d3890");

    // A long user name is cut so that the answer still ends inside the buffer.
    std::string user(400, 'u');
    memset(response, 'X', sizeof response);
    md_cram_generate("challenge", user.c_str(), std::string(300, 'p').c_str(), response, sha);
    EXPECT_LT(strnlen(response, sizeof response), sizeof response);
    EXPECT_EQ(std::string(response), std::string(MD_CRAM_RESPONSE_LENGTH - 1, 'u'));

    // Only 252 characters of the password count.
    char a[MD_CRAM_RESPONSE_LENGTH], b[MD_CRAM_RESPONSE_LENGTH];
    md_cram_generate("c", "u", (std::string(252, 'p') + "q").c_str(), a, md5);
    md_cram_generate("c", "u", std::string(252, 'p').c_str(), b, md5);
    EXPECT_STREQ(a, b);
    auto peer = openssl_hmac(md5, std::string(252, 'p'), "c");
    ASSERT_TRUE(peer);
    EXPECT_EQ(std::string(a), "u " + hex(*peer));
}

// An APOP digest (RFC 1939) is MD5 over the greeting's time stamp and the
// secret; md5sum computes the same bytes.
TEST(HmacApop, DigestMatchesMd5sum) {
    const std::string stamp = "<1896.697170952@dbc.mtview.ca.us>", secret = "tanstaaf";
    bool have = !vorl::test::find_program("md5sum").empty();
    VORL_REQUIRE_PEER(have, "md5sum (coreutils)");
    int status = 0;
    std::string out = vorl::test::run_command("printf '%s' '" + stamp + secret + "' | md5sum", &status);
    ASSERT_EQ(status, 0);
    md_type md;
    md_init(&md, md5);
    vstring v = make_vstring(stamp + secret), line;
    md_vstring(&md, &v, FALSE);
    md_encode(&md, content_encoding_hexadecimal, FALSE, &line);
    std::string ours = text_of(line);
    for (auto &c : ours) c = char(tolower(c));
    EXPECT_EQ(ours, out.substr(0, 32));
    EXPECT_EQ(ours, "c4c9334bac560ecc979e58001b3e22fb");
}

}  // namespace
