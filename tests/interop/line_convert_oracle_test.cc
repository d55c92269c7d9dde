// line_convert_oracle_test.cc - the streaming converter end to end, checked
// by the two outside readers of MIME structure.  Each message is analysed
// (da_gmessage), then converted for a 7-bit destination at 80 and at 998
// columns and for an 8-bit one at 998, each once with the converter writing
// the whole message and once with the caller writing the top-level header
// (96 comes once, first).  For every output:
//
//  - GMime and Python's email package read the input's tree less the
//    merged levels (each level on the analysis' merge list disappears and
//    its one part takes its place), with the same decoded leaves; a text
//    part the test relabels from an ISO-8859 set to UTF-8 decodes to
//    iconv's conversion of the input's decoded text;
//  - for the 7-bit destination every line is 7-bit and body lines are
//    within the limit (header lines within 998: a header word is not
//    broken), but for the bodies of parts in an encoding this library
//    copies as it stands (opaque) and the line length inside a signed or
//    encrypted multipart, which no encoding may touch;
//  - every Content-Transfer-Encoding label is true of its body
//    (tests/interop/line_convert_leaves.py judges each part), or as true
//    as it was where the body was kept in its encoding;
//  - every multipart has a fresh "Boundary_(ID_" boundary, all different;
//    the top level carries MIME-Version: 1.0 where the input's did or the
//    output's names a type;
//  - the conversion ends with 139, and 139 again after the end.
//
// The trees are those of convert_oracle_test.cc (depth, index, type, and a
// boundary, "-" or the SHA-256 of the decoded leaf).  multipart/signed and
// multipart/encrypted are leaves to the walk and are copied with all they
// hold as they stand.  The walk numbers the parts it enters in depth-first
// order, which is the order of the readers' lines without the insides of
// those two; the merge list and the descriptions go by that number.
// Messages on which the walk reads another tree than the readers
// (tests/fixtures/mime/walk_differences.txt) are left out, exactly those.
// Messages on which the converter is known to fail a check
// (tests/fixtures/mime/line_convert_differences.txt) are checked in full,
// the listed kinds of failure are recorded and must still occur.  The
// corpus cases need the fixture mime_corpora (suite MimeOracles*); the
// character-set tables are loaded for every case.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interop/gmime_tree.h"
#include "mime/line_kit.h"
#include "os/fixed_paths.h"
#include "peers/mime_oracles.h"
#include "support/site_a.h"
#include "support/testkit.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/util/mime_values.h"

