// sha1_paths_test.cc - every SHA-1 block routine (plain C++, the SSSE3 and
// AVX2 vectorised schedules, the processor's SHA extensions) against
// OpenSSL and the published vectors.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "md/md_internal.h"
#include "md/md_oracle.h"
#include "vorl/md.h"

namespace {

using namespace mdtest;
using vorl::md::Sha1Path;

const Sha1Path kPaths[] = {Sha1Path::plain, Sha1Path::ssse3, Sha1Path::avx2, Sha1Path::shaext};

// Runs each case once per routine; a routine whose extensions the
// processor lacks is skipped (the plain one runs everywhere).
class Sha1Routine : public ::testing::TestWithParam<Sha1Path> {
  protected:
    void SetUp() override {
        Sha1Path path = GetParam();
        if (!vorl::md::sha1_path_supported(path))
            GTEST_SKIP() << "processor lacks the extensions of " << vorl::md::sha1_path_name(path);
        ASSERT_TRUE(vorl::md::sha1_force_path(path));
        ASSERT_EQ(vorl::md::sha1_path(), path);
    }
    void TearDown() override { vorl::md::sha1_reset_path(); }
};

// The classic interface, fed in random pieces so that whole blocks come
// both from the caller's bytes and from the context's buffer.
std::string classic_sha1(const std::string &data, std::mt19937 &rng, unsigned most = 200) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    for (std::size_t at = 0; at < data.size();) {
        std::size_t n = std::min<std::size_t>(data.size() - at, rng() % most);
        SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()) + at, unsigned(n));
        at += n;
    }
    unsigned char out[20];
    SHA1Final(out, &ctx);
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

TEST_P(Sha1Routine, EveryShortLengthMatchesOpenssl) {
    std::mt19937 rng(1234);
    for (std::size_t n = 0; n <= 300; ++n) {
        std::string data = random_bytes(rng, n);
        std::string want = hex(*openssl_digest(sha, data));
        EXPECT_EQ(hex(our_digest(sha, data)), want) << "length " << n;
        EXPECT_EQ(hex(classic_sha1(data, rng)), want) << "length " << n;
    }
}

TEST_P(Sha1Routine, MebibyteMatchesOpenssl) {
    std::mt19937 rng(99);
    std::string data = random_bytes(rng, (1 << 20) + 17);
    std::string want = hex(*openssl_digest(sha, data));
    EXPECT_EQ(hex(our_digest(sha, data)), want);
    EXPECT_EQ(hex(our_digest(sha, data, 4099)), want);
    EXPECT_EQ(hex(classic_sha1(data, rng)), want);
    // Pieces of several blocks, odd and even counts, for the routine that
    // takes blocks two at a time.
    EXPECT_EQ(hex(classic_sha1(data, rng, 1000)), want);
}

// FIPS 180-1's "abc", its 448-bit message and one million "a".
TEST_P(Sha1Routine, PublishedVectors) {
    const struct {
        std::string text;
        const char *digest;
    } vectors[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    std::mt19937 rng(5);
    for (const auto &v : vectors) {
        EXPECT_EQ(hex(our_digest(sha, v.text)), v.digest) << v.text.size();
        EXPECT_EQ(hex(classic_sha1(v.text, rng)), v.digest) << v.text.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, Sha1Routine, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(vorl::md::sha1_path_name(info.param)); });

// SHA1Transform and runs of blocks from arbitrary states: every routine
// compresses alike.
TEST(Sha1Transform, RoutinesAgreeFromAnyState) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        uint32_t start[5];
        for (uint32_t &w : start) w = rng();
        const std::size_t blocks = 1 + rng() % 5;
        std::string data = random_bytes(rng, 64 * blocks);
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
        uint32_t want[5], got[5];
        memcpy(want, start, sizeof start);
        vorl::md::sha1_blocks_plain(want, bytes, blocks);
        for (Sha1Path path : kPaths) {
            if (!vorl::md::sha1_force_path(path)) continue;
            memcpy(got, start, sizeof start);
            if (blocks == 1) SHA1Transform(got, bytes);
            else vorl::md::sha1_blocks(got, bytes, blocks);
            ASSERT_EQ(0, memcmp(want, got, sizeof want))
                << vorl::md::sha1_path_name(path) << " round " << round << " blocks " << blocks;
        }
        vorl::md::sha1_reset_path();
    }
}

// The choice: the best path is taken unless forced, and a path the
// processor lacks is refused without changing it.
TEST(Sha1Transform, PathChoice) {
    EXPECT_EQ(vorl::md::sha1_path(), vorl::md::sha1_best_path());
    EXPECT_TRUE(vorl::md::sha1_path_supported(Sha1Path::plain));
    ASSERT_TRUE(vorl::md::sha1_force_path(Sha1Path::plain));
    for (Sha1Path path : kPaths) {
        if (!vorl::md::sha1_path_supported(path)) {
            EXPECT_FALSE(vorl::md::sha1_force_path(path));
        }
    }
    EXPECT_EQ(vorl::md::sha1_path(), Sha1Path::plain);
    vorl::md::sha1_reset_path();
    EXPECT_EQ(vorl::md::sha1_path(), vorl::md::sha1_best_path());
}

}  // namespace
