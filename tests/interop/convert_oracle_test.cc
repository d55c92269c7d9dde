// convert_oracle_test.cc - rewriting a message part by part, checked by the
// two outside readers of MIME structure: a message rewritten with a
// callback that copies every leaf must read, in GMime and in Python's
// email package, as the same tree of parts with the same decoded leaves as
// the message it came from, every multipart with a fresh boundary.
//
// Both readers print one line per part, depth first: depth, index, type,
// then "boundary=..." for a multipart, "-" for an enclosed message and,
// for a leaf, the SHA-256 of its decoded content with CR LF as LF and one
// final LF taken off (the line end before a boundary line belongs to the
// boundary; the rewritten message always has one there).  Python's lines
// come from tests/interop/convert_leaves.py, GMime's from the parser
// here.
//
// Messages on which the walk reads another tree than the readers
// (tests/fixtures/mime/walk_differences.txt) are rewritten by the walk's
// reading, so the readers' trees of the two differ there by design; they
// are left out, and the test checks that exactly the table's messages
// were.  The cases need the fixture mime_corpora (suite MimeOracles*).
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interop/gmime_tree.h"
#include "mime/convert_kit.h"
#include "peers/mime_oracles.h"
#include "support/testkit.h"

namespace {

namespace mo = vorl::test::mime;
using Lines = std::vector<std::string>;

using mo::sha256_hex;

std::string normal(std::string data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i)
        if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) out += data[i];
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---- GMime ------------------------------------------------------------------------

Lines gmime_lines(const std::string &text) {
    const std::vector<gmime_tree::node> tree = gmime_tree::parse(text);
    Lines out;
    if (tree.empty()) out.push_back("error no message");
    for (const gmime_tree::node &n : tree) {
        std::string line = std::to_string(n.depth) + " " + n.index + " " + n.type;
        switch (n.kind) {
        case gmime_tree::kind::multipart: line += " boundary=" + n.boundary; break;
        case gmime_tree::kind::message: line += " -"; break;
        case gmime_tree::kind::leaf: line += " " + sha256_hex(normal(n.decoded)); break;
        default: line += " ?"; break;
        }
        out.push_back(line);
    }
    return out;
}

// ---- Python -----------------------------------------------------------------------

std::map<std::string, Lines> python_lines(const std::vector<std::string> &paths) {
    std::string command = std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR + "/tests/interop/convert_leaves.py";
    for (const auto &p : paths) command += " '" + p + "'";
    std::map<std::string, Lines> by_path;
    std::istringstream in(vorl::test::run_command(command + " 2>&1"));
    Lines *cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 2, "# ") == 0)
            cur = &by_path[line.substr(2)];
        else if (cur)
            cur->push_back(line);
    }
    return by_path;
}

// ---- the comparison ------------------------------------------------------------------

std::string field(const std::string &line, int k) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= k; ++i) in >> f;
    return f;
}

// The rewritten message's lines against the original's: the same parts
// and leaves; every multipart's boundary fresh, all of them different,
// but for multipart/signed and multipart/encrypted, which the walk reads
// as leaves while do_security is 0 and which are copied with everything
// in them as they stand.
void compare(const std::string &name, const char *reader, const Lines &before, const Lines &after) {
    ASSERT_FALSE(before.empty()) << reader << " read nothing of " << name;
    ASSERT_EQ(before.size(), after.size()) << reader << ", " << name;
    std::set<std::string> boundaries;
    std::string security;  // the index of a signed or encrypted part, and "."
    for (size_t i = 0; i < before.size(); ++i) {
        const std::string &b = before[i], &a = after[i];
        const std::string what = field(b, 3);
        const std::string type = field(b, 2);
        if (type == "multipart/signed" || type == "multipart/encrypted") {
            // A leaf to the walk (do_security 0): copied as it stands.
            EXPECT_EQ(b, a) << reader << ", " << name << " line " << i + 1;
            security = field(b, 1) + ".";
        } else if (!security.empty() && field(b, 1).compare(0, security.size(), security) == 0) {
            EXPECT_EQ(b, a) << reader << ", " << name << " line " << i + 1;
        } else if (what.compare(0, 9, "boundary=") == 0) {
            EXPECT_EQ(b.substr(0, b.rfind(' ')), a.substr(0, a.rfind(' '))) << reader << ", " << name;
            const std::string boundary = field(a, 3).substr(9);
            EXPECT_EQ(boundary.compare(0, 13, "Boundary_(ID_"), 0) << reader << ", " << name << ": " << a;
            EXPECT_EQ(boundary.size(), 13u + 22u + 1u) << a;
            EXPECT_TRUE(boundaries.insert(boundary).second) << "boundary used twice: " << a;
        } else {
            EXPECT_EQ(b, a) << reader << ", " << name << " line " << i + 1;
        }
    }
}

