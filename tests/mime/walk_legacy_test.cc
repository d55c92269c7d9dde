// The older attachment conventions of the MIME walk: RFC 1154 body part
// lists, Microsoft Mail, Pegasus Mail and PATHWORKS attachments, in-body
// uuencode and BinHex blocks, Sun attachments, AT&T Mail parts, Novell
// multiparts, DMW names and tar archives, each walked to a container of
// typed parts.  Encoded bodies come from Python's binascii and tarfile.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "legacy_kit.h"
#include "mime/da_legacy.h"
#include "vorl/util/encdec.h"
#include "vorl/util/strings.h"
#include "walk_kit.h"

namespace {

using legacy_kit::binhex_block;
using legacy_kit::decode;
using legacy_kit::header_value;
using legacy_kit::line_count;
using legacy_kit::numbered;
using legacy_kit::param;
using legacy_kit::part;
using legacy_kit::parts;
using legacy_kit::payload;
using legacy_kit::types;
using walk_kit::text_of;
using walk_kit::walk;

// Puts the script in a file in the test temp directory, named by process id so that test processes
// running side by side do not share it, and returns what python3 prints. If the pipe can't be
// opened the result is empty; if Python exits with an error the expectation fails but the output
// read so far is still returned, so a caller goes on with partial data.
std::string run_python(const std::string &script) {
    std::string path = testing::TempDir() + "/legacy_py_" + std::to_string(::getpid()) + ".py";
    {
        // The block around the stream closes it, which flushes the script to disk before python3
        // opens the file.
        std::ofstream f(path);
        f << script;
    }
    std::string out;
    FILE *p = ::popen(("python3 " + path).c_str(), "r");
    EXPECT_NE(p, nullptr) << "python3 is needed";
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for python3 and gives its exit status, so a Python exception shows up here as a
    // nonzero value, with the whole script as the failure message.
    EXPECT_EQ(::pclose(p), 0) << script;
    std::remove(path.c_str());
    return out;
}

// Spells the bytes as a Python literal of decimal numbers, so quotes, backslashes, newlines and
// NULs need no escaping. The loop variable is unsigned because bytes() refuses negative values:
// the byte 0xff becomes "bytes([255,])". An empty string gives "bytes([])", which is valid too.
std::string py_bytes(const std::string &s) {
    std::string out = "bytes([";
    for (unsigned char c : s) out += std::to_string(c) + ",";
    return out + "])";
}

// The data uuencoded by Python: a begin line, the data lines, "`" and "end".
std::string uuencode(const std::string &data, const std::string &name) {
    // b2a_uu accepts at most 45 bytes a call and ends its line with a newline, hence the steps of
    // 45. The result has 3 lines more than there are data lines: "hello" gives 4. The name is
    // pasted into a single-quoted Python literal, so it must hold no quote or backslash.
    return run_python("import binascii,sys\nd=" + py_bytes(data) + "\nsys.stdout.write('begin 600 " +
                      name + "\\n')\nfor i in range(0,len(d),45):\n"
                      "    sys.stdout.write(binascii.b2a_uu(d[i:i+45]).decode())\n"
                      "sys.stdout.write('`\\nend\\n')\n");
}

// ---- RFC 1154 ----

TEST(WalkLegacyRfc1154, TenTextThenTwentyFiveUuencodedLines) {
    // 22 * 45 - 7 is 983 bytes: 21 full data lines and one of 38 bytes. With the begin, "`" and
    // end lines that makes the 25 lines the Encoding field announces.
    std::string data = payload(22 * 45 - 7);
    std::string uu = uuencode(data, "data.bin");
    ASSERT_EQ(line_count(uu), 25);
    // The lone newline between the text and the block is the separator line. It is in neither
    // count, so ps[1] must equal the ten lines without it and ps[2] must start at the begin line.
    walk w("From: a@b\nEncoding: 10 TEXT, 25 UUENCODE\n\n" + numbered(10, "line ") + "\n" + uu);
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 text/plain\n2 text/plain\n2 application/octet-stream\n");
    EXPECT_EQ(ps[1].text, numbered(10, "line "));
    EXPECT_EQ(ps[2].encoding, content_encoding_uuencode);
    EXPECT_EQ(ps[2].text, uu);
    EXPECT_EQ(decode(ps[2].encoding, ps[2].text), data);
}

TEST(WalkLegacyRfc1154, PrintedFormsOfTheEncodingLine) {
    struct row {
        const char *encoding;
        const char *body;
        const char *tree;
    } rows[] = {
        // One body part types the message itself.
        {"3 Text", "a\nb\nc\n", "1 text/plain\n"},
        // Keywords in any case; the last count may be left out.
        {"2 text, Hex", "a\nb\n\n414243\n", "1 text/plain\n2 text/plain\n2 application/octet-stream\n"},
        // A comment with commas and nested parentheses is no separator.
        {"1 TEXT (a, b (c, d)), 1 TEXT", "x\n\ny\n", "1 text/plain\n2 text/plain\n2 text/plain\n"},
        // A message part.
        {"1 text, message", "x\n\nSubject: in\n\nbody\n",
         "1 text/plain\n2 text/plain\n2 message/rfc822\n3 text/plain\n"},
    };
    for (const row &r : rows) {
        walk w(std::string("Encoding: ") + r.encoding + "\n\n" + r.body);
        std::vector<part> ps = parts(w);
        EXPECT_EQ(types(ps), r.tree) << r.encoding;
        // The row with Hex is also decoded: the digits 41 42 43 are the bytes of "ABC". The search
        // is case-sensitive and relies on the spelling used in the table.
        if (std::string(r.encoding).find("Hex") != std::string::npos) {
            EXPECT_EQ(decode(ps[2].encoding, ps[2].text), "ABC");
        }
    }
}

// A row pairs an Encoding value with the records expected from it, in list order and in the form
// record_text prints.
struct list_row {
    const char *value;
    std::vector<std::string> records;  // count keyword options filename
};

// The four fields are joined by single spaces even when a field is empty, so the spaces show which
// one is missing. "10 TEXT  " has neither options nor file name, "25 UUENCODE x report.doc" has
// both, and in "2147483647 UUENCODE  report.doc" the double space marks the empty options.
std::string record_text(const da_rfc1154_part *r) {
    return std::to_string(r->part_line_count) + " " + text_of(r->keyword) + " " + text_of(r->options) +
           " " + text_of(r->filename);
}

TEST(WalkLegacyRfc1154, ListParser) {
    // An entry without a count gets 2147483647, the largest 32-bit signed value, so it can run to
    // the end of the message. "report.doc" before the keyword becomes the file name, while "4x" is
    // neither a count nor a name. The empty entry between two commas gives no record, and the
    // escaped parenthesis leaves the comment open, so the comma after it does not split the list.
    const list_row rows[] = {
        {"10 TEXT, 25 UUENCODE", {"10 TEXT  ", "25 UUENCODE  "}},
        {"2 TEXT, 25 report.doc UUENCODE x", {"2 TEXT  ", "25 UUENCODE x report.doc"}},
        {"report.doc UUENCODE, TEXT", {"2147483647 UUENCODE  report.doc", "2147483647 TEXT  "}},
        {"1 TEXT (one, (two), three), 2 HEX", {"1 TEXT  ", "2 HEX  "}},
        {"1 TEXT (a \\) , b), 2 HEX", {"1 TEXT  ", "2 HEX  "}},
        {"3 TEXT opt1, , 4x TEXT", {"3 TEXT opt1 ", "2147483647 TEXT  "}},
    };
    for (const list_row &r : rows) {
        walk w(std::string("Encoding: ") + r.value + "\n\nx\n");
        da_part k;
        // This one step down reads the header and builds the list. The records belong to the
        // container's level, so they are collected while it is still the bottom one; another down
        // would put a body part there.
        ASSERT_EQ(w.down(&k), 9);
        EXPECT_EQ(k, da_part_mixed) << r.value;
        std::vector<std::string> got;
        for (auto *p = vorl::mime::first_part<da_rfc1154_part>(w.bottom(), DA_PTYPE_RFC1154); p;
             p = p->next)
            got.push_back(record_text(p));
        EXPECT_EQ(got, r.records) << r.value;
    }
}

TEST(WalkLegacyRfc1154, MicrosoftMailNamesFromTheSecondEntry) {
    std::string uu = uuencode("hello", "ignored");
    // Five bytes uuencode to 4 lines (begin, one data line, "`" and end), so the field reads "2
    // TEXT, 4 UUENCODE".
    std::string msg = "X-Mailer: Microsoft Mail V3.0\nEncoding: 2 TEXT, " +
                      std::to_string(line_count(uu)) +
                      " UUENCODE\nX-MS-Attachment: C:\\DOCS\\REPORT.DOC 5 12-31-99 23:59\n\n" +
                      "a\nb\n\n" + uu;
    walk w(msg);
    std::vector<part> ps = parts(w);
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[1].name, "");
    EXPECT_EQ(ps[2].name, "REPORT.DOC");
    EXPECT_EQ(ps[2].disposition, "attachment");
    EXPECT_EQ(ps[2].filename, "REPORT.DOC");
    EXPECT_EQ(decode(ps[2].encoding, ps[2].text), "hello");
}

