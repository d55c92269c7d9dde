// walk_oracle_test.cc - the MIME walk against the two outside readers of
// MIME structure (tests/peers/mime_oracles.h) on the real corpora and the
// generated messages.
//
// The walk runs with the settings of a fresh da_init and prints, for every
// part, the readers' line (depth, index, type, parameters, hash of the
// leaf's text under the byte rule).  Its lines are compared with GMime's
// and Python's after the general rules below; every other difference must
// be a row of tests/fixtures/mime/walk_differences.txt, which says for
// each listed message which reader the walk follows (or neither) and
// where the first difference lies.  A difference that no row explains and
// a row that no longer holds both fail.
//
// General rules, applied in code here:
//   - A multipart/signed or multipart/encrypted part is a leaf while
//     do_security is 0: the readers' line of that part is compared without
//     its hash and their lines below it are left out.
//   - The walk keeps no default type: a part without a type is printed as
//     text/plain, the MIME default both readers apply.
//   - A quoted-printable leaf is compared decoded; where the walk added "="
//     to its last line before a boundary, the decoded text gets the final
//     line feed of the byte rule back.
//   - RFC 2231 parameter sections are the caller's to join; the walk
//     keeps them as written.  They are joined here as a caller would.
//   - multipart/related is entered as a container of unknown kind, which
//     the readers also call a container: no line changes.
// The cases need the fixture mime_corpora (suite MimeOracles*).  With
// WALK_ORACLE_SHOW set in the environment the walk's lines of every message
// go to standard error, for writing rows.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mime/walk_kit.h"
#include "peers/mime_oracles.h"
#include "support/testkit.h"

namespace {

namespace mo = vorl::test::mime;

using mo::sha256_hex;

// The lines from `from` on, at most count of them.
std::string show(const mo::PartLines &lines, size_t from = 0, size_t count = 8) {
    std::string s;
    for (size_t i = from; i < lines.size() && i < from + count; ++i) s += "    " + lines[i] + "\n";
    if (lines.size() > from + count) s += "    ...\n";
    return s.empty() ? "    (nothing)\n" : s;
}

size_t first_different_line(const mo::PartLines &a, const mo::PartLines &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && mo::same_line(a[i], b[i])) ++i;
    return i;
}

// ---- the walk's part lines --------------------------------------------------------

bool safe_byte(unsigned char c) { return c >= 0x21 && c <= 0x7e && c != '%' && c != ';' && c != '='; }

