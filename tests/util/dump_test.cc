// dump_test.cc - debug dumps, checked against od and xxd.

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/util/debug.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

// Captures what the string dumps hand to their line callback and checks it. A Collector travels as
// the opaque context and collect appends the lines to it, so a test can compare the result with
// literal lines, a second dump, or lines rebuilt from od and xxd output. seg_dump wraps this for
// runs expected to succeed; tests with a failing writer or unusual input call the dump themselves.
struct Collector {
    std::vector<std::string> lines;
    // Counts from 1, because collect compares it with the size after appending, so the failing
    // line is recorded too.
    size_t fail_at = SIZE_MAX;  // the line whose writer call fails
};

rp_replyval collect(void *context, const bigvstring *line) {
    auto *c = static_cast<Collector *>(context);
    c->lines.emplace_back(line->body, static_cast<size_t>(line->length));
    return c->lines.size() == c->fail_at ? RP_FIO : RP_OK;
}

std::vector<std::string> seg_dump(const std::string &bytes, int32_t count, int32_t flags) {
    Collector c;
    EXPECT_EQ(segdump_string(bytes.data(), static_cast<int32_t>(bytes.size()), count, flags, &c, collect), RP_OK);
    return c.lines;
}

TEST(DumpLayout, HexLineOfHelloWorld) {
    auto lines = seg_dump("Hello, World!", -1, 0);
    ASSERT_EQ(lines.size(), 1u);
    // The 13 bytes fill three words and one byte of a fourth. That word comes first, its missing
    // bytes as six blanks before 21; then 646c726f is "orld" read backwards.
    EXPECT_EQ(lines[0], "      21 646c726f 57202c6f 6c6c6548  Hello, World!     0000");
}

TEST(DumpLayout, HeaderIndentationAndShortLastLine) {
    std::string text = "0123456789abcdefWXYZ";
    // The count packs two values: 131075 / 65536 = 2 blanks of indentation, remainder 3 as the
    // block number.
    auto lines = seg_dump(text, 2 * 65536 + 3, 3);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "  Block number 3 (00000003), 20 (0014) bytes");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "   0123456789abcdef  0000");
    EXPECT_EQ(lines[3], "   WXYZ" + std::string(12 + 2, ' ') + "0010");

    // count -1: no header, no indentation; -3: two blanks.
    const std::string ab_line = " ab" + std::string(14 + 2, ' ') + "0000";
    EXPECT_EQ(seg_dump("ab", -1, 3), std::vector<std::string>{ab_line});
    EXPECT_EQ(seg_dump("ab", -3, 3), std::vector<std::string>{"  " + ab_line});
    // Nothing to dump: the header alone.
    EXPECT_EQ(seg_dump("", 7, 0), (std::vector<std::string>{"Block number 7 (00000007), 0 (0000) bytes", ""}));
}

TEST(DumpLayout, WriterFailureStopsTheDump) {
    Collector c;
    c.fail_at = 3;
    std::string text(100, 'x');
    // Count 0 still gives a header and an empty line, so the third call carries the first of seven
    // data lines; a total of three shows that nothing follows the failure.
    EXPECT_EQ(segdump_string(text.data(), 100, 0, 0, &c, collect), RP_FIO);
    EXPECT_EQ(c.lines.size(), 3u);
}

TEST(DumpLayout, ExtremeCountsStayInsideTheLine) {
    // Read as indentation, these ask for more than a line may hold: INT_MAX / 65536 is 32767
    // blanks, and INT_MIN cannot be negated in 32 bits.
    for (int32_t count : {INT_MIN, INT_MAX, -65537}) {
        Collector c;
        EXPECT_EQ(segdump_string("abc", 3, count, 0, &c, collect), RP_OK);
        ASSERT_FALSE(c.lines.empty());
        for (const std::string &l : c.lines) EXPECT_LE(l.size(), 8192u);
    }
    Collector c;
    // A null pointer counts as nothing to dump even with a positive length, and -1 suppresses the
    // header, so the writer is never called.
    EXPECT_EQ(segdump_string(nullptr, 50, -1, 0, &c, collect), RP_OK);
    EXPECT_TRUE(c.lines.empty());
}

// Tokens of od's output for the file (byte or word columns, offsets off).
std::vector<std::string> od_tokens(const std::string &path, const char *type) {
    int status = 0;
    // -v keeps od from folding repeated lines into an asterisk, which would shift the token
    // indexes.
    std::string out = vorl::test::run_command(std::string("od -An -v -t ") + type + " " + path, &status);
    EXPECT_EQ(status, 0);
    std::istringstream in(out);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    return tokens;
}