// The first part takes "A" and the blank line after it, the second takes "B" and then
// "sep-not-blank". The separator is recognised by its position after the counted lines, not by
// being empty. The third entry has no count and gets what is left.
TEST(WalkLegacyRfc1154, CountFallingBelowZeroConsumesTheSeparator) {
    walk w("Encoding: 1 TEXT, 1 TEXT, TEXT\n\nA\n\nB\nsep-not-blank\nC\n");
    std::vector<part> ps = parts(w);
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ(ps[1].text, "A\n");
    EXPECT_EQ(ps[2].text, "B\n");  // the line after the count is taken as the separator
    EXPECT_EQ(ps[3].text, "C\n");
}

// ---- Microsoft Mail, Pegasus Mail, PATHWORKS ----

TEST(WalkLegacyMicrosoftMail, TwoAttachmentsBackToBack) {
    std::string a = payload(100, 1), b = payload(200, 2);
    std::string ua = uuencode(a, "A.DOC"), ub = uuencode(b, "B.XLS");
    // B's block follows A's end line with nothing between them, so the line after that end line is
    // B's begin line. B must still be found as a part of its own and decode to its 200 bytes.
    walk w("X-Mailer: Microsoft Mail V3.0 (beta)\n"
           "X-MS-Attachment: A.DOC 100 12-31-99 23:59\n"
           "X-MS-Attachment: ../../B.XLS 200 01-02-03 04:05\n\n"
           "Hello\n" +
           ua + ub + "\nBye\n");
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 text/plain\n2 text/plain\n2 application/octet-stream\n"
                         "2 application/octet-stream\n2 text/plain\n");
    EXPECT_EQ(ps[1].text, "Hello\n");
    EXPECT_EQ(ps[2].name, "A.DOC");
    EXPECT_EQ(ps[3].name, "B.XLS");  // the directory part goes
    EXPECT_EQ(ps[3].filename, "B.XLS");
    // The attachment lines' dates (month-day-year) become creation dates.
    EXPECT_NE(ps[2].cd_line.find("creation-date="), std::string::npos) << ps[2].cd_line;
    // The two-digit year 99 has to be widened to 1999 in the date parameter.
    EXPECT_NE(ps[2].cd_line.find("1999"), std::string::npos) << ps[2].cd_line;
    EXPECT_EQ(decode(ps[2].encoding, ps[2].text), a);
    EXPECT_EQ(decode(ps[3].encoding, ps[3].text), b);
    EXPECT_EQ(ps[4].text, "\nBye\n");  // after the last attachment nothing is dropped
    // The part begins with the begin line the walk puts in front; the end
    // line is delivered, the line after it is not.
    EXPECT_EQ(ps[2].text.substr(0, 16), "begin 600 A.DOC\n");
    EXPECT_EQ(ps[2].text.substr(ps[2].text.size() - 4), "end\n");
    // The message has no transfer encoding line of its own; this one is made by the walk for the
    // attachment, along with the disposition line checked next.
    EXPECT_EQ(ps[2].cte_line, "X-UUENCODE");
    EXPECT_NE(ps[2].cd_line.find("attachment"), std::string::npos);
}

