// The streaming converter over whole messages: the results a caller sees
// (9 per line, 96 for a caller's header, 139 at every normal end and after
// it, failures passed on), one line per call with the 8,192-byte rule, the
// character count, the output levels with their fresh boundaries, merged
// levels, stream decoding, the set-up's limits and refusals, reader
// failures and early stops, and a relabelled character set end to end.
// Python's email package (tests/interop/convert_leaves.py) reads input and
// output where the structure and the decoded bodies are compared; iconv
// converts where a character set is relabelled.
#include <gtest/gtest.h>

// The mime tests never write a charset image; the fixture names the
// writer all the same.
#ifndef VORL_CHIMAGE
#define VORL_CHIMAGE "/bin/false"
#endif
#include "charset/charset_fixture.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mime/line_kit.h"
#include "vorl/charset/lookup.h"
#include "vorl/mime/walk.h"
#include "vorl/util/strings.h"

namespace {

using line_kit::convert;
using line_kit::result;
using line_kit::settings;

// ---- helpers ----

bool holds(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// The search moves on by one character, so overlapping finds count: "\n\n" occurs twice in
// "\n\n\n". Boundary lines searched with a line feed at both ends are therefore all found, even
// when two of them share one.
size_t occurrences(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The parentheses are part of the boundary itself, hence the escapes; between "ID_" and the
// closing one stand exactly 22 characters of the base64 alphabet. boundaries() and the level tests
// depend on this form, so a change to the generated boundary must be made here too.
const std::regex boundary_pattern(R"(Boundary_\(ID_[A-Za-z0-9+/]{22}\))");

// The converter's boundaries in order of first appearance.
std::vector<std::string> boundaries(const std::string &text) {
    // A boundary turns up in the header that declares it and again at each part, so repeats are
    // dropped. The order of first appearance is the order in which the levels open, which lets a
    // test treat the first entry as the outermost level.
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), boundary_pattern); it != std::sregex_iterator();
         ++it)
        if (std::find(out.begin(), out.end(), it->str()) == out.end()) out.push_back(it->str());
    return out;
}

// The text with every boundary replaced by its number of appearance, so
// that two runs (whose boundaries differ by the process counter) compare.
std::string normalised(const std::string &text) {
    std::string out = text;
    const std::vector<std::string> found = boundaries(text);
    // The first boundary found becomes "Boundary-1", the second "Boundary-2". The search resumes
    // at the replaced spot, and it ends because a mark has a hyphen where a boundary has an
    // underscore and so cannot match again.
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string mark = "Boundary-" + std::to_string(i + 1);
        for (size_t at = out.find(found[i]); at != std::string::npos; at = out.find(found[i], at))
            out.replace(at, found[i].size(), mark);
    }
    return out;
}

// Folded header lines joined again, and the text in lower case.
std::string unfolded(std::string text) {
    // Only a line feed followed by a space is joined, and the space stays, so "a:\n b" becomes "a:
    // b". Letter case is left as it is; the check for Content-comments relies on that, and tests
    // that need lower case call walk_kit::lower.
    for (size_t at = text.find("\n "); at != std::string::npos; at = text.find("\n ", at)) text.replace(at, 2, " ");
    return text;
}

// The header block of the output (up to its empty line).
std::string top_header(const std::string &output) { return output.substr(0, output.find("\n\n") + 1); }

// Gives the digest in the same hex form that the Python script prints for a leaf, so the two can
// be compared as text. n receives the digest's real length, which is 32 bytes for SHA-256, and
// cuts the larger buffer to it.
std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    return walk_kit::hex(std::string(reinterpret_cast<char *>(digest), n));
}

// Owns one file for the length of a scope: the constructor creates it and the destructor removes
// it. A copy would remove the same path a second time, so pass the path on, not the object, and
// keep the object alive until the program that reads the file has ended.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string &contents) {
        char name[] = "/tmp/vorl_line_convert_XXXXXX";
        // mkstemp creates the file under an unused name and writes that name over the X's, so path
        // can be set only after this call. The descriptor is not needed, because the contents are
        // written through the path.
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path = name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before another program opens it. Binary mode keeps line ends and 8-bit bytes as
        // given.
        std::ofstream(path, std::ios::binary) << contents;
    }
    ~temp_file() { std::remove(path.c_str()); }
};

