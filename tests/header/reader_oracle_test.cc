// reader_oracle_test.cc - both header readers on the header corpus of
// tests/fixtures/headers against two outside parsers of headers.
//
// python3's email package (compat32 policy, BytesHeaderParser, raw_items)
// and GMime (a part parsed from the header, an empty line and a short body;
// g_mime_header_get_raw_value) each split a corpus file into fields with
// their folded values as written.  From each peer's fields the test builds
// what our readers must hold, by the rules with which they join lines, and
// compares it with the woven list of he_read_legal_header (a line callback
// over the file) and of he_push_header (the header cut into random pieces):
// the same lines in the same order, each with its type, prefix and text.
//
// Where we differ from the peers by design, the expected side says so
// explicitly (expect_line, the limits in expected_lines):
//  - a continuation joins with one blank; in he_read_legal_header inside a
//    quoted string (or after an escape) of a structured field its white
//    space stays as written; he_push_header keeps the continuation's first
//    white-space byte as it is and drops the rest under the same rule,
//    asked after that byte (so a backslash ending the line in a comment
//    escapes the first byte alone);
//  - trailing blanks and tabs of every line are gone;
//  - up to six leading digits of a label are the prefix, not part of the
//    name; the label after them decides the type by our label table;
//  - a known type keeps its value alone, a catch-all the line from its
//    label on (he_push_header puts exactly one blank after the colon);
//  - text beyond 8192 characters continues in overflow nodes, each segment
//    but the last full;
//  - the mailbox separator line is not a field (Python takes it as the
//    "unixfrom"; GMime's part parser does not accept one, so it gets the
//    header after it, as do our push reader and its callers);
//  - he_read_legal_header reads at most 1501 lines, separator included;
//    he_push_header starts at most 1501 lines, the first of which is the
//    empty he_other line it leaves in front of a parse;
//  - he_read_legal_header leaves l8bit and lesc clear (he_check_header_for_8bit
//    sets l8bit afterwards), he_push_header sets both while it stores.
// Python drops the white space after a field's colon; for catch-all lines,
// which keep it, the comparison with Python skips it on both sides.

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "header/header_dump.h"
#include "python_oracle.h"
#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::from_hex;

// ---- the corpus --------------------------------------------------------------

struct CorpusFile {
    std::string name;  // file name
    std::string text;  // the whole file
};

std::vector<CorpusFile> corpus() {
    const std::filesystem::path dir = std::filesystem::path(VORL_SOURCE_DIR) / "tests/fixtures/headers";
    std::vector<CorpusFile> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".hdr")
            files.push_back({entry.path().filename().string(), vorl::test::read_file(entry.path().string())});
    std::sort(files.begin(), files.end(), [](const CorpusFile &a, const CorpusFile &b) { return a.name < b.name; });
    return files;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string lstrip(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return std::string(s);
}

std::string rstrip(std::string_view s) {
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The first line when it is a mailbox separator ("From " in any case, or
// with a tab), without its line end; else empty.
std::string separator_of(const std::string &text) {
    std::string first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    const bool sep = first.size() > 4 && strncasecmp(first.c_str(), "from", 4) == 0 && blank(first[4]);
    return sep ? first : "";
}

// The header after a mailbox separator line.
std::string after_separator(const std::string &text) {
    return separator_of(text).empty() ? text : text.substr(text.find('\n') + 1);
}

// ---- the peers' fields -----------------------------------------------------------

// One field as a peer split it: its name as written and its physical lines,
// line ends gone: lines[0] is the text after the colon, lines[1..] the
// continuation lines, each starting with its white space.  exact_lead: the
// white space after the colon is kept as written (GMime), else dropped.
struct PeerField {
    std::string name;
    std::vector<std::string> lines;
    bool exact_lead = true;
};

struct PeerHeader {
    std::vector<PeerField> fields;
    std::string separator;  // the mailbox separator the peer took, if any
};

// Splits a raw folded value into physical lines; a final line end (GMime
// keeps one) makes no empty last line.
std::vector<std::string> physical_lines(std::string_view raw) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t lf = raw.find('\n', from);
        std::string line(raw.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lf == std::string_view::npos) {
            if (!line.empty() || out.empty()) out.push_back(line);
            return out;
        }
        out.push_back(line);
        from = lf + 1;
        if (from == raw.size()) return out;
    }
}

