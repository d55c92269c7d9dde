// Random pools against a model written from their description
// (pool_model.py), their seeding from the process, and the form of
// challenges.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sasl/sasl_internal.h"
#include "support/testkit.h"

namespace {

std::string hex(const void *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto *b = static_cast<const unsigned char *>(p);
    std::string s;
    for (std::size_t k = 0; k < n; ++k) {
        s += digits[b[k] >> 4];
        s += digits[b[k] & 15];
    }
    return s;
}

sasl_rand_t seeded(const std::string &seed) {
    sasl_rand_t pool{};
    sasl_randseed(&pool, seed.data(), unsigned(seed.size()));
    return pool;
}

TEST(SaslRandom, DrawsAgreeWithTheModel) {
    // Draws of every shape: within a block, exactly to its end, across
    // blocks, and round the whole pool past block 62.
    const unsigned lengths[] = {5, 11, 16, 3, 40, 1100, 7};
    for (const std::string &seed : {std::string("seed"), std::string(), std::string(45, 's')}) {
        SCOPED_TRACE(seed.size());
        sasl_rand_t pool = seeded(seed);
        std::vector<char> buf(2048);
        std::string cmd = "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/sasl/pool_model.py '" + hex(seed.data(), seed.size()) + "'";
        std::vector<std::string> got;
        unsigned at = 0;
        for (unsigned n : lengths) {
            char *out = buf.data() + at;
            sasl_rand(&pool, out, n);
            got.push_back(hex(out, n));
            cmd += " " + std::to_string(n) + "@" + std::to_string(reinterpret_cast<uintptr_t>(out));
            at = (at + 3) % 64;
        }
        got.push_back(std::to_string(pool.datapos) + " " + std::to_string(pool.count));
        int status = -1;
        std::istringstream out(vorl::test::run_command(cmd, &status));
        ASSERT_EQ(status, 0) << "python3 is needed (CI installs it): " << cmd;
        std::vector<std::string> want;
        for (std::string line; std::getline(out, line);) want.push_back(line);
        EXPECT_EQ(got, want);
    }
}

TEST(SaslRandom, SameSeedSameBuffersSameBytes) {
    sasl_rand_t a = seeded("one seed"), b = seeded("one seed"), c = seeded("another seed");
    char buf[40], first[40];
    sasl_rand(&a, buf, sizeof buf);
    memcpy(first, buf, sizeof buf);
    sasl_rand(&b, buf, sizeof buf);
    EXPECT_EQ(hex(buf, 40), hex(first, 40));
    sasl_rand(&c, buf, sizeof buf);
    EXPECT_NE(hex(buf, 16), hex(first, 16));

    // Other buffers: a block is drawn from what seeding left in it, and only
    // its replacement takes the address of the next output byte, so the
    // bytes part once the draws come round to block 0 again.
    sasl_rand_t e = seeded("one seed"), f = seeded("one seed");
    std::vector<char> one(1100), two(1101);
    sasl_rand(&e, one.data(), 1100);
    sasl_rand(&f, two.data() + 1, 1100);
    EXPECT_EQ(hex(one.data(), 1008), hex(two.data() + 1, 1008));
    EXPECT_NE(hex(one.data() + 1008, 16), hex(two.data() + 1009, 16));
}

TEST(SaslRandom, SixteenThenSixteenCrossIntoTheNextBlock) {
    sasl_rand_t a = seeded("blocks"), b = seeded("blocks");
    char one[32], two[32];
    sasl_rand(&a, one, 16);
    EXPECT_EQ(a.datapos, 16);
    sasl_rand(&a, one + 16, 16);
    EXPECT_EQ(a.datapos, 32);
    EXPECT_EQ(a.count, 2);
    EXPECT_NE(hex(one, 16), hex(one + 16, 16));
    sasl_rand(&b, two, 32);
    EXPECT_EQ(hex(one, 32), hex(two, 32));
}

// Seeds a pool from the process with random() at a fixed point, always
// from the same frame, so that only the time could tell two calls apart.
__attribute__((noinline)) void randinit_alike(sasl_rand_t *pool) {
    srandom(1);
    sasl_os_randinit(pool);
}

TEST(SaslRandom, PoolsSeededFromTheProcessDifferWithinOneSecond) {
    auto a = std::make_unique<sasl_rand_t>(), b = std::make_unique<sasl_rand_t>();
    for (int tries = 0; tries < 5; ++tries) {
        time_t before = time(nullptr);
        randinit_alike(a.get());
        randinit_alike(b.get());
        if (time(nullptr) == before) break;
    }
    EXPECT_NE(hex(a->data, sizeof a->data), hex(b->data, sizeof b->data));
    char x[16], y[16];
    sasl_rand(a.get(), x, 16);
    sasl_rand(b.get(), y, 16);
    EXPECT_NE(hex(x, 16), hex(y, 16));
}

TEST(SaslRandom, CreateSeedsAndFreeForgets) {
    sasl_rand_t *pool = nullptr;
    ASSERT_EQ(sasl_randcreate(&pool), SASL_OK);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->datapos, 0);
    EXPECT_NE(hex(pool->data + 992, 16), std::string(32, '0'));
    sasl_randfree(&pool);
    EXPECT_EQ(pool, nullptr);
    sasl_randfree(&pool);
    sasl_randfree(nullptr);
}

