// mime_oracles_test.cc - the two outside readers of MIME structure
// (tests/peers/mime_oracles.h) checked before the walk is measured against
// them: each prints the byte rule's lines for hand-written messages whose
// trees and texts are known here; each gives the built tree of every
// generated message; on the two real corpora they agree on every message
// but those of the disagreement table, and disagree on each of those; and
// the corpora are all there.  A corpus that is missing is a fault of the
// set-up (the fixture mime_corpora), never a reason to skip.  The cases of
// MimeOracles need that fixture; those of MimeReaders need only the two
// readers.
#include "peers/mime_oracles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "header/python_oracle.h"
#include "support/testkit.h"

namespace {

namespace mo = vorl::test::mime;

// Passed as the reader name to read_files and read_trees, so both readers are held to the same
// expectations by the same loop.
constexpr const char *kReaders[] = {"gmime", "python"};

using mo::sha256_hex;

// Renders lines for a failure message. An empty list becomes "(nothing)", so a reader that printed
// no lines shows as such instead of leaving a blank.
std::string show(const mo::PartLines &lines) {
    std::string s;
    for (const auto &l : lines) s += "    " + l + "\n";
    return s.empty() ? "    (nothing)\n" : s;
}

// ---- the byte rule on hand-written messages ------------------------------------

struct RuleCase {
    // Only printed when the case fails; it takes no part in the comparison.
    const char *what;
    std::string message;
    // The expected lines, each leaf's HASH given as its text T.
    std::vector<std::pair<std::string, std::string>> parts;  // line without HASH, T or "-"
};

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb". The input must use bare LFs: a CR LF
// already there would come out as CR CR LF.
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The boundary holds a blank, so it must be quoted here and is expected back as b%201. The second
// part has an empty line before the closing boundary and the first has none, which lets one
// message show both sides of the line end rule.
const std::string kTwoParts =
    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b 1\"\n\npreamble\n"
    "--b 1\n\nfirst\n--b 1\nContent-Type: text/html; Charset=\"x\"; a=\"1;=%\"\n\n<p>\n\n--b 1--\nepilogue\n";

// An expected line reads depth, index, type and parameters, with "-" for no parameters. The texts
// follow the compared form: "first" loses its line end to the boundary and "no end" never had one,
// yet both are expected with a final LF, while "<p>\n" gets no second one and an empty leaf stays
// empty.
std::vector<RuleCase> rule_cases() {
    return {
        {"a top-level leaf to the end of the input without a line end",
         "Subject: x\n\nno end",
         {{"0 1 text/plain -", "no end\n"}}},
        {"an empty top-level leaf", "Subject: x\n\n", {{"0 1 text/plain -", ""}}},
        {"the line end before a boundary belongs to it; a blank line before it is content; "
         "parameters sorted, names lowered, unsafe bytes escaped; preamble and epilogue are no parts",
         kTwoParts,
         {{"0 1 multipart/mixed boundary=b%201", "-"},
          {"1 1.1 text/plain -", "first\n"},
          {"1 1.2 text/html a=1%3B%3D%25;charset=x", "<p>\n"}}},
        {"CR LF compared as LF",
         crlf(kTwoParts),
         {{"0 1 multipart/mixed boundary=b%201", "-"},
          {"1 1.1 text/plain -", "first\n"},
          {"1 1.2 text/html a=1%3B%3D%25;charset=x", "<p>\n"}}},
        {"quoted-printable compared decoded, base64 as written",
         "Content-Type: multipart/mixed; boundary=q\n\n--q\nContent-Transfer-Encoding: quoted-printable\n\n"
         "caf=C3=A9 long=\nline\n--q\nContent-Transfer-Encoding: base64\n\naGk=\n--q--\n",
         {{"0 1 multipart/mixed boundary=q", "-"},
          {"1 1.1 text/plain -", "caf\xc3\xa9 longline\n"},
          {"1 1.2 text/plain -", "aGk=\n"}}},
        {"an enclosed message and a digest's default part; RFC 2231 continuations joined",
         "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: in\n"
         "Content-Type: text/plain; name*0=\"ab\"; name*1=\"cd\"\n\nbody\n--d--\n",
         {{"0 1 multipart/digest boundary=d", "-"},
          {"1 1.1 message/rfc822 -", "-"},
          {"2 1.1.1 text/plain name=abcd", "body\n"}}},
        {"a multipart whose boundary never occurs is a container without parts",
         "Content-Type: multipart/mixed; boundary=zz\n\nno boundary here\n",
         {{"0 1 multipart/mixed boundary=zz", "-"}}},
    };
}

// All messages go to a reader in one call, and the results are looked up by path, so the order in
// which they come back does not matter.
TEST(MimeReaders, PrintTheByteRuleOfHandWrittenMessages) {
    vorl::test::TempDir dir;
    const auto cases = rule_cases();
    std::vector<std::string> paths;
    for (size_t i = 0; i < cases.size(); ++i) paths.push_back(dir.write("m" + std::to_string(i), cases[i].message));
    for (const char *reader : kReaders) {
        const auto trees = mo::read_files(reader, paths);
        for (size_t i = 0; i < cases.size(); ++i) {
            mo::PartLines want;
            // Completes each expected line with the digest of its text. A container's "-" is kept
            // as it stands, so a leaf whose text is just "-" cannot be written in this table. An
            // empty text is still hashed, which keeps an empty leaf distinct from a container.
            for (const auto &[line, text] : cases[i].parts)
                want.push_back(line + " " + (text == "-" ? text : sha256_hex(text)));
            const auto it = trees.find(paths[i]);
            // A path the reader did not report counts as an empty list: the case then fails with
            // "(nothing)" and the remaining cases still run.
            const mo::PartLines got = it == trees.end() ? mo::PartLines{} : it->second;
            EXPECT_EQ(got, want) << reader << ": " << cases[i].what << "\n got:\n" << show(got);
        }
    }
}

// ---- the corpora ------------------------------------------------------------------

const char *kMissing =
    " (the ctest fixture mime_corpora fetches the corpora: tests/support/fetch_mime_corpora.sh "
    "needs the package lists and the network, and says which failed)";

TEST(MimeOracles, TheCorporaAreComplete) {
    // The two fetched corpora are counted exactly, so a message added or lost must be matched
    // here. The generated set has only a lower bound and may grow.
    EXPECT_EQ(mo::python_messages().size(), 47u) << mo::corpora_dir() << "/python" << kMissing;
    EXPECT_EQ(mo::enmime_messages().size(), 79u) << mo::corpora_dir() << "/enmime" << kMissing;
    const auto generated = mo::generated_messages();
    EXPECT_GE(generated.size(), 15u) << mo::generated_dir() << " (written by mime_corpora.generate)";
    for (const auto &g : generated) EXPECT_FALSE(mo::built_tree(g).empty()) << g << " has no .parts file";
}

TEST(MimeOracles, BothReadersGiveTheBuiltTreeOfEveryGeneratedMessage) {
    const auto names = mo::generated_messages();
    // Without this an empty list would pass, as the loops below would compare nothing.
    ASSERT_FALSE(names.empty()) << mo::generated_dir() << " (written by mime_corpora.generate)";
    const auto table = mo::disagreements();
    for (const char *reader : kReaders) {
        const auto trees = mo::read_trees(reader, names);
        for (const auto &n : names) {
            // Two readers that disagree on a message cannot both match its one built tree, so
            // messages of the table are left out for both.
            if (table.count(n)) continue;
            const auto it = trees.find(n);
            const mo::PartLines got = it == trees.end() ? mo::PartLines{} : it->second;
            EXPECT_TRUE(mo::same_tree(got, mo::built_tree(n))) << reader << " on " << n << ":\n"
                                                               << show(got) << " built:\n"
                                                               << show(mo::built_tree(n));
        }
    }
}

// Python's payload bytes of a BINARY leaf are its content as built (bare
// CRs, NULs and all): what the walk's raw-byte reading is held to.
TEST(MimeOracles, PythonsPayloadOfABinaryLeafIsItsContent) {
    for (const char *name : {"generated/gen_binary.eml", "generated/gen_binary_crlf.eml"}) {
        const auto built = mo::built_tree(name);
        ASSERT_EQ(built.size(), 5u) << name;
        for (const char *index : {"1.2", "1.3"}) {
            // Starts as the opposite of the expected outcome, here and for leaf 1.9 below, so a
            // call that never sets it fails the test.
            bool ok = false;
            const std::string payload = mo::python_payload(mo::message_path(name), index, &ok);
            ASSERT_TRUE(ok) << name << " " << index;
            EXPECT_GT(payload.size(), 3000u);
            // A payload cut at its first NUL, as a C string would be, contains none and fails
            // here.
            EXPECT_NE(payload.find('\0'), std::string::npos);
            // The third character of the index picks the line: "1.2" has '2' there and takes
            // built[2], "1.3" takes built[3].
            const std::string &line = built[index[2] == '2' ? 2 : 3];
            // The digest is whatever follows the last blank of the line. It covers the text in
            // compared form, so the raw payload goes through leaf_text before it is hashed.
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), sha256_hex(mo::leaf_text(payload))) << name << " " << index;
        }
        bool ok = true;
        mo::python_payload(mo::message_path(name), "1.9", &ok);
        EXPECT_FALSE(ok) << "no leaf 1.9 in " << name;
    }
}