// Collects what the command writes to its standard output, NUL bytes included. A command that
// cannot start gives an empty text, the same as one that prints nothing, so callers have to check
// that they got something.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Looks just for the file's existence, so that a missing program is reported by name instead of
// showing up as an empty answer further on.
bool have_program(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// One part as Python reads it: depth, type, and for a leaf the SHA-256 of
// its decoded content (for a multipart its boundary, "-" for a message).
struct python_part {
    int depth;
    std::string type;
    // For a multipart the text starts with "boundary=", which python_boundaries cuts off; for a
    // leaf it is the digest in hex, which tests compare with sha256_hex.
    std::string what;
};

// Writes the message to a file, lets the script read it, and turns each output line into one part.
// Failures are recorded, not thrown, since the function returns a value; tests that index the
// result must first assert its size.
std::vector<python_part> python_tree(const std::string &message) {
    std::vector<python_part> parts;
    EXPECT_TRUE(have_program("/usr/bin/python3")) << "python3 is needed (CI installs it)";
    // Must live until run() has returned, because its destructor removes the file the script
    // reads.
    temp_file f(message);
    std::istringstream in(
        run(std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR + "/tests/interop/convert_leaves.py " + f.path));
    std::string line;
    while (std::getline(in, line)) {
        // Lines that begin with "# " are remarks of the script and describe no part.
        if (line.rfind("# ", 0) == 0) continue;
        std::istringstream fields(line);
        python_part p;
        std::string index;
        // The second column is read just to get past it to the type.
        fields >> p.depth >> index >> p.type >> p.what;
        // An error line fails the test here but still yields an entry, so the tree's shape differs
        // as well.
        EXPECT_NE(line.rfind("error", 0), 0u) << line;
        parts.push_back(p);
    }
    // Catches a script that did not run or a message it could not read. Without this, two empty
    // trees would have equal shapes and a comparison of input and output would pass.
    EXPECT_FALSE(parts.empty()) << "Python read nothing from:\n" << message;
    return parts;
}

// "depth type" per part and the leaves' digests: the tree less boundaries.
std::string shape(const std::vector<python_part> &parts) {
    // Two trees are equal here when depth, type and decoded leaves agree. Boundaries are left out
    // because the converter writes fresh ones, and transfer encodings do not show because the
    // digests are of decoded bytes, so a message that was encoded again still compares equal to
    // its input.
    std::string out;
    for (const python_part &p : parts) {
        out += std::to_string(p.depth) + " " + p.type;
        if (p.type.rfind("multipart/", 0) != 0 && p.what != "-") out += " " + p.what;
        out += "\n";
    }
    return out;
}

// The order is that of the parts, outer levels before the ones inside them, which the nested test
// compares with the order found in the output text.
std::vector<std::string> python_boundaries(const std::vector<python_part> &parts) {
    std::vector<std::string> out;
    for (const python_part &p : parts)
        if (p.type.rfind("multipart/", 0) == 0) out.push_back(p.what.substr(std::string("boundary=").size()));
    return out;
}

// The messages the cases share.
const std::string simple_message = "From: a@example.org\nSubject: plain\n\nHello\nworld\n";

// The 8-bit letter makes the two destinations differ: with eight_bit() this part is copied, with
// the default settings it has to be encoded. The preamble is there for the tests of text before
// the first boundary.
const std::string two_parts =
    "From: a@example.org\nSubject: two\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n"
    "preamble text\n--XX\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
    "Caf\xe9 au lait\n--XX\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC\n"
    "--XX--\n";

// A mixed level holding an alternative, an enclosed message with a
// multipart of its own, and a digest with an untyped and a typed part.
const std::string nested_message =
    "From: a@example.org\nSubject: nested\nMIME-Version: 1.0 (made by hand)\n"
    "Content-Type: multipart/mixed; boundary=L1\n\n"
    "--L1\nContent-Type: multipart/alternative; boundary=L2\n\n"
    "--L2\nContent-Type: text/plain\n\nplain words\n--L2\nContent-Type: text/html\n\n<p>html words</p>\n--L2--\n"
    "--L1\nContent-Type: message/rfc822\n\n"
    "From: c@example.org\nSubject: inner\nContent-Type: multipart/mixed; boundary=L3\n\n"
    "--L3\nContent-Type: text/plain\n\ninner text\n--L3\nContent-Type: application/octet-stream\n"
    "Content-Transfer-Encoding: base64\n\nAAECAwQF\n--L3--\n"
    "--L1\nContent-Type: multipart/digest; boundary=L4\n\n"
    "--L4\n\nFrom: d@example.org\nSubject: digested\n\ndigest one\n"
    "--L4\nContent-Type: text/plain\n\ndigest typed\n--L4--\n"
    "--L1--\n";

// An outer multipart of one part: merged by the analysis' list.
const std::string one_part =
    "From: a@example.org\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n"
    "Content-Description: outer words\n\n--XX\nContent-Type: text/plain; charset=us-ascii\n"
    "Content-Description: inner words\n\nhello\n--XX--\n";

// Settings under which 8-bit text and long lines are copied as they come: an 8-bit destination,
// and -1 for no limit on the line length. A plain settings() stands for the 7-bit destination,
// where the same text is encoded.
settings eight_bit() {
    settings s;
    s.eightbit = 1;
    s.max_length = -1;
    return s;
}

// ---- results ----

TEST(LineConvert, EveryNormalEndIs139AndAHandedOverHeaderChangesNothingElse) {
    const std::vector<std::pair<const char *, std::string>> messages = {
        {"simple", simple_message},
        {"simple without a last line break", "From: a@example.org\n\nno break"},
        {"two parts", two_parts},
        {"nested levels", nested_message},
        {"merged outer level", one_part},
        {"enclosed simple message",
         "From: a@example.org\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\nFrom: b@example.org\n\ninside\n"},
    };
    // Converts each message twice, first with the converter writing the header, then with the
    // header handed over to the caller, and holds the second run against the first. The results
    // may differ in the single 96, in the boundaries and in the character count, and in nothing
    // else.
    for (const auto &[name, message] : messages) {
        SCOPED_TRACE(name);
        const result plain = convert(message);
        EXPECT_EQ(plain.init, 9);
        EXPECT_EQ(plain.last, 139);
        EXPECT_EQ(plain.after_end, 139);
        // The range below ends one before the last value, which would be invalid for an empty
        // list.
        ASSERT_FALSE(plain.values.empty());
        EXPECT_TRUE(std::all_of(plain.values.begin(), plain.values.end() - 1, [](rp_replyval v) { return v == 9; }));
        EXPECT_EQ(plain.header_handovers, 0);

        settings s;
        s.caller_header = true;
        const result caller = convert(message, s);
        EXPECT_EQ(caller.last, 139);
        EXPECT_EQ(caller.after_end, 139);
        EXPECT_EQ(caller.header_handovers, 1);
        EXPECT_TRUE(caller.handover_first);
        EXPECT_EQ(std::count(caller.values.begin(), caller.values.end(), 96), 1);
        // The caller's header and the lines after it are the conversion.
        EXPECT_EQ(normalised(caller.output), normalised(plain.output));
        // In the plain run the header's lines are counted, and its empty line counts 1. With a
        // caller's header that whole block counts 1, so the difference is the size of the header
        // lines. top_header() ends before the empty line and gives just that number.
        EXPECT_EQ(caller.char_count, plain.char_count - static_cast<int32_t>(top_header(plain.output).size()));
    }
}

TEST(LineConvert, ATopLevelSimplePartWithACallerHeaderGoesStraightToItsBody) {
    // Plain text needs no decoding, so both formats must give the same lines here. The caller has
    // already written the header and its empty line, and the first line delivered after the 96 is
    // body text.
    for (int32_t format : {da_format_mime, da_format_stream_decode}) {
        SCOPED_TRACE(format);
        settings s;
        s.caller_header = true;
        s.format = format;
        const result r = convert(simple_message, s);
        ASSERT_GE(r.values.size(), 2u);
        EXPECT_EQ(r.values[0], 96);
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0].text, "Hello\n");
        EXPECT_EQ(r.char_count, 1 + 6 + 6);  // the header counts 1
        EXPECT_EQ(r.last, 139);
    }
}

// ---- lines ----

TEST(LineConvert, OneLineAtMostPerCallAndNoneBeyondTheCapacity) {
    // More than twice the 8,192-byte capacity, so one input line has to leave in at least three
    // calls. The 9,000 8-bit characters in the last message are over the capacity as well, and
    // with the default settings they pass through the encoder.
    const std::string long_text(20000, 'x');
    const std::vector<std::pair<const char *, std::string>> messages = {
        {"nested", nested_message},
        {"long line copied", "From: a@example.org\n\n" + long_text + "\n"},
        {"long line encoded",
         "From: a@example.org\nContent-Type: text/plain; charset=iso-8859-1\n\n" + std::string(9000, '\xe9') + "\n"},
    };
    for (const auto &[name, message] : messages) {
        SCOPED_TRACE(name);
        for (const settings &s : {settings(), eight_bit()}) {
            const result r = convert(message, s);
            EXPECT_EQ(r.last, 139);
            for (const line_kit::line &l : r.lines) {
                EXPECT_LE(l.text.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
                // A line feed may stand only as the last character; one further in would mean that
                // a call had delivered two lines.
                const size_t lf = l.text.find('\n');
                EXPECT_TRUE(lf == std::string::npos || lf + 1 == l.text.size()) << l.text;
                // Flag 1 says that the line goes on in the next call or ends without a break, so a
                // line feed in such a piece would contradict it.
                if (l.flags == 1) {
                    EXPECT_EQ(lf, std::string::npos);
                }
            }
        }
    }
}

TEST(LineConvert, LinesOfTheCapacityAndLongerInCopiedParts) {
    struct long_case {
        size_t length;
        // The lengths count the body's one line feed too: for 10,000 characters the pieces are
        // 8,192 and 1,809, together 10,001.
        std::vector<std::pair<size_t, int>> pieces;  // (length, flags) of the body's lines
    };
    const std::vector<long_case> cases = {
        {8191, {{8192, 0}}},                  // the line and its line feed fill a record
        {8192, {{8192, 1}, {1, 0}}},          // the line, then its line feed alone
        {10000, {{8192, 1}, {1809, 0}}},      // 8,192 bytes, then the rest with its line feed
        {16384, {{8192, 1}, {8192, 1}, {1, 0}}},
    };
    for (const long_case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string body = std::string(c.length, 'y') + "\n";
        const std::string message = "From: a@example.org\n\n" + body;
        const result r = convert(message, eight_bit());
        EXPECT_EQ(r.last, 139);
        ASSERT_GE(r.lines.size(), c.pieces.size());
        // Header lines come first and their number is not part of the case, so the body's lines
        // are counted back from the end. The assertion above keeps this subtraction from wrapping
        // around.
        const size_t first = r.lines.size() - c.pieces.size();
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(r.lines[first + i].text.size(), c.pieces[i].first) << i;
            EXPECT_EQ(r.lines[first + i].flags, c.pieces[i].second) << i;
        }
        // Joined together, the pieces must give the body back, with no byte lost or doubled at a
        // cut.
        EXPECT_EQ(r.output.substr(r.output.size() - body.size()), body);
        // The line just before the body is the empty one that ends the header, which shows that
        // the body has no pieces beyond those listed.
        EXPECT_EQ(r.lines[first - 1].text, "\n");
    }
}