const char kPythonFields[] = R"PY(
import sys
from email import policy
from email.parser import BytesHeaderParser

def hx(s):
    return s.encode('ascii', 'surrogateescape').hex() or '-'

for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        msg = BytesHeaderParser(policy=policy.compat32).parse(f)
    print('F', path.rsplit('/', 1)[-1], len(msg.defects))
    if msg.get_unixfrom():
        print('U', hx(msg.get_unixfrom()))
    for name, value in msg.raw_items():
        print('H', hx(name), hx(value))
)PY";

// Every corpus file through the email package, by file name.
std::map<std::string, PeerHeader> python_fields(const std::vector<CorpusFile> &files) {
    vorl::test::TempDir dir;
    std::string command = "python3 " + dir.write("fields.py", kPythonFields);
    for (const CorpusFile &f : files) command += " " + dir.write(f.name, f.text);
    int status = -1;
    std::istringstream out(vorl::test::run_command(command, &status));
    EXPECT_EQ(status, 0);
    std::map<std::string, PeerHeader> parsed;
    PeerHeader *cur = nullptr;
    for (std::string kind; out >> kind;) {
        if (kind == "F") {
            std::string name;
            int defects = -1;
            out >> name >> defects;
            EXPECT_EQ(defects, 0) << name << ": the email package found defects";
            cur = &parsed[name];
        } else if (kind == "U" && cur != nullptr) {
            std::string h;
            out >> h;
            cur->separator = from_hex(h);
        } else if (kind == "H" && cur != nullptr) {
            std::string n, v;
            out >> n >> v;
            cur->fields.push_back({from_hex(n), physical_lines(from_hex(v)), false});
        }
    }
    return parsed;
}

