// eight_bit_test.cc - testing and rewriting 8-bit bytes, against a byte
// model written with std::string.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/eight_bit.h"

namespace {

using vorl::test::str;

// What a mode makes of a text, byte by byte, cut at cap.
std::string model(const std::string &in, int32_t mode, size_t cap) {
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (mode == -1) {
            out += static_cast<char>(c & 0x7F);
        } else if (mode == -2) {
        } else if (mode >= -126 && mode <= -32) {
            out += static_cast<char>(-mode);
        } else if (mode >= 32 && mode <= 126) {
            const char *hex = "0123456789ABCDEF";
            out += {static_cast<char>(mode), hex[c & 15], hex[c >> 4]};
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.substr(0, cap);
}

bool has_high(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

TEST(EightBit, Examples) {
    struct Case {
        std::string in;
        int32_t mode;
        std::string out;
        bool found;
    } cases[] = {
        {"caf\xE9", 61, "caf=9E", true},
        {"a\x80" "b\xFF" "c", -2, "abc", true},
        {"a\xC1z", -1, "aAz", true},
        {"\xE9\xE8", -42, "**", true},
        {"\xE9", 200, "\xE9", true},
        {"\xE9", 0, "\xE9", true},
        {"\xE9", 31, "\xE9", true},
        {"\xE9", -31, "\xE9", true},
        {"plain text", 61, "plain text", false},
        {"", -2, "", false},
    };
    for (const Case &k : cases) {
        vstring v = vorl::test::vs(k.in);
        EXPECT_EQ(check_for_8bit(&v, k.mode) != 0, k.found) << k.mode;
        EXPECT_EQ(str(v), k.out) << k.mode;
    }
}

TEST(EightBit, ExpansionIsCutAtTheCapacity) {
    std::string text(VSTRING_CAPACITY, 'x');
    text[100] = '\xE9';
    vstring v = vorl::test::vs(text);
    EXPECT_TRUE(check_for_8bit(&v, 36));
    EXPECT_EQ(v.length, VSTRING_CAPACITY);
    EXPECT_EQ(str(v), text.substr(0, 100) + "$9E" + std::string(VSTRING_CAPACITY - 103, 'x'));

    std::string big(BIGVSTRING_CAPACITY, '\xA0');
    bigvstring b;
    biginitstring(&b, big.data(), static_cast<int32_t>(big.size()));
    EXPECT_TRUE(bigcheck_for_8bit(&b, nullptr, 37));
    EXPECT_EQ(str(b), model(big, 37, BIGVSTRING_CAPACITY));
}

TEST(EightBit, RandomTextsAgreeWithTheModel) {
    std::mt19937 rng(2108);
    const int32_t modes[] = {0, -1, -2, -32, -42, -126, 32, 61, 126, 127, -127, 31, 5000};
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const size_t len = rng() % (VSTRING_CAPACITY + 1);
        for (size_t i = 0; i < len; ++i) text += static_cast<char>(rng() % 5 == 0 ? 0x80 + rng() % 128 : 'a' + rng() % 26);
        const int32_t mode = modes[rng() % std::size(modes)];
        vstring v = vorl::test::vs(text);
        EXPECT_EQ(check_for_8bit(&v, mode) != 0, has_high(text)) << mode;
        EXPECT_EQ(str(v), model(text, mode, VSTRING_CAPACITY)) << mode;
    }
}

// The long form changes the string and then every node of its chain.
TEST(EightBit, LongFormOverAChain) {
    bigvstring first;
    biginitstrings(&first, "ab\xE9" "c\xE9");
    std::vector<bigvstringl> nodes(3);
    const char *texts[] = {"plain", "x\xFFy", "\x80"};
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].link = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
        biginitstrings(&nodes[i].val, texts[i]);
    }
    EXPECT_TRUE(bigcheck_for_8bit(&first, &nodes[0], -2));
    EXPECT_EQ(str(first), "abc");
    EXPECT_EQ(first.length, 3);
    EXPECT_EQ(str(nodes[0].val), "plain");
    EXPECT_EQ(str(nodes[1].val), "xy");
    EXPECT_EQ(str(nodes[2].val), "");

    EXPECT_FALSE(bigcheck_for_8bit(&first, &nodes[0], 0));
    biginitstrings(&nodes[2].val, "\xE9");
    EXPECT_TRUE(bigcheck_for_8bit(&first, &nodes[0], 0));  // found in the last node
    EXPECT_TRUE(bigcheck_for_8bit(&first, &nodes[0], 61));
    EXPECT_EQ(str(nodes[2].val), "=9E");
    EXPECT_FALSE(bigcheck_for_8bit(nullptr, nullptr, 0));
}

TEST(EightBit, LengthWordsOutsideTheCapacity) {
    vstring v = vorl::test::vs("\xE9\xE9");
    v.length = -5;
    EXPECT_FALSE(check_for_8bit(&v, 61));
    EXPECT_EQ(v.length, -5);
    v = vorl::test::vs(std::string(VSTRING_CAPACITY, '\xE9'));
    v.length = 100000;  // read as full; nothing beyond the body is touched
    EXPECT_TRUE(check_for_8bit(&v, -2));
    EXPECT_EQ(v.length, 0);
}

}  // namespace