TEST(LineConvert, AnEncodedLongLineGoesOutBeforeTheNextInputLineIsRead) {
    // 8-bit text for a 7-bit destination with a limit: quoted-printable.
    struct encoded_case {
        size_t length;
        std::string pattern;
        const char *label;
    };
    // The share of 8-bit characters decides the encoding. One in eight gives quoted-printable,
    // while text made up of them gives base64.
    const std::vector<encoded_case> cases = {
        {8192, "abcdefg\xe9", "QUOTED-PRINTABLE"},
        {12000, "abcdefg\xe9", "QUOTED-PRINTABLE"},
        {8192, "\xe9", "BASE64"},
        {10000, "\xe9\xe8\xe7", "BASE64"},
    };
    for (const encoded_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + c.label);
        std::string text;
        while (text.size() < c.length) text += c.pattern;
        // The pattern may run past the wanted length, as three-byte steps do for 10,000, so the
        // text is cut to the exact size. The short line after it checks that the input goes on
        // correctly behind the long one.
        text.resize(c.length);
        text += "\nshort line\n";
        const std::string message =
            "From: a@example.org\nMIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n"
            "Content-Transfer-Encoding: 8bit\n\n" +
            text;
        settings s;
        s.max_length = 76;
        const result r = convert(message, s);
        EXPECT_EQ(r.last, 139);
        const std::string header = top_header(r.output);
        EXPECT_TRUE(holds(header, "Content-transfer-encoding: " + std::string(c.label) + "\n")) << header;
        // Encoded lines delivered while the input stood still: one piece of
        // 8,192 bytes gives more than a hundred lines.
        std::map<int, int> per_read;
        // A line with the same read count as the one before it was delivered without a new input
        // line having been read. The map counts such lines for each read count, and the largest
        // number belongs to the long line.
        for (size_t i = 0; i < r.lines.size(); ++i)
            if (i > 0 && r.lines[i].reads == r.lines[i - 1].reads) ++per_read[r.lines[i].reads];
        ASSERT_FALSE(per_read.empty());
        const int most = std::max_element(per_read.begin(), per_read.end(), [](auto &a, auto &b) {
                             return a.second < b.second;
                         })->second;
        // 8,192 characters in lines of at most 76 need 108 lines even if nothing grows, and both
        // encodings lengthen the text. If the encoder held its lines back until the next read, the
        // count would fall far below 100.
        EXPECT_GE(most, 100) << "the encoded lines of one input piece";
        // 76 characters and the line feed.
        for (const line_kit::line &l : r.lines) EXPECT_LE(l.text.size(), 77u);
        // Python decodes the original.
        const auto in = python_tree(message), out = python_tree(r.output);
        EXPECT_EQ(shape(out), shape(in));
    }
}

// A copied part keeps its missing line break: the last piece has no line feed and carries flag 1,
// which tells the caller not to add one. The converted part in the last test of this group of
// cases behaves differently and gets a break.
TEST(LineConvert, APartEndingWithoutALineBreakEndsWithFlagOneWhenCopied) {
    settings s = eight_bit();
    s.mark_no_break = true;
    const result r = convert("From: a@example.org\n\nfirst\nlast words", s);
    EXPECT_EQ(r.last, 139);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.back().text, "last words");
    EXPECT_EQ(r.lines.back().flags, 1);
    EXPECT_EQ(r.lines[r.lines.size() - 2].text, "first\n");
    EXPECT_EQ(r.lines[r.lines.size() - 2].flags, 0);
    // The 17 characters are the empty line's line feed, "first" with its own, and the ten of "last
    // words".
    EXPECT_EQ(r.output.substr(r.output.size() - 17), "\nfirst\nlast words");
}

// Each leaf as Python's email reads it, its decoded bytes in hex with
// nothing taken off.
std::vector<std::string> python_leaves(const std::string &message) {
    EXPECT_TRUE(have_program("/usr/bin/python3")) << "python3 is needed (CI installs it)";
    // The script prints one line per leaf. An empty leaf prints "-", since its hex form would be
    // an empty line that is hard to tell from no answer. Multiparts and enclosed messages are
    // skipped, but the text inside an enclosed message is visited as a leaf of its own.
    const temp_file script(
        "import email, email.policy, sys\n"
        "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)\n"
        "for p in m.walk():\n"
        "    if not p.is_multipart() and p.get_content_type() != 'message/rfc822':\n"
        "        print((p.get_payload(decode=True) or b'').hex() or '-')\n");
    const temp_file f(message);
    std::istringstream in(run("/usr/bin/python3 " + script.path + " " + f.path));
    std::vector<std::string> leaves;
    for (std::string line; std::getline(in, line);) leaves.push_back(line);
    return leaves;
}

// The line break before a boundary is the boundary's: a part ends with the
// bytes it was sent with, however many empty lines it ends with, copied
// to an 8-bit destination or encoded for a 7-bit one, also as the body of
// an enclosed message.
TEST(LineConvert, APartEndsAtItsBoundaryWithTheBytesItWasSentWith) {
    // The same body stands in three places: in a plain part, behind an 8-bit line, and as the text
    // of an enclosed message. The bodies run from empty to one with two line feeds at the end, so
    // a converter that drops or adds a break at a boundary changes at least one leaf.
    for (const std::string body : {"first\nlast", "first\nlast\n", "first\nlast\n\n", "x", ""}) {
        const std::string message =
            "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n"
            "--XX\nContent-Type: text/plain\n\n" + body + "\n--XX\n"
            "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\ncaf\xe9\n" + body +
            "\n--XX\nContent-Type: message/rfc822\n\nFrom: b@example.org\nSubject: inner\n\n" + body +
            "\n--XX--\n";
        const std::vector<std::string> sent = python_leaves(message);
        // One leaf for each place. Without this check, two answers that are both empty would
        // compare equal below.
        ASSERT_EQ(sent.size(), 3u);
        for (const settings &s : {eight_bit(), settings()}) {
            SCOPED_TRACE(walk_kit::hex(body) + (s.eightbit ? " to 8 bits" : " to 7 bits"));
            const result r = convert(message, s);
            EXPECT_EQ(r.last, 139);
            EXPECT_EQ(python_leaves(r.output), sent) << r.output;
        }
    }
}

// ---- body states ----

// True when the blank state body - 12 is followed by the body state.
bool passes_through(const std::vector<int> &states, int body) {
    // The two states must be neighbours in the recorded list; a part that reached its body state
    // by another way does not count. The loop starts at 1, so an empty list or one with a single
    // state gives false.
    for (size_t i = 1; i < states.size(); ++i)
        if (states[i - 1] == body - 12 && states[i] == body) return true;
    return false;
}

struct state_case {
    const char *name;
    std::string message;
    settings s;
    // The state expected for the body. Its blank state has the number 12 lower, a distance that
    // passes_through relies on, so the two groups of states must keep the same order.
    int body;
    std::string decoded;  // the leaf as Python reads it
};

// Shared by the plain and the charset tests. It runs one message of a single part and checks the
// way through the states as well as the decoded result, since the right text could also come from
// the wrong state.
void check_states(const state_case &c) {
    SCOPED_TRACE(c.name);
    const result r = convert(c.message, c.s);
    EXPECT_EQ(r.last, 139);
    EXPECT_TRUE(passes_through(r.states, c.body)) << ::testing::PrintToString(r.states);
    // No recorded state may lie in the run from da_line_mode to da_line_remode or reach the count
    // of states.
    for (int st : r.states) EXPECT_TRUE(st < DA_LINE_STATE_COUNT && !(st >= da_line_mode && st <= da_line_remode));
    const auto out = python_tree(r.output);
    ASSERT_EQ(out.size(), 1u);
    // The script's digest for a leaf leaves out the final line break, so the last character is cut
    // off here. The decoded text of a case must therefore end in a line feed.
    EXPECT_EQ(out[0].what, sha256_hex(c.decoded.substr(0, c.decoded.size() - 1)));
}

TEST(LineConvert, EachPartRunsThroughItsBlankStateIntoItsBodyState) {
    const std::string latin = "caf\xe9 cr\xe8me\nsecond line\n";
    const std::string latin_header = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n";
    const std::string ascii = "plain words\nin base64\n";
    // Asks for base64 output whatever the text needs. Without it, the quoted-printable source
    // would not have to be decoded and encoded anew, and da_line_recode would not be reached.
    settings forced;
    forced.oencoding = content_encoding_base64;
    const std::vector<state_case> cases = {
        {"copy", latin_header + "Content-Transfer-Encoding: 8bit\n\n" + latin, eight_bit(), da_line_part, latin},
        {"encode", latin_header + "Content-Transfer-Encoding: 8bit\n\n" + latin, settings(), da_line_encode, latin},
        // Coded 7-bit text with short lines goes out decoded.
        {"decode",
         "From: a@example.org\nMIME-Version: 1.0\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
             analysis_kit::base64_lines(ascii),
         settings(), da_line_decode, ascii},
        {"decode and encode",
         latin_header + "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 cr=E8me\nsecond line\n", forced,
         da_line_recode, latin},
    };
    for (const state_case &c : cases) check_states(c);
}

