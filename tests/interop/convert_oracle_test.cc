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

std::string lower(const char *s) { return walk_kit::lower(s ? s : ""); }

std::string decoded_content(GMimePart *part) {
    GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
    if (!wrapper) return "";
    GMimeStream *mem = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, mem);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    std::string out(reinterpret_cast<const char *>(bytes->data), bytes->len);
    g_object_unref(mem);
    return out;
}

void gmime_part(GMimeObject *object, int depth, const std::string &index, Lines *out) {
    GMimeContentType *ct = g_mime_object_get_content_type(object);
    std::string line = std::to_string(depth) + " " + index + " " +
                       lower(ct ? g_mime_content_type_get_media_type(ct) : "") + "/" +
                       lower(ct ? g_mime_content_type_get_media_subtype(ct) : "");
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const char *b = g_mime_multipart_get_boundary(multipart);
        out->push_back(line + " boundary=" + (b ? b : ""));
        const int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i)
            gmime_part(g_mime_multipart_get_part(multipart, i), depth + 1, index + "." + std::to_string(i + 1), out);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        out->push_back(line + " -");
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
        if (body) gmime_part(body, depth + 1, index + ".1", out);
    } else if (GMIME_IS_PART(object)) {
        out->push_back(line + " " + sha256_hex(normal(decoded_content(GMIME_PART(object)))));
    } else {
        out->push_back(line + " ?");
    }
}

Lines gmime_lines(const std::string &text) {
    static const bool started = (g_mime_init(), true);
    (void)started;
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    Lines out;
    GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (body)
        gmime_part(body, 0, "1", &out);
    else
        out.push_back("error no message");
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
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

// The text as the test's line reader hands it over (CR LF as LF): the
// message the converter is given.
std::string delivered(const std::string &text) {
    walk_kit::source src;
    src.text = text;
    std::string out;
    bigvstring line;
    da_flags flags;
    while (walk_kit::read_line(&src, &line, &flags) < 128) out.append(line.body, static_cast<size_t>(line.length));
    return out;
}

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
