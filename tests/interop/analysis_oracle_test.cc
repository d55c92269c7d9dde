// analysis_oracle_test.cc - the message analysis against a model of it built
// on Python's email package and hashlib (tests/interop/analysis_model.py),
// on the real corpora and the generated messages.
//
// For every leaf the analysis describes, the line count, longest line, the
// three byte classes, the set of byte values and the Base64 MD5 must equal
// the model's, which follows the two reading paths (decoded: a line counts
// at a line break only, a last unbroken line is not in the maximum and gets
// no CR LF in the digest; undecoded: every line with CR LF, a last
// unbroken line counted), and the byte count and digest of a binary leaf
// its decoded bytes.  The leaves are matched in document order by type.
//
// Left out, and counted in the test's output: messages whose part tree the
// walk and Python read differently (the rows of
// tests/fixtures/mime/walk_differences.txt and
// tests/fixtures/mime/oracle_disagreements.txt, and messages with a
// multipart/signed or multipart/encrypted part, which the walk reads as a
// leaf), and leaves the model does not cover (an encoding it does not
// decode; a message/delivery-status part, which Python holds as header
// blocks without text).  Leaves of damaged bodies that the library's
// decoders and Python decode differently are the rows of
// tests/fixtures/mime/analysis_differences.txt, each of which must still
// differ.  Any other difference fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mime/analysis_kit.h"
#include "peers/mime_oracles.h"
#include "support/testkit.h"

namespace {

namespace mo = vorl::test::mime;
using namespace analysis_kit;

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string type_of(const da_describe *d) {
    std::string t = lower(str(d->ctype)), s = lower(str(d->csubtype));
    if (t.empty()) return "text/plain";
    return t + "/" + s;
}

// The analysis's line for a leaf, in the model's terms.
std::string leaf_line(const da_describe *d, const std::string &path) {
    char used[72];
    for (int i = 0; i < 8; ++i) std::snprintf(used + 8 * i, 9, "%08x", d->chars_used.bits[i]);
    if (path == "bytes")
        std::snprintf(used, sizeof used, "%s", std::string(64, '0').c_str());
    std::ostringstream o;
    o << type_of(d) << " " << path << " " << d->line_count << " " << d->max_line_length << " " << d->low_char_count
      << " " << d->printable_char_count << " " << d->high_char_count << " " << used << " "
      << (d->digest.length > 0 ? str(d->digest) : "-");
    return o.str();
}

std::map<std::string, std::vector<std::string>> model_lines(const std::vector<std::string> &paths) {
    std::string command = std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR + "/tests/interop/analysis_model.py";
    for (const auto &p : paths) command += " '" + p + "'";
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(vorl::test::run_command(command + " 2>&1"));
    std::vector<std::string> *cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 2, "# ") == 0)
            cur = &out[line.substr(2)];
        else if (cur)
            cur->push_back(line);
    }
    return out;
}

std::set<std::string> listed_messages() {
    std::set<std::string> names;
    for (const char *table : {"walk_differences.txt", "oracle_disagreements.txt"}) {
        std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/" + table);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream s(line);
            std::string name;
            s >> name;
            names.insert(name);
        }
    }
    return names;
}

std::string field(const std::string &line, int k) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= k; ++i) in >> f;
    return f;
}

// The leaves the decoders and Python read differently: (name, leaf) to
// the reason.
std::map<std::pair<std::string, size_t>, std::string> decoder_differences() {
    std::map<std::pair<std::string, size_t>, std::string> rows;
    std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/analysis_differences.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string name, reason;
        size_t leaf = 0;
        s >> name >> leaf;
        std::getline(s >> std::ws, reason);
        EXPECT_FALSE(reason.empty()) << name << " has no reason";
        EXPECT_TRUE(rows.emplace(std::make_pair(name, leaf), reason).second) << name << " listed twice";
    }
    return rows;
}

struct tally {
    size_t messages = 0, leaves = 0, structure_left_out = 0, leaves_left_out = 0, decoder_rows = 0;
};

void check(const std::vector<std::string> &names, size_t at_least, tally *t) {
    ASSERT_GE(names.size(), at_least) << " (the ctest fixture mime_corpora fetches and writes the messages)";
    std::vector<std::string> paths;
    for (const auto &n : names) paths.push_back(mo::message_path(n));
    const auto model = model_lines(paths);
    const auto listed = listed_messages();
    const auto rows = decoder_differences();
    for (const auto &n : names) {
        SCOPED_TRACE(n);
        const auto m = model.find(mo::message_path(n));
        ASSERT_NE(m, model.end()) << "the model printed nothing";
        const std::vector<std::string> &expected = m->second;
        bool security = false;
        for (const auto &l : expected)
            if (l.compare(0, 6, "error ") == 0) security = true;
        analysis a(vorl::test::read_file(mo::message_path(n)));
        ASSERT_EQ(a.result, 9);
        std::vector<const da_describe *> leaves;
        for (const da_describe *d : a.all())
            if (d->is_structured == da_part_monolithic) leaves.push_back(d);
        for (const da_describe *d : a.all()) {
            const std::string type = type_of(d);
            if (type == "multipart/signed" || type == "multipart/encrypted") security = true;
        }
        bool same_types = leaves.size() == expected.size();
        for (size_t i = 0; same_types && i < leaves.size(); ++i)
            same_types = type_of(leaves[i]) == field(expected[i], 0);
        if (listed.count(n)) {
            ++t->structure_left_out;
            continue;
        }
        if (!same_types) {
            EXPECT_TRUE(security || listed.count(n)) << "the leaves differ from Python's and no table lists it";
            ++t->structure_left_out;
            continue;
        }
        ++t->messages;
        for (size_t i = 0; i < leaves.size(); ++i) {
            const std::string path = field(expected[i], 1);
            if (path == "other") {
                ++t->leaves_left_out;
                continue;
            }
            if (rows.count({n, i + 1})) {
                ++t->decoder_rows;
                EXPECT_NE(leaf_line(leaves[i], path), expected[i]) << "stale row of leaf " << i + 1;
                continue;
            }
            ++t->leaves;
            EXPECT_EQ(leaf_line(leaves[i], path), expected[i]) << "leaf " << i + 1;
        }
    }
}

void report(const char *what, const tally &t) {
    std::printf("%s: %zu messages and %zu leaves compared; left out: %zu messages (part trees differ), %zu leaves "
                "(not covered by the model), %zu leaves (rows of analysis_differences.txt)\n",
                what, t.messages, t.leaves, t.structure_left_out, t.leaves_left_out, t.decoder_rows);
}

TEST(MimeOraclesAnalysis, PythonCorpus) {
    tally t;
    check(mo::python_messages(), 40, &t);
    report("python", t);
    EXPECT_GE(t.messages, 30u);
}

TEST(MimeOraclesAnalysis, EnmimeCorpus) {
    tally t;
    check(mo::enmime_messages(), 70, &t);
    report("enmime", t);
    EXPECT_GE(t.messages, 50u);
}

TEST(MimeOraclesAnalysis, EveryRowNamesAMessage) {
    for (const auto &[key, reason] : decoder_differences())
        EXPECT_TRUE(std::ifstream(mo::message_path(key.first)).good()) << key.first;
}

TEST(MimeOraclesAnalysis, GeneratedMessages) {
    tally t;
    check(mo::generated_messages(), 5, &t);
    report("generated", t);
    EXPECT_GE(t.messages, 5u);
}

}  // namespace
