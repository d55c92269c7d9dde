// pbl_codec_test.cc - numbers, byte strings, allocation texts and error
// texts of the key-file library.
//
// Variable-length numbers against the format's table of lengths and first
// bytes, then round trips over random values; hexadecimal against glibc's
// "%08x"; pbl_memcmp against std::string ordering (unsigned bytes, shorter
// first) and pbl_memcmplen against std::mismatch.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "vorl/pbl.h"

namespace {

// Checks the library's number codecs, hex output, byte comparison, copy helpers and error texts on
// plain memory, with no key file opened. Fixed tables pin the edge cases, while loops over seeded
// random input compare results with a round trip or a standard-library counterpart, so a failure
// repeats on every run. The allocation and error-text tests also read the global pbl_errno,
// pbl_errstr and magic. Pointers from the duplicating and allocating helpers belong to the caller
// and are released with free().
TEST(PblCodec, VariableLengthNumbersFollowTheTable) {
    struct Case {
        uint32_t value;
        int size;
        unsigned char first;
    } cases[] = {
        {0, 1, 0x00},          {0x7F, 1, 0x7F},         {0x80, 2, 0x80},       {0x3FFF, 2, 0xBF},
        {0x4000, 3, 0xC0},     {0x1FFFFF, 3, 0xDF},     {0x200000, 4, 0xE0},   {0x0FFFFFFF, 4, 0xEF},
        {0x10000000, 5, 0xF0}, {0xFFFFFFFF, 5, 0xF0},   {0x1234, 2, 0x92},
    };
    // The table pairs the last value of one length with the first of the next. 0x3FFF still fits
    // in two bytes and starts with 0xBF (10 111111), while 0x4000 needs three and starts with
    // 0xC0.
    for (const auto &c : cases) {
        unsigned char buf[8] = {};
        EXPECT_EQ(pbl_LongSize(c.value), c.size) << std::hex << c.value;
        EXPECT_EQ(pbl_LongToVarBuf(buf, c.value), c.size) << std::hex << c.value;
        EXPECT_EQ(buf[0], c.first) << std::hex << c.value;
        EXPECT_EQ(pbl_VarBufSize(buf), c.size);
        // Starts at 1 so that the row for value 0 passes only if the decoder really stores its
        // result.
        uint32_t back = 1;
        EXPECT_EQ(pbl_VarBufToLong(buf, &back), c.size);
        EXPECT_EQ(back, c.value);
    }
    // Whole encodings: 0x1234 is 10 010010 00110100; 0x123456 is 110 10010 ...
    unsigned char buf[8];
    pbl_LongToVarBuf(buf, 0x1234);
    EXPECT_EQ(0, memcmp(buf, "\x92\x34", 2));
    pbl_LongToVarBuf(buf, 0x123456);
    EXPECT_EQ(0, memcmp(buf, "\xD2\x34\x56", 3));
    // Needs more than 28 bits, so the first byte is only the marker 0xF0 and the whole value
    // follows in four bytes, high byte first.
    pbl_LongToVarBuf(buf, 0xDEADBEEF);
    EXPECT_EQ(0, memcmp(buf, "\xF0\xDE\xAD\xBE\xEF", 5));
    // The low bits of a 5-byte form's first byte are ignored by a reader.
    const unsigned char five[] = {0xFF, 0x01, 0x02, 0x03, 0x04};
    uint32_t v = 0;
    EXPECT_EQ(pbl_VarBufToLong(five, &v), 5);
    EXPECT_EQ(v, 0x01020304u);
}

TEST(PblCodec, RandomValuesRoundTrip) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // The random shift of 0 to 31 bits spreads the values over all five lengths. Unshifted, 15
        // of 16 values would be 0x10000000 or more and take the 5-byte form.
        uint32_t value = rng() >> (rng() % 32);
        unsigned char buf[8];
        int n = pbl_LongToVarBuf(buf, value);
        uint32_t back = 0;
        ASSERT_EQ(pbl_VarBufToLong(buf, &back), n);
        ASSERT_EQ(back, value);
        ASSERT_EQ(pbl_VarBufSize(buf), n);
    }
}

TEST(PblCodec, FixedWidthNumbersAreBigEndian) {
    unsigned char buf[4];
    pbl_ShortToBuf(buf, 0x12345);  // only the low 16 bits
    EXPECT_EQ(0, memcmp(buf, "\x23\x45", 2));
    EXPECT_EQ(pbl_BufToShort(buf), 0x2345u);
    pbl_LongToBuf(buf, 0x89ABCDEF);
    EXPECT_EQ(0, memcmp(buf, "\x89\xAB\xCD\xEF", 4));
    EXPECT_EQ(pbl_BufToLong(buf), 0x89ABCDEFu);
    // Bytes with the top bit set must not be sign-extended: the result is 65535, not -1.
    const unsigned char ff[] = {0xFF, 0xFF};
    EXPECT_EQ(pbl_BufToShort(ff), 65535u);
}

TEST(PblCodec, HexStringMatchesPrintf) {
    std::mt19937 rng(3);
    for (uint32_t v : {0u, 0x1A2Bu, 0xFFFFFFFFu, 0x10u, uint32_t(rng()), uint32_t(rng())}) {
        unsigned char buf[10];
        memset(buf, 'x', sizeof buf);
        pbl_LongToHexString(buf, v);
        char want[16];
        snprintf(want, sizeof want, "%08x", v);
        EXPECT_STREQ(reinterpret_cast<char *>(buf), want);
        EXPECT_EQ(buf[9], 'x');  // exactly 9 bytes written
    }
}

