// legacy_tools_test.cc - the wrappers of Debian's uuencode, base64, tar,
// uudeview and binhex that the tests of the older attachment conventions
// use as their independent side: each wrapper's output has the tool's
// form, and goes back through the tool's own reader (uudecode, base64 -d,
// tar -x, hexbin) to the bytes and names that went in.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/legacy_tools.h"
#include "support/testkit.h"

namespace vorl::test {
namespace {

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: here
// that ends the test itself, before a wrapper is called. A missing program fails the test; it does
// not skip it.
#define REQUIRE_LEGACY_TOOLS()                                                                      \
    do {                                                                                           \
        const std::string missing = legacy_tools_missing();                                        \
        ASSERT_TRUE(missing.empty()) << "programs missing: " << missing                            \
                                     << " (install sharutils coreutils tar uudeview macutils)";    \
    } while (0)

// One draw of the generator per byte, of which the low eight bits are kept. The standard fixes the
// sequence of mt19937, so a size and seed give the same bytes on every run.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string every_byte() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

// A line end closes a line and opens none after it: "a\nb\n" gives two lines, "a\n\n" gives "a"
// and an empty one, and empty text gives none. A CR stays in its line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a line end runs to the end of the text; at then becomes size + 1,
        // which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

TEST(LegacyTools, UuencodeWritesMode600AndDecodesBack) {
    REQUIRE_LEGACY_TOOLS();
    // uuencode puts 45 bytes on a full line, so 45 bytes fill one exactly and 46 carry a single
    // byte over to a second. The name with a blank checks that the begin line is read to its end.
    const std::vector<NamedBytes> cases = {
        {"one.bin", "a"},
        {"line45.txt", std::string(45, 'x')},
        {"line46.txt", std::string(46, 'y')},
        {"all bytes.dat", every_byte()},
        {"crlf.txt", "first\r\nsecond\r\n"},
        {"big.bin", random_bytes(100000, 7)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text, error;
        ASSERT_TRUE(tool_uuencode(c.bytes, c.name, &text, &error)) << error;
        const auto lines = lines_of(text);
        // The least possible is a begin line, a zero-length line and the end line. Stopping here
        // also keeps front() and back() off an empty vector.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "begin 600 " + c.name);
        EXPECT_EQ(lines.back(), "end");
        NamedBytes back;
        ASSERT_TRUE(tool_uudecode(text, &back, &error)) << error;
        // The reader was given nothing but the text, so the name too must have come from the begin
        // line.
        EXPECT_EQ(back, c);
    }
}

TEST(LegacyTools, Base64MatchesTheStandardVectorsAndWraps) {
    REQUIRE_LEGACY_TOOLS();
    // The test vectors of RFC 4648, section 10.
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, coded] : vectors) {
        std::string text, error;
        ASSERT_TRUE(tool_base64_encode(plain, 0, &text, &error)) << error;
        EXPECT_EQ(text, coded) << plain;  // -w 0: one line without a line end
    }
    // 10000 is 3 * 3333 + 1, so the coded form has 13336 characters and ends in padding. Wrapped
    // at 76 that is 175 full lines and one of 36; at 64, 208 full lines and one of 24.
    const std::string bytes = random_bytes(10000, 3);
    for (int wrap : {0, 76, 64}) {
        SCOPED_TRACE(wrap);
        std::string text, back, error;
        ASSERT_TRUE(tool_base64_encode(bytes, wrap, &text, &error)) << error;
        const auto lines = lines_of(text);
        if (wrap == 0) {
            EXPECT_EQ(lines.size(), 1u);
        }
        // The last line may be shorter and is left out. With wrap 0 there is one line and the loop
        // does nothing. Writing i + 1 < size() avoids the unsigned wrap that size() - 1 would have
        // on no lines.
        for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), static_cast<size_t>(wrap));
        ASSERT_TRUE(tool_base64_decode(text, &back, &error)) << error;
        EXPECT_EQ(back, bytes);
    }
}

