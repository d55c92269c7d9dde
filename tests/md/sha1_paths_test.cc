// sha1_paths_test.cc - both SHA-1 block routines (the processor's SHA
// extensions and the portable one) against OpenSSL.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "md/md_internal.h"
#include "md/md_oracle.h"
#include "vorl/md.h"

namespace {

using namespace mdtest;

// Runs each case once per routine; the accelerated one is skipped on a
// processor without the extensions.
class Sha1Path : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        bool portable = GetParam();
        if (!portable && !vorl::md::sha1_accel_supported()) GTEST_SKIP() << "no SHA extensions";
        vorl::md::sha1_force_portable(portable);
        ASSERT_EQ(vorl::md::sha1_accelerated(), !portable);
    }
    void TearDown() override { vorl::md::sha1_force_portable(false); }
};

// The classic interface, fed in random pieces so that whole blocks come
// both from the caller's bytes and from the context's buffer.
std::string classic_sha1(const std::string &data, std::mt19937 &rng) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    for (std::size_t at = 0; at < data.size();) {
        std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 200);
        SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()) + at, unsigned(n));
        at += n;
    }
    unsigned char out[20];
    SHA1Final(out, &ctx);
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

TEST_P(Sha1Path, EveryShortLengthMatchesOpenssl) {
    std::mt19937 rng(1234);
    for (std::size_t n = 0; n <= 300; ++n) {
        std::string data = random_bytes(rng, n);
        std::string want = hex(*openssl_digest(sha, data));
        EXPECT_EQ(hex(our_digest(sha, data)), want) << "length " << n;
        EXPECT_EQ(hex(classic_sha1(data, rng)), want) << "length " << n;
    }
}

TEST_P(Sha1Path, MebibyteMatchesOpenssl) {
    std::mt19937 rng(99);
    std::string data = random_bytes(rng, (1 << 20) + 17);
    std::string want = hex(*openssl_digest(sha, data));
    EXPECT_EQ(hex(our_digest(sha, data)), want);
    EXPECT_EQ(hex(our_digest(sha, data, 4099)), want);
    EXPECT_EQ(hex(classic_sha1(data, rng)), want);
}

INSTANTIATE_TEST_SUITE_P(Routines, Sha1Path, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Portable" : "Accelerated"; });

// SHA1Transform from arbitrary states: both routines compress alike.
TEST(Sha1Transform, RoutinesAgreeFromAnyState) {
    if (!vorl::md::sha1_accel_supported()) GTEST_SKIP() << "no SHA extensions";
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        uint32_t state[2][5];
        for (uint32_t &w : state[0]) w = rng();
        memcpy(state[1], state[0], sizeof state[0]);
        std::string block = random_bytes(rng, 64);
        for (int portable = 0; portable < 2; ++portable) {
            vorl::md::sha1_force_portable(portable != 0);
            SHA1Transform(state[portable], reinterpret_cast<const unsigned char *>(block.data()));
        }
        vorl::md::sha1_force_portable(false);
        ASSERT_EQ(0, memcmp(state[0], state[1], sizeof state[0])) << "round " << round;
    }
}

}  // namespace