// The same uuencoded block stands in the three messages, so the header lines alone decide whether
// it is split off. Pegasus Mail is known by its mailer name together with X-PMuue.
TEST(WalkLegacyMicrosoftMail, PegasusAndMissingNames) {
    std::string ua = uuencode("xyz", "notes.txt");
    {
        walk w("X-Mailer: Pegasus Mail/Windows (v1)\nX-PMuue: notes.txt\n\ntext\n" + ua);
        std::vector<part> ps = parts(w);
        ASSERT_EQ(ps.size(), 3u);
        EXPECT_EQ(ps[2].name, "notes.txt");
        EXPECT_EQ(decode(ps[2].encoding, ps[2].text), "xyz");
    }
    {
        // An attachment line without a name: the message is a leaf.
        walk w("X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment:\n\ntext\n" + ua);
        std::vector<part> ps = parts(w);
        EXPECT_EQ(ps.size(), 1u);
    }
    {
        // The mailer without attachment lines is no Microsoft Mail.
        walk w("X-Mailer: Microsoft Mail V3.0\n\ntext\n" + ua);
        EXPECT_EQ(parts(w).size(), 1u);
    }
}

TEST(WalkLegacyPathworks, MarkerNamesTheAttachment) {
    std::string data = payload(300, 3);
    std::string ua = uuencode(data, "x");
    // The three \002 escapes are bytes of value 2 that belong to the marker. What follows the
    // marker text is taken whole as the name, so the device and the bracketed directory stay, and
    // the "x" of the begin line is not used.
    walk w("X-Mailer: PATHWORKS Mail V4.1\n\nintro\n\002\002\002+++Binary Attachment: "
           "DKA0:[USER]SPEC.TXT\n" +
           ua + "after\n");
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 text/plain\n2 text/plain\n2 application/octet-stream\n2 text/plain\n");
    EXPECT_EQ(ps[2].name, "DKA0:[USER]SPEC.TXT");
    EXPECT_EQ(decode(ps[2].encoding, ps[2].text), data);
    // The text directly after the end line arrives complete here, whereas a Microsoft Mail
    // attachment followed by another one loses the line after its end line.
    EXPECT_EQ(ps[3].text, "after\n");
}

// ---- in-body uuencode and BinHex ----

TEST(WalkLegacyScan, TextUuencodeTextBinhexGivesFourParts) {
    std::string data = payload(500, 4);
    std::string ua = uuencode(data, "pic.gif");
    std::string msg = "Subject: s\n\nfirst\n" + ua + "middle\n" + binhex_block("!!!!") + "last\n";
    walk w(msg);
    // Has to be set before the walk starts, because the first down decides how the message is
    // taken. This message has no Content-Type, and with brindle at 0 such a message stays a single
    // leaf even if it holds a block.
    w.ctx->brindle = 1;
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 text/plain\n2 text/plain\n2 application/octet-stream\n2 text/plain\n"
                         "2 application/mac-binhex40\n2 text/plain\n");
    EXPECT_EQ(ps[1].text, "first\n");
    EXPECT_EQ(decode(ps[2].encoding, ps[2].text), data);
    EXPECT_EQ(ps[2].name, "pic.gif");
    EXPECT_EQ(ps[3].text, "middle\n");
    // BinHex data is not decoded by the walk. The part keeps its lines, including the introducing
    // sentence, and is labelled 7bit.
    EXPECT_EQ(ps[4].encoding, content_encoding_7bit);
    EXPECT_EQ(ps[4].text, binhex_block("!!!!"));
    EXPECT_EQ(ps[5].text, "last\n");
}

// The data ":abc:" opens and closes with its colon on the same line, so the block ends there and
// "after" starts a new part. No text precedes the block, yet an empty text part is still presented
// first, which makes four parts with the message itself.
TEST(WalkLegacyScan, OneLineBinhexEndsAfterThatLine) {
    walk w("Subject: s\n\n(This file must be converted with BinHex 4.0)\n:abc:\nafter\n");
    w.ctx->brindle = 1;
    std::vector<part> ps = parts(w);
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ(ps[1].text, "");
    EXPECT_EQ(ps[2].text, "(This file must be converted with BinHex 4.0)\n:abc:\n");
    EXPECT_EQ(ps[3].text, "after\n");
}