std::string escape(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (safe_byte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The value of a parameter record: a slice of its chain of text nodes.
std::string option_value(const option *o) {
    std::string v;
    int32_t off = o->optvalbase, len = o->optvallen;
    if (off < 0 || len <= 0) return v;
    for (const bigvstringl *node = o->optvalptr; node && len > 0; node = node->link, off = 0) {
        const int32_t have = node->val.length;
        if (off >= have) continue;
        const int32_t n = std::min(len, have - off);
        v.append(node->val.body + off, static_cast<size_t>(n));
        len -= n;
    }
    return v;
}

std::string percent_decoded(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string latin1_to_utf8(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// RFC 2231 sections, which the walk keeps as written ("title*0*",
// "title*1"), joined as a caller joins them: sections in order, the
// charset'language' prefix of the first taken off, "*" sections
// percent-decoded, ISO-8859-1 turned into UTF-8.
using Sections = std::map<int, std::pair<bool, std::string>>;  // number: (extended, text)

void add_parameters(const option *list, std::vector<std::string> *out) {
    std::map<std::string, Sections> split;
    for (const option *o = list; o; o = o->link) {
        std::string name = walk_kit::lower(std::string(o->optname.body, static_cast<size_t>(o->optname.length)));
        if (name.empty()) continue;
        const size_t star = name.find('*');
        if (star == std::string::npos) {
            out->push_back(escape(name) + "=" + escape(option_value(o)));
            continue;
        }
        std::string rest = name.substr(star + 1);
        const bool extended = rest.empty() || rest.back() == '*';  // "name*" or "name*N*"
        if (extended) rest.pop_back();
        const int number = rest.empty() ? 0 : std::atoi(rest.c_str());
        split[name.substr(0, star)][number] = {extended, option_value(o)};
    }
    for (const auto &[name, sections] : split) {
        std::string value, charset;
        for (const auto &[number, section] : sections) {
            std::string text = section.second;
            if (section.first && number == 0) {
                const size_t q1 = text.find('\'');
                const size_t q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
                if (q2 != std::string::npos) {
                    charset = walk_kit::lower(text.substr(0, q1));
                    text = text.substr(q2 + 1);
                }
            }
            value += section.first ? percent_decoded(text) : text;
        }
        if (charset == "iso-8859-1" || charset == "latin1") value = latin1_to_utf8(value);
        out->push_back(escape(name) + "=" + escape(value));
    }
}

// PARAMS of the bottom level just entered: a container hands its list to
// the context and keeps its boundary in boundary1.
std::string parameters(walk_kit::walk &w, da_part kind) {
    std::vector<std::string> all;
    add_parameters(w.bottom()->cparameters, &all);
    if (kind != da_part_monolithic) add_parameters(w.ctx->multipart_parameters, &all);
    const vstring &b = w.bottom()->boundary1;
    if (b.length > 2)
        all.push_back("boundary=" + escape(std::string(b.body + 2, static_cast<size_t>(b.length - 2))));
    std::sort(all.begin(), all.end());
    std::string s;
    for (const auto &p : all) s += (s.empty() ? "" : ";") + p;
    return s.empty() ? "-" : s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Quoted-printable decoding as the readers do it: "=XX", soft breaks;
// any other "=" stays.
std::string decode_qp(const std::string &t) {
    std::string out;
    for (size_t i = 0; i < t.size();) {
        if (t[i] != '=') {
            out += t[i++];
            continue;
        }
        ++i;
        if (i >= t.size()) break;
        if (t[i] == '\n' || t[i] == '\r') {
            while (i < t.size() && t[i] != '\n') ++i;
            if (i < t.size()) ++i;
        } else if (t[i] == '=') {
            out += '=';
            ++i;
        } else if (i + 1 < t.size() && hex_value(t[i]) >= 0 && hex_value(t[i + 1]) >= 0) {
            out += static_cast<char>(hex_value(t[i]) * 16 + hex_value(t[i + 1]));
            i += 2;
        } else {
            out += '=';
        }
    }
    return out;
}

// Whether the walk looks one line ahead in a quoted-printable leaf and
// adds "=" to the last line before a boundary: inside a MIME multipart.
bool looks_ahead(const da_level *leaf) {
    if (!leaf->prev) return false;
    const int s = leaf->prev->structure;
    return (s >= da_multipart_mixed_front && s <= da_multipart_appledouble_middle) ||
           (s >= da_multipart_header_set_front && s <= da_multipart_unknown_middle);
}

std::string leaf_hash(walk_kit::walk &w) {
    const bool qp = w.bottom()->encoding == content_encoding_quoted_printable;
    const bool ahead = qp && looks_ahead(w.bottom());
    // The reader hands the walk lines with CR LF already cut to LF; a CR
    // left before a line end is content.
    std::string text = w.leaf();
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (qp) {
        text = decode_qp(text);
        // Inside a MIME multipart the walk ends the last line with "="
        // unless it dropped a blank line before the boundary, which takes
        // the final line feed away.  (A leaf whose own last line ends in a
        // soft break would get one too many: it would need a row.)
        if (ahead && !w.ctx->blank_removed && !text.empty() && text.back() != '\n') text += '\n';
    }
    return sha256_hex(text);
}

void print_part(walk_kit::walk &w, int depth, const std::string &index, da_part kind, mo::PartLines *out) {
    std::string type = w.type();
    if (type.empty()) type = "text/plain";
    std::string line = std::to_string(depth) + " " + index + " " + escape(type) + " " + parameters(w, kind);
    if (kind == da_part_monolithic) {
        out->push_back(line + " " + leaf_hash(w));
    } else {
        out->push_back(line + " -");
        for (int k = 1;; ++k) {
            da_part inner;
            const rp_replyval s = w.down(&inner);
            if (s == 139) break;
            if (s != 9) {
                out->push_back("error da_down " + std::to_string(s));
                break;
            }
            print_part(w, depth + 1, index + "." + std::to_string(k), inner, out);
        }
    }
    const rp_replyval u = w.up();
    if (u != 9) out->push_back("error da_up " + std::to_string(u));
}

mo::PartLines walk_lines(const std::string &name) {
    walk_kit::walk w(vorl::test::read_file(mo::message_path(name)));
    mo::PartLines out;
    da_part kind;
    const rp_replyval s = w.down(&kind);
    if (s != 9)
        out.push_back("error da_down " + std::to_string(s));
    else
        print_part(w, 0, "1", kind, &out);
    return out;
}

// ---- the general rules ----------------------------------------------------------

std::string field(const std::string &line, int k) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= k; ++i) in >> f;
    return f;
}

std::string without_hash(const std::string &line) { return line.substr(0, line.rfind(' ')); }

bool is_security_leaf(const std::string &walk_line) {
    const std::string type = field(walk_line, 2);
    return (type == "multipart/signed" || type == "multipart/encrypted") && field(walk_line, 4) != "-";
}

// A reader's lines in the walk's terms: below a part the walk reads as a
// security leaf the reader's lines are left out, and that part's own line
// takes the walk's hash when the rest matches.
mo::PartLines apply_rules(const mo::PartLines &walk, const mo::PartLines &reader) {
    std::set<std::string> leaves;  // indexes of the security leaves
    std::map<std::string, std::string> walk_by_index;
    for (const auto &l : walk)
        if (l.compare(0, 6, "error ") != 0) {
            walk_by_index[field(l, 1)] = l;
            if (is_security_leaf(l)) leaves.insert(field(l, 1));
        }
    mo::PartLines out;
    for (const auto &l : reader) {
        const std::string index = field(l, 1);
        bool below = false;
        for (const auto &leaf : leaves)
            if (index.size() > leaf.size() && index.compare(0, leaf.size() + 1, leaf + ".") == 0) below = true;
        if (below) continue;
        if (leaves.count(index) && field(l, 4) == "-" && without_hash(l) == without_hash(walk_by_index[index])) {
            out.push_back(walk_by_index[index]);
            continue;
        }
        out.push_back(l);
    }
    return out;
}

// The INDEX of the walk's first line that differs from the reader's, "end"
// when the walk has fewer lines.
std::string first_difference(const mo::PartLines &walk, const mo::PartLines &reader) {
    for (size_t i = 0; i < walk.size(); ++i)
        if (i >= reader.size() || !mo::same_line(walk[i], reader[i])) return field(walk[i], 1);
    return "end";
}

// ---- the table -------------------------------------------------------------------

struct Row {
    std::string index, follows, reason;
};

std::map<std::string, Row> differences() {
    std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/walk_differences.txt");
    std::map<std::string, Row> table;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string name;
        Row r;
        s >> name >> r.index >> r.follows;
        std::getline(s >> std::ws, r.reason);
        EXPECT_TRUE(table.emplace(name, r).second) << name << " listed twice";
    }
    return table;
}

void check(const std::vector<std::string> &names, size_t expected) {
    ASSERT_GE(names.size(), expected) << " (the ctest fixture mime_corpora fetches and writes the messages)";
    const auto gmime = mo::read_trees("gmime", names);
    const auto python = mo::read_trees("python", names);
    const auto table = differences();
    for (const auto &n : names) {
        const mo::PartLines walk = walk_lines(n);
        if (std::getenv("WALK_ORACLE_SHOW"))
            std::fprintf(stderr, "# %s\n%s", n.c_str(), show(walk, 0, walk.size()).c_str());
        const auto g = gmime.find(n), p = python.find(n);
        ASSERT_TRUE(g != gmime.end() && p != python.end()) << "a reader printed nothing for " << n;
        const mo::PartLines gl = apply_rules(walk, g->second), pl = apply_rules(walk, p->second);
        const bool as_gmime = mo::same_tree(walk, gl), as_python = mo::same_tree(walk, pl);
        const size_t from = std::min(first_different_line(walk, gl), first_different_line(walk, pl));
        const std::string all = n + ", from line " + std::to_string(from + 1) + ":\n walk:\n" + show(walk, from) +
                                " gmime:\n" + show(gl, from) + " python:\n" + show(pl, from);
        const auto row = table.find(n);
        if (row == table.end()) {
            EXPECT_TRUE(as_gmime && as_python) << "a difference not in the table: " << all;
            continue;
        }
        const Row &r = row->second;
        EXPECT_FALSE(r.reason.empty()) << n << " has no reason";
        if (r.follows == "gmime") {
            EXPECT_TRUE(as_gmime && !as_python) << "stale row (follows gmime): " << all;
            EXPECT_EQ(first_difference(walk, pl), r.index) << all;
        } else if (r.follows == "python") {
            EXPECT_TRUE(as_python && !as_gmime) << "stale row (follows python): " << all;
            EXPECT_EQ(first_difference(walk, gl), r.index) << all;
        } else if (r.follows == "neither") {
            EXPECT_TRUE(!as_gmime && !as_python) << "stale row (follows neither): " << all;
            const std::string dg = first_difference(walk, gl), dp = first_difference(walk, pl);
            EXPECT_TRUE(dg == r.index || dp == r.index)
                << "first differences " << dg << " and " << dp << ": " << all;
        } else {
            ADD_FAILURE() << n << ": follows must be gmime, python or neither, not " << r.follows;
        }
        // Where the readers disagree the row must say whom the walk follows.
        if (!mo::same_tree(gl, pl)) {
            EXPECT_NE(r.reason.find("GMime"), std::string::npos) << n;
        }
    }
}

TEST(MimeOraclesWalk, PythonCorpus) { check(mo::python_messages(), 47); }
TEST(MimeOraclesWalk, EnmimeCorpus) { check(mo::enmime_messages(), 79); }
TEST(MimeOraclesWalk, GeneratedMessages) { check(mo::generated_messages(), 15); }

TEST(MimeOraclesWalk, EveryRowNamesAMessage) {
    for (const auto &[name, row] : differences()) {
        std::ifstream f(mo::message_path(name));
        EXPECT_TRUE(f.good()) << "stale row: " << name << " is no corpus or generated message";
    }
}

// ---- raw-byte input -----------------------------------------------------------

struct RawCase {
    const char *name;
    bool lf_enough;  // LF alone ends a line of the raw bytes
};

std::string decode_base64(const std::string &encoded) {
    std::string joined;
    for (char c : encoded)
        if (c != '\n' && c != '\r') joined += c;
    std::string out(joined.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(joined.data()),
                                  static_cast<int>(joined.size()));
    if (n < 0) return "(not base64)";
    const size_t pad = joined.size() >= 2 && joined[joined.size() - 2] == '=' ? 2
                       : !joined.empty() && joined.back() == '='              ? 1
                                                                              : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// A BINARY leaf read from raw bytes comes out as BASE64 in lines of one
// width whose decoding is Python's payload of that leaf; the text parts
// around it are Python's payloads as they stand.
TEST(MimeOraclesWalk, BinaryLeavesFromRawBytesAreBase64OfPythonsPayload) {
    const RawCase cases[] = {{"generated/gen_binary.eml", true}, {"generated/gen_binary_crlf.eml", false}};
    for (const auto &c : cases) {
        const std::string path = mo::message_path(c.name);
        walk_kit::walk w(vorl::test::read_file(path), 4096);
        w.ctx->lf_enough = c.lf_enough;
        da_part kind;
        ASSERT_EQ(w.down(&kind), 9) << c.name;
        ASSERT_EQ(kind, da_part_mixed) << c.name;
        for (const char *index : {"1.1", "1.2", "1.3", "1.4"}) {
            ASSERT_EQ(w.down(&kind), 9) << c.name << " " << index;
            const bool binary = index[2] == '2' || index[2] == '3';
            EXPECT_EQ(w.bottom()->encoding, binary ? content_encoding_base64 : content_encoding_7bit)
                << c.name << " " << index;
            const std::string text = w.leaf();
            bool ok = false;
            const std::string payload = mo::python_payload(path, index, &ok);
            ASSERT_TRUE(ok) << c.name << " " << index;
            if (binary) {
                // Lines of the encoder's body length (its own for BASE64:
                // the 80 the walk asks for counts only in header use), the
                // last one shorter or as long; none cut at a raw piece.
                std::vector<std::string> lines;
                std::istringstream in(text);
                for (std::string l; std::getline(in, l);) lines.push_back(l);
                ASSERT_GT(lines.size(), 1u) << c.name << " " << index;
                const size_t width = lines[0].size();
                EXPECT_TRUE(width % 4 == 0 && width <= 80) << width;
                for (size_t i = 0; i < lines.size(); ++i)
                    EXPECT_TRUE(i + 1 < lines.size() ? lines[i].size() == width : lines[i].size() <= width)
                        << c.name << " " << index << " line " << i + 1 << " of " << lines.size() << ": "
                        << lines[i].size();
                const std::string bytes = decode_base64(text);
                EXPECT_TRUE(bytes == payload) << c.name << " " << index << ": " << bytes.size() << " bytes against "
                                              << payload.size();
            } else {
                EXPECT_EQ(mo::leaf_text(text), mo::leaf_text(payload)) << c.name << " " << index;
            }
            EXPECT_EQ(w.up(), 9);
        }
        EXPECT_EQ(w.down(&kind), 139) << c.name;
    }
}

}  // namespace
