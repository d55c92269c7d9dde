// decode_message_oracle_test.cc - the decoding call on the MIME corpora
// (the email package's and enmime's test messages and the generated ones,
// tests/peers/mime_oracles.h) against Python's email package and GMime.
//
// Each message goes through the input routine line by line and is held
// to both readers as tests/api/decode_message_oracles.h compares.
//
// Differences, applied here:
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

#include "api/decode_message_oracles.h"

namespace {

namespace mo = vorl::test::mime;
using namespace vorl::test::decode;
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
            if (h.same.count("python") != 0) {
                EXPECT_EQ(by_python, "");
            }
            if (h.same.count("gmime") != 0) {
                EXPECT_EQ(by_gmime, "");
            }
            if (h.different.count("python") != 0) {
                EXPECT_NE(by_python, "") << "stale row: agrees with python";
            }
            if (h.different.count("gmime") != 0) {
                EXPECT_NE(by_gmime, "") << "stale row: agrees with gmime";
            }
            compared += static_cast<int>(h.same.size());
        }
        EXPECT_GT(compared, static_cast<int>(names.size()));
    }
};

TEST_F(DecodeMessageOracle, TheGeneratedMessages) { run(mo::generated_messages()); }
TEST_F(DecodeMessageOracle, ThePythonTestMessages) { run(mo::python_messages()); }
TEST_F(DecodeMessageOracle, TheEnmimeTestMessages) { run(mo::enmime_messages()); }

}  // namespace