// The context is left as da_init set it up, with brindle not touched. The message is then one
// leaf, and labelled stays false because its header has no Content-Type line.
TEST(WalkLegacyScan, BrindleZeroLeavesAPlainUnlabelledLeaf) {
    walk w("Subject: s\n\nbegin 644 x\n#86)C\n`\nend\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_FALSE(w.bottom()->labelled);
}

// Mode 1 drops both the parsed disposition and its header line, while 0 and 2 keep them. The
// part's name comes from the begin line and survives in the three modes.
TEST(WalkLegacyScan, SuppressDisposition) {
    for (int mode : {0, 1, 2}) {
        walk w("Content-Type: X-SEE-ATTACHMENTS\n\nbegin 644 a.txt\n#86)C\n`\nend\n");
        w.ctx->suppress_cdisp = mode;
        std::vector<part> ps = parts(w);
        ASSERT_EQ(ps.size(), 3u) << mode;
        EXPECT_EQ(ps[2].name, "a.txt");
        EXPECT_EQ(ps[2].disposition, mode == 1 ? "" : "attachment") << mode;
        EXPECT_EQ(ps[2].cd_line.empty(), mode == 1) << mode;
        // "#" is 35 - 32 = 3, the number of bytes on the line. "86)C" gives the 6-bit values 24,
        // 22, 9 and 35, which join to 0x61 0x62 0x63, that is "abc".
        EXPECT_EQ(decode(ps[2].encoding, ps[2].text), "abc");
    }
}

// The word must be the entire Content-Type value, in any case of letters. It selects the type
// given to the uuencoded part; with a parameter behind it the word no longer counts and the block
// stays inside a leaf.
TEST(WalkLegacyScan, ContentTypeWordsSelectTheVariant) {
    struct row {
        const char *type;
        const char *subtype;  // of the uuencoded part, "" when the message is a leaf
    } rows[] = {
        {"x-see-attachments", "application/octet-stream"},
        {"X-UUENCODE-APPLE-SINGLE", "application/applefile"},
        {"x-macbinary", "application/macbinary"},
        {"x-brindle", "application/octet-stream"},
        {"x-see-attachments; a=b", ""},  // a parameter: not the whole value
    };
    for (const row &r : rows) {
        walk w(std::string("Content-Type: ") + r.type + "\n\nbegin 644 a\n#86)C\n`\nend\n");
        std::vector<part> ps = parts(w);
        if (!*r.subtype) {
            EXPECT_EQ(ps.size(), 1u) << r.type;
            continue;
        }
        ASSERT_EQ(ps.size(), 3u) << r.type;
        EXPECT_EQ(ps[2].type, r.subtype) << r.type;
    }
}

TEST(WalkLegacyScan, PatternTextsAndCase) {
    using vorl::mime::legacy_match;
    // The begin rows fix the details: the mode may have any number of digits but digits only,
    // exactly one space stands before it, a name is required, blanks inside the name are kept and
    // trailing blanks and tabs are cut. Letter case is ignored, as the "BEGIN", "END" and
    // "content-type" rows show.
    struct row {
        const char *pattern;
        const char *line;
        bool match;
        const char *captured;
    } rows[] = {
        {vorl::mime::begin_pattern, "begin 644 a b.txt", true, "a b.txt"},
        {vorl::mime::begin_pattern, "BEGIN 7 x  \t", true, "x"},
        {vorl::mime::begin_pattern, "begin 6a4 x", false, ""},
        {vorl::mime::begin_pattern, "begin 644", false, ""},
        {vorl::mime::begin_pattern, "begin  644 x", false, ""},
        {vorl::mime::end_pattern, "END \t", true, ""},
        {vorl::mime::end_pattern, "endx", false, ""},
        {vorl::mime::binhex_pattern, "(this file must be converted with binhex 4.0)", true, ""},
        {vorl::mime::binhex_pattern, "(This file must be converted; you knew that already.)", false, ""},
        {vorl::mime::pathworks_pattern, "\002\002\002+++Binary Attachment: N.TXT", true, "N.TXT"},
        {vorl::mime::pathworks_pattern, "\002\002+++Binary Attachment: N.TXT", false, ""},
        {vorl::mime::sun_separator, "----------", true, ""},
        {vorl::mime::sun_separator, "---------", false, ""},
        {vorl::mime::attmail_pattern, "content-type:  text/plain", true, "text/plain"},
    };
    for (const row &r : rows) {
        vstring captured;
        EXPECT_EQ(legacy_match(r.pattern, r.line, &captured), r.match) << r.line;
        // The captured text is compared after a match only, since the string is declared without a
        // value and a failed match has nothing to report.
        if (r.match) {
            EXPECT_EQ(text_of(captured), r.captured) << r.line;
        }
    }
}

TEST(WalkLegacyScan, QuickmailEndIsExactAndTheNextLineIsPushedBack) {
    // "end" ends a uuencoded block only on its own; the line after it
    // starts the next part.
    walk w("Content-Type: x-see-attachments\n\nbegin 644 a\n#86)C\nendless\n`\nend\nnext\n");
    std::vector<part> ps = parts(w);
    ASSERT_EQ(ps.size(), 4u);
    // The message says "begin 644 a" but the part says "begin 600 a": the begin line is written
    // anew by the walk, so the sender's mode does not come through. "endless" remains ordinary
    // block data.
    EXPECT_EQ(ps[2].text, "begin 600 a\n#86)C\nendless\n`\nend\n");
    EXPECT_EQ(ps[3].text, "next\n");
}

// ---- Sun ----

TEST(WalkLegacySun, CountsSeparatorsAndTypes) {
    std::string uu = uuencode("sun data", "f");
    // The four attachments end in four ways: after 2 counted lines, at the next separator line
    // because no count is given, at once because the count is 0, and after a length in bytes. The
    // second one also checks that the directory of X-Sun-Data-Name is dropped.
    std::string msg =
        "Content-Type: X-Sun-Attachment\n\n"
        "----------\nX-Sun-Data-Type: text\nX-Sun-Encoding-Info: \nX-Sun-Content-Lines: 2\n\n"
        "one\ntwo\n"
        "----------\nX-Sun-Data-Type: default\nX-Sun-Data-Name: /tmp/f.bin\n"
        "X-Sun-Encoding-Info: uuencode\nX-Sun-Data-Description: a file\n\n" +
        uu +
        "----------\nX-Sun-Data-Type: text\nX-Sun-Content-Lines: 0\n\n"
        "----------\nX-Sun-Data-Type: postscript\nX-Sun-Content-Length: 10\n\n%!PS\nxx\nzz\n";
    walk w(msg);
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 text/plain\n2 text/plain\n2 application/octet-stream\n2 text/plain\n"
                         "2 application/postscript\n");
    EXPECT_EQ(ps[1].text, "one\ntwo\n");
    EXPECT_EQ(ps[2].name, "f.bin");
    EXPECT_EQ(ps[2].encoding, content_encoding_uuencode);
    EXPECT_EQ(decode(ps[2].encoding, ps[2].text), "sun data");
    EXPECT_EQ(ps[3].text, "");  // a count of 0 ends at once
    // The length of 10 is used up by 6 for the first line and 4 for the second, with two bytes
    // counted for a line end although the text delivered has one.
    EXPECT_EQ(ps[4].text, "%!PS\nxx\n");  // 4 + 2 and 2 + 2 bytes; "zz" lies between parts
}