namespace {

namespace mo = vorl::test::mime;

// ---- one part as a reader sees it ---------------------------------------------------

struct entry {
    int depth = 0;
    std::string index;
    std::string type;
    std::string what;     // "boundary=...", "-" or the leaf's hash
    std::string label;    // Python: the transfer-encoding label and its verdict
    std::string verdict;
    std::string charset;  // GMime, leaves: the charset parameter
    std::string decoded;  // GMime, leaves: the decoded content
    bool security = false;  // a signed or encrypted multipart or inside one
    bool inside = false;    // inside one
};
using Tree = std::vector<entry>;

bool multipart(const entry &e) { return e.what.compare(0, 9, "boundary=") == 0; }

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// CR LF as LF and one final LF off: the readers' rule for a leaf's hash.
using gmime_tree::normal;

// Marks the signed and encrypted multiparts and everything inside them.
void mark_security(Tree *tree) {
    int inside = -1;  // depth of the enclosing one, -1 none
    for (entry &e : *tree) {
        if (inside >= 0 && e.depth <= inside) inside = -1;
        e.inside = inside >= 0;
        e.security = e.inside;
        if (inside < 0 && (e.type == "multipart/signed" || e.type == "multipart/encrypted")) {
            e.security = true;
            inside = e.depth;
        }
    }
}

// The positions of the parts the walk enters, in its order (its part k is
// position walk_order[k - 1]).
std::vector<size_t> walk_order(const Tree &tree) {
    std::vector<size_t> order;
    for (size_t i = 0; i < tree.size(); ++i)
        if (!tree[i].inside) order.push_back(i);
    return order;
}

size_t child_count(const Tree &tree, size_t at) {
    size_t n = 0;
    for (size_t i = at + 1; i < tree.size() && tree[i].depth > tree[at].depth; ++i)
        n += tree[i].depth == tree[at].depth + 1;
    return n;
}

// The tree with the parts at the positions removed (their parts move one
// level up), depths and indexes renumbered.
Tree without(const Tree &tree, const std::set<size_t> &removed) {
    Tree out;
    std::vector<std::pair<int, bool>> above;  // depth, removed
    std::vector<int> path;
    for (size_t i = 0; i < tree.size(); ++i) {
        while (!above.empty() && above.back().first >= tree[i].depth) above.pop_back();
        int gone = 0;
        for (const auto &a : above) gone += a.second;
        const bool remove = removed.count(i) != 0;
        above.emplace_back(tree[i].depth, remove);
        if (remove) continue;
        entry e = tree[i];
        e.depth = tree[i].depth - gone;
        path.resize(static_cast<size_t>(e.depth) + 1, 0);
        path[static_cast<size_t>(e.depth)] += 1;
        e.index.clear();
        for (size_t k = 0; k < path.size(); ++k) e.index += (k ? "." : "") + std::to_string(path[k]);
        out.push_back(e);
    }
    return out;
}

// The line a part is compared by: a fresh boundary's text is checked on
// its own, a copied one must stay.
std::vector<std::string> compared(const Tree &tree) {
    std::vector<std::string> lines;
    for (const entry &e : tree)
        lines.push_back(std::to_string(e.depth) + " " + e.index + " " + e.type + " " +
                        (multipart(e) && !e.security ? std::string("boundary") : e.what));
    return lines;
}

// ---- GMime --------------------------------------------------------------------------

Tree gmime_tree(const std::string &text) {
    Tree out;
    for (const gmime_tree::node &n : gmime_tree::parse(text)) {
        entry e;
        e.depth = n.depth;
        e.index = n.index;
        e.type = n.type;
        switch (n.kind) {
        case gmime_tree::kind::multipart: e.what = "boundary=" + n.boundary; break;
        case gmime_tree::kind::message: e.what = "-"; break;
        case gmime_tree::kind::leaf:
            e.charset = n.charset;
            e.decoded = n.decoded;
            e.what = mo::sha256_hex(normal(e.decoded));
            break;
        default: e.what = "?"; break;
        }
        out.push_back(e);
    }
    mark_security(&out);
    return out;
}

// ---- Python -------------------------------------------------------------------------

// The trees of the files by path; a file the script printed nothing for,
// or an error for, is absent or holds an entry of type "error".
std::map<std::string, Tree> python_trees(const std::vector<std::string> &paths) {
    std::map<std::string, Tree> trees;
    for (size_t from = 0; from < paths.size(); from += 200) {
        std::string command =
            std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR + "/tests/interop/line_convert_leaves.py";
        for (size_t i = from; i < paths.size() && i < from + 200; ++i) command += " '" + paths[i] + "'";
        std::istringstream in(vorl::test::run_command(command + " 2>&1"));
        Tree *cur = nullptr;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 2, "# ") == 0) {
                cur = &trees[line.substr(2)];
                continue;
            }
            if (!cur) continue;
            std::istringstream f(line);
            entry e;
            std::string first;
            f >> first;
            if (first == "=") {
                std::string index;
                f >> index >> e.label;
                std::getline(f, e.verdict);
                if (!e.verdict.empty() && e.verdict[0] == ' ') e.verdict.erase(0, 1);
                if (!cur->empty() && cur->back().index == index) {
                    cur->back().label = e.label;
                    cur->back().verdict = e.verdict;
                } else {
                    entry bad;
                    bad.type = "error";
                    bad.what = "label line out of place: " + line;
                    cur->push_back(bad);
                }
                continue;
            }
            if (first == "error") {
                entry bad;
                bad.index = "1";
                bad.type = "error";
                bad.what = line;
                cur->push_back(bad);
                continue;
            }
            e.depth = std::stoi(first);
            f >> e.index >> e.type >> e.what;
            cur->push_back(e);
        }
    }
    for (auto &[path, tree] : trees) mark_security(&tree);
    return trees;
}

// ---- the settings -------------------------------------------------------------------

struct setting {
    const char *name;
    int32_t eightbit;
    int32_t max_length;
    bool caller_header;
};