// Reduces a comparison result to -1, 0 or 1. std::string::compare promises only a sign, whereas
// pbl_memcmp can return a length difference such as -4.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(PblCodec, CompareOrdersLikeStdString) {
    struct Case {
        std::string a, b;
        int want;  // exact result
    } cases[] = {
        {"ab", "abc", -1}, {"", "", 0},   {"b", "abc", 1},       {"", "a", -1},
        {"a", "", 1},      {"abc", "ab", 1}, {"a", "abcde", -4}, {std::string("\x80", 1), "\x7f", 1},
    };
    // When one string is a prefix of the other, the result is the length difference: "a" against
    // "abcde" gives 1 - 5 = -4. Otherwise the first differing byte decides, as unsigned: 0x80
    // ranks above 0x7f.
    for (const auto &c : cases)
        EXPECT_EQ(pbl_memcmp(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.want) << c.a << "|" << c.b;
    std::mt19937 rng(11);
    // At most four characters from an alphabet of four make equal strings and shared prefixes
    // frequent; 0x80 and 0xff would expose a signed comparison.
    for (int i = 0; i < 5000; ++i) {
        std::string a(rng() % 5, 'a'), b(rng() % 5, 'a');
        for (char &ch : a) ch = char("ab\x80\xff"[rng() % 4]);
        for (char &ch : b) ch = char("ab\x80\xff"[rng() % 4]);
        ASSERT_EQ(sign(pbl_memcmp(a.data(), a.size(), b.data(), b.size())), sign(a.compare(b))) << a << "|" << b;
        // std::mismatch does not check the end of its second range here, so the first range is cut
        // to the shorter length.
        size_t common = size_t(std::mismatch(a.begin(), a.begin() + long(std::min(a.size(), b.size())), b.begin()).first -
                               a.begin());
        ASSERT_EQ(pbl_memcmplen(a.data(), a.size(), b.data(), b.size()), common);
    }
}

TEST(PblCodec, CopiesAndDuplicates) {
    char dst[4] = {'x', 'x', 'x', 'x'};
    // The limit of 3 wins over the 6 source bytes, and the return value is the number copied. No
    // terminator is added, so dst[3] keeps its 'x'.
    EXPECT_EQ(pbl_memlcpy(dst, 3, "abcdef", 6), 3u);
    EXPECT_EQ(std::string(dst, 4), "abcx");
    EXPECT_EQ(pbl_memlcpy(dst, 3, "z", 1), 1u);
    auto *two = static_cast<char *>(pbl_mem2dup("t", "ab", 2, "cde", 3));
    EXPECT_EQ(std::string(two, 5), "abcde");
    free(two);
    // A null first part is accepted when its length is 0.
    auto *empty_first = static_cast<char *>(pbl_mem2dup("t", nullptr, 0, "q", 1));
    EXPECT_EQ(empty_first[0], 'q');
    free(empty_first);
    auto *s = static_cast<char *>(pbl_strdup("t", "text"));
    EXPECT_STREQ(s, "text");
    free(s);
    auto *z = static_cast<unsigned char *>(pbl_malloc0("t", 64));
    EXPECT_TRUE(std::all_of(z, z + 64, [](unsigned char c) { return c == 0; }));
    free(z);
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, whose allocator by default aborts on such a request instead of
// returning null.
TEST(PblCodec, AllocationFailureLeavesCodeAndText) {
    const size_t huge = size_t(1) << 62;
    pbl_errno = 0;
    EXPECT_EQ(pbl_malloc("mytag", huge), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(std::string(pbl_errstr), "mytag: failed to malloc " + std::to_string(huge) + " bytes\n");
    EXPECT_EQ(pbl_malloc(nullptr, huge), nullptr);
    EXPECT_EQ(std::string(pbl_errstr), "pbl_malloc: failed to malloc " + std::to_string(huge) + " bytes\n");
    // Unlike pbl_malloc, the text from pbl_malloc0 does not include the tag.
    EXPECT_EQ(pbl_malloc0("mytag", huge), nullptr);
    EXPECT_EQ(std::string(pbl_errstr), "failed to malloc " + std::to_string(huge) + " bytes\n");
    // The reported size is the sum of both lengths, 1 + huge. The null second part has a nonzero
    // length, so this call relies on the allocation failing before any copy.
    EXPECT_EQ(pbl_mem2dup(nullptr, "a", 1, nullptr, huge), nullptr);
    EXPECT_EQ(std::string(pbl_errstr), "pbl_mem2dup: failed to malloc " + std::to_string(huge + 1) + " bytes\n");
}
#endif

TEST(PblCodec, ErrorTexts) {
    int known = 0;
    // A code without a text yields an empty string, not null, so reading its first character is
    // valid. Adding or removing a text in 1000 to 1049 changes the expected count.
    for (int code = 1000; code < 1050; ++code)
        if (pbl_strerror(code)[0] != '\0') ++known;
    EXPECT_EQ(known, 25);
    EXPECT_STREQ(pbl_strerror(1003), "Record not found.");
    EXPECT_STREQ(pbl_strerror(1031), "An internal condition forcing a block split.");
    EXPECT_STREQ(pbl_strerror(1042), "Index out of range (index < 0 || index >= size()).");
    EXPECT_STREQ(pbl_strerror(0), "");
    EXPECT_STREQ(magic, "1.00 Dovek's B Tree");
}

}  // namespace