// One file through GMime's part parser.
PeerHeader gmime_fields(const std::string &text) {
    static const bool initialised = (g_mime_init(), true);
    (void)initialised;
    PeerHeader out;
    out.separator = separator_of(text);
    const std::string message = after_separator(text) + "\nbody\n";
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeObject *part = g_mime_parser_construct_part(parser, nullptr);
    if (part != nullptr) {
        GMimeHeaderList *list = g_mime_object_get_header_list(part);
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader *h = g_mime_header_list_get_header_at(list, i);
            out.fields.push_back({g_mime_header_get_raw_name(h), physical_lines(g_mime_header_get_raw_value(h)), true});
        }
        g_object_unref(part);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

// ---- what our readers must hold ------------------------------------------------

enum class Reader { legal, push };

struct Line {
    he_line_types type;
    int32_t prefix;
    std::string text;
    bool operator==(const Line &) const = default;
};

// The type of a label with its colon, from the label table and the
// catch-all rules, independent of the readers' lookup.
he_line_types type_of_label(const std::string &label) {
    static const std::map<std::string, he_line_types> known = [] {
        std::map<std::string, he_line_types> m;
        for (int t = 0; t < HE_KNOWN_LABELS; ++t) {
            std::string l(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
            for (char &c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            m[l] = static_cast<he_line_types>(t);
        }
        return m;
    }();
    if (label.size() >= 50) return he_other;
    std::string lower = label;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = known.find(lower); it != known.end()) return it->second;
    if (lower.size() > 2 && lower.compare(0, 2, "x-") == 0) return he_xother;
    if (lower.size() > 8 && lower.compare(0, 8, "content-") == 0) return he_contentother;
    return he_other;
}

bool structured(he_line_types t) {
    return he_rewrite_flags[t] != no_rewriting && he_rewrite_flags[t] != rewrite_text;
}

// The quote state of a line's text: a double quote outside comments opens
// or closes a quoted string, "(" outside one opens a comment, ")" closes
// one, a backslash inside either makes the next character literal.
struct Quotes {
    bool in_quote = false, escaped = false;
    int depth = 0;
    void feed(std::string_view s) {
        for (char c : s) {
            if (escaped) {
                escaped = false;
            } else if (c == '"' && depth == 0) {
                in_quote = !in_quote;
            } else if (c == '(' && !in_quote) {
                ++depth;
            } else if (c == ')' && depth > 0) {
                --depth;
            } else if (c == '\\' && (in_quote || depth > 0)) {
                escaped = true;
            }
        }
    }
};

struct Tally {  // what the corpus exercised
    int quoted_folds = 0, prefixes = 0, catch_alls = 0;
};

// The line our reader makes of the first `take` physical lines of a field.
Line expect_line(const PeerField &f, Reader reader, size_t take, Tally *tally) {
    size_t digits = 0;
    while (digits < f.name.size() && digits < 6 && std::isdigit(static_cast<unsigned char>(f.name[digits]))) ++digits;
    const int32_t prefix = digits == 0 ? -1 : std::stoi(f.name.substr(0, digits));
    const std::string label = f.name.substr(digits) + ":";
    const he_line_types type = type_of_label(label);
    const bool structure = structured(type);
    tally->prefixes += prefix >= 0;
    tally->catch_alls += type >= he_xother;

    std::string text;
    const std::string first = rstrip(f.lines[0]);
    if (type < he_xother)
        text = lstrip(first);  // the value alone
    else if (reader == Reader::legal)
        text = label + first;  // the line as written, from the label on
    else
        text = label + (lstrip(first).empty() ? "" : " " + lstrip(first));  // colon, one blank, value
    Quotes q;
    q.feed(text);
    for (size_t i = 1; i < take; ++i) {
        const std::string cont = rstrip(f.lines[i]);
        EXPECT_TRUE(cont.size() > 1 && blank(cont[0])) << f.name << ": the corpus holds an empty continuation";
        std::string add;
        if (reader == Reader::legal) {
            // decided before the continuation is appended
            const bool keep = structure && (q.in_quote || q.escaped);
            tally->quoted_folds += keep;
            if (keep)  // white space inside a quoted string stays as written
                add = text.empty() ? cont.substr(1) : cont;
            else
                add = (text.empty() ? "" : " ") + lstrip(cont);
        } else {
            // the first byte is stored as it is; the rest of the white
            // space is decided after it, so a backslash that ended the line
            // before escapes that byte alone
            Quotes after = q;
            after.feed(cont.substr(0, 1));
            const bool keep = structure && (after.in_quote || after.escaped);
            add = cont.substr(0, 1) + (keep ? cont.substr(1) : lstrip(cont.substr(1)));
        }
        q.feed(add);
        text += add;
    }
    return {type, prefix, text};
}

// The lines a reader must hold after reading a peer's fields, within its
// line limit.
std::vector<Line> expected_lines(const PeerHeader &peer, Reader reader, Tally *tally) {
    std::vector<Line> out;
    // he_read_legal_header counts physical lines, the separator among them;
    // he_push_header counts the lines it starts, its empty first one among them.
    size_t budget = VORL_HEADER_MAX_LINES - (reader == Reader::legal ? !peer.separator.empty() : 1);
    for (const PeerField &f : peer.fields) {
        if (budget == 0) break;
        const size_t take = reader == Reader::legal ? std::min(budget, f.lines.size()) : f.lines.size();
        out.push_back(expect_line(f, reader, take, tally));
        budget -= reader == Reader::legal ? take : 1;
    }
    return out;
}

// ---- what our readers hold ----------------------------------------------------------

struct Held {
    std::vector<Line> lines;
    std::vector<bool> l8bit, lesc;
    int overflowing = 0;  // lines with an overflow chain
};

std::string escaped(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The woven list, after checking both kinds of link and the segments.
Held held(he_line_buffer **h) {
    Held out;
    EXPECT_EQ(check_links(h), "");
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex) {
        out.lines.push_back({l->ltype, l->lpref, line_text(l)});
        out.l8bit.push_back(l->l8bit != 0);
        out.lesc.push_back(l->lesc != 0);
        out.overflowing += l->lover != nullptr;
        // every segment but the last is full
        const bigvstring *seg = &l->ltext;
        for (const bigvstringl *n = l->lover; n != nullptr; seg = &n->val, n = n->link)
            EXPECT_EQ(seg->length, BIGVSTRING_CAPACITY) << escaped(line_text(l).substr(0, 60));
    }
    return out;
}

struct Cursor {
    const std::string *text;
    size_t at = 0;
};

// The corpus file one line at a time, its LF included.
rp_replyval next_line(void *context, bigvstring *line, da_flags *) {
    auto *c = static_cast<Cursor *>(context);
    if (c->at >= c->text->size()) return RP_EOF;
    size_t lf = c->text->find('\n', c->at);
    lf = lf == std::string::npos ? c->text->size() : lf + 1;
    EXPECT_LE(lf - c->at, static_cast<size_t>(BIGVSTRING_CAPACITY)) << "a corpus line is too long";
    biginitstring(line, c->text->data() + c->at, static_cast<int32_t>(lf - c->at));
    c->at = lf;
    return RP_OK;
}

// Catch-all lines without the white space after the label's colon (the
// first colon of the line), for a peer that does not keep it.
std::vector<Line> without_lead(std::vector<Line> lines) {
    for (Line &l : lines) {
        const size_t at = l.type >= he_xother ? l.text.find(':') : std::string::npos;
        if (at == std::string::npos) continue;
        size_t end = at + 1;
        while (end < l.text.size() && blank(l.text[end])) ++end;
        l.text.erase(at + 1, end - at - 1);
    }
    return lines;
}

void compare(const std::vector<Line> &want, const std::vector<Line> &got, const PeerHeader &peer) {
    const bool exact = peer.fields.empty() || peer.fields[0].exact_lead;
    const std::vector<Line> w = exact ? want : without_lead(want);
    const std::vector<Line> g = exact ? got : without_lead(got);
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        if (g[i] == w[i]) continue;
        ADD_FAILURE() << "line " << i << " (" << escaped(peer.fields[i].name) << ")\n  want "
                      << type_name(w[i].type) << ":" << w[i].prefix << ":" << escaped(w[i].text) << "\n  got  "
                      << type_name(g[i].type) << ":" << g[i].prefix << ":" << escaped(g[i].text);
        return;  // the first difference tells; the rest follow from it
    }
}

bool has_byte(const std::string &s, bool (*test)(unsigned char)) {
    return std::any_of(s.begin(), s.end(), [test](char c) { return test(static_cast<unsigned char>(c)); });
}
bool high(unsigned char c) { return c >= 0x80; }
bool esc(unsigned char c) { return c == 0x1b; }

struct Coverage {
    Tally tally;
    int separators = 0, capped_legal = 0, capped_push = 0, overflowing = 0, eight_bit = 0, with_esc = 0;
};

void read_legal(const CorpusFile &file, const PeerHeader &peer, Coverage *cover) {
    SCOPED_TRACE(file.name + ", he_read_legal_header");
    EXPECT_EQ(peer.separator, separator_of(file.text));
    cover->separators += !peer.separator.empty();
    const std::vector<Line> want = expected_lines(peer, Reader::legal, &cover->tally);
    cover->capped_legal += want.size() < peer.fields.size();
    TestHeader h;
    Cursor cursor{&file.text};
    ASSERT_EQ(he_read_legal_header(h, &cursor, next_line), RP_OK);
    const Held got = held(h);
    compare(want, got.lines, peer);
    cover->overflowing += got.overflowing;
    // the line reader leaves the 8-bit and ESC flags to he_check_header_for_8bit
    EXPECT_EQ(std::count(got.l8bit.begin(), got.l8bit.end(), true), 0);
    EXPECT_EQ(std::count(got.lesc.begin(), got.lesc.end(), true), 0);
    bool any = false;
    for (const Line &l : got.lines) any |= has_byte(l.text, high);
    EXPECT_EQ(he_check_header_for_8bit(h) != 0, any);
    const Held checked = held(h);
    for (size_t i = 0; i < checked.lines.size(); ++i)
        EXPECT_EQ(checked.l8bit[i], has_byte(checked.lines[i].text, high)) << i;
}

// The header in pieces cut at random (seed 0: one run, seed 1: byte by
// byte), the last with a negative length.
std::vector<size_t> cuts(size_t size, unsigned seed) {
    std::vector<size_t> out;
    if (seed == 0) return out;
    std::mt19937 rng(seed);
    for (size_t at = 1 + (seed == 1 ? 0 : rng() % 97); at < size; at += seed == 1 ? 1 : 1 + rng() % 97)
        out.push_back(at);
    return out;
}

void read_push(const CorpusFile &file, const PeerHeader &peer, Coverage *cover) {
    // the push reader's callers drop the separator and stop at the empty line
    const std::string header = after_separator(file.text);
    Tally unused;
    const std::vector<Line> want = expected_lines(peer, Reader::push, &unused);
    cover->capped_push += want.size() < peer.fields.size();
    for (unsigned seed : {0u, 1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(file.name + ", he_push_header, seed " + std::to_string(seed));
        TestHeader h;
        push_pieces(h, header, cuts(header.size(), seed));
        Held got = held(h);
        // the empty he_other line a parse leaves in front
        ASSERT_FALSE(got.lines.empty());
        EXPECT_EQ(got.lines[0], (Line{he_other, -1, ""}));
        got.lines.erase(got.lines.begin());
        got.l8bit.erase(got.l8bit.begin());
        got.lesc.erase(got.lesc.begin());
        compare(want, got.lines, peer);
        for (size_t i = 0; i < got.lines.size(); ++i) {
            EXPECT_EQ(got.l8bit[i], has_byte(got.lines[i].text, high)) << i;
            EXPECT_EQ(got.lesc[i], has_byte(got.lines[i].text, esc)) << i;
            if (seed == 0) {
                cover->eight_bit += got.l8bit[i];
                cover->with_esc += got.lesc[i];
            }
        }
    }
}

// The corpus must keep exercising every case it was written for.
void expect_coverage(const Coverage &c) {
    EXPECT_GE(c.separators, 2);
    EXPECT_GE(c.capped_legal, 1);
    EXPECT_GE(c.capped_push, 1);
    EXPECT_GE(c.overflowing, 3);
    EXPECT_GE(c.eight_bit, 5);
    EXPECT_GE(c.with_esc, 1);
    EXPECT_GE(c.tally.quoted_folds, 5);
    EXPECT_GE(c.tally.prefixes, 8);
    EXPECT_GE(c.tally.catch_alls, 20);
}

TEST(HeaderReaderOracle, AgreesWithPythonEmail) {
    VORL_REQUIRE_PEER(vorl::test::shell_line("python3 -c 'import email.parser; print(1)' 2>/dev/null") == "1",
                      "python3 with its email package");
    const std::vector<CorpusFile> files = corpus();
    ASSERT_GE(files.size(), 7u);
    const std::map<std::string, PeerHeader> peers = python_fields(files);
    Coverage cover;
    for (const CorpusFile &f : files) {
        ASSERT_EQ(peers.count(f.name), 1u) << f.name;
        const PeerHeader &peer = peers.at(f.name);
        read_legal(f, peer, &cover);
        read_push(f, peer, &cover);
    }
    expect_coverage(cover);
}

TEST(HeaderReaderOracle, AgreesWithGMime) {
    const std::vector<CorpusFile> files = corpus();
    ASSERT_GE(files.size(), 7u);
    Coverage cover;
    for (const CorpusFile &f : files) {
        const PeerHeader peer = gmime_fields(f.text);
        ASSERT_FALSE(peer.fields.empty()) << f.name;
        read_legal(f, peer, &cover);
        read_push(f, peer, &cover);
    }
    expect_coverage(cover);
}

}  // namespace