const setting settings_run[] = {
    {"seven_only/80", 0, 80, false},
    {"seven_only/998", 0, 998, false},
    {"eight_always/998", 1, 998, false},
    {"seven_only/80 caller header", 0, 80, true},
    {"seven_only/998 caller header", 0, 998, true},
    {"eight_always/998 caller header", 1, 998, true},
};

bool opaque_label(const std::string &label) {
    bigvstring v;
    biginitstring(&v, label.data(), static_cast<int32_t>(label.size()));
    const content_encodings e = get_content_encoding(&v);
    return da_encoding_is_opaque(e) != 0;
}

bool starts_ci(const std::string &line, const char *prefix) {
    return lower(line.substr(0, std::strlen(prefix))) == prefix;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// For a 7-bit destination: every line 7-bit and within the limit, except
// the bodies of opaque parts, and but for the length of lines in a signed
// or encrypted multipart, which is copied as it stands (no encoding can
// apply to a multipart).  Header lines are held to 998 columns: the limit
// concerns the body's encoding, and a header word is never broken.
// Headers begin the message, follow every boundary line of ours and the
// header of an enclosed message.
std::string check_lines(const std::string &out, int32_t limit) {
    std::ostringstream problems;
    std::istringstream in(out);
    bool in_header = true, opaque = false, message = false, opaque_body = false;
    bool secure = false, secure_body = false;
    int bad = 0, n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line.compare(0, 15, "--Boundary_(ID_") == 0) {
            in_header = true;
            opaque = message = opaque_body = secure = secure_body = false;
        } else if (opaque_body) {
            continue;
        }
        bool eight = false;
        for (unsigned char c : line) eight |= c >= 128;
        const int32_t most = in_header || secure_body ? 998 : limit;
        if ((eight || static_cast<int32_t>(line.size()) > most) && bad++ < 3)
            problems << "line " << n << (eight ? " is 8-bit" : " is too long") << " (" << line.size()
                     << "): " << line.substr(0, 100) << "\n";
        if (!in_header) continue;
        if (line.empty()) {
            in_header = message;
            opaque_body = opaque && !message;
            secure_body = secure && !message;
            opaque = message = secure = false;
        } else if (starts_ci(line, "content-transfer-encoding:")) {
            opaque = opaque_label(lower(trimmed(line.substr(26))));
        } else if (starts_ci(line, "content-type:")) {
            const std::string type = trimmed(line.substr(13));
            message = starts_ci(type, "message/rfc822");
            secure = starts_ci(type, "multipart/signed") || starts_ci(type, "multipart/encrypted");
        }
    }
    return problems.str();
}

// The top-level header's unfolded fields.
std::vector<std::string> top_fields(const std::string &out) {
    std::vector<std::string> fields;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line) && !line.empty();) {
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += line;
        else
            fields.push_back(line);
    }
    return fields;
}

// The top level is MIME when the input said so or the output names a
// type there.
std::string check_mime_version(const std::string &in, const std::string &out) {
    bool labelled = false, version = false;
    for (const std::string &f : top_fields(in)) labelled |= starts_ci(f, "mime-version:");
    for (const std::string &f : top_fields(out)) {
        labelled |= starts_ci(f, "content-type:");
        if (starts_ci(f, "mime-version:")) version = trimmed(f.substr(13)).compare(0, 3, "1.0") == 0;
    }
    return labelled && !version ? "a MIME-labelled top level without MIME-Version: 1.0" : "";
}

// ---- the relabelling ----------------------------------------------------------------

std::string iconv_to_utf8(const std::string &text, const std::string &from) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv knows no " << from;
        return text;
    }
    std::string out(text.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(text.data());
    size_t in_left = text.size();
    char *to = out.data();
    size_t to_left = out.size();
    if (iconv(cd, &in, &in_left, &to, &to_left) == static_cast<size_t>(-1))
        ADD_FAILURE() << "iconv could not convert from " << from;
    iconv_close(cd);
    out.resize(out.size() - to_left);
    return out;
}

bool relabelled_set(const std::string &charset) { return charset.compare(0, 9, "iso-8859-") == 0; }

// ---- one message --------------------------------------------------------------------

struct run {
    std::string message;
    std::string name;     // message and setting
    std::string in_path, out_path;
    std::set<size_t> merged_gmime;         // positions in the GMime tree of the input
    std::vector<int32_t> merged_parts;     // the walk's numbers
    std::map<size_t, std::string> relabelled;  // walk number - 1 -> expected hash
};