TEST(LegacyTools, TarArchivesExtractToTheSameMembers) {
    REQUIRE_LEGACY_TOOLS();
    // Longer than the 100-byte name field of a tar header, so each format has to use its own way
    // of storing long paths: ustar splits off a prefix at the slash, GNU tar writes an extra
    // record before the member.
    const std::string long_dir(120, 'd');
    const std::vector<NamedBytes> members = {
        {"notes.rtf", "{\\rtf1 plain}\n"},
        {"images/picture.tiff", random_bytes(3000, 11)},
        {"empty.wp", ""},
        {long_dir + "/member.bin", random_bytes(70000, 12)},
    };
    for (const TarFormat format : {TarFormat::ustar, TarFormat::gnu}) {
        SCOPED_TRACE(format == TarFormat::ustar ? "ustar" : "gnu");
        std::string archive, error;
        ASSERT_TRUE(tool_tar_create(members, format, &archive, &error)) << error;
        // Four member headers and the two zero blocks that end an archive make six blocks before
        // any content. The bound also keeps the substr at offset 257 within the string.
        ASSERT_GE(archive.size(), 512u * 6);
        EXPECT_EQ(archive.size() % 512, 0u);
        EXPECT_EQ(archive.substr(0, 9), "notes.rtf");
        // The magic and version at offset 257 of the first header.
        if (format == TarFormat::ustar)
            EXPECT_EQ(archive.substr(257, 8), std::string("ustar\0" "00", 8));
        else
            EXPECT_EQ(archive.substr(257, 8), std::string("ustar  \0", 8));
        // A new directory for each format, so files extracted from the ustar archive cannot stand
        // in for ones missing from the GNU archive.
        TempDir dir;
        std::vector<NamedBytes> files;
        ASSERT_TRUE(tool_tar_extract(archive, dir.file("x"), &files, &error)) << error;
        std::vector<NamedBytes> want = members;
        // The vectors are compared in order, and the extracted files are expected by name in byte
        // order. Here that is the reverse of members: the long directory, empty.wp, images,
        // notes.rtf.
        std::sort(want.begin(), want.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
        EXPECT_EQ(files, want);
    }
}

TEST(LegacyTools, UudeviewFindsUuencodedAndBinhexAttachments) {
    REQUIRE_LEGACY_TOOLS();
    const std::string report = random_bytes(3000, 21), chart = random_bytes(2000, 22);
    std::string uu, hqx, error;
    ASSERT_TRUE(tool_uuencode(report, "report.doc", &uu, &error)) << error;
    ASSERT_TRUE(tool_binhex(chart, "chart.pict", &hqx, &error)) << error;
    struct Case {
        const char *what;
        std::string text;
        std::vector<NamedBytes> want;
    };
    // Finding no attachment counts as success with an empty list, so the first case must return
    // true as well.
    const std::vector<Case> cases = {
        {"plain text", "Dear all,\n\nnothing attached today.\n", {}},
        {"uuencode between prose", "Dear all,\n\nthe report:\n\n" + uu + "\nregards\n", {{"report.doc", report}}},
        {"binhex alone", "The chart follows.\n\n" + hqx + "\n", {{"chart.pict", chart}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NamedBytes> files;
        ASSERT_TRUE(tool_uudeview_text(c.text, "message.txt", &files, &error)) << error;
        EXPECT_EQ(files, c.want);
    }
}

TEST(LegacyTools, BinhexWritesTheNoticeAndHexbinReadsItBack) {
    REQUIRE_LEGACY_TOOLS();
    // BinHex marks runs with the byte 0x90 and must escape that byte where it is data. A run count
    // is at most 255, so the 500 and the 300 equal bytes each need more than one run.
    const std::vector<NamedBytes> cases = {
        {"letter.txt", "Dear all,\nsee you.\n"},
        {"all.bytes", every_byte()},
        {"runs.bin", std::string(500, '\x90') + std::string(300, 'a')},
        {"large.bin", random_bytes(50000, 31)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text, error;
        ASSERT_TRUE(tool_binhex(c.bytes, c.name, &text, &error)) << error;
        const auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "(This file must be converted; you knew that already.)");
        // substr(0, 1) gives an empty string on an empty line, so a missing colon shows as a
        // failed comparison where indexing would not be checked.
        EXPECT_EQ(lines[2].substr(0, 1), ":");
        NamedBytes back;
        ASSERT_TRUE(tool_hexbin(text, &back, &error)) << error;
        EXPECT_EQ(back, c);
    }
}

TEST(LegacyTools, RunToolReportsStatusAndOutput) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
    };
    // The second case shows that standard error stays out of the output and that the exit status
    // comes through unchanged. A program that does not exist is reported as 127, the shell's
    // status for a command not found.
    const Case cases[] = {
        {{"printf", "a%sb", "-"}, 0, "a-b"},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n"},
        {{"cat"}, 0, ""},
        {{"vorl-no-such-program"}, 127, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        ToolRun run = run_tool(c.argv, "");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
    }
    ToolRun err = run_tool({"sh", "-c", "echo err >&2"}, "");
    EXPECT_EQ(err.err, "err\n");
    TempDir dir;
    const std::string in = dir.write("input", "from the file\n");
    // cat has no file argument, so what it prints can only have come from the file given as
    // standard input.
    ToolRun cat = run_tool({"cat"}, dir.path(), in);
    EXPECT_EQ(cat.out, "from the file\n");
    ToolRun pwd = run_tool({"pwd", "-P"}, dir.path());
    // Both sides use pwd -P, so a temporary directory reached through a symbolic link still
    // compares equal.
    EXPECT_EQ(pwd.out, shell_line("cd " + dir.path() + " && pwd -P") + "\n");
}

}  // namespace
}  // namespace vorl::test
