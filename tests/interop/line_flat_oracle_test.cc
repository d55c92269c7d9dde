// line_flat_oracle_test.cc - flat RFC 1154 and MailWorks output read by a
// checker of ours that shares nothing with the library
// (tests/interop/line_flat_check.py: Python's email package for the
// header, the body cut by the Encoding entries' line counts alone, uuencoded
// parts decoded by binascii): every part must have exactly its counted
// lines, with one empty line between two parts and nothing left over, and
// decode to the bytes it came from.  Attachments arrive in coreutils
// base64.  Over the MIME corpora (suite MimeOraclesFlat, which needs the
// fixture mime_corpora) every message must convert to a body that the
// checker cuts exactly by its list, and read back in the walk to as many
// leaves as the list has entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mime/legacy_kit.h"
#include "mime/line_flat_kit.h"
#include "peers/mime_oracles.h"

namespace {

using vorl::test::mime::sha256_hex;

// The checker's lines for a flat message.
std::vector<std::string> checked(const std::string &output) {
    const std::string path = testing::TempDir() + "/line_flat_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream f(path, std::ios::binary);
        f << output;
    }
    const vorl::test::ToolRun r = vorl::test::run_tool(
        {"/usr/bin/python3", std::string(VORL_SOURCE_DIR) + "/tests/interop/line_flat_check.py", path},
        testing::TempDir());
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << "python3 line_flat_check.py: " << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, end - at));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return lines;
}

struct part {
    std::string header;  // the MIME part's header lines
    std::string body;
    std::string keyword, name;  // what the entry must say
    std::string bytes;          // what it must decode to
};

std::string message(const std::vector<part> &parts) {
    std::string s = "From: a@example.org\nTo: b@example.org\nSubject: flat\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"XX\"\n\n";
    for (const part &p : parts) s += "--XX\n" + p.header + "\n" + p.body;
    return s + "--XX--\n";
}

part text(const std::string &body, const std::string &name = "") {
    std::string header = "Content-Type: text/plain\n";
    if (!name.empty()) header += "Content-Disposition: attachment; filename=\"" + name + "\"\n";
    return {header, body, "TEXT", name.empty() ? "-" : name, body};
}

part binary(const std::string &bytes, const std::string &name) {
    return {"Content-Type: application/octet-stream; name=\"" + name + "\"\nContent-Transfer-Encoding: base64\n",
            legacy_kit::tool_base64(bytes), "UUENCODE", name, bytes};
}

TEST(LineFlatOracle, PartsHaveTheirCountedLines) {
    ASSERT_NO_FATAL_FAILURE(legacy_kit::require_tools());
    const std::vector<std::vector<part>> messages = {
        {text(legacy_kit::numbered(12, "line ")), binary(legacy_kit::payload(617 * 45 - 10, 3), "report.doc")},
        {binary(legacy_kit::payload(5000, 1), "first.bin"), text("between\n"), text("", "empty.txt"),
         binary(legacy_kit::payload(1, 2), "one.bin"), text(legacy_kit::numbered(40, "tail "), "tail.txt")},
    };
    for (size_t m = 0; m < messages.size(); ++m) {
        for (int format : {da_format_rfc1154, da_format_mailworks}) {
            for (bool caller : {false, true}) {
                SCOPED_TRACE("message " + std::to_string(m + 1) + ", format " + std::to_string(format) +
                             (caller ? ", caller header" : ""));
                line_flat_kit::settings s;
                s.format = format;
                s.caller_header = caller;
                const line_flat_kit::result r = line_flat_kit::convert(message(messages[m]), s);
                ASSERT_EQ(r.init, 9);
                ASSERT_EQ(r.last, 139);
                const std::vector<std::string> got = checked(r.output);
                std::vector<std::string> parts, rest;
                for (const std::string &l : got) (l.rfind("part ", 0) == 0 ? parts : rest).push_back(l);
                ASSERT_EQ(parts.size(), messages[m].size()) << r.output.substr(0, 800);
                for (size_t i = 0; i < parts.size(); ++i) {
                    const part &p = messages[m][i];
                    // "part <n> <keyword> <lines> <name> <sha256>"
                    std::vector<std::string> w;
                    for (size_t at = 0; at < parts[i].size();) {
                        const size_t end = parts[i].find(' ', at);
                        w.push_back(parts[i].substr(at, end - at));
                        at = end == std::string::npos ? parts[i].size() : end + 1;
                    }
                    ASSERT_EQ(w.size(), 6u) << parts[i];
                    EXPECT_EQ(w[2], p.keyword) << parts[i];
                    EXPECT_EQ(w[4], format == da_format_mailworks ? p.name : "-") << parts[i];
                    EXPECT_EQ(w[5], sha256_hex(p.bytes)) << parts[i];
                }
                EXPECT_EQ(rest.back(), "rest 0");
                size_t attachments = 0, mailers = 0;
                for (const std::string &l : rest) {
                    attachments += l.rfind("attachment ", 0) == 0;
                    mailers += l == "mailer Microsoft Mail V3.0";
                }
                // Every part but a first text part has its attachment line.
                const size_t expected = messages[m].size() - (messages[m][0].keyword == "TEXT" ? 1 : 0);
                EXPECT_EQ(attachments, format == da_format_rfc1154 ? expected : 0u);
                EXPECT_EQ(mailers, format == da_format_rfc1154 ? 1u : 0u);
            }
        }
    }
}