TEST(MimeOracles, TheReadersAgreeExceptOnTheTablesMessages) {
    std::vector<std::string> names = mo::python_messages();
    const auto enmime = mo::enmime_messages();
    const auto generated = mo::generated_messages();
    names.insert(names.end(), enmime.begin(), enmime.end());
    names.insert(names.end(), generated.begin(), generated.end());
    ASSERT_GE(names.size(), 47u + 79u) << kMissing;
    const auto gmime = mo::read_trees("gmime", names);
    const auto python = mo::read_trees("python", names);
    const auto table = mo::disagreements();
    for (const auto &n : names) {
        const auto g = gmime.find(n), p = python.find(n);
        // An empty result must stop the test before the comparison: against a full tree it would
        // pass for a disagreement and wrongly satisfy a table entry. The check also protects the
        // iterators dereferenced below.
        ASSERT_TRUE(g != gmime.end() && !g->second.empty()) << "gmime printed nothing for " << n;
        ASSERT_TRUE(p != python.end() && !p->second.empty()) << "python printed nothing for " << n;
        const bool same = mo::same_tree(g->second, p->second);
        // The table is held to both ways: a listed message on which the readers now agree fails
        // just as an unlisted one on which they differ, so entries cannot go stale.
        if (table.count(n))
            EXPECT_FALSE(same) << n << " is in the table (" << table.at(n) << ") but both read:\n" << show(g->second);
        else
            EXPECT_TRUE(same) << n << ":\n gmime:\n" << show(g->second) << " python:\n" << show(p->second);
    }
}

TEST(MimeOracles, TheTableNamesEachCorpusMessageOnceWithAReason) {
    const std::string path = std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/oracle_disagreements.txt";
    // The file is read here directly because the parsed table is keyed by name, where a name
    // listed twice would leave no trace.
    std::istringstream in(vorl::test::read_file(path));
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The name ends at the first blank or tab. A line with neither is taken whole, so an entry
        // without a reason is still counted.
        const std::string name = line.substr(0, line.find_first_of(" \t"));
        EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
    }
    const auto table = mo::disagreements();
    // Catches an entry that one of the two readings of the file drops or splits differently.
    EXPECT_EQ(table.size(), seen.size());
    for (const auto &[name, reason] : table) {
        EXPECT_FALSE(reason.empty()) << name << " has no reason";
        // Opening the file is enough to show that the name leads to a message; a corpus that was
        // not fetched fails here too, hence the hint.
        std::ifstream f(mo::message_path(name));
        EXPECT_TRUE(f.good()) << name << " is no corpus or generated message" << kMissing;
    }
}

}  // namespace
