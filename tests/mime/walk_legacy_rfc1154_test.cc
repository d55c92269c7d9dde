// walk_legacy_rfc1154_test.cc - RFC 1154 Encoding lists as the RFC states
// them: a count, a keyword not sensitive to case and options per body
// part, the count not required on the last or only part, comments
// anywhere in the field, the blank line between parts counted in neither,
// HEX as two hexadecimal digits per byte with the high nibble first; and
// the printed lines "2 TEXT, 391 HEX" and "2 TEXT, 1596 UUENCODE" with
// bodies of exactly those line counts.  HEX bodies come from coreutils
// basenc (upper-case digits), uuencoded ones from sharutils uuencode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "legacy_kit.h"

namespace {

using legacy_kit::decode;
using legacy_kit::line_count;
using legacy_kit::numbered;
using legacy_kit::part;
using legacy_kit::parts;
using legacy_kit::payload;
using legacy_kit::types;
using legacy_kit::walk;

// coreutils basenc --base16 of bytes in lines of 64 digits.
std::string tool_hex(const std::string &bytes) {
    const std::string path = testing::TempDir() + "/rfc1154_hex_" + std::to_string(::getpid()) + ".bin";
    {
        std::ofstream f(path, std::ios::binary);
        f << bytes;
    }
    const vorl::test::ToolRun r = vorl::test::run_tool({"basenc", "--base16", "-w", "64"}, testing::TempDir(), path);
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << "basenc (coreutils): " << r.err;
    return r.out;
}

// 32 bytes a line: n lines, the last one shorter.
std::string hex_data(int lines) { return payload(32 * (lines - 1) + 7, lines); }
// 45 bytes a line: a begin line, n - 3 data lines, "`" and "end".
std::string uu_data(int lines) { return payload(45 * (lines - 3), lines); }

TEST(WalkLegacyRfc1154Printed, PrintedEncodingLines) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string hex = tool_hex(hex_data(391));
    ASSERT_EQ(line_count(hex), 391);
    ASSERT_EQ(hex.substr(0, 2).find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex.substr(0, 64);
    const std::string uu = legacy_kit::tool_uuencoded(uu_data(1596), "sheet.wks");
    ASSERT_EQ(line_count(uu), 1596);
    const std::string cover = "Here is the file.\nRegards\n";
    struct row {
        const char *encoding;
        const std::string *body;  // of the second part
        std::string data;         // it decodes to
    } rows[] = {
        {"2 TEXT, 391 HEX", &hex, hex_data(391)},
        {"2 TEXT, 1596 UUENCODE", &uu, uu_data(1596)},
        // Keywords are not case-sensitive.
        {"2 text, 391 hex", &hex, hex_data(391)},
        {"2 Text, 1596 Uuencode", &uu, uu_data(1596)},
        // The count is not required on the last part.
        {"2 TEXT, HEX", &hex, hex_data(391)},
        {"2 TEXT, UUENCODE", &uu, uu_data(1596)},
        // Comments may stand anywhere in the field.
        {"2 TEXT (cover note), 391 HEX (a spreadsheet, binary)", &hex, hex_data(391)},
        {"(two parts) 2 TEXT, 1596 (lines) UUENCODE", &uu, uu_data(1596)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.encoding);
        walk w(std::string("From: a@b\nEncoding: ") + r.encoding + "\n\n" + cover + "\n" + *r.body);
        const std::vector<part> ps = parts(w);
        ASSERT_EQ(types(ps), "1 text/plain\n2 text/plain\n2 application/octet-stream\n");
        // The blank line between the parts belongs to neither.
        EXPECT_EQ(ps[1].text, cover);
        EXPECT_EQ(ps[2].text, *r.body);
        EXPECT_TRUE(decode(ps[2].encoding, ps[2].text) == r.data);
    }
}

// One body part: the field types the whole body, the count may go.
TEST(WalkLegacyRfc1154Printed, OnlyPart) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::string body = numbered(5, "text ");
    for (const char *encoding : {"5 TEXT", "TEXT", "text (plain ASCII)"}) {
        SCOPED_TRACE(encoding);
        walk w(std::string("From: a@b\nEncoding: ") + encoding + "\n\n" + body);
        const std::vector<part> ps = parts(w);
        ASSERT_EQ(types(ps), "1 text/plain\n");
        EXPECT_EQ(ps[0].text, body);
    }
    const std::string hex = tool_hex("\x01\x23\xab\xcd\xef");
    ASSERT_EQ(hex, "0123ABCDEF\n");
    walk w("From: a@b\nEncoding: 1 HEX\n\n" + hex);
    const std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 application/octet-stream\n");
    EXPECT_EQ(decode(ps[0].encoding, ps[0].text), "\x01\x23\xab\xcd\xef");
}

}  // namespace