// The character column of xxd (16 bytes a line, one byte a group).
std::vector<std::string> xxd_chars(const std::string &path) {
    int status = 0;
    std::string out = vorl::test::run_command("xxd -c 16 -g 1 " + path, &status);
    EXPECT_EQ(status, 0);
    std::istringstream in(out);
    std::vector<std::string> columns;
    // Skips the offset with colon and blank (10), sixteen two-digit groups with 15 blanks between
    // (47) and two blanks; xxd pads a short last line to the same column.
    for (std::string line; std::getline(in, line);) columns.push_back(line.substr(10 + 47 + 2));
    return columns;
}

std::string pad_right(std::string s, size_t n) {
    s.resize(std::max(s.size(), n), ' ');
    return s;
}

std::string pad_left(const std::string &s, size_t n) { return std::string(n > s.size() ? n - s.size() : 0, ' ') + s; }

// Every byte value, in random order, over several lines with a short last
// one: the numbers come from od, the characters from xxd, and our layout
// arranges them (groups from the end of the line, bytes read right to left).
TEST(DumpOracle, NumbersAndCharactersMatchOdAndXxd) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("od").empty() && !vorl::test::find_program("xxd").empty(),
                      "od and xxd");
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    std::mt19937 rng(77);
    std::shuffle(bytes.begin(), bytes.end(), rng);
    bytes.resize(250);  // 15 full lines and 10 bytes: two full words and a partial one
    vorl::test::TempDir dir;
    std::string path = dir.write("data", bytes);

    auto hex = od_tokens(path, "x1"), oct = od_tokens(path, "o4"), dec = od_tokens(path, "u4");
    auto chars = xxd_chars(path);
    const size_t n = bytes.size(), lines = (n + 15) / 16;
    ASSERT_EQ(hex.size(), n);
    ASSERT_EQ(chars.size(), lines);

    for (int mode = 0; mode < 4; ++mode) {
        auto dump = seg_dump(bytes, -1, mode);
        ASSERT_EQ(dump.size(), lines);
        for (size_t l = 0; l < lines; ++l) {
            std::string want;
            for (int g = 3; g >= 0; --g) {
                // On the last line, l = 15, group 3 starts at 252 and is all blanks; group 2
                // starts at 248, so blanks for 251 and 250 precede bytes 249 and 248.
                size_t first = 16 * l + 4 * g;
                bool whole = first + 4 <= n;
                if (mode == 0) {
                    for (int b = 3; b >= 0; --b) want += first + b < n ? hex[first + b] : "  ";
                    want += ' ';
                } else if (mode == 1) {
                    // A partial word gives one blank instead of eleven digits, so its line is
                    // narrower. od still prints a zero-filled token for it, which must not be
                    // used.
                    want += whole ? oct[first / 4] : " ";
                    want += ' ';
                } else if (mode == 2) {
                    // The largest value, 4294967295, has ten digits, so width 11 always leaves a
                    // separating blank.
                    want += whole ? pad_left(dec[first / 4], 11) : " ";
                }
            }
            char offset[24];
            snprintf(offset, sizeof(offset), "%04zx", 16 * l);
            want += " " + pad_right(chars[l], 16) + "  " + offset;
            EXPECT_EQ(dump[l], want) << "mode " << mode << " line " << l;
        }
    }
}

TEST(DumpOracle, AllThreeSourcesDumpAlike) {
    std::string text(10240, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
    auto seg = seg_dump(text, 65536 + 9, 0);
    Collector huge;
    hugevstring h;
    hugeinitstring(&h, text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(hugedump_string(&h, 65536 + 9, 0, &huge, collect), RP_OK);
    EXPECT_EQ(huge.lines, seg);
    // 10240 bytes make 640 lines; the last starts at 639 * 16 = 10224, hex 27f0.
    EXPECT_EQ(seg.back().substr(seg.back().size() - 4), "27f0");

    Collector big;
    bigvstring b;
    biginitstring(&b, text.data(), 8192);
    EXPECT_EQ(bigdump_string(&b, 65536 + 9, 0, &big, collect), RP_OK);
    // Dumped afresh instead of cut from seg, since the header states the byte count.
    EXPECT_EQ(big.lines, seg_dump(text.substr(0, 8192), 65536 + 9, 0));
}

}  // namespace