class Checker {
  public:
    // The messages of tests/fixtures/mime/line_convert_differences.txt
    // fail the checks of the kinds listed for them: each must still.
    using Known = std::map<std::string, std::set<std::string>>;
    explicit Checker(bool relabel, Known known) : relabel_(relabel), known_(std::move(known)) {}

    void add(const std::string &name, const std::string &text) {
        const size_t m = inputs_.size();
        const std::string in_path = dir_.write(std::to_string(m) + ".in", text);
        inputs_.push_back(in_path);
        const Tree before = gmime_tree(text);
        ASSERT_FALSE(before.empty()) << "GMime read nothing of " << name;
        const std::vector<size_t> order = walk_order(before);
        for (size_t k = 0; k < sizeof settings_run / sizeof settings_run[0]; ++k) {
            const setting &st = settings_run[k];
            run r;
            r.message = name;
            r.name = name + " [" + st.name + "]";
            r.in_path = in_path;
            line_kit::settings s;
            s.eightbit = st.eightbit;
            s.max_length = st.max_length;
            s.caller_header = st.caller_header;
            size_t described = 0;
            s.relabel = [&](analysis_kit::analysis &a) {
                if (a.first)
                    for (da_merge *mc = a.first->merge; mc; mc = mc->next) r.merged_parts.push_back(mc->down);
                for (da_describe *d : a.all()) {
                    const size_t at = described++;
                    if (!relabel_ || at >= order.size()) continue;
                    const entry &e = before[order[at]];
                    if (e.type.compare(0, 5, "text/") != 0 || !relabelled_set(e.charset)) continue;
                    initstrings(&d->new_charset_name, "utf-8");
                    d->new_charset_index = ch_find_charset(&d->new_charset_name);
                    r.relabelled[at] = mo::sha256_hex(normal(iconv_to_utf8(e.decoded, e.charset)));
                }
            };
            const line_kit::result res = line_kit::convert(text, s);
            EXPECT_EQ(described, order.size()) << r.name << ": one description for every part the walk enters";
            EXPECT_EQ(res.init, 9) << r.name;
            EXPECT_EQ(res.last, 139) << r.name;
            EXPECT_EQ(res.after_end, 139) << r.name;
            EXPECT_EQ(res.header_handovers, st.caller_header ? 1 : 0) << r.name;
            if (st.caller_header) {
                EXPECT_TRUE(res.handover_first) << r.name;
            }
            for (int32_t down : r.merged_parts) {
                if (down < 1 || static_cast<size_t>(down) > order.size()) {
                    ADD_FAILURE() << r.name << ": merged part " << down << " is no part";
                    continue;
                }
                const size_t at = order[static_cast<size_t>(down) - 1];
                EXPECT_TRUE(multipart(before[at]) && child_count(before, at) == 1)
                    << r.name << ": merged part " << down << " (" << before[at].index << " " << before[at].type
                    << ") is no multipart of one part";
                r.merged_gmime.insert(at);
            }
            if (st.eightbit == 0) note(r, "lines", check_lines(res.output, st.max_length));
            note(r, "version", check_mime_version(text, res.output));
            const Tree after = gmime_tree(res.output);
            compare(r, "GMime", before, r.merged_gmime, after);
            r.out_path = dir_.write(std::to_string(m) + "." + std::to_string(k) + ".eml", res.output);
            relabelled_ += r.relabelled.size();
            merged_ += r.merged_parts.size();
            runs_.push_back(std::move(r));
        }
    }

    // Python's reading of every input and output.
    void finish() {
        std::vector<std::string> paths = inputs_;
        for (const run &r : runs_) paths.push_back(r.out_path);
        const auto trees = python_trees(paths);
        for (const run &r : runs_) {
            const auto b = trees.find(r.in_path), a = trees.find(r.out_path);
            ASSERT_TRUE(b != trees.end() && a != trees.end()) << "Python printed nothing for " << r.name;
            const std::vector<size_t> order = walk_order(b->second);
            std::set<size_t> merged;
            for (int32_t down : r.merged_parts)
                if (down >= 1 && static_cast<size_t>(down) <= order.size())
                    merged.insert(order[static_cast<size_t>(down) - 1]);
            compare(r, "Python", b->second, merged, a->second);
            check_labels(r, without(b->second, merged), a->second);
        }
        std::set<std::string> messages;
        for (const run &r : runs_) messages.insert(r.message);
        for (const std::string &m : messages) {
            const auto k = known_.find(m);
            if (k == known_.end()) continue;
            for (const std::string &kind : k->second)
                EXPECT_TRUE(failed_.count({m, kind}))
                    << m << " passes the " << kind << " checks now: take it out of line_convert_differences.txt";
        }
    }