// Every corpus message in both flat formats, with the converter's header
// and with the caller's (whose header reading may take another view of a
// malformed header, so the two are not compared).
TEST(MimeOraclesFlat, CorpusBodiesMatchTheirLists) {
    namespace mo = vorl::test::mime;
    std::vector<std::string> names = mo::python_messages();
    for (const auto &more : {mo::enmime_messages(), mo::generated_messages()})
        names.insert(names.end(), more.begin(), more.end());
    ASSERT_GT(names.size(), 50u) << "the corpora are missing: " << mo::corpora_dir();
    const std::string dir = testing::TempDir() + "/line_flat_corpus_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(VORL_SOURCE_DIR) + "/tests/interop/line_flat_check.py"};
    std::map<std::string, std::string> outputs;  // path: what it came from
    std::map<std::string, size_t> leaves;        // path: the walk's leaves of the output
    const std::pair<int, bool> runs[] = {{da_format_rfc1154, false}, {da_format_rfc1154, true},
                                         {da_format_mailworks, false}, {da_format_mailworks, true}};
    for (const std::string &name : names) {
        std::ifstream in(mo::message_path(name), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto &[format, caller] : runs) {
            const std::string what = name + ", format " + std::to_string(format) + (caller ? ", caller header" : "");
            SCOPED_TRACE(what);
            line_flat_kit::settings s;
            s.format = format;
            s.caller_header = caller;
            const line_flat_kit::result r = line_flat_kit::convert(text, s);
            ASSERT_EQ(r.init, 9);
            EXPECT_EQ(r.last, 139);
            EXPECT_EQ(r.handovers, caller ? 1 : 0);
            const std::string path = dir + "/" + std::to_string(outputs.size()) + ".txt";
            std::ofstream(path, std::ios::binary) << r.output;
            outputs[path] = what;
            walk_kit::walk w(r.output);
            const std::vector<legacy_kit::part> ps = legacy_kit::parts(w);
            size_t n = 0;
            for (const legacy_kit::part &p : ps) n += p.depth > 1 || ps.size() == 1;
            leaves[path] = n;
        }
    }
    for (const auto &o : outputs) argv.push_back(o.first);
    const vorl::test::ToolRun run = vorl::test::run_tool(argv, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::vector<std::string>> lines;
    std::string current;
    for (size_t at = 0; at < run.out.size();) {
        const size_t end = run.out.find('\n', at);
        const std::string l = run.out.substr(at, end - at);
        at = end == std::string::npos ? run.out.size() : end + 1;
        if (l.rfind("file ", 0) == 0)
            current = l.substr(5);
        else
            lines[current].push_back(l);
    }
    for (const auto &[path, from] : outputs) {
        SCOPED_TRACE(from);
        const std::vector<std::string> &got = lines[path];
        ASSERT_FALSE(got.empty());
        size_t parts = 0;
        for (const std::string &l : got) {
            EXPECT_NE(l.rfind("error", 0), 0u) << l;
            parts += l.rfind("part ", 0) == 0;
        }
        EXPECT_EQ(got.back(), "rest 0");
        // A message without parts (a multipart whose boundary never comes)
        // has no list and an empty body, which the walk reads as one leaf.
        if (parts > 0) {
            EXPECT_EQ(parts, leaves[path]);
        }
        std::remove(path.c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace
