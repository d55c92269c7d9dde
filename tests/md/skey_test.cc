// skey_test.cc - the S/Key steps.
//
// Expected values are RFC 2289's MD4 and MD5 vectors (its seeds folded to
// lower case, as the caller does).  These digests fold bytes 0-7 with 8-15;
// RFC 2289's SHA-1 folding differs, so SHA-1 is checked only against the
// rule itself (first 16 digest bytes) computed over OpenSSL.

#include <gtest/gtest.h>

#include <cstring>

#include "md/md_oracle.h"
#include "vorl/md.h"

namespace {

using namespace mdtest;

struct Case {
    md_algorithms alg;
    const char *pass, *seed;
    int count;
    const char *otp;
};

const Case kCases[] = {
    {md4, "This is a test.", "test", 0, "d1854218ebbb0b51"},
    {md4, "This is a test.", "test", 1, "63473ef01cd0b444"},
    {md4, "This is a test.", "test", 99, "c5e612776e6c237a"},
    {md4, "AbCdEfGhIjK", "alpha1", 0, "50076f47eb1ade4e"},
    {md4, "AbCdEfGhIjK", "alpha1", 1, "65d20d1949b5f7ab"},
    {md4, "AbCdEfGhIjK", "alpha1", 99, "d150c82cce6f62d1"},
    {md4, "OTP's are good", "correct", 0, "849c79d4f6f55388"},
    {md4, "OTP's are good", "correct", 1, "8c0992fb250847b1"},
    {md4, "OTP's are good", "correct", 99, "3f3bf4b4145fd74b"},
    {md5, "This is a test.", "test", 0, "9e876134d90499dd"},
    {md5, "This is a test.", "test", 1, "7965e05436f5029f"},
    {md5, "This is a test.", "test", 99, "50fe1962c4965880"},
    {md5, "AbCdEfGhIjK", "alpha1", 0, "87066dd9644bf206"},
    {md5, "AbCdEfGhIjK", "alpha1", 1, "7cd34c1040add14b"},
    {md5, "AbCdEfGhIjK", "alpha1", 99, "5aa37a81f212146c"},
    {md5, "OTP's are good", "correct", 0, "f205753943de4cf9"},
    {md5, "OTP's are good", "correct", 1, "ddcdac956f234937"},
    {md5, "OTP's are good", "correct", 99, "b203e28fa525be47"},
};

std::string run(md_algorithms alg, const char *seed, const char *pass, int count) {
    unsigned char x[8];
    EXPECT_TRUE(md_skey_keycrunch(seed, pass, x, alg));
    for (int k = 0; k < count; ++k) EXPECT_TRUE(md_skey_f(x, alg));
    return hex(std::string((char *)x, 8));
}

TEST(SkeySteps, Rfc2289Vectors) {
    for (const auto &c : kCases)
        EXPECT_EQ(run(c.alg, c.seed, c.pass, c.count), c.otp) << md_hash_name(c.alg) << " " << c.seed << " " << c.count;
}

// The folding rule over OpenSSL's digests: XOR of bytes 0-7 with 8-15.
TEST(SkeySteps, FoldingRuleOverOutsideDigests) {
    for (md_algorithms alg : {md4, md5, sha, rmd160}) {
        auto fold = [&](const std::string &in) {
            std::string d = *openssl_digest(alg, in), out(8, '\0');
            for (int k = 0; k < 8; ++k) out[k] = char(d[k] ^ d[k + 8]);
            return out;
        };
        std::string want = fold(std::string("seed42") + "pass phrase");
        for (int k = 0; k < 3; ++k) want = fold(want);
        EXPECT_EQ(run(alg, "seed42", "pass phrase", 3), hex(want)) << md_hash_name(alg);
    }
}

TEST(SkeySteps, AlgorithmsWithoutState) {
    unsigned char x[8];
    memset(x, 0xee, sizeof x);
    EXPECT_FALSE(md_skey_keycrunch("s", "p", x, haval));
    EXPECT_EQ(hex(std::string((char *)x, 8)), "0000000000000000");
    memset(x, 0xee, sizeof x);
    EXPECT_FALSE(md_skey_f(x, mdnone));
    EXPECT_EQ(x[0], 0xee);
}

}  // namespace