    // How many parts the runs relabelled, how many levels they merged.
    size_t relabelled() const { return relabelled_; }
    size_t merged() const { return merged_; }

  private:
    // A failed check (problem not empty) of a kind (tree, lines, labels,
    // version) fails the case, unless line_convert_differences.txt lists
    // the kind for the message: then it is recorded as its known fault.
    void note(const run &r, const char *kind, const std::string &problem) {
        if (problem.empty()) return;
        const auto k = known_.find(r.message);
        if (k != known_.end() && k->second.count(kind))
            failed_.insert({r.message, kind});
        else
            ADD_FAILURE() << r.name << ": " << problem;
    }

    // The output's tree against the input's less the merged levels.
    void compare(const run &r, const char *reader, const Tree &before, const std::set<size_t> &merged,
                 const Tree &after) {
        Tree expected = before;
        const std::vector<size_t> order = walk_order(before);
        for (const auto &[at, hash] : r.relabelled)
            if (at < order.size()) expected[order[at]].what = hash;
        expected = without(expected, merged);
        const std::vector<std::string> want = compared(expected), got = compared(after);
        if (want != got) {
            std::ostringstream o;
            o << reader << " reads another tree:";
            for (size_t i = 0; i < std::max(want.size(), got.size()); ++i)
                if (i >= want.size() || i >= got.size() || want[i] != got[i])
                    o << "\n  want " << (i < want.size() ? want[i] : "-") << "\n  got  "
                      << (i < got.size() ? got[i] : "-");
            note(r, "tree", o.str());
        }
        std::set<std::string> boundaries;
        for (const entry &e : after) {
            if (!multipart(e) || e.security) continue;
            const std::string b = e.what.substr(9);
            EXPECT_TRUE(b.compare(0, 13, "Boundary_(ID_") == 0 && b.size() == 36u)
                << reader << ", " << r.name << ": boundary " << b;
            EXPECT_TRUE(boundaries.insert(b).second) << reader << ", " << r.name << ": boundary used twice: " << b;
        }
    }

    // Every label true; a label the verdict does not know only where the
    // input's part had it and it is opaque; a copied signed or encrypted
    // part, and a body kept in its encoding, as true as they were (the
    // readers' decoding of them is compared with the input's already).
    void check_labels(const run &r, const Tree &expected, const Tree &after) {
        if (expected.size() != after.size()) return;  // the tree comparison failed already
        for (size_t i = 0; i < after.size(); ++i) {
            const entry &e = after[i], &x = expected[i];
            static const std::set<std::string> known = {"7bit", "8bit", "binary", "quoted-printable", "base64"};
            const std::string was = "part " + e.index + " labelled " + e.label + ": " + e.verdict + " (was " +
                                    x.label + ": " + x.verdict + ")";
            // An encoded body kept encoded is copied as it stands, however
            // well it was encoded.
            const bool kept = e.label == x.label && e.verdict == x.verdict &&
                              (e.label == "base64" || e.label == "quoted-printable" || e.verdict == "other");
            bool ok;
            if (e.security || kept)
                ok = e.label == x.label && e.verdict == x.verdict;
            else if (e.verdict == "unread")
                ok = known.count(e.label) != 0;
            else if (e.verdict == "other")
                ok = opaque_label(e.label) && e.label == x.label;
            else
                ok = e.verdict == "ok";
            note(r, "labels", ok ? "" : was);
        }
    }

    bool relabel_;
    Known known_;
    std::set<std::pair<std::string, std::string>> failed_;
    size_t relabelled_ = 0;
    size_t merged_ = 0;
    vorl::test::TempDir dir_;
    std::vector<std::string> inputs_;
    std::vector<run> runs_;
};

using walk_kit::delivered;

// The rows of a table of tests/fixtures/mime: the first word of each, and
// the words of the second column split at commas.
Checker::Known table_rows(const char *file) {
    std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/" + file);
    EXPECT_TRUE(in.good()) << file;
    Checker::Known rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string name, second;
        f >> name >> second;
        std::set<std::string> &words = rows[name];
        std::istringstream w(second);
        for (std::string word; std::getline(w, word, ',');) words.insert(word);
    }
    return rows;
}

// ---- the fixture: the character-set database loaded -------------------------------

class MimeOraclesLineConvertOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VORL_CHARSET_DATA");
        unsetenv("VORL_CHARSET_OPTION_FILE");
        inst_ = std::make_unique<vorl::test::Installation>();
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_->tailor_file().c_str());
        for (const auto &[name, path] : vorl::test::copy_charset_tables(inst_->table())) inst_->set_tailor(name, path);
        inst_->set_tailor("VORL_CHARSET_DATA", inst_->root() + "/charset.img");
        ch_environment.force_config_read = FALSE;
        ch_environment.maximum_options = FALSE;
        ASSERT_EQ(ch_init(), 9) << "the character-set tables of src/charset/tables/ load";
    }
    void TearDown() override { ch_end(); }

    void corpus(const std::vector<std::string> &names, size_t expected, bool relabel = false) {
        ASSERT_GE(names.size(), expected) << " (the ctest fixture mime_corpora fetches and writes the messages)";
        const Checker::Known differ = table_rows("walk_differences.txt");
        Checker checker(relabel, table_rows("line_convert_differences.txt"));
        size_t left_out = 0, listed = 0;
        for (const auto &n : names) {
            if (differ.count(n)) {
                ++left_out;
                continue;
            }
            checker.add(n, delivered(vorl::test::read_file(mo::message_path(n))));
        }
        // Every row of the table for this corpus names one of its messages.
        const std::string corpus_prefix = names.front().substr(0, names.front().find('/') + 1);
        for (const auto &d : differ) {
            if (d.first.compare(0, corpus_prefix.size(), corpus_prefix) != 0) continue;
            ++listed;
            EXPECT_TRUE(std::find(names.begin(), names.end(), d.first) != names.end())
                << d.first << " of walk_differences.txt is no message of the corpus";
        }
        EXPECT_EQ(left_out, listed) << "exactly the messages of walk_differences.txt are left out";
        checker.finish();
        if (relabel) {
            EXPECT_GT(checker.relabelled(), 0u) << "some ISO-8859 text went to UTF-8";
        }
    }

  private:
    std::unique_ptr<vorl::test::Installation> inst_;
};

TEST_F(MimeOraclesLineConvertOracle, PythonCorpus) { corpus(mo::python_messages(), 47); }
TEST_F(MimeOraclesLineConvertOracle, EnmimeCorpus) { corpus(mo::enmime_messages(), 79); }
// The ISO-8859 text parts of the generated messages go to UTF-8.
TEST_F(MimeOraclesLineConvertOracle, GeneratedMessagesRelabelled) { corpus(mo::generated_messages(), 15, true); }