using walk_kit::delivered;

std::set<std::string> walk_differences() {
    std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/walk_differences.txt");
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.insert(field(line, 0));
    return names;
}

// Rewrites each (name, text) with the copying callback and compares both
// readers' trees of the text and of the result.
void check_texts(const std::vector<std::pair<std::string, std::string>> &messages) {
    vorl::test::TempDir dir;
    std::vector<std::string> paths;
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto &[name, text] = messages[i];
        convert_kit::sink out;
        vstring reason;
        EXPECT_EQ(convert_kit::convert(text, &out, &reason), 138)
            << name << ": " << std::string(reason.body, static_cast<size_t>(reason.length));
        paths.push_back(dir.write(std::to_string(i) + ".in", text));
        paths.push_back(dir.write(std::to_string(i) + ".eml", out.out));
    }
    const auto python = python_lines(paths);
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string &before = paths[2 * i], &after = paths[2 * i + 1];
        compare(messages[i].first, "GMime", gmime_lines(vorl::test::read_file(before)),
                gmime_lines(vorl::test::read_file(after)));
        const auto b = python.find(before), a = python.find(after);
        ASSERT_TRUE(b != python.end() && a != python.end()) << "Python printed nothing for " << messages[i].first;
        compare(messages[i].first, "Python", b->second, a->second);
    }
}

void check(const std::vector<std::string> &names, size_t expected) {
    ASSERT_GE(names.size(), expected) << " (the ctest fixture mime_corpora fetches and writes the messages)";
    const std::set<std::string> differ = walk_differences();
    std::vector<std::pair<std::string, std::string>> messages;
    size_t left_out = 0, listed = 0;
    for (const auto &n : names) {
        if (differ.count(n)) {
            ++left_out;
            continue;
        }
        messages.emplace_back(n, delivered(vorl::test::read_file(mo::message_path(n))));
    }
    for (const auto &d : differ)
        for (const auto &n : names) listed += d == n;
    EXPECT_EQ(left_out, listed) << "exactly the messages of walk_differences.txt are left out";
    check_texts(messages);
}

TEST(MimeOraclesConvert, PythonCorpus) { check(mo::python_messages(), 47); }
TEST(MimeOraclesConvert, EnmimeCorpus) { check(mo::enmime_messages(), 79); }
TEST(MimeOraclesConvert, GeneratedMessages) { check(mo::generated_messages(), 15); }

}  // namespace

namespace {

// Digests whose parts have no header of their own (the empty line after
// the boundary makes each a message), and ones whose parts name their
// type; containers nested in enclosed messages.
TEST(MimeOraclesConvert, DigestsAndEnclosedMessages) {
    const std::string plain_digest =
        "Subject: d\nMIME-Version: 1.0\nContent-Type: multipart/digest; boundary=\"dd\"\n\n"
        "--dd\n\nFrom: a@example.com\nSubject: one\n\nfirst body\n\n"
        "--dd\n\nFrom: b@example.com\nSubject: two\n\nsecond body\nmore\n"
        "--dd--\n";
    const std::string typed_digest =
        "Subject: d\nMIME-Version: 1.0\nContent-Type: multipart/digest; boundary=\"dd\"\n\n"
        "--dd\nContent-Type: text/plain\n\na text part\n"
        "--dd\nContent-Type: message/rfc822\n\nSubject: in\nContent-Type: multipart/alternative; boundary=aa\n\n"
        "--aa\nContent-Type: text/plain\n\nplain\n--aa\nContent-Type: text/html\n\n<p>html</p>\n--aa--\n"
        "--dd--\n";
    const std::string enclosed =
        "Subject: m\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mm\"\n\n"
        "--mm\nContent-Type: message/rfc822\n\nSubject: inner\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=ii\n\n"
        "--ii\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak =3D\n"
        "--ii\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAECAwQFBgcICQ==\n"
        "--ii--\n"
        "--mm--\n";
    check_texts({{"plain digest", plain_digest}, {"typed digest", typed_digest}, {"enclosed", enclosed}});
}

}  // namespace