// ---- the character count ----

// What an encoded body adds besides its output: each source line's length
// and 2 for each complete one.
int32_t source_count(const std::string &body) {
    // Adds the length of each line and 2 for its break; a last line without a line feed adds just
    // its length. "ab\ncd" gives 2 + 2 + 2 = 6.
    int32_t n = 0;
    for (size_t at = 0; at < body.size();) {
        const size_t lf = body.find('\n', at);
        if (lf == std::string::npos) {
            n += static_cast<int32_t>(body.size() - at);
            break;
        }
        n += static_cast<int32_t>(lf - at) + 2;
        at = lf + 1;
    }
    return n;
}

TEST(LineConvert, TheCharacterCountFollowsItsRules) {
    const std::string latin = "Caf\xe9 au lait\nsecond \xe9t\xe9\n";
    const std::string encoded_message =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n"
        "Content-Type: text/plain\n\nplain\n--XX\nContent-Type: text/plain; charset=iso-8859-1\n"
        "Content-Transfer-Encoding: 8bit\n\n" +
        latin + "--XX--\n";
    struct count_case {
        const char *name;
        std::string message;
        settings s;
        // Calculated from the source text, not from the output. Copied parts add nothing beyond
        // their delivered lines, hence the 0 in those cases.
        int32_t source;  // what encoded parts add
    };
    settings caller;
    caller.caller_header = true;
    settings caller_eight = eight_bit();
    caller_eight.caller_header = true;
    // For the two latin lines of 12 and 10 characters the full text adds 14 + 12 = 26. As a part
    // before a boundary it loses its last line feed, so the second line adds 10 and the sum is 24.
    const std::vector<count_case> cases = {
        {"copied", two_parts, eight_bit(), 0},
        {"copied, caller header", two_parts, caller_eight, 0},
        {"nested, copied", nested_message, eight_bit(), 0},
        // The break before the boundary is the boundary's, not the part's.
        {"one part encoded", encoded_message, settings(), source_count(latin.substr(0, latin.size() - 1))},
        {"one part encoded, caller header", encoded_message, caller,
         source_count(latin.substr(0, latin.size() - 1))},
        {"simple encoded", "From: a@example.org\nContent-Type: text/plain; charset=iso-8859-1\n\n" + latin,
         settings(), source_count(latin)},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.name);
        const result r = convert(c.message, c.s);
        EXPECT_EQ(r.last, 139);
        // Sums what was handed to the caller line by line. r.output cannot serve here, because
        // with a caller's header it also holds the header that the caller wrote.
        int32_t delivered = 0;
        for (const line_kit::line &l : r.lines) delivered += static_cast<int32_t>(l.text.size());
        // Three terms: the delivered characters, 1 for a header that the caller wrote, and the
        // source characters of encoded parts.
        EXPECT_EQ(r.char_count, delivered + (c.s.caller_header ? 1 : 0) + c.source);
        // Makes sure that the part really was encoded; if it had been copied, the source term
        // would be tested for nothing.
        if (c.source) {
            EXPECT_TRUE(holds(r.output, "=E9")) << r.output;
        }
    }
    // Each empty line counts 1: a message of empty lines.
    const result empty = convert("From: a@example.org\n\n\n\n\n", eight_bit());
    EXPECT_EQ(empty.char_count, static_cast<int32_t>(empty.output.size()));
    EXPECT_TRUE(holds(empty.output, "\n\n\n\n"));
}

// ---- levels ----

TEST(LineConvert, EveryLevelGetsAFreshBoundaryAndPythonReadsTheSameTree) {
    // With the default settings the converter may encode again, with eight_bit() it copies; the
    // tree and the boundaries have to follow the same rules either way.
    for (const settings &s : {settings(), eight_bit()}) {
        const result r = convert(nested_message, s);
        EXPECT_EQ(r.last, 139);
        const auto in = python_tree(nested_message), out = python_tree(r.output);
        EXPECT_EQ(shape(out), shape(in)) << r.output;
        const std::vector<std::string> found = python_boundaries(out);
        // The message has four multiparts, L1 to L4. The enclosed message is a level too, but it
        // has no boundary.
        ASSERT_EQ(found.size(), 4u);
        for (const std::string &b : found) EXPECT_TRUE(std::regex_match(b, boundary_pattern)) << b;
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size());
        // Finding the boundaries in the raw text gives the same list as Python's tree, so no
        // boundary is written that belongs to no level.
        EXPECT_EQ(boundaries(r.output), found);
        // Each boundary opens and closes its own parts only.
        EXPECT_EQ(occurrences(r.output, "\n--" + found[0] + "\n"), 3u);
        // The outermost level has three parts and so three opening lines, and one closing line
        // with the two hyphens at its end.
        EXPECT_EQ(occurrences(r.output, "\n--" + found[0] + "--\n"), 1u);
        // The three inner levels hold two parts each. A line written with the boundary of the
        // wrong level would make one count too high and another too low.
        for (size_t i = 1; i < found.size(); ++i) {
            EXPECT_EQ(occurrences(r.output, "\n--" + found[i] + "\n"), 2u) << found[i];
            EXPECT_EQ(occurrences(r.output, "\n--" + found[i] + "--\n"), 1u) << found[i];
        }
        // The input's own boundaries must be gone, both as lines and as parameters.
        for (const char *old : {"--L1", "--L2", "--L3", "--L4", "boundary=L"}) EXPECT_FALSE(holds(r.output, old));
        // MIME-Version 1.0 at the top and in the enclosed message.
        EXPECT_TRUE(holds(top_header(r.output), "MIME-version: 1.0\n"));
        // The remark in the input's MIME-Version line must not be carried over; the converter
        // writes the field itself.
        EXPECT_FALSE(holds(r.output, "by hand"));
        EXPECT_TRUE(holds(r.output, "From: c@example.org\nSubject: inner\nMIME-version: 1.0\n")) << r.output;
        // The enclosed message's level: its header, the empty line, then the
        // message's own header, with no boundary line between.
        EXPECT_TRUE(holds(r.output, "Content-type: message/rfc822\n\nFrom: c@example.org\n")) << r.output;
        // The digest: the empty line after the opening boundary only before
        // the untyped part.
        EXPECT_TRUE(holds(r.output, "--" + found[3] + "\n\nFrom: d@example.org\n")) << r.output;
        // A part with a type of its own has its header directly after the boundary line. An empty
        // line there would end the header at once and turn the type into body text.
        EXPECT_TRUE(holds(r.output, "--" + found[3] + "\nContent-type: text/plain\n")) << r.output;
    }
}

// The boundaries have to differ, yet after numbering them the outputs are equal, so nothing else
// varies from run to run.
TEST(LineConvert, TwoConversionsOfOneMessageGetDifferentBoundaries) {
    const result a = convert(two_parts), b = convert(two_parts);
    ASSERT_EQ(boundaries(a.output).size(), 1u);
    ASSERT_EQ(boundaries(b.output).size(), 1u);
    EXPECT_NE(boundaries(a.output)[0], boundaries(b.output)[0]);
    EXPECT_EQ(normalised(a.output), normalised(b.output));
}

TEST(LineConvert, ThePreambleGoesOutBeforeTheFirstBoundary) {
    const result r = convert(two_parts, eight_bit());
    const std::vector<std::string> found = boundaries(r.output);
    ASSERT_EQ(found.size(), 1u);
    // After the header's empty line comes the preamble, then an empty line, then the first
    // boundary line. The count below makes sure that the preamble is not written a second time
    // with one of the parts.
    const std::string expected_start = "\n\npreamble text\n\n--" + found[0] + "\nContent-type: text/plain";
    EXPECT_TRUE(holds(r.output, expected_start)) << r.output;
    EXPECT_EQ(occurrences(r.output, "preamble text"), 1u);
    const auto out = python_tree(r.output);
    EXPECT_EQ(shape(out), shape(python_tree(two_parts)));
}

