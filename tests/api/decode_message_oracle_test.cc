// decode_message_oracle_test.cc - the decoding call on the MIME corpora
// (the email package's and enmime's test messages and the generated ones,
// tests/peers/mime_oracles.h) against Python's email package and GMime.
//
// Each message goes through the input routine line by line.  Against
// Python (tests/api/decode_message_parts.py) the whole sequence is
// compared: for every part its level, index and whether it holds parts,
// its header lines (names without regard to case, values with folding and
// runs of white space made one blank, in any order, since a handle holds
// them by type), and a leaf's decoded bytes: a binary leaf's blocks joined
// exactly, a text leaf's lines each ended by a line feed (the package's
// bytes with CR LF as LF and a final LF).  Against GMime
// (tests/peers/gmime_parts.c) the tree and, for a text leaf without a
// transfer encoding or quoted-printable, its text: GMime hashes other
// encodings undecoded.
//
// Differences, applied here:
//   - multipart/signed and multipart/encrypted are leaves to the walk (it
//     does not look into secured parts): the readers' part must be a leaf
//     of ours, and the readers' parts below it are left out.
//   - The messages of tests/fixtures/mime/walk_differences.txt, whose tree
//     the walk reads otherwise than a reader, are compared with the reader
//     the row says the walk follows, and with neither for "neither".
//   - kDifferences below: messages where the decoding differs from a
//     reader although the walk's tree does not.  A row that no longer
//     holds fails.
//   - A binary leaf without a transfer encoding ("binary") is compared
//     with a final line feed added, like text: the walk takes CR LF as a
//     line end, the way the queue holds lines, and hands out a leaf's last
//     line without the line end that belongs to the next delimiter.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/decode_message_kit.h"
#include "support/testkit.h"

// The corpora and the GMime reader where tests/peers puts them in the
// build tree.
#define VORL_MIME_CORPORA VORL_BINARY_DIR "/mime-corpora"
#define VORL_MIME_GENERATED VORL_BINARY_DIR "/mime-generated"
#define VORL_GMIME_PARTS VORL_BINARY_DIR "/tests/peers/gmime_parts"
#include "peers/mime_oracles.h"