// Built by hand: what the converter has to change.  8-bit text without a
// label and in a multipart, ISO-8859 text in 8BIT and QUOTED-PRINTABLE
// relabelled to UTF-8, lines beyond 80 and beyond 998 columns, a BINARY
// attachment with NULs, Base64 text, opaque bodies (8-bit and long lines
// that stay as they are), single-part levels at the top, in the middle and
// inside an enclosed message (merged away), a digest, a multipart
// labelled 8BIT.
std::vector<std::pair<std::string, std::string>> built_messages() {
    const std::string long_line(1200, 'w');
    const std::string mid_line = std::string(120, 'm') + " " + std::string(30, 'n');
    const std::string nuls("bytes \0\x01\x02\xff\xfe end\n", 16);
    const std::string head = "From: a@example.org\nTo: b@example.org\nSubject: built\nMIME-Version: 1.0\n";
    return {
        {"built/bare-8bit-text", "From: a@example.org\nSubject: bare\n\nH\xe9llo w\xf6rld\n" + mid_line + "\n"},
        {"built/text-kinds", head + "Content-Type: multipart/mixed; boundary=\"outer\"\n\npreamble\n"
                              "--outer\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
                              "Caf\xe9 cr\xe8me br\xfbl\xe9" "e\n" + mid_line + "\n"
                              "--outer\nContent-Type: text/plain; charset=ISO-8859-2\n"
                              "Content-Transfer-Encoding: quoted-printable\n\nP=F3jd=BC =B3=B1k=B1 w=3D\nsoft=\nbreak\n"
                              "--outer\nContent-Type: text/plain; charset=iso-8859-15\nContent-Transfer-Encoding: 8bit\n\n"
                              "\xa4 42\n"
                              "--outer\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                              "gr\xc3\xbc\xc3\x9f dich\n"
                              "--outer\nContent-Type: text/plain\n\n" + long_line + "\nshort\n"
                              "--outer\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                              "c2V2ZW4gYml0IGxpbmVzCmFuZCBhbm90aGVyCg==\n"
                              "--outer\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n\n" +
                              nuls + "--outer--\nepilogue\n"},
        {"built/opaque-bodies", head + "Content-Type: multipart/mixed; boundary=\"o\"\n\n"
                                 "--o\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: x-c-data\n\n"
                                 "raw \xe9\xff data\n" + long_line + "\n"
                                 "--o\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: deflate-binary\n\n"
                                 "\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x01\n"
                                 "--o\nContent-Type: text/plain\n\nplain\n--o--\n"},
        {"built/merged-top", head + "Content-Type: multipart/mixed; boundary=\"one\"\n\n"
                              "--one\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
                              "only \xe9 part\n--one--\n"},
        {"built/merged-middle", head + "Content-Type: multipart/mixed; boundary=\"a\"\n\n"
                                 "--a\nContent-Type: text/plain\n\nfirst\n"
                                 "--a\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                                 "--b\nContent-Type: multipart/alternative; boundary=\"c\"\n\n"
                                 "--c\nContent-Type: text/plain\n\nplain \xe9\n"
                                 "--c\nContent-Type: text/html\n\n<p>html</p>\n--c--\n--b--\n--a--\n"},
        {"built/merged-in-enclosed-message",
         head + "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                "--m\nContent-Type: text/plain\n\nforwarded below\n"
                "--m\nContent-Type: message/rfc822\n\nFrom: c@example.org\nSubject: inner\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"i\"\n\n"
                "--i\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                "inner =E9t=E9\n--i--\n--m--\n"},
        {"built/digest", head + "Content-Type: multipart/digest; boundary=\"d\"\n\n"
                          "--d\nContent-Type: message/rfc822\n\nFrom: e@example.org\nSubject: one\n\nbody \xe9\n"
                          "--d\nContent-Type: text/plain\n\nexplicit text\n--d--\n"},
        {"built/multipart-labelled-8bit", head + "Content-Type: multipart/alternative; boundary=\"e\"\n"
                                           "Content-Transfer-Encoding: 8bit\n\n"
                                           "--e\nContent-Type: text/plain; charset=utf-8\n\n\xc3\xa9t\xc3\xa9\n"
                                           "--e\nContent-Type: text/html; charset=utf-8\n\n<p>\xc3\xa9</p>\n--e--\n"},
        // The smallest cases of the converter's known faults (see
        // line_convert_differences.txt).
        {"built/qp-bare-cr", head + "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
                                    "one=0Dtwo\nthree\n"},
        {"built/qp-raw-8bit", head + "Content-Type: text/plain; charset=utf-8\n"
                                     "Content-Transfer-Encoding: quoted-printable\n\nr\xc3\xa9sum\xc3\xa9\n"},
        {"built/qp-long-lines", head + "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n" +
                                    std::string(200, 'q') + "\n"},
        {"built/rfc822-headers", head + "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\n\n"
                                        "--r\nContent-Type: text/plain\n\nreturned\n"
                                        "--r\nContent-Type: text/rfc822-headers\n\n"
                                        "From: f@example.org\nSubject: lost\nMIME-Version: 1.0\n"
                                        "Content-Type: multipart/mixed; boundary=\"x\"\n\n--r--\n"},
    };
}

TEST_F(MimeOraclesLineConvertOracle, BuiltMessages) {
    Checker checker(true, table_rows("line_convert_differences.txt"));
    for (const auto &[name, text] : built_messages()) checker.add(name, text);
    checker.finish();
    EXPECT_EQ(checker.relabelled(), 5u * 6u) << "the five ISO-8859 parts went to UTF-8 in every run";
    EXPECT_EQ(checker.merged(), 3u * 6u) << "the three single-part levels were merged in every run";
}

}  // namespace