TEST(LineConvert, LevelsWithoutBoundaryLinesWriteTheirHeaderAndAnEmptyLine) {
    struct level_case {
        const char *name;
        std::string message;
        std::string expected;  // header line, empty line, what follows
    };
    const std::vector<level_case> cases = {
        {"message/rfc822",
         "From: a@example.org\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\nFrom: b@example.org\n\ninside\n",
         "Content-type: message/rfc822\n\nFrom: b@example.org\n"},
        {"application/mime",
         "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=ZZ\n\n--ZZ\n"
         "Content-Type: application/mime\n\nContent-Type: text/plain\n\ntunnelled\n--ZZ--\n",
         "Content-type: APPLICATION/MIME\n\nContent-type: text/plain\n"},
        {"text/rfc822-headers, a simple part",
         "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=ZZ\n\n--ZZ\n"
         "Content-Type: text/rfc822-headers\n\nFrom: e@example.org\nSubject: listed\n\n--ZZ--\n",
         "Content-type: text/rfc822-headers\nContent-transfer-encoding: 7BIT\n"},
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(c.name);
        settings s = eight_bit();
        // Two of these messages have an outer multipart with one part, which the merge list would
        // remove together with the boundary that the last check counts.
        s.merge = false;
        const result r = convert(c.message, s);
        EXPECT_EQ(r.last, 139);
        EXPECT_TRUE(holds(r.output, c.expected)) << r.output;
        // Only the enclosing multipart, if any, has a boundary.
        EXPECT_EQ(boundaries(r.output).size(), holds(c.message, "multipart") ? 1u : 0u);
    }
}

TEST(LineConvert, AHeaderListPartStaysOnePartWithItsOwnDescription) {
    // The analysis sees text/rfc822-headers as one simple part; the part
    // after it keeps its own description (its Content-MD5, its charset).
    const std::string message =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=ZZ\n\n--ZZ\n"
        "Content-Type: text/rfc822-headers\n\nFrom: e@example.org\nSubject: listed\n\n--ZZ\n"
        "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\ncaf\xe9\n--ZZ--\n";
    analysis_kit::analysis a(message);
    // The descriptions stand in order: the multipart, the header list and the latin text. A fourth
    // one would mean that the analysis had gone into the header list, and each description after
    // it would be given to the wrong part.
    ASSERT_EQ(a.all().size(), 3u);
    const std::string headers_md5 = analysis_kit::str(a.all()[1]->digest);
    const std::string latin_md5 = analysis_kit::str(a.all()[2]->digest);
    ASSERT_FALSE(latin_md5.empty());
    const result r = convert(message);
    EXPECT_EQ(r.last, 139);
    const std::vector<std::string> found = boundaries(r.output);
    ASSERT_EQ(found.size(), 1u);
    // The header list goes out as it came, with no header lines added.
    EXPECT_TRUE(holds(r.output, "Content-MD5: " + headers_md5 + "\n\nFrom: e@example.org\nSubject: listed\n\n--" +
                                    found[0] + "\n"))
        << r.output;
    // The search for the digest starts at the latin part's charset, so a digest that was written
    // with the header list instead would not be found. The count below also excludes a second copy
    // elsewhere.
    const size_t latin = r.output.find("charset=iso-8859-1");
    ASSERT_NE(latin, std::string::npos);
    EXPECT_TRUE(holds(r.output.substr(latin), "Content-MD5: " + latin_md5 + "\n")) << r.output;
    EXPECT_EQ(occurrences(r.output, "Content-MD5: " + latin_md5), 1u);
    EXPECT_EQ(shape(python_tree(r.output)), shape(python_tree(message)));
}

TEST(LineConvert, AMultipartsEightBitLabelIsKeptOnlyForAnEightBitDestination) {
    for (const char *encoding : {"8bit", "binary"}) {
        const std::string message = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; "
                                    "boundary=XX\nContent-Transfer-Encoding: " +
                                    std::string(encoding) +
                                    "\n\n--XX\nContent-Type: text/plain\n\nwords\n--XX\n\nmore\n--XX--\n";
        // 0 is the 7-bit destination, where the label must go; 1 and 2 both keep it. The parts
        // themselves hold plain ASCII, so the label alone is what changes.
        for (int32_t eightbit : {0, 1, 2}) {
            SCOPED_TRACE(std::string(encoding) + " " + std::to_string(eightbit));
            settings s;
            s.eightbit = eightbit;
            const result r = convert(message, s);
            EXPECT_EQ(r.last, 139);
            const std::string header = top_header(r.output);
            std::string label = "Content-transfer-encoding: " + std::string(encoding) + "\n";
            // The field name with its colon and space is 27 characters long, so just the value is
            // put in capitals: "8bit" becomes "8BIT". The line feed at the end is not affected.
            std::transform(label.begin() + 27, label.end(), label.begin() + 27, ::toupper);
            EXPECT_EQ(holds(header, label), eightbit != 0) << header;
            EXPECT_EQ(occurrences(header, "Content-transfer-encoding"), eightbit != 0 ? 1u : 0u) << header;
        }
    }
}

TEST(LineConvert, TheFirstSimplePartOfEachMessageIsInlineAndLaterOnesAttachments) {
    const std::string message =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n"
        "--XX\nContent-Type: text/plain; name=a.txt\n\nA\n"
        "--XX\nContent-Type: application/octet-stream; name=b.bin\nContent-Transfer-Encoding: base64\n\nAAEC\n"
        "--XX\nContent-Type: message/rfc822\n\nFrom: b@example.org\nContent-Type: text/plain; name=c.txt\n\nC\n"
        "--XX--\n";
    const result r = convert(message);
    EXPECT_EQ(r.last, 139);
    // The third part is later than the first two, but it is the first simple part of the enclosed
    // message, and the rule starts afresh there. Its disposition is therefore inline again.
    const std::vector<std::string> expected = {"inline; filename=a.txt", "attachment; filename=b.bin",
                                               "inline; filename=c.txt"};
    std::vector<std::string> found;
    std::istringstream lines(r.output);
    // Gathers the disposition lines in order and drops the 21 characters of "Content-disposition:
    // ", so a part without such a line shows up as a missing entry.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Content-disposition: ", 0) == 0) found.push_back(line.substr(21));
    EXPECT_EQ(found, expected) << r.output;
}

TEST(LineConvert, ADefaultCharsetLabelsTextAndAsksForMimeVersionUnlessUsAscii) {
    const std::vector<std::pair<const char *, std::string>> messages = {
        {"simple", "From: a@example.org\nSubject: s\n\nplain\n"},
        {"enclosed",
         "From: a@example.org\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\nFrom: b@example.org\n\ninner\n"},
    };
    for (const auto &[name, message] : messages) {
        for (const char *charset : {"us-ascii", "ISO-8859-1"}) {
            SCOPED_TRACE(std::string(name) + " " + charset);
            settings s = eight_bit();
            s.default_charset = charset;
            const result r = convert(message, s);
            EXPECT_EQ(r.last, 139);
            // The header of the text part: the whole header, or the
            // enclosed message's.
            const size_t inner = r.output.find("From: b@example.org\n");
            const std::string header =
                top_header(inner == std::string::npos ? r.output : r.output.substr(inner));
            // us-ascii is what text without a label means anyway, so it needs neither a charset
            // parameter nor a MIME-version line; another charset needs both.
            const bool labelled = std::string(charset) != "us-ascii";
            EXPECT_EQ(holds(header, "MIME-version: 1.0\n"), labelled) << header;
            EXPECT_EQ(holds(walk_kit::lower(header), "charset=iso-8859-1"), labelled) << header;
        }
    }
}

// ---- merged levels ----

// A conversion, without or with a caller header, that ran to its end.
result converted_whole(const std::string &message, bool caller_header) {
    // Leaves the merge setting as it is by default, unlike the tests that switch it off. A run
    // that does not end with 139 is recorded as a failure, and the result is still returned for
    // the caller's own checks.
    settings s;
    s.caller_header = caller_header;
    result r = convert(message, s);
    EXPECT_EQ(r.last, 139);
    return r;
}