// The list names the encodings in the order they were applied, and the order matters: compress
// then uuencode is a known pair, while the reverse, compress with btoa, and an unknown name leave
// the part as plain text without an encoding. The data type is the same in these rows, so the
// difference in type comes from the encoding.
TEST(WalkLegacySun, EncodingOrder) {
    struct row {
        const char *encoding;
        int expect;
        const char *type;
    } rows[] = {
        {"compress, uuencode", content_encoding_compressed_uuencode, "application/octet-stream"},
        {"uuencode, compress", content_encoding_none, "text/plain"},
        {"btoa", content_encoding_btoa, "application/octet-stream"},
        {"compress, btoa", content_encoding_none, "text/plain"},
        {"rot13", content_encoding_none, "text/plain"},
    };
    for (const row &r : rows) {
        walk w(std::string("Content-Type: x-sun-attachment\n\n----------\nX-Sun-Data-Type: default\n"
                           "X-Sun-Encoding-Info: ") +
               r.encoding + "\n\nbody\n");
        std::vector<part> ps = parts(w);
        ASSERT_EQ(ps.size(), 2u) << r.encoding;
        EXPECT_EQ(ps[1].encoding, r.expect) << r.encoding;
        EXPECT_EQ(ps[1].type, r.type) << r.encoding;
        EXPECT_EQ(ps[1].text, "body\n") << r.encoding;  // lines as they stand
    }
}

// ---- AT&T Mail ----

TEST(WalkLegacyAttMail, ContentTypeLinesStartParts) {
    // The multipart type names no boundary. A body line starting with Content-Type: opens a part
    // instead, and the lines from there to the next blank line are that part's header. The text
    // before the first such line becomes a part as well. "QUJD" is base64 for "ABC".
    walk w("From: someone@attmail.com\nContent-Type: multipart/mixed\n\nintro\n"
           "Content-Type: text/plain\n\nfirst\nContent-Type: application/octet-stream\n"
           "Content-Transfer-Encoding: base64\n\nQUJD\n");
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 multipart/mixed\n2 text/plain\n2 text/plain\n2 application/octet-stream\n");
    EXPECT_EQ(ps[1].text, "intro\n");
    EXPECT_EQ(ps[2].text, "first\n");
    EXPECT_EQ(decode(ps[3].encoding, ps[3].text), "ABC");
}

// ---- Novell ----

TEST(WalkLegacyNovell, MultipartFromTheNovellLines) {
    // The three fields of the value are the kind, the way of combining and the boundary: MXP gives
    // multipart/parallel and "nvlb" delimits the parts. The text before the first boundary is
    // presented as a part. In the last part the Novell encoding BASE64 has to win over the plain
    // 7bit line, and UNKNOWN becomes application/octet-stream.
    walk w("X-NVL-Content-Type: MULTIPART; MXP; nvlb\n\npreamble\n--nvlb\n"
           "X-NVL-Content-Type: TEXT\nX-NVL-Content-Charset: ISO-8859-1\n\nhi\n--nvlb\n"
           "X-NVL-Content-Type: UNKNOWN\nX-NVL-Content-Transfer-Encoding: BASE64\n"
           "Content-Transfer-Encoding: 7bit\nX-NVL-Content-Filename: c:\\x\\doc.bin\n\nQUJD\n--nvlb--\n");
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 multipart/parallel\n2 text/plain\n2 text/plain\n2 application/octet-stream\n");
    EXPECT_EQ(ps[1].text, "preamble\n");
    EXPECT_EQ(ps[2].text, "hi\n");
    EXPECT_EQ(ps[3].name, "doc.bin");
    EXPECT_EQ(ps[3].encoding, content_encoding_base64);
    // Without removal the type and transfer-encoding lines are replaced.
    EXPECT_EQ(ps[3].cte_line, "BASE64");
    // The 25 characters are the type and the semicolon after it, so the rewritten line must go on
    // with parameters.
    EXPECT_EQ(ps[3].ct_line.substr(0, 25), "APPLICATION/OCTET-STREAM;");
    EXPECT_EQ(decode(ps[3].encoding, ps[3].text), "ABC");
}