// ---- Challenges -----------------------------------------------------------------

int draws = 0;
void counting_rand(sasl_rand_t *rpool, char *buf, unsigned len) {
    ++draws;
    sasl_rand(rpool, buf, len);
}

// A connection as the framework leaves it for a mechanism: the services
// table's rand, a seeded pool and the server's host name.
struct ChallengeConn {
    std::unique_ptr<sasl_conn> conn = std::make_unique<sasl_conn>();
    explicit ChallengeConn(const char *host) {
        conn->utils.rand = counting_rand;
        conn->utils.rpool = &conn->rpool;
        sasl_randseed(&conn->rpool, "challenge", 9);
        conn->sparams.serverFQDN = host;
    }
};

bool base64_chars(const std::string &s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
           std::string::npos;
}

TEST(SaslRandom, ChallengeFormsAndLengths) {
    const char *host = "mail.example.org";  // 16 characters
    ChallengeConn cc(host);
    char buf[80];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sasl_mkchal(cc.conn.get(), buf, 31, 1), 0);
    EXPECT_EQ(sasl_mkchal(cc.conn.get(), buf, 31, 0), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(draws, 0);

    time_t t0 = time(nullptr);
    ASSERT_EQ(sasl_mkchal(cc.conn.get(), buf, 32, 0), 14);
    time_t t1 = time(nullptr);
    EXPECT_EQ(strlen(buf), 14u);
    EXPECT_TRUE(base64_chars(buf)) << buf;
    EXPECT_EQ(draws, 1) << "the pool is drawn through the services table";
    // The first six bytes behind the characters: the time, least significant first.
    char raw[8];
    unsigned rawlen = 0;
    ASSERT_EQ(sasl_decode64(buf, 8, raw, sizeof raw, &rawlen), SASL_OK);
    ASSERT_EQ(rawlen, 6u);
    uint32_t when = uint32_t((unsigned char)raw[0]) | uint32_t((unsigned char)raw[1]) << 8 |
                    uint32_t((unsigned char)raw[2]) << 16 | uint32_t((unsigned char)raw[3]) << 24;
    EXPECT_GE(when, uint32_t(t0));
    EXPECT_LE(when, uint32_t(t1));

    struct Case {
        unsigned maxlen;
        int length;
        const char *host;
    };
    const Case cases[] = {{80, 33, host}, {34, 33, host}, {33, 32, "mail.example.or"}, {32, 31, "mail.example.o"}};
    std::string previous;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxlen);
        memset(buf, 'x', sizeof buf);
        ASSERT_EQ(sasl_mkchal(cc.conn.get(), buf, c.maxlen, 1), c.length);
        std::string s(buf);
        ASSERT_EQ(s.size(), std::size_t(c.length));
        EXPECT_EQ(s.front(), '<');
        EXPECT_TRUE(base64_chars(s.substr(1, 14))) << s;
        EXPECT_EQ(s.substr(15), "@" + std::string(c.host) + ">");
        EXPECT_NE(s.substr(1, 14), previous) << "every challenge differs";
        previous = s.substr(1, 14);
    }

    // No host name: "<" 14 characters "@>".
    ChallengeConn nohost(nullptr);
    ASSERT_EQ(sasl_mkchal(nohost.conn.get(), buf, 32, 1), 17);
    EXPECT_EQ(std::string(buf).substr(15), "@>");
}

}  // namespace