TEST(LineConvert, AMergedOuterLevelGivesItsHeaderToThePartInside) {
    analysis_kit::analysis a(one_part);
    ASSERT_NE(a.first->merge, nullptr);
    // The list names a level by the number of steps down that reach it, counted through the whole
    // message. The outer multipart is the first step, so it has the number 1.
    EXPECT_EQ(a.first->merge->down, 1);
    for (bool caller_header : {false, true}) {
        SCOPED_TRACE(caller_header);
        const result r = converted_whole(one_part, caller_header);
        const std::string header = top_header(r.output);
        // A merge joins two headers: the message's own fields come from the outer level, the
        // fields that describe the content come from the part inside. The checks after this one
        // make sure that the outer description does not survive next to the inner one.
        EXPECT_TRUE(holds(header, "From: a@example.org\nSubject: outer\n")) << header;
        EXPECT_TRUE(holds(header, "Content-type: text/plain; charset=us-ascii\n")) << header;
        EXPECT_TRUE(holds(header, "Content-description: inner words\n")) << header;
        EXPECT_FALSE(holds(r.output, "outer words"));
        EXPECT_FALSE(holds(r.output, "multipart"));
        EXPECT_TRUE(boundaries(r.output).empty());
        EXPECT_FALSE(holds(r.output, "--XX"));
        EXPECT_EQ(occurrences(header, "Content-type"), 1u);
        // Behind the header stand just the empty line and the body, so no preamble, boundary or
        // second header is left of the removed level.
        EXPECT_EQ(r.output.substr(header.size()), "\nhello\n");
        // The part now has depth 0, since it is the message itself. Its digest is the one of
        // "hello" without a break, because the break before the old boundary was not part of the
        // text.
        EXPECT_EQ(shape(python_tree(r.output)), "0 text/plain " + sha256_hex("hello") + "\n");
    }
}

TEST(LineConvert, MergesFollowTheMergeListAgainstTheDownCount) {
    const std::string alternative_inside =
        "From: a@example.org\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n"
        "--XX\nContent-Type: multipart/alternative; boundary=YY\n\n--YY\nContent-Type: text/plain\n\nplain\n"
        "--YY\nContent-Type: text/html\n\n<p>html</p>\n--YY--\n--XX--\n";
    const std::string twice =
        "From: a@example.org\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n"
        "--XX\nContent-Type: multipart/mixed; boundary=YY\n\n--YY\nContent-Type: text/plain\n\ndeep\n--YY--\n"
        "--XX--\n";
    const std::string second_part =
        "From: a@example.org\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n"
        "--XX\nContent-Type: text/plain\n\nfirst\n--XX\nContent-Type: multipart/mixed; boundary=YY\n\n"
        "--YY\nContent-Type: text/plain\n\nsecond\n--YY--\n--XX--\n";
    struct merge_case {
        const char *name;
        std::string message;
        std::vector<int32_t> downs;  // the analysis' merge list
        std::string shape;           // Python's tree of the output
        size_t levels;               // output levels with boundaries
        std::string top_type;
    };
    // The numbers count steps down. In the last case the outer level is 1, the first part is 2 and
    // the inner multipart is 3, so that one is merged. The outer level there has two parts and has
    // to stay. Two levels of one part each give 1 and 2.
    const std::vector<merge_case> cases = {
        {"outer of an alternative", alternative_inside, {1},
         "0 multipart/alternative\n1 text/plain " + sha256_hex("plain") + "\n1 text/html " +
             sha256_hex("<p>html</p>") + "\n",
         1, "Content-type: multipart/alternative;"},
        {"two levels of one part", twice, {1, 2}, "0 text/plain " + sha256_hex("deep") + "\n", 0,
         "Content-type: text/plain\n"},
        {"a second part's level", second_part, {3},
         "0 multipart/mixed\n1 text/plain " + sha256_hex("first") + "\n1 text/plain " + sha256_hex("second") +
             "\n",
         1, "Content-type: multipart/mixed;"},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        analysis_kit::analysis a(c.message);
        // The list is read through its next pointers and compared as a whole, so an extra entry or
        // a wrong order fails here, before the output is looked at.
        std::vector<int32_t> downs;
        for (const da_merge *m = a.first->merge; m; m = m->next) downs.push_back(m->down);
        EXPECT_EQ(downs, c.downs);
        for (bool caller_header : {false, true}) {
            SCOPED_TRACE(caller_header);
            const result r = converted_whole(c.message, caller_header);
            EXPECT_EQ(shape(python_tree(r.output)), c.shape) << r.output;
            // Merged levels take their boundaries with them: one level is left in the first and
            // last case, none where both multiparts held a single part.
            EXPECT_EQ(boundaries(r.output).size(), c.levels) << r.output;
            const std::string header = top_header(r.output);
            EXPECT_TRUE(holds(header, "From: a@example.org\nSubject: outer\n")) << header;
            EXPECT_TRUE(holds(header, c.top_type)) << header;
            EXPECT_EQ(occurrences(header, "Content-type"), 1u) << header;
            EXPECT_FALSE(holds(r.output, "--XX"));
            EXPECT_FALSE(holds(r.output, "--YY"));
        }
    }
}

TEST(LineConvert, AMergedLevelInsideAnEnclosedMessageKeepsTheMessagesHeader) {
    const std::string message =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n\nfirst\n"
        "--XX\nContent-Type: message/rfc822\n\nFrom: b@example.org\nSubject: enclosed\nDate: Mon, 1 Jun 2026 10:00:00 "
        "+0000\nContent-Type: multipart/mixed; boundary=YY\nContent-Description: enclosed level\n\n"
        "--YY\nContent-Type: text/plain\nContent-Description: deep words\n\ndeep\n--YY--\n--XX--\n";
    analysis_kit::analysis a(message);
    ASSERT_NE(a.first->merge, nullptr);
    // Steps down: the outer multipart is 1, its first part 2, the enclosed message 3 and the
    // multipart inside it 4.
    EXPECT_EQ(a.first->merge->down, 4);
    for (bool caller_header : {false, true}) {
        SCOPED_TRACE(caller_header);
        const result r = converted_whole(message, caller_header);
        EXPECT_EQ(boundaries(r.output).size(), 1u);
        const size_t inner = r.output.find("Content-type: message/rfc822\n\n");
        ASSERT_NE(inner, std::string::npos) << r.output;
        // The searched text is 30 characters long, so this starts right after the empty line, at
        // the enclosed message's own header.
        const std::string enclosed = top_header(r.output.substr(inner + 30));
        for (const char *field : {"From: b@example.org\n", "Subject: enclosed\n", "Date: Mon, 1 Jun 2026"})
            EXPECT_TRUE(holds(enclosed, field)) << field << " in\n" << enclosed;
        // The description of the part inside replaces that of the merged level, as it does at the
        // top of a message, while From, Subject and Date of the enclosed message stay.
        EXPECT_TRUE(holds(r.output, "Content-description: deep words\n"));
        EXPECT_FALSE(holds(r.output, "enclosed level"));
        EXPECT_EQ(shape(python_tree(r.output)), "0 multipart/mixed\n1 text/plain " + sha256_hex("first") +
                                                    "\n1 message/rfc822\n2 text/plain " + sha256_hex("deep") + "\n")
            << r.output;
    }
}

TEST(LineConvert, TheTopLevelSaysMimeVersionOneAlsoAfterAMerge) {
    // Begins with its own header field, so it fits in two places: after a From line it completes
    // the message's header, and after a boundary line it is a whole part.
    const std::string alternative =
        "Content-Type: multipart/alternative; boundary=YY\n\n--YY\n\none\n--YY\n\ntwo\n--YY--\n";
    const std::vector<std::pair<const char *, std::string>> messages = {
        {"a level, no MIME-Version", "From: a@example.org\n" + alternative},
        {"a level, a commented MIME-Version", "From: a@example.org\nMIME-Version: 1.0 (old)\n" + alternative},
        {"merged into a level, no MIME-Version",
         "From: a@example.org\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n" + alternative + "--XX--\n"},
        {"merged into a level, a commented MIME-Version",
         "From: a@example.org\nMIME-Version: 1.0 (old)\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n" +
             alternative + "--XX--\n"},
        {"merged into an enclosed message",
         "From: a@example.org\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\nContent-Type: message/rfc822\n\n"
         "From: b@example.org\n\ninside\n--XX--\n"},
    };
    for (const auto &[name, message] : messages) {
        SCOPED_TRACE(name);
        for (bool caller_header : {false, true}) {
            SCOPED_TRACE(caller_header);
            const result r = converted_whole(message, caller_header);
            const std::string header = top_header(r.output);
            // The count excludes two opposite errors: no line when the input had none, and a
            // second line beside the one taken over from the input.
            EXPECT_EQ(occurrences(header, "MIME-version"), 1u) << header;
            EXPECT_TRUE(holds(header, "MIME-version: 1.0\n")) << header;
        }
    }
}