// The walk is stepped by hand because the charset is a parameter of the part's own level. It has
// to be read between the part's down and its up, while that level is the bottom one. MIX gives a
// mixed container.
TEST(WalkLegacyNovell, CharsetAndMixed) {
    walk w("X-NVL-Content-Type: MULTIPART; MIX; b\n\n--b\nX-NVL-Content-Type: TEXT\n"
           "X-NVL-Content-Charset: ISO-8859-1\n\nhi\n--b--\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_mixed);
    ASSERT_EQ(w.down(&k), 9);  // the empty text before the first boundary
    w.leaf();
    ASSERT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(param(w.bottom()->cparameters, "CHARSET"), "ISO-8859-1");
    EXPECT_EQ(w.leaf(), "hi\n");
}

// ---- DMW ----

TEST(WalkLegacyDmw, NamesOnFirstAndLaterParts) {
    // The X-DMW-Body-Names lines are matched to the parts by position. Both become the description
    // of their part; the second, a path, also supplies NAME and filename without its directory,
    // while "Main text" supplies no NAME.
    walk w("Content-Type: multipart/mixed; boundary=q\n"
           "X-DMW-Body-Names: Main text\nX-DMW-Body-Names: C:\\DOCS\\PLAN.DOC\n\n"
           "--q\nContent-Type: text/plain\n\nbody\n--q\nContent-Type: application/msword\n"
           "Content-Disposition: attachment\n\nQUJD\n--q--\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(header_value(w.bottom()->headers, he_content_description), "Main text");
    EXPECT_EQ(param(w.bottom()->cparameters, "NAME"), "");
    w.leaf();
    ASSERT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(header_value(w.bottom()->headers, he_content_description), "C:\\DOCS\\PLAN.DOC");
    EXPECT_EQ(param(w.bottom()->cparameters, "NAME"), "PLAN.DOC");
    EXPECT_EQ(param(w.bottom()->cdparameters, "filename"), "PLAN.DOC");
    // A later part's header follows its parameters.
    EXPECT_NE(header_value(w.bottom()->headers, he_content_type).find("PLAN.DOC"), std::string::npos);
    EXPECT_NE(header_value(w.bottom()->headers, he_content_disposition).find("PLAN.DOC"),
              std::string::npos);
    w.leaf();
    ASSERT_EQ(w.up(), 9);
    // 139 is the status for the end, the same value read_line returns when the text is used up.
    // Here it says that the container has no third part.
    EXPECT_EQ(w.down(&k), 139);
}

// ---- tar archives ----

// A tar archive of members made by Python's tarfile, base64-encoded.
std::string tar_base64(const std::vector<std::pair<std::string, std::string>> &members) {
    // Names are pasted into single-quoted Python literals, so they must hold no quote or
    // backslash. The contents go through py_bytes and may be any bytes. addfile copies as many
    // bytes as the size field says, which is why the size is set before it; left at its default of
    // 0, the member would be stored empty.
    std::string script = "import tarfile,io,base64,sys\nb=io.BytesIO()\nt=tarfile.open(fileobj=b,mode='w',format=tarfile.USTAR_FORMAT)\n";
    for (const auto &m : members)
        script += "d=" + py_bytes(m.second) + "\ni=tarfile.TarInfo('" + m.first +
                  "')\ni.size=len(d)\nt.addfile(i,io.BytesIO(d))\n";
    // Closing the archive writes the zero blocks that end it, so this has to come before getvalue.
    // encodebytes breaks the base64 into lines, as a mail body needs.
    script += "t.close()\nsys.stdout.write(base64.encodebytes(b.getvalue()).decode())\n";
    return run_python(script);
}

TEST(WalkLegacyTar, MembersAreTypedAndReencoded) {
    // The types follow the file name extension in any letter case, and an extension without a
    // known type gives application/octet-stream. The sizes try the 512-byte blocks of tar: 513
    // bytes leave one byte in a second block with 511 bytes of padding, which must not show up in
    // the part, and the empty member has no data block.
    std::vector<std::pair<std::string, std::string>> members = {
        {"dir/notes.rtf", "{\\rtf1 hello}\nline two\n"},
        {"scan.TIFF", payload(1000, 5)},
        {"letter.wp", payload(600, 6)},
        {"other.rtx", payload(513, 8)},
        {"empty.bin", ""},
    };
    walk w("Next-Attachment: .tar.file\nContent-Transfer-Encoding: base64\n\n" + tar_base64(members));
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 text/plain\n2 application/rtf\n2 image/tiff\n2 application/wordperfect5.1\n"
                         "2 application/octet-stream\n2 application/octet-stream\n");
    EXPECT_EQ(ps[1].name, "notes.rtf");
    EXPECT_EQ(ps[1].encoding, content_encoding_none);
    EXPECT_EQ(ps[1].cte_line, "");
    EXPECT_EQ(ps[1].text, members[0].second);
    // ps[0] is the message itself, so part i is member i - 1. The RTF member was checked above
    // because it is delivered as plain lines, while the others are encoded again as base64.
    for (size_t i = 2; i <= 5; ++i) {
        EXPECT_EQ(ps[i].encoding, content_encoding_base64) << i;
        EXPECT_EQ(decode(ps[i].encoding, ps[i].text), members[i - 1].second) << i;
        EXPECT_EQ(ps[i].filename, members[i - 1].first) << i;
        // The archive's statuses never reach the caller: no block line.
        EXPECT_EQ(ps[i].text.find(std::string("ustar")), std::string::npos);
    }
}

TEST(WalkLegacyTar, ArchiveStatusesNeverReachTheCaller) {
    walk w("Next-Attachment: a.tar\nContent-Transfer-Encoding: base64\n\n" +
           tar_base64({{"a", "1"}, {"b", ""}, {"c", payload(2000, 3)}}));
    std::vector<rp_replyval> seen;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    for (;;) {
        rp_replyval s = w.down(&k);
        if (s != 9) {
            EXPECT_EQ(s, 139);
            break;
        }
        bigvstring line;
        da_flags f;
        rp_replyval r;
        // The condition does the reading and the text is thrown away. What counts is the status
        // that ends the loop, which must be the ordinary end 139 for the empty member as well as
        // for the 2000-byte one.
        while ((r = da_rtxt(w.ctx, &line, &f, &w.src, walk_kit::read_line)) == 9) {
        }
        seen.push_back(r);
        EXPECT_EQ(w.up(), 9);
    }
    EXPECT_EQ(seen, (std::vector<rp_replyval>{139, 139, 139}));
    EXPECT_EQ(w.up(), 9);
}

TEST(WalkLegacyTar, WithoutAWorkingDecoderTheArchiveStaysOneLeaf) {
    for (const char *cte : {"", "Content-Transfer-Encoding: x-compressed-uuencode\n"}) {
        std::string body = tar_base64({{"a.txt", "abc"}});
        // A non-empty cte brings its own line end, so the single newline added here is the blank
        // line that closes the header in both cases.
        walk w(std::string("Next-Attachment: a.tar\n") + cte + "\n" + body);
        std::vector<part> ps = parts(w);
        ASSERT_EQ(ps.size(), 1u) << cte;
        EXPECT_EQ(ps[0].type, "application/octet-stream");
        EXPECT_EQ(ps[0].text, body);  // its lines as they stand
    }
}

TEST(WalkLegacyTar, SizesBeyondTheDataEndTheArchive) {
    // A header claiming 8 GiB in base 256 and one claiming 077777777777
    // octal: the member takes what is there and the archive ends.
    for (int form : {0, 1}) {
        std::string block(512, '\0');
        std::memcpy(block.data(), "big.bin", 7);
        if (form == 0) {
            // The size field starts at offset 124 and is 12 bytes long. The high bit in its first
            // byte marks a binary number with the highest byte first. Offset 131 has four bytes
            // after it, so the 2 there stands for 2 * 256^4, or 8589934592.
            block[124] = static_cast<char>(0x80);
            block[131] = 2;  // 2 << 32 bytes
        } else {
            // Eleven octal sevens are 8^11 - 1 = 8589934591. They fill offsets 124 to 134 and
            // leave the last byte of the field zero as the terminator.
            std::memcpy(block.data() + 124, "77777777777", 11);
        }
        std::memcpy(block.data() + 257, "ustar", 5);
        // The 700 bytes are one full block and 188 bytes more, with no padding and no closing zero
        // blocks. The data thus stops in the middle of a block, and the member must still deliver
        // it to the last byte.
        std::string archive = block + payload(700, 9);
        std::string b64 = run_python("import base64,sys\nsys.stdout.write(base64.encodebytes(" +
                                     py_bytes(archive) + ").decode())\n");
        walk w("Next-Attachment: x.tar\nContent-Transfer-Encoding: base64\n\n" + b64);
        std::vector<part> ps = parts(w);
        ASSERT_EQ(ps.size(), 2u) << form;
        EXPECT_EQ(decode(ps[1].encoding, ps[1].text), payload(700, 9)) << form;
    }
}

// ---- file names ----

TEST(WalkLegacyNames, DirectoryPartsAndControlCharactersGo) {
    // What stands up to the last slash or backslash is cut, so a name ending in one becomes empty.
    // Control characters are removed and the rest closes up.
    struct row {
        const char *raw, *safe;
    } rows[] = {
        {"a.txt", "a.txt"}, {"../../etc/passwd", "passwd"}, {"C:\\x\\y.doc", "y.doc"},
        {"dir/", ""},       {"a\rb\nc", "abc"},
    };
    for (const row &r : rows) {
        vstring v;
        vorl::mime::safe_file_name(r.raw, &v);
        EXPECT_EQ(text_of(v), r.safe) << r.raw;
    }
    vstring nul;
    // The length is passed explicitly because a view built from the bare literal would stop at the
    // NUL and hide the "y" behind it.
    vorl::mime::safe_file_name(std::string_view("x\0y", 3), &nul);
    EXPECT_EQ(text_of(nul), "xy");
}

// ---- more of the header analysis ----

TEST(WalkLegacyAnalysis, SunDataAndTextTypes) {
    // The header names work with and without the X-Sun- prefix. Known text types are turned into
    // charset names, and others such as koi8-r are passed on as written. A comment in front of the
    // value is skipped, so "(c) message" is a message.
    struct row {
        const char *lines;
        const char *type;
        const char *charset;
    } rows[] = {
        {"X-Sun-Data-Type: text\nX-Sun-Text-Type: ascii\n", "text/plain", "US-ASCII"},
        {"Data-Type: text\nText-Type: Latin-1\n", "text/plain", "ISO-8859-1"},
        {"X-Sun-Data-Type: text\nX-Sun-Text-Type: koi8-r\n", "text/plain", "koi8-r"},
        {"X-Sun-Data-Type: (c) message\n", "message/rfc822", ""},
        {"X-Sun-Data-Type: default\n", "text/plain", ""},  // plain encoding: the value is ignored
        {"X-Sun-Encoding-Info: uuencode\n", "application/octet-stream", ""},
    };
    for (const row &r : rows) {
        walk w(std::string("Content-Type: x-sun-attachment\n\n----------\n") + r.lines +
               "X-Sun-Content-Lines: 3\n\nSubject: x\n\nbody\n");
        // Set before the first down, so that it is in force when the attachment's header is
        // analysed at the second one. The three counted body lines also form a small message with
        // a header, which suits the message row as well as the text rows.
        w.ctx->remove = true;
        da_part k;
        ASSERT_EQ(w.down(&k), 9);
        ASSERT_EQ(w.down(&k), 9);
        EXPECT_EQ(w.type(), r.type) << r.lines;
        EXPECT_EQ(param(w.bottom()->cparameters, "CHARSET"), r.charset) << r.lines;
        he_line_buffer **h = w.bottom()->headers;
        // The interpreted lines go; the count line with them.
        EXPECT_EQ(h[he_x_sun_text_type], nullptr);
        EXPECT_EQ(h[he_x_sun_content_lines], nullptr);
        if (std::string(r.type) == "message/rfc822") {
            EXPECT_EQ(k, da_part_message);
        }
    }
}

TEST(WalkLegacyAnalysis, RemovalOfInterpretedLines) {
    struct row {
        const char *message;
        // The array has three places; a row with fewer types to check repeats one of them to fill
        // it.
        he_line_types gone[3];
    } rows[] = {
        {"X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment: a 1 1-1-95 1:1\nX-Other: kept\n\nt\n",
         {he_x_mailer, he_x_ms_attachment, he_x_mailer}},
        {"Encoding: 1 TEXT, 1 TEXT\nX-Mailer: z\nX-Other: kept\n\na\n\nb\n", {he_encoding, he_x_mailer, he_encoding}},
        {"X-NVL-Content-Type: MULTIPART; MIX; b\nX-NVL-Content-Charset: x\nX-Other: kept\n\n--b--\n",
         {he_x_nvl_content_type, he_x_nvl_content_charset, he_x_nvl_content_type}},
        {"X-Mailer: BWMail for Windows 2\nX-Other: kept\n\nt\n", {he_x_mailer, he_x_mailer, he_x_mailer}},
        {"Next-Attachment: notes.txt\nX-Other: kept\n\nt\n", {he_next_attachment, he_next_attachment, he_next_attachment}},
    };
    for (const row &r : rows) {
        walk w(r.message);
        w.ctx->remove = true;
        da_part k;
        ASSERT_EQ(w.down(&k), 9) << r.message;
        // Each of these headers makes the message a container, so a leaf here would mean that the
        // convention was not recognised and the checks below would say nothing about it.
        EXPECT_NE(k, da_part_monolithic) << r.message;
        he_line_buffer **h = w.bottom()->headers;
        for (he_line_types t : r.gone) EXPECT_EQ(h[t], nullptr) << r.message << " " << t;
        // X-Other belongs to none of the conventions. Its presence shows that the removal takes
        // the interpreted lines and not the whole header.
        EXPECT_NE(h[he_xother], nullptr) << r.message;
    }
}

// The third field, the boundary, is empty here. Without it there is nothing to split at, so the
// text is delivered as it stands.
TEST(WalkLegacyAnalysis, NovellMultipartWithoutBoundaryIsALeaf) {
    walk w("X-NVL-Content-Type: MULTIPART; MIX;\n\ntext\n");
    std::vector<part> ps = parts(w);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].encoding, content_encoding_none);
    EXPECT_EQ(ps[0].text, "text\n");
}

TEST(WalkLegacyScan, BlocksBackToBackInEitherOrder) {
    std::string u1 = uuencode("one", "1.txt"), u2 = uuencode("two", "2.txt");
    std::string bh = "(This file must be converted with BinHex 4.0)\n:!!:\n";
    // The lines between the first two blocks hold nothing but white space and give no text part of
    // their own. The empty text before the first block does, which puts the blocks at ps[2] to
    // ps[6]. Each one must be recognised directly after the end of the one before, in both orders
    // of uuencode and BinHex.
    walk w("Content-Type: x-see-attachments\n\n" + u1 + "\n\t\n" + bh + u2 + bh + u1);
    std::vector<part> ps = parts(w);
    ASSERT_EQ(types(ps), "1 text/plain\n2 text/plain\n2 application/octet-stream\n2 application/mac-binhex40\n"
                         "2 application/octet-stream\n2 application/mac-binhex40\n2 application/octet-stream\n");
    EXPECT_EQ(decode(ps[2].encoding, ps[2].text), "one");
    EXPECT_EQ(decode(ps[4].encoding, ps[4].text), "two");
    EXPECT_EQ(ps[6].name, "1.txt");
}

}  // namespace