namespace {

namespace mo = vorl::test::mime;
using vorl::test::Session;

// Messages whose decoding differs from a reader while the walk's tree
// does not: name, the reader ("python", "gmime" or "both") and why.
struct Difference {
    const char *name, *reader, *why;
};
constexpr Difference kDifferences[] = {
    {"python/msg_15.txt", "python",
     "white space at the end of a quoted-printable line is removed, as RFC 2045 asks; Python's decoder keeps it"},
    {"python/msg_39.txt", "python",
     "base64 \"XXX\", an unfinished last group: the decoder drops it, Python makes two bytes of it"},
    {"python/msg_43.txt", "python",
     "a first line \"From ...\" (a mailbox separator): the walk keeps it as a header line of the catch-all type; "
     "Python takes it for the envelope line"},
    {"enmime/mail/epilogue-sample.raw", "python",
     "a closing delimiter with text after it (\"--B-->\") is no delimiter to the walk, so the base64 leaf before "
     "it decodes the epilogue too; Python ends the part there"},
    {"enmime/mail/inlinemultipart.raw", "python",
     "a base64 leaf ends in an unfinished group of three characters: the decoder drops it, Python makes two bytes"},
    {"enmime/mail/malformed-multiple-address-header-values.raw", "python", "as inlinemultipart.raw"},
    {"enmime/mail/mime-duplicate-param.raw", "python", "as inlinemultipart.raw"},
    {"enmime/mail/mime-bad-content-transfer-encoding.raw", "python",
     "plain text under \"base64\": it is decoded as base64; Python hands the text out undecoded when base64 "
     "decoding fails"},
    {"enmime/low-quality/bad-header-start.raw", "python",
     "the first header line begins with a blank: the walk reads it as the From field, Python drops it"},
    {"enmime/low-quality/malformed-base64-attach.raw", "python",
     "a \"*\" inside base64 text starts a stretch the decoder skips to the end of the line (an older base64 "
     "form); Python skips the one byte"},
    {"enmime/parts/quoted-printable-invalid.raw", "both",
     "\"=\" before two characters that are not hex digits: the decoder drops the \"=\", both readers keep it"},
};

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "name: value" with the name in lower case and the value's white space
// made single blanks.
std::string header_form(const std::string &line) {
    const size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
    auto squeeze = [](const std::string &s) {
        std::string out;
        for (char c : s) {
            const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (blank) {
                if (!out.empty() && out.back() != ' ') out += ' ';
            } else {
                out += c;
            }
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    };
    return lower(squeeze(name)) + ": " + squeeze(value);
}

// One part as Python's email package gives it.
struct Theirs {
    int level = 0, index = 0;
    bool container = false;
    std::string type;
    std::multiset<std::string> header;
    std::string raw, text;  // digests of the decoded payload
};

std::map<std::string, std::vector<Theirs>> python_parts(const std::vector<std::string> &paths) {
    std::string command =
        std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR + "/tests/api/decode_message_parts.py";
    for (const auto &p : paths) command += " '" + p + "'";
    std::istringstream out(vorl::test::run_command(command + " 2>&1"));
    std::map<std::string, std::vector<Theirs>> all;
    std::vector<Theirs> *cur = nullptr;
    for (std::string line; std::getline(out, line);) {
        if (line.compare(0, 2, "# ") == 0) {
            cur = &all[line.substr(2)];
        } else if (cur != nullptr && line.compare(0, 2, "P ") == 0) {
            std::istringstream f(line.substr(2));
            Theirs t;
            std::string kind;
            f >> t.level >> t.index >> kind >> t.type;
            t.container = kind == "c";
            cur->push_back(t);
        } else if (cur != nullptr && !cur->empty() && line.compare(0, 2, "H ") == 0) {
            cur->back().header.insert(header_form(line.substr(2)));
        } else if (cur != nullptr && !cur->empty() && line.compare(0, 2, "D ") == 0) {
            std::istringstream f(line.substr(2));
            f >> cur->back().raw >> cur->back().text;
        } else if (cur != nullptr && line.compare(0, 6, "error ") == 0) {
            cur->clear();
            cur->push_back(Theirs{-1, -1, false, line, {}, "", ""});
        }
    }
    return all;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The dotted index of every part of ours ("1", "1.2", ...).
std::vector<std::string> paths_of(const Session &s) {
    std::vector<std::string> at(1), out;
    for (const auto &p : s.parts) {
        at.resize(static_cast<size_t>(p.level) + 1);
        at[p.level] = p.level == 1 ? "1" : at[p.level - 1] + "." + std::to_string(p.index);
        out.push_back(at[p.level]);
    }
    return out;
}

bool secured(const std::string &type) { return type == "multipart/signed" || type == "multipart/encrypted"; }

std::string encoding_of(const vorl::test::DecodedPart &p) {
    for (const auto &h : p.header) {
        const std::string f = header_form(h);
        if (f.compare(0, 27, "content-transfer-encoding: ") == 0) return lower(f.substr(27));
    }
    return "";
}

// An encoding whose data is the text itself.
bool plain_encoding(const std::string &e) {
    return e.empty() || e == "7bit" || e == "8bit" || e == "binary";
}

std::string with_final_lf(std::string text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

std::string describe(const vorl::test::DecodedPart &p, const std::string &path) {
    return path + " kind " + std::to_string(p.kind) + " level " + std::to_string(p.level) + " index " +
           std::to_string(p.index);
}

// The first difference from Python's parts, or empty.
std::string against_python(const Session &s, const std::vector<Theirs> &theirs) {
    const std::vector<std::string> paths = paths_of(s);
    size_t k = 0;
    for (size_t t = 0; t < theirs.size(); ++t, ++k) {
        const Theirs &th = theirs[t];
        if (k >= s.parts.size()) return "ours end before python's part at level " + std::to_string(th.level);
        const auto &p = s.parts[k];
        const std::string where = describe(p, paths[k]);
        if (p.level != th.level || p.index != th.index) return where + ": python's is level " +
                                                              std::to_string(th.level) + " index " +
                                                              std::to_string(th.index);
        std::multiset<std::string> ours;
        for (const auto &h : p.header) ours.insert(header_form(h));
        if (ours != th.header) {
            std::string d = where + ": header differs; ours:";
            for (const auto &h : ours) d += "\n    " + h;
            d += "\n  python's:";
            for (const auto &h : th.header) d += "\n    " + h;
            return d;
        }
        if (secured(th.type)) {
            if (p.kind == VORL_DECODE_CONTAINER) return where + ": a secured part is a container";
            while (t + 1 < theirs.size() && theirs[t + 1].level > th.level) ++t;
            continue;
        }
        if ((p.kind == VORL_DECODE_CONTAINER) != th.container) return where + ": python's container " +
                                                                      std::to_string(th.container);
        if (p.kind == VORL_DECODE_CONTAINER || th.raw == "?") continue;
        const bool bytes = p.kind == VORL_DECODE_BINARY && !plain_encoding(encoding_of(p));
        const std::string mine = bytes ? mo::sha256_hex(p.content) : mo::sha256_hex(with_final_lf(p.content));
        if (mine != (bytes ? th.raw : th.text))
            return where + ": decoded content differs (" + std::to_string(p.content.size()) + " bytes)";
    }
    if (k != s.parts.size()) return describe(s.parts[k], paths[k]) + ": python has no such part";
    return "";
}

// The first difference from GMime's part lines, or empty.
std::string against_gmime(const Session &s, const mo::PartLines &lines) {
    const std::vector<std::string> paths = paths_of(s);
    size_t k = 0;
    for (size_t t = 0; t < lines.size(); ++t, ++k) {
        std::istringstream f(lines[t]);
        int depth = 0;
        std::string index, type, params, hash;
        f >> depth >> index >> type >> params >> hash;
        if (k >= s.parts.size()) return "ours end before gmime's " + lines[t];
        const auto &p = s.parts[k];
        const std::string where = describe(p, paths[k]);
        if (p.level != depth + 1 || paths[k] != index) return where + ": gmime's is " + lines[t];
        if (secured(type)) {
            if (p.kind == VORL_DECODE_CONTAINER) return where + ": a secured part is a container";
            while (t + 1 < lines.size() && std::stoi(lines[t + 1]) > depth) ++t;
            continue;
        }
        if ((p.kind == VORL_DECODE_CONTAINER) != (hash == "-")) return where + ": gmime's is " + lines[t];
        if (p.kind != VORL_DECODE_TEXT) continue;
        const std::string e = encoding_of(p);
        if (!plain_encoding(e) && e != "quoted-printable") continue;
        // A quoted-printable text that ends in a soft line break has no
        // final line feed, which the readers' byte rule does not add.
        const bool qp_open_end = e == "quoted-printable" && mo::sha256_hex(p.content) == hash;
        if (mo::sha256_hex(mo::leaf_text(p.content)) != hash && !qp_open_end)
            return where + ": text differs from gmime's";
    }
    if (k != s.parts.size()) return describe(s.parts[k], paths[k]) + ": gmime has no such part";
    return "";
}

// The readers a message is held to ("python", "gmime"): both, less the
// one a walk row says the walk does not follow, less the ones of a row of
// kDifferences.  Also the readers it must differ from (kDifferences), so
// that a row that no longer holds fails.
struct Held {
    std::set<std::string> same, different;
};

std::map<std::string, Held> held() {
    std::map<std::string, Held> rows;
    std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/walk_differences.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string name, index, follows;
        f >> name >> index >> follows;
        rows[name].same = follows == "neither" ? std::set<std::string>{} : std::set<std::string>{follows};
    }
    for (const Difference &d : kDifferences) {
        auto it = rows.find(d.name);
        Held &h = it != rows.end() ? it->second : (rows[d.name] = Held{{"python", "gmime"}, {}});
        for (const std::string r : {"python", "gmime"})
            if (std::string(d.reader) == r || std::string(d.reader) == "both") {
                if (h.same.erase(r) != 0) h.different.insert(r);
            }
    }
    return rows;
}

// The corpora, fetched and generated as the fixture of the MIME cases
// does (both steps do nothing when all is there), one process at a time.
bool corpora_ready() {
    const std::string lock = std::string(VORL_BINARY_DIR) + "/mime-corpora.lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return false;
    int fetched = -1, generated = -1;
    vorl::test::run_command(std::string(VORL_SOURCE_DIR) + "/tests/support/fetch_mime_corpora.sh " +
                                mo::corpora_dir() + " >/dev/null 2>&1",
                            &fetched);
    vorl::test::run_command("/usr/bin/python3 " + std::string(VORL_SOURCE_DIR) +
                                "/tests/peers/make_mime_messages.py " + mo::generated_dir() + " >/dev/null 2>&1",
                            &generated);
    close(fd);
    return fetched == 0 && generated == 0;
}

class DecodeMessageOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(corpora_ready(), "the MIME corpora (tests/support/fetch_mime_corpora.sh)");
        VORL_REQUIRE_PEER(std::filesystem::exists(VORL_GMIME_PARTS), "gmime_parts (tests/peers)");
    }
    void run(const std::vector<std::string> &names) {
        ASSERT_FALSE(names.empty());
        std::vector<std::string> paths;
        for (const auto &n : names) paths.push_back(mo::message_path(n));
        const auto python = python_parts(paths);
        const auto gmime = mo::read_trees("gmime", names);
        const auto rows = held();
        int compared = 0;
        for (const auto &n : names) {
            SCOPED_TRACE(n);
            Session s(read_file(mo::message_path(n)));
            ASSERT_EQ(s.run(), VORL__OK);
            const auto row = rows.find(n);
            const Held h = row == rows.end() ? Held{{"python", "gmime"}, {}} : row->second;
            const auto py = python.find(mo::message_path(n));
            const auto gm = gmime.find(n);
            ASSERT_NE(py, python.end());
            ASSERT_NE(gm, gmime.end());
            const std::string by_python = against_python(s, py->second), by_gmime = against_gmime(s, gm->second);
            if (h.same.count("python") != 0) EXPECT_EQ(by_python, "");
            if (h.same.count("gmime") != 0) EXPECT_EQ(by_gmime, "");
            if (h.different.count("python") != 0) EXPECT_NE(by_python, "") << "stale row: agrees with python";
            if (h.different.count("gmime") != 0) EXPECT_NE(by_gmime, "") << "stale row: agrees with gmime";
            compared += static_cast<int>(h.same.size());
        }
        EXPECT_GT(compared, static_cast<int>(names.size()));
    }
};

TEST_F(DecodeMessageOracle, TheGeneratedMessages) { run(mo::generated_messages()); }
TEST_F(DecodeMessageOracle, ThePythonTestMessages) { run(mo::python_messages()); }
TEST_F(DecodeMessageOracle, TheEnmimeTestMessages) { run(mo::enmime_messages()); }

}  // namespace