// The counterpart to the merge tests: the same message with the list withheld keeps its outer
// level, its boundary and its own description, and the text stays at depth 1.
TEST(LineConvert, WithoutTheMergeListEveryLevelStays) {
    settings s;
    s.merge = false;
    const result r = convert(one_part, s);
    EXPECT_EQ(r.last, 139);
    EXPECT_EQ(boundaries(r.output).size(), 1u);
    EXPECT_TRUE(holds(top_header(r.output), "Content-description: outer words\n"));
    EXPECT_EQ(shape(python_tree(r.output)), "0 multipart/mixed\n1 text/plain " + sha256_hex("hello") + "\n");
}

// ---- stream decoding ----

TEST(LineConvert, StreamDecodingWritesBodiesAndOneEmptyLinePerHeader) {
    struct decode_case {
        const char *name;
        std::string message;
        std::string expected;
    };
    // A header leaves one line feed. Between the html words and the inner text stand four: the end
    // of the html line, then one each for the enclosed message's part header, its own header and
    // the inner part's header. The preamble is not written. The byte strings begin with NUL, so
    // their lengths have to be given, as a C string would end at once.
    const std::vector<decode_case> cases = {
        {"two parts", two_parts, std::string("\n\nCaf\xe9 au lait\n\n") + std::string("\0\1\2", 3)},
        {"nested", nested_message,
         std::string("\n\n\nplain words\n\n<p>html words</p>\n\n\n\ninner text\n\n") + std::string("\0\1\2\3\4\5", 6) +
             "\n\ndigest one\n\ndigest typed\n"},
        {"simple", simple_message, "\nHello\nworld\n"},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        settings s = eight_bit();
        s.format = da_format_stream_decode;
        const result r = convert(c.message, s);
        EXPECT_EQ(r.last, 139);
        EXPECT_EQ(r.output, c.expected);
        EXPECT_FALSE(holds(r.output, "Content-"));
        // With a caller header: 96 first, the rest unchanged.
        s.caller_header = true;
        const result caller = convert(c.message, s);
        EXPECT_EQ(caller.last, 139);
        ASSERT_FALSE(caller.values.empty());
        EXPECT_EQ(caller.values[0], 96);
        EXPECT_EQ(caller.header_handovers, 1);
        // The caller's header and its empty line end at the first double line feed. That empty
        // line is the first character of the expected text, so the comparison starts at its second
        // one.
        const size_t body = caller.output.find("\n\n") + 2;
        EXPECT_EQ(caller.output.substr(body), c.expected.substr(1));
    }
}

// ---- set-up ----

TEST(LineConvert, ABrindleStartsTheDescriptionsAtTheOnlyPart) {
    const std::string two =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n\none\n"
        "--XX\n\ntwo\n--XX--\n";
    // With a single part inside the multipart the descriptions start one entry later and the
    // walk's brindle is 0; with two parts the list starts at the top and the walk keeps the 1.
    for (const auto &[message, shortcut] : {std::pair<std::string, bool>{one_part, true}, {two, false}}) {
        SCOPED_TRACE(shortcut);
        da_describe *first = nullptr;
        bool starts_right = false;
        int32_t walk_brindle = -1;
        settings s;
        s.brindle = 1;
        // Keeps the merge list out of this test, so the position in the descriptions comes from
        // the brindle alone.
        s.merge = false;
        // The hook is used just to get hold of the first description; nothing is relabelled.
        s.relabel = [&](analysis_kit::analysis &a) { first = a.first; };
        // The analysis lives until the conversion ends: look while it runs.
        s.after_init = [&](da_line_context &c) {
            // The comparison is made here and its result copied out, because neither the context
            // nor the descriptions may be touched after convert() has returned.
            starts_right = c.describe_list == (shortcut ? first->next : first);
            walk_brindle = c.context->brindle;
        };
        const result r = convert(message, s);
        EXPECT_EQ(r.last, 139);
        EXPECT_TRUE(starts_right);
        EXPECT_EQ(walk_brindle, shortcut ? 0 : 1);
    }
}

TEST(LineConvert, WalkLimitsAreMagnitudesAndZeroLeavesTheWalksOwn) {
    // The walk's own limits are read from a fresh context, so the test still holds when those
    // defaults change. The context is released before the conversions begin.
    da_context *fresh = nullptr;
    da_init(&fresh, nullptr, false, 0);
    const int32_t own_levels = fresh->max_levels, own_parts = fresh->max_parts;
    da_end(&fresh);
    struct limit_case {
        int32_t given;
        int32_t levels;
        int32_t parts;
    };
    // The sign is dropped, so 3 and -3 both set 3. With 0 nothing is set, and the limits must
    // equal those of the fresh context.
    for (const limit_case &c : std::vector<limit_case>{{3, 3, 3}, {-3, 3, 3}, {0, own_levels, own_parts},
                                                       {-1000, 1000, 1000}}) {
        SCOPED_TRACE(c.given);
        int32_t levels = -1, parts = -1;
        settings s;
        s.max_levels = c.given;
        s.max_parts = c.given;
        s.after_init = [&](da_line_context &ctx) {
            levels = ctx.context->max_levels;
            parts = ctx.context->max_parts;
        };
        const result r = convert(two_parts, s);
        EXPECT_EQ(r.init, 9);
        EXPECT_EQ(levels, c.levels);
        EXPECT_EQ(parts, c.parts);
    }
}

TEST(LineConvert, UnbuiltFormatsAreRefusedAndStillFreed) {
    struct refusal {
        int32_t format;
        content_modes_set modes;
    };
    // The flat formats are refused here for want of a rewind.
    for (const refusal &c : std::vector<refusal>{{1, 0}, {2, 0}, {3, 0}, {6, 0}, {3, 0x100}}) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.modes));
        for (bool caller_header : {false, true}) {
            settings s;
            s.format = c.format;
            s.output_modes = c.modes;
            s.caller_header = caller_header;
            const result r = convert(nested_message, s);
            EXPECT_EQ(r.init, 201);
            // After a refusal no line is asked for. The set-up has run partly by then, so the case
            // also goes through the release of a context that was not fully built.
            EXPECT_TRUE(r.values.empty());
        }
    }
}

// ---- reader failures and early stops ----

TEST(LineConvert, AReaderFailureIsReturnedAndThen139) {
    struct failure_case {
        const char *name;
        std::string message;
        std::string fail_at;
    };
    const std::string encoded =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n\n"
        "caf\xe9 one\ncaf\xe9 two\ncaf\xe9 three\n";
    // Each row stops the reader at the input line that holds the given text, chosen so that the
    // failure falls into a different step: copying, encoding, decoding, or the search for the next
    // part or header.
    const std::vector<failure_case> cases = {
        {"in a copied body", simple_message, "world"},
        {"in an encoded body", encoded, "caf\xe9 two"},
        {"in a base64 body", nested_message, "AAECAwQF"},
        {"looking for the next part", two_parts, "Content-Type: application/octet-stream"},
        {"looking for the first part", two_parts, "preamble"},
        {"in an enclosed message's header", nested_message, "Subject: inner"},
        {"in the top-level header", simple_message, "Subject"},
        {"after the closing boundary", two_parts + "epilogue\n", "epilogue"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool caller_header : {false, true}) {
            if (caller_header && c.fail_at == "Subject") continue;  // the caller's own read
            SCOPED_TRACE(caller_header);
            // Two different codes show that the reader's own value is passed on and not replaced
            // by a fixed one.
            for (rp_replyval value : {rp_replyval(170), rp_replyval(168)}) {
                settings s;
                s.caller_header = caller_header;
                s.fail_at = c.fail_at;
                s.fail_value = value;
                const result r = convert(c.message, s);
                EXPECT_EQ(r.last, value);
                // A failure ends the conversion for good: one more call gives 139, the same as
                // after a normal end, and does not read again.
                EXPECT_EQ(r.after_end, 139);
                EXPECT_FALSE(holds(r.output, c.fail_at));
            }
        }
    }
}

TEST(LineConvert, AnEarlyStopLeavesNothingBehind) {
    // Run under AddressSanitizer: da_line_end frees what each stop holds
    // (pending lines, levels, a merged level's header, the coders).
    const std::vector<std::string> messages = {two_parts, nested_message, one_part,
                                               "From: a@example.org\nContent-Type: text/plain; charset=iso-8859-1\n\n" +
                                                   std::string(9000, '\xe9') + "\n"};
    for (const std::string &message : messages) {
        for (bool caller_header : {false, true}) {
            // The numbers of calls are spread so that the stops fall into headers, between parts,
            // in the middle of an encoded line and, for short messages, behind the end. The set-up
            // must have succeeded, so each stop has something to free.
            for (int stop : {1, 2, 3, 5, 8, 13, 40}) {
                settings s;
                s.caller_header = caller_header;
                s.stop_after = stop;
                const result r = convert(message, s);
                EXPECT_EQ(r.init, 9);
                // A short message may end before the stop is reached, so the number of calls has
                // an upper bound but no exact value.
                EXPECT_LE(r.values.size(), static_cast<size_t>(stop));
            }
        }
    }
}

// ---- a character set relabelled end to end ----

class LineConvertCharset : public vorl::test::CharsetDatabase {
  protected:
    // Tells missing tables, which give false, from tables that fail to load, which is recorded as
    // a failure of its own.
    bool load_tables() {
        if (!tables_available()) return false;
        EXPECT_EQ(load(), 9);
        return true;
    }
};

// Gives the expected text from an independent converter, so an error in the loaded tables cannot
// hide in both sides of a comparison.
std::string iconv_to_utf8(const std::string &latin1) {
    EXPECT_TRUE(have_program("/usr/bin/iconv")) << "iconv is needed (CI installs it)";
    temp_file f(latin1);
    return run("/usr/bin/iconv -f ISO-8859-1 -t UTF-8 " + f.path);
}

TEST_F(LineConvertCharset, ALatinOnePartRelabelledToUtf8IsConvertedAndLosesItsMd5) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    // A hex escape takes in all hex digits that follow it, and "a" is one. The letter after \xe7
    // is therefore written as \x61, which ends the first escape in time.
    const std::string text = "Caf\xe9 cr\xe8me br\xfbl\xe9\xe9\n\xc0 la fran\xe7\x61ise, \xa9 \xbd\xbe\nlast";
    // Taken over the text without a final break, because the break before the boundary is not part
    // of the body. The iconv text below does get one, since it is compared with the output up to
    // the boundary.
    const std::string md5 = analysis_kit::md5_base64(text);
    const std::string message =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n"
        "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\nContent-MD5: " +
        md5 + "\n\n" + text + "\n--XX\nContent-Type: text/plain; charset=us-ascii\n\nascii\n--XX--\n";
    const std::string utf8 = iconv_to_utf8(text + "\n");
    ASSERT_FALSE(utf8.empty());
    for (int32_t eightbit : {1, 0}) {
        SCOPED_TRACE(eightbit);
        settings s;
        s.eightbit = eightbit;
        s.max_length = eightbit ? -1 : 76;
        s.relabel = [](analysis_kit::analysis &a) {
            // Entry 0 is the multipart, so 1 is the latin part; the us-ascii part behind it must
            // keep its label. Name and index have to be set together, as the index is looked up
            // from the name.
            da_describe *d = a.all()[1];
            initstrings(&d->new_charset_name, "utf-8");
            d->new_charset_index = ch_find_charset(&d->new_charset_name);
        };
        const result r = convert(message, s);
        EXPECT_EQ(r.last, 139);
        EXPECT_TRUE(holds(walk_kit::lower(r.output), "content-type: text/plain; charset=utf-8\n")) << r.output;
        EXPECT_TRUE(
            holds(unfolded(r.output), "Content-comments: Charset conversion removed Content-MD5: " + md5 + "\n"))
            << r.output;
        // The digest of the old bytes is no longer right after the conversion, so it may stay only
        // inside the comment. This check reads the raw output, where the comment's long line is
        // folded between the field name and the digest; the check above has to join the lines
        // first.
        EXPECT_FALSE(holds(r.output, "Content-MD5: " + md5));
        EXPECT_TRUE(holds(r.output, "charset=us-ascii")) << r.output;
        if (eightbit) {
            // The text's last line break is the boundary's.
            EXPECT_TRUE(holds(r.output, "\n\n" + utf8 + "--")) << r.output;
        } else {
            EXPECT_TRUE(holds(r.output, "Content-transfer-encoding: QUOTED-PRINTABLE\n")) << r.output;
            // The two UTF-8 bytes of an accented letter are both above 127, so a single letter
            // that went out without being encoded would fail here.
            for (unsigned char ch : r.output) EXPECT_LT(ch, 128) << "8-bit byte for a 7-bit destination";
        }
        // Python decodes the converted text (its last line without a break).
        const auto out = python_tree(r.output);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1].what, sha256_hex(utf8.substr(0, utf8.size() - 1)));
        EXPECT_EQ(out[2].what, sha256_hex("ascii"));
    }
}

TEST_F(LineConvertCharset, AConvertedPartRunsThroughTheConversionStates) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    const std::string latin = "caf\xe9 cr\xe8me\nsecond line\n";
    const std::string utf8 = iconv_to_utf8(latin);
    const std::string latin_header = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n";
    // Takes the settings by value and returns the changed copy, so one base can serve several
    // cases. The messages have a single part, and its description is the first one.
    auto to_utf8 = [](settings s) {
        s.relabel = [](analysis_kit::analysis &a) {
            initstrings(&a.first->new_charset_name, "utf-8");
            a.first->new_charset_index = ch_find_charset(&a.first->new_charset_name);
        };
        return s;
    };
    settings forced;
    forced.oencoding = content_encoding_base64;
    // The conversion states mirror the four plain ones: with and without decoding before it, with
    // and without encoding after it. The expected text is the same for all, since the way there
    // must not change the result.
    const std::vector<state_case> cases = {
        {"convert", latin_header + "Content-Transfer-Encoding: 8bit\n\n" + latin, to_utf8(eight_bit()), da_line_tran,
         utf8},
        {"convert and encode", latin_header + "Content-Transfer-Encoding: 8bit\n\n" + latin, to_utf8(settings()),
         da_line_entran, utf8},
        {"decode and convert",
         latin_header + "Content-Transfer-Encoding: base64\n\n" + analysis_kit::base64_lines(latin),
         to_utf8(eight_bit()), da_line_detran, utf8},
        {"decode, convert and encode",
         latin_header + "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 cr=E8me\nsecond line\n",
         to_utf8(forced), da_line_retran, utf8},
    };
    for (const state_case &c : cases) check_states(c);
}

TEST_F(LineConvertCharset, AConvertedPartEndingWithoutALineBreakGetsOne) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    settings s = eight_bit();
    s.mark_no_break = true;
    s.relabel = [](analysis_kit::analysis &a) {
        initstrings(&a.first->new_charset_name, "utf-8");
        a.first->new_charset_index = ch_find_charset(&a.first->new_charset_name);
    };
    const result r =
        convert("From: a@example.org\nMIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n\n"
                "premi\xe8re\nderni\xe8re",
                s);
    EXPECT_EQ(r.last, 139);
    ASSERT_GE(r.lines.size(), 2u);
    // The converter works on whole lines, so the last one gets a line feed and flag 0 even though
    // mark_no_break is set. A copied part with the same ending keeps flag 1 and no break.
    EXPECT_EQ(r.lines.back().text, "derni\xc3\xa8re\n");
    EXPECT_EQ(r.lines.back().flags, 0);
    EXPECT_EQ(r.lines[r.lines.size() - 2].text, "premi\xc3\xa8re\n");
}

}  // namespace
