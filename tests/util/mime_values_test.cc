// mime_values_test.cc - Content-Type and Content-Disposition values, transfer
// encodings and conversion modes.
//
// Oracles: python3's email package parses the same Content-Type values (its
// own parameter split and its RFC 2231 joining and decoding) and reads back
// what we write; the keyword tables are checked against an acceptance
// model written here from the abbreviation rule; writers and readers are
// checked against each other on random lists and separators.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scan_fixture.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/util/keyword.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using scan_fixture::LongText;
using scan_fixture::str;
using scan_fixture::vs;

struct Param {
    std::string name, value;
    bool operator==(const Param &) const = default;
};
using Params = std::vector<Param>;

std::ostream &operator<<(std::ostream &os, const Param &p) { return os << p.name << "=[" << p.value << "]"; }

// The value slice of a record, read node by node.
std::string value_of(const option *o) {
    std::string out;
    const bigvstringl *node = o->optvalptr;
    int32_t at = o->optvalbase;
    for (int32_t left = o->optvallen; left > 0 && node != nullptr; node = node->link, at = 0) {
        const int32_t n = std::min(left, node->val.length - at);
        out.append(node->val.body + at, static_cast<size_t>(n));
        left -= n;
    }
    return out;
}

Params params_of(const option *l) {
    Params out;
    for (; l != nullptr; l = l->link) out.push_back({str(l->optname), value_of(l)});
    return out;
}

struct List {
    option *head = nullptr;
    ~List() { dispose_options(&head); }
};

struct Parsed {
    std::string type, subtype;
    Params params;  // list order: the last parameter first
    bool operator==(const Parsed &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Parsed &p) {
    os << "[" << p.type << "]/[" << p.subtype << "]";
    for (const Param &q : p.params) os << " " << q;
    return os;
}

Parsed parse_type(std::string_view text) {
    LongText t(text);
    vstring type = vs<vstring>("junk"), subtype = vs<vstring>("junk");
    List l;
    get_content_type(&t.head, t.chain, &type, &subtype, &l.head);
    return {str(type), str(subtype), params_of(l.head)};
}

Parsed parse_disposition(std::string_view text) {
    LongText t(text);
    vstring word = vs<vstring>("junk");
    List l;
    get_content_disposition(&t.head, t.chain, &word, &l.head);
    return {str(word), "", params_of(l.head)};
}

// Builds a list holding the parameters in the given order (an empty name
// is given to a record made with a placeholder).
struct BuiltList : List {
    explicit BuiltList(const Params &ps) {
        for (const Param &p : ps) {
            vstring n = vs<vstring>(p.name.empty() ? "?" : p.name);
            n.length = -n.length;  // one more occurrence, at the end
            LongText v(p.value);
            put_option_bigstring(&head, &n, &v.head, v.chain);
        }
        option *o = head;
        for (const Param &p : ps) {
            if (p.name.empty()) o->optname.length = 0;
            o = o->link;
        }
    }
};

struct Written {
    std::string text;
    std::vector<size_t> pieces;  // the lengths of line and of each node
};

template <class Put>
Written written(Put &&put) {
    bigvstring line = vs<bigvstring>("junk");
    bigvstringl *over = reinterpret_cast<bigvstringl *>(0x1);  // never read
    put(&line, &over);
    Written w{str(line), {static_cast<size_t>(line.length)}};
    for (const bigvstringl *n = over; n != nullptr; n = n->link) {
        w.text += str(n->val);
        w.pieces.push_back(static_cast<size_t>(n->val.length));
    }
    dispose_bigvstringl_list(&over);
    return w;
}

Written write_type(std::string type, std::string subtype, const Params &ps) {
    BuiltList l(ps);
    vstring t = vs<vstring>(type), s = vs<vstring>(subtype);
    return written([&](bigvstring *line, bigvstringl **over) { put_content_type(&t, &s, l.head, line, over); });
}

Written write_disposition(std::string word, const Params &ps) {
    BuiltList l(ps);
    vstring w = vs<vstring>(word);
    return written([&](bigvstring *line, bigvstringl **over) { put_content_disposition(&w, l.head, line, over); });
}

// ---- tables ---------------------------------------------------------------

std::string name_of(const shortvstring &e) { return std::string(e.body, static_cast<size_t>(e.length & 255)); }
int32_t min_of(const shortvstring &e) { return e.length >> 8; }

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(c)]);
    return s;
}

// The abbreviation rule: does the entry accept this word?
bool accepts(const shortvstring &e, const std::string &word) {
    const std::string name = lower(name_of(e));
    const size_t m = static_cast<size_t>(min_of(e));
    if (word.size() > name.size()) return false;
    if (m == 0 || word.size() < m) return lower(word) == name;
    return name.compare(0, word.size(), lower(word)) == 0;
}

TEST(MimeTables, CountsOrderAndEntries) {
    EXPECT_EQ(std::size(text_content_encoding), 22u);
    EXPECT_EQ(std::size(search_content_encoding), 46u);
    EXPECT_EQ(std::size(value_content_encoding), 47u);
    EXPECT_EQ(std::size(text_content_mode), 14u);
    EXPECT_EQ(std::size(search_content_mode), 19u);
    EXPECT_EQ(std::size(value_content_mode), 20u);

    EXPECT_EQ(name_of(text_content_encoding[3]), "QUOTED-PRINTABLE");
    EXPECT_EQ(name_of(text_content_encoding[12]), "X-COMPRESSED-UUENCODE");
    EXPECT_EQ(name_of(text_content_encoding[21]), "BINARY");
    EXPECT_EQ(name_of(text_content_mode[5]), "RECORD-ATTRIBUTE");
    EXPECT_EQ(name_of(text_content_mode[13]), "VIRUSSCAN");
    EXPECT_EQ(value_content_encoding[0], -1);
    EXPECT_EQ(value_content_mode[0], -1);
    struct Entry {
        const shortvstring *table;
        int index;
        const char *name;
        int32_t min;
    } entries[] = {
        {search_content_encoding, 0, "7BIT", 1},
        {search_content_encoding, 6, "BINARY", 0},
        {search_content_encoding, 10, "COMPRESSED-BASE64", 14},
        {search_content_encoding, 45, "X-UUENCODE", 2},
        {search_content_mode, 0, "APPLEDOUBLE", 6},
        {search_content_mode, 5, "CRLFATTRIBUTE", 3},
        {search_content_mode, 18, "UNKNOWN", 1},
    };
    for (const Entry &e : entries) {
        EXPECT_EQ(name_of(e.table[e.index]), e.name);
        EXPECT_EQ(min_of(e.table[e.index]), e.min) << e.name;
        // the body after the name is blank-filled
        const std::string body(e.table[e.index].body, SHORTVSTRING_CAPACITY);
        EXPECT_EQ(body.find_first_not_of(' ', strlen(e.name)), std::string::npos) << e.name;
    }
    EXPECT_EQ(value_content_mode[6], 5 | CONTENT_MODE_SEPARATOR_CRLF << 8);  // CRLFATTRIBUTE
    EXPECT_EQ(value_content_mode[19], -1);                                     // UNKNOWN

    auto sorted = [](const shortvstring *t, size_t n) {
        std::vector<std::string> names;
        for (size_t i = 0; i < n; ++i) names.push_back(lower(name_of(t[i])));
        return std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end();
    };
    EXPECT_TRUE(sorted(search_content_encoding, 46));
    EXPECT_TRUE(sorted(search_content_mode, 19));
}

TEST(MimeTables, QuoteSet) {
    const std::string set = "\t @()<>,;:\\\"/[]?=";
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(please_quote_me[c] != 0, c != 0 && set.find(static_cast<char>(c)) != std::string::npos) << c;
}

// Every abbreviation the tables accept means one thing, and the reading
// routines either find that meaning or nothing, never another one.
template <class Read>
void check_abbreviations(const shortvstring *table, const int32_t *values, size_t n, Read &&read,
                         std::set<std::string> *misses) {
    for (size_t i = 0; i < n; ++i) {
        const std::string name = name_of(table[i]);
        const size_t from = min_of(table[i]) == 0 ? name.size() : static_cast<size_t>(min_of(table[i]));
        for (size_t len = from; len <= name.size(); ++len) {
            const std::string word = name.substr(0, len);
            for (size_t j = 0; j < n; ++j)
                if (accepts(table[j], word)) {
                    EXPECT_EQ(values[j + 1], values[i + 1]) << word;
                }
            const int32_t got = read(word);
            if (len == name.size()) {
                EXPECT_EQ(got, values[i + 1]) << word;
            }
            if (got != values[i + 1]) {
                EXPECT_EQ(got, -1) << word;
                misses->insert(word);
            }
        }
    }
}

TEST(MimeTables, AbbreviationsMeanOneThing) {
    int32_t encodings[47];
    std::copy(std::begin(value_content_encoding), std::end(value_content_encoding), encodings);
    std::set<std::string> misses;
    check_abbreviations(search_content_encoding, encodings, 46, [](const std::string &w) {
        bigvstring line = vs<bigvstring>(w);
        line.length += 256;
        return static_cast<int32_t>(get_content_encoding(&line));
    }, &misses);
    // The binary search misses one abbreviation that a sequential search
    // finds: "X-" for the X-UU... family, because the full names probed on
    // the way (X-COMPRESSED-UUCODE, X-ATOB) send it below them; it reads as
    // not recognised.
    EXPECT_EQ(misses, std::set<std::string>{"X-"});
    int32_t modes[20];
    for (int i = 0; i < 20; ++i) modes[i] = value_content_mode[i] < 0 ? -1 : value_content_mode[i] & 255;
    misses.clear();
    check_abbreviations(search_content_mode, modes, 19, [](const std::string &w) {
        vstring line = vs<vstring>(w), sep;
        line.length += 256;
        return static_cast<int32_t>(get_content_mode(&line, &sep));
    }, &misses);
    EXPECT_TRUE(misses.empty());
}

// ---- Content-Type and Content-Disposition: parsing ---------------------------

TEST(MimeContentType, Parsing) {
    struct Case {
        const char *text;
        Parsed want;
    } cases[] = {
        {"text/plain; charset=us-ascii (Plain text)", {"text", "plain", {{"charset", "us-ascii"}}}},
        {"application/octet-stream; name=\"a b.txt\"; x-mac-type=\"TEXT\"",
         {"application", "octet-stream", {{"x-mac-type", "TEXT"}, {"name", "a b.txt"}}}},
        {"Text/HTML;Charset=UTF-8", {"Text", "HTML", {{"Charset", "UTF-8"}}}},
        // blanks and ")" vanish outside quotes; comments nest
        {" text / pl ain ; a = 1 2 ) ", {"text", "plain", {{"a", "12"}}}},
        {"text(c(nested)c)/plain(x); a=(c)1", {"text", "plain", {{"a", "1"}}}},
        // backslash pairs: literal outside, inside quotes; dropped in comments
        {"te\\ xt/pl\\\"ain; a=\"q\\\"\\\\\"", {"te xt", "pl\"ain", {{"a", "q\"\\"}}}},
        {"a/b (c\\)still comment) ; p=v", {"a", "b", {{"p", "v"}}}},
        // "/" and "=" are ordinary after their first place
        {"a/b/c; p=x=y/z", {"a", "b/c", {{"p", "x=y/z"}}}},
        {"a=b/c", {"a=b", "c", {}}},
        // , : < > @ only in parameter values
        {"a,:<>@/b@; n@a:me=<v@x,y:z>", {"a", "b", {{"name", "<v@x,y:z>"}}}},
        // a name without a value, a value without a name, an empty value
        {"a/b; flag; =v; e=\"\"", {"a", "b", {{"e", ""}, {"", "v"}, {"flag", ""}}}},
        {"a/b;;", {"a", "b", {}}},
        // an unbalanced quote or comment runs to the end
        {"a/b; p=\"x; q=y", {"a", "b", {{"p", "x; q=y"}}}},
        {"a/b; p=x (q=y", {"a", "b", {{"p", "x"}}}},
        // RFC 2231 sections stay as written
        {"a/b; title*0*=us-ascii'en'%41; title*1=\"b c\"",
         {"a", "b", {{"title*1", "b c"}, {"title*0*", "us-ascii'en'%41"}}}},
        {"", {"", "", {}}},
        {"\\", {"", "", {}}},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_type(c.text), c.want) << c.text;

    // words stop at 252 characters, names at 80
    const std::string long_word(300, 't'), long_name(90, 'n');
    EXPECT_EQ(parse_type(long_word + "/" + long_word + ";" + long_name + "=v"),
              (Parsed{long_word.substr(0, 252), long_word.substr(0, 252), {{long_name.substr(0, 80), "v"}}}));
}

TEST(MimeContentDisposition, Parsing) {
    struct Case {
        const char *text;
        Parsed want;
    } cases[] = {
        {"attachment; filename=a,b", {"attachment", "", {{"filename", "ab"}}}},
        {"attachment; filename=\"a,b c\"", {"attachment", "", {{"filename", "a,b c"}}}},
        // "/" is ordinary; , : < > @ dropped everywhere outside quotes
        {"in/line; f@i:le<name>=x/y:z@w", {"in/line", "", {{"filename", "x/yzw"}}}},
        {"inline; a=1 (c); b=\\,", {"inline", "", {{"b", ","}, {"a", "1"}}}},
        {"attachment; a=b=c", {"attachment", "", {{"a", "b=c"}}}},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_disposition(c.text), c.want) << c.text;
}

// The value may continue in overflow nodes; the parse does not depend on
// where the text is cut.
TEST(MimeContentType, OverflowChainInput) {
    const std::string text = "multipart/mixed; boundary=\"=_a b_(c)\"; x=(comment\\) \"still\") v; q=\"" +
                             std::string(9000, 'q') + "\\\"\"";
    const Parsed whole = parse_type(text);
    ASSERT_EQ(whole.params.size(), 3u);
    EXPECT_EQ(whole.params[0].value, std::string(9000, 'q') + "\"");
    EXPECT_EQ(whole.params[1], (Param{"x", "v"}));
    EXPECT_EQ(whole.params[2], (Param{"boundary", "=_a b_(c)"}));
    for (std::vector<size_t> cut : {std::vector<size_t>{1}, {7, 3}, {29, 8192}, {45, 2}}) {
        LongText t(text, cut);
        vstring type, subtype;
        List l;
        get_content_type(&t.head, t.chain, &type, &subtype, &l.head);
        EXPECT_EQ((Parsed{str(type), str(subtype), params_of(l.head)}), whole) << cut[0];
    }
}

// Values of one parse share storage nodes by the packing rules of option
// lists, a new parse goes on in the node of the list's first value, and
// dispose_options frees everything once (checked by the sanitizer build
// with the free lists bypassed).
TEST(MimeContentType, ValuesShareNodes) {
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    {
        List l;
        vstring t, s;
        LongText first("a/b; x=1; y=22");
        get_content_type(&first.head, nullptr, &t, &s, &l.head);
        ASSERT_EQ(params_of(l.head), (Params{{"y", "22"}, {"x", "1"}}));
        const option *y = l.head, *x = l.head->link;
        EXPECT_EQ(x->optvalptr, y->optvalptr);
        EXPECT_EQ(x->optvalbase, 0);
        EXPECT_EQ(y->optvalbase, 1);
        EXPECT_EQ(y->optpart, -1);
        EXPECT_EQ(y->charvalbase, -1);
        EXPECT_EQ(y->charvalptr, nullptr);
        EXPECT_EQ(y->hash_table, nullptr);

        LongText second("c/d; z=333; empty=\"\"");
        get_content_type(&second.head, nullptr, &t, &s, &l.head);
        ASSERT_EQ(params_of(l.head), (Params{{"empty", ""}, {"z", "333"}, {"y", "22"}, {"x", "1"}}));
        EXPECT_EQ(l.head->optvalbase, -1);
        EXPECT_EQ(l.head->link->optvalptr, x->optvalptr);
        EXPECT_EQ(l.head->link->optvalbase, 3);

        // a value past 8,172 characters sends the next value to a new chain;
        // one past 8,192 runs on into a linked node, shared by the next value
        LongText big("a/b; p=" + std::string(8180, 'p') + "; q=1; r=" + std::string(9000, 'r') + "; s=2");
        List m;
        get_content_type(&big.head, big.chain, &t, &s, &m.head);
        ASSERT_TRUE(params_of(m.head) == (Params{{"s", "2"}, {"r", std::string(9000, 'r')}, {"q", "1"},
                                                  {"p", std::string(8180, 'p')}}));
        const option *sr = m.head, *r = sr->link, *q = r->link, *p = q->link;
        EXPECT_NE(q->optvalptr, p->optvalptr);
        EXPECT_EQ(q->optvalbase, 0);
        EXPECT_EQ(r->optvalptr, q->optvalptr);
        ASSERT_NE(r->optvalptr->link, nullptr);
        EXPECT_EQ(r->optvalptr->link->prev, r->optvalptr);
        EXPECT_EQ(sr->optvalptr, r->optvalptr->link);
        EXPECT_EQ(sr->optvalbase, 9000 - 8191);
    }
    os_environment.malloc_check &= ~OS_MALLOC_BYPASS_CACHES;
}

// ---- writing ------------------------------------------------------------------

TEST(MimeContentType, Writing) {
    struct Case {
        const char *type, *subtype;
        Params params;
        const char *want;
    } cases[] = {
        {"application", "octet-stream", {{"x-mac-type", "TEXT"}, {"name", "a b.txt"}},
         "application/octet-stream; x-mac-type=TEXT; name=\"a b.txt\""},
        {"text", "plain", {{"e", ""}, {"", "skipped"}, {"q", "say \"hi\" \\o/"}},
         "text/plain; e=\"\"; q=\"say \\\"hi\\\" \\\\o/\""},
        {"", "plain", {{"a", "1"}}, ""},
        {"text", "", {{"a", "1"}}, "text; a=1"},
        {"x y", "a/b", {{"n=m", "v"}}, "\"x y\"/\"a/b\"; \"n=m\"=v"},
        {"t", "s", {{"v", "a@b"}, {"w", "[x]"}, {"x", "tab\there"}, {"y", "plain-%*'!"}},
         "t/s; v=\"a@b\"; w=\"[x]\"; x=\"tab\there\"; y=plain-%*'!"},
    };
    for (const Case &c : cases) EXPECT_EQ(write_type(c.type, c.subtype, c.params).text, c.want) << c.want;
}

TEST(MimeContentType, WritingCutsWordsAndLongValues) {
    // the caller's type and subtype are shortened in place
    vstring t = vs<vstring>(std::string(100, 't')), s = vs<vstring>(std::string(200, 's'));
    const Written w = written([&](bigvstring *line, bigvstringl **over) { put_content_type(&t, &s, nullptr, line, over); });
    EXPECT_EQ(t.length, 64);
    EXPECT_EQ(s.length, 128);
    EXPECT_EQ(w.text, std::string(64, 't') + "/" + std::string(128, 's'));

    // NAME keeps its last 128 characters, quoted when any of its characters
    // needs quotes, even one that is cut off
    std::string head(172, 'h'), tail = std::string(127, 'x') + "z";
    EXPECT_EQ(write_type("a", "b", {{"Name", head + tail}}).text, "a/b; Name=" + tail);
    head[3] = ' ';
    EXPECT_EQ(write_type("a", "b", {{"NAME", head + tail}}).text, "a/b; NAME=\"" + tail + "\"");
    EXPECT_EQ(write_type("a", "b", {{"filename", head + tail}}).text, "a/b; filename=\"" + head + tail + "\"");
    EXPECT_EQ(write_disposition("attachment", {{"FileName", head + tail}, {"name", head}}).text,
              "attachment; FileName=\"" + tail + "\"; name=\"" + head + "\"");

    // a value is written with at most 10,240 characters; the output runs on
    // in overflow nodes of exactly 8,192 characters
    LongText in("a/b; v=" + std::string(20000, 'v') + "; name=" + std::string(9000, 'n'));
    vstring type, subtype;
    List l;
    get_content_type(&in.head, in.chain, &type, &subtype, &l.head);
    const Written big = written([&](bigvstring *line, bigvstringl **over) {
        put_content_type(&type, &subtype, l.head, line, over);
    });
    EXPECT_EQ(big.text, "a/b; name=" + std::string(128, 'n') + "; v=" + std::string(10240, 'v'));
    EXPECT_EQ(big.pieces, (std::vector<size_t>{8192, big.text.size() - 8192}));
    const std::string huge = std::string(8190, 'a');
    const Written three = write_type("t", "s", {{"p", huge}, {"q", huge}});
    EXPECT_EQ(three.text, "t/s; p=" + huge + "; q=" + huge);
    EXPECT_EQ(three.pieces, (std::vector<size_t>{8192, 8192, three.text.size() - 16384}));
}

// A value never carries a line break or NUL into the output: a word holding
// one refuses the whole value, a parameter holding one is left out.
TEST(MimeContentType, WritingRefusesLineBreaks) {
    struct Case {
        std::string type, subtype;
        Params params;
        std::string want;
    } cases[] = {
        {"te\nxt", "plain", {{"a", "1"}}, ""},
        {"text", "pl\rain", {{"a", "1"}}, ""},
        {std::string("te\0xt", 5), "plain", {}, ""},
        {"text", "plain", {{"a", "1\r\n2"}, {"b", "2"}}, "text/plain; b=2"},
        {"text", "plain", {{"a\n", "1"}, {std::string("c\0", 2), "3"}, {"d", std::string("\0", 1)}}, "text/plain"},
        // a line break in the cut-off part of NAME is not written, so the value is
        {"text", "plain", {{"name", "\r\n" + std::string(128, 'n')}}, "text/plain; name=" + std::string(128, 'n')},
    };
    for (const Case &c : cases) EXPECT_EQ(write_type(c.type, c.subtype, c.params).text, c.want);
    EXPECT_EQ(write_disposition("attach\nment", {{"a", "1"}}).text, "");
    EXPECT_EQ(write_disposition("attachment", {{"a", "\n"}, {"filename", "x y"}}).text,
              "attachment; filename=\"x y\"");
    // parsed from a value: the quoted line break stays in the list only
    EXPECT_EQ(parse_type("a/b; p=\"1\r\n 2\"; q=3").params, (Params{{"q", "3"}, {"p", "1\r\n 2"}}));
}

// Whatever we write reads back as the same type, subtype and parameters.
TEST(MimeContentType, WrittenValuesReadBack) {
    std::mt19937 rng(1131);
    const std::string alphabet = "abcXYZ019 \t\"\\()<>@,;:/[]?=.-_%*'!~";
    for (int round = 0; round < 300; ++round) {
        auto text = [&](size_t min, size_t max) {
            return scan_fixture::random_text(rng, alphabet, min + rng() % (max - min + 1));
        };
        Parsed want{text(1, 20), text(1, 20), {}};
        for (int i = rng() % 5; i > 0; --i) want.params.push_back({text(1, 12), text(0, 30)});
        const Written w = write_type(want.type, want.subtype, want.params);
        Parsed got = parse_type(w.text);
        std::reverse(got.params.begin(), got.params.end());
        EXPECT_EQ(got, want) << w.text;

        Parsed wantd{want.type, "", want.params};
        Parsed gotd = parse_disposition(write_disposition(wantd.type, wantd.params).text);
        std::reverse(gotd.params.begin(), gotd.params.end());
        EXPECT_EQ(gotd, wantd);
    }
}

// ---- against python3's email package ----------------------------------------

std::string json(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 32) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Reads JSON lines, one case each: "parse" cases hold a Content-Type value
// and our parse (parameters in order of appearance); "write" cases hold the
// parameters we wrote and our text.  The email package parses each text:
// its raw parameter split must equal ours, its RFC 2231 joining and
// decoding (get_params) must equal the same decoding applied to ours, and
// what we wrote must read back as the parameters given.
const char kEmailCheck[] = R"PY(
import json, sys
from email.message import Message, _parseparam, _unquotevalue
from email import utils

def raw(value):
    out = []
    for p in _parseparam(value):
        name, _, val = p.partition('=')
        out.append([name.strip().lower(), utils.unquote(val.strip())])
    return out

checked = 0
for line in open(sys.argv[1]):
    case = json.loads(line)
    msg = Message()
    msg['Content-Type'] = case['text']
    params = msg.get_params()
    ours = [[n.lower(), v] for n, v in case['params']]
    if case['kind'] == 'parse':
        if params[0][0] != case['type']:
            print('type', repr(case['text']), params[0][0])
        if raw(case['text'])[1:] != ours:
            print('raw', repr(case['text']), raw(case['text'])[1:], ours)
        decoded = utils.decode_params([params[0]] + [(n, '"%s"' % utils.quote(v)) for n, v in ours])
        decoded = [(k, _unquotevalue(v)) for k, v in decoded]
        if decoded != params:
            print('decoded', repr(case['text']), params, decoded)
    else:
        got = [[n, v] for n, v in params[1:]]
        if params[0][0] != case['type'] or got != ours:
            print('write', repr(case['text']), params)
    checked += 1
print('checked', checked)
)PY";

class EmailCases {
public:
    explicit EmailCases(std::mt19937 &rng) : rng_(rng) {}

    std::string pick(std::initializer_list<const char *> xs) { return *(xs.begin() + rng_() % xs.size()); }
    std::string token(size_t max) {
        return scan_fixture::random_text(rng_, "abcxyzABC0129!#$%&'*+-.^_`{|}~/=@:,<>", 1 + rng_() % max);
    }
    std::string blank() { return pick({"", "", " ", "  ", "\t"}); }

    // A quoted string of printable text; backslash pairs never stand just
    // before the closing quote (the email package's splitter miscounts
    // those).
    std::string quoted(std::string *value) {
        std::string out = "\"";
        for (int i = rng_() % 12; i > 0; --i) {
            const std::string c = pick({"a", "Z", " ", ";", "=", "(", ")", ",", "/", "'", "%", "@", "\\\"", "\\\\"});
            out += c;
            *value += c.size() == 2 ? c.substr(1) : c;
        }
        *value += "x";
        return out + "x\"";
    }

    // A parameter in one of the forms: token, quoted string, RFC 2231
    // sections (encoded or not, in any order).
    void parameter(const std::string &name, std::string *text) {
        if (rng_() % 3 != 0) {
            std::string value;
            const std::string v = rng_() % 2 ? quoted(&value) : token(12);
            *text += ";" + blank() + name + blank() + "=" + blank() + v + blank();
            return;
        }
        const int sections = 1 + rng_() % 4;
        const bool encoded = rng_() % 2;
        std::vector<std::string> parts;
        for (int i = 0; i < sections; ++i) {
            std::string value, part = name + "*" + std::to_string(i);
            if (encoded && (i == 0 || rng_() % 2)) {
                part += "*=";
                if (i == 0) part += pick({"us-ascii'en'", "utf-8''", "iso-8859-1'de-DE'"});
                part += pick({"%41%42", "abc", "%e2%82%ac", "%20x%2A", "plain"});
            } else {
                part += "=" + (rng_() % 2 ? quoted(&value) : token(8));
            }
            parts.push_back(part);
        }
        std::shuffle(parts.begin(), parts.end(), rng_);
        for (const std::string &p : parts) *text += ";" + blank() + p;
    }

    std::string value(std::string *type) {
        *type = pick({"text", "application", "Multipart", "message"}) + "/" +
                pick({"plain", "octet-stream", "x-mac.binhex40", "Mixed", "rfc822"});
        std::string text = blank() + *type + blank();
        std::vector<std::string> names = {"charset", "boundary", "title", "URL", "name", "format", "x-p"};
        std::shuffle(names.begin(), names.end(), rng_);
        for (int i = rng_() % 5; i > 0; --i) parameter(names[i], &text);
        return text;
    }

private:
    std::mt19937 &rng_;
};

std::string params_json(const Params &ps) {
    std::string out = "[";
    for (const Param &p : ps) out += (out.size() > 1 ? "," : "") + std::string("[") + json(p.name) + "," + json(p.value) + "]";
    return out + "]";
}

TEST(MimeContentType, AgreesWithPythonEmail) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
    std::mt19937 rng(2231);
    EmailCases gen(rng);
    std::string lines;
    int sections = 0;
    for (int i = 0; i < 400; ++i) {
        std::string type;
        const std::string text = gen.value(&type);
        sections += text.find("*0") != std::string::npos;
        Parsed p = parse_type(text);
        EXPECT_EQ(p.type + "/" + p.subtype, type);
        std::reverse(p.params.begin(), p.params.end());
        lines += "{\"kind\":\"parse\",\"text\":" + json(text) + ",\"type\":" + json(type) +
                 ",\"params\":" + params_json(p.params) + "}\n";
    }
    for (int i = 0; i < 200; ++i) {
        Params ps;
        std::vector<std::string> names = {"charset", "boundary", "title", "url", "format", "x-p"};
        std::shuffle(names.begin(), names.end(), rng);
        for (int k = rng() % 5; k > 0; --k) {
            std::string v = scan_fixture::random_text(rng, "aZ09 ;=()<>@,:/[]?\"\\'%*.-", rng() % 20);
            ps.push_back({names[k], v + "e"});  // never a backslash at the end
        }
        const Written w = write_type("text", "plain", ps);
        lines += "{\"kind\":\"write\",\"text\":" + json(w.text) + ",\"type\":\"text/plain\",\"params\":" +
                 params_json(ps) + "}\n";
    }
    EXPECT_GT(sections, 50);
    vorl::test::TempDir dir;
    const std::string script = dir.write("check.py", kEmailCheck), data = dir.write("cases.json", lines);
    int status = -1;
    const std::string out = vorl::test::run_command("python3 " + script + " " + data, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "checked 600\n");
}

// ---- transfer encodings ---------------------------------------------------------

content_encodings encoding_of(std::string_view text, bool abbreviations = false) {
    bigvstring line = vs<bigvstring>(text);
    const bigvstring before = line;
    if (abbreviations) line.length += 256;
    const content_encodings e = get_content_encoding(&line);
    EXPECT_EQ(line.length & 255, before.length);
    EXPECT_EQ(std::string(line.body, static_cast<size_t>(before.length)), str(before));
    return e;
}

TEST(MimeContentEncoding, Reading) {
    struct Case {
        const char *text;
        bool abbreviations;
        int want;
    } cases[] = {
        {"\"base64\"", false, 7},
        {"Base64 (MIME)", false, 7},
        {"base_64", false, -1},
        {"x-uuencode", false, 11},
        {"", false, 0},
        {"(only a comment)", false, 0},
        {"uudecode", false, 11},
        {"  Quoted-Printable  ", false, 3},
        {"x_old_base64", false, 6},
        {"\"\\b\\a\\se64\"", false, 7},
        {"\" \"(c) base64 \" \"", false, 7},
        {"\"\"", false, -1},
        {"base6", true, 7},
        {"base6", false, -1},
        {"base", true, -1},
        {"binar", true, -1},  // BINARY is accepted in full only
        {"binary", true, 21},
        {"binary-8bit", false, 4},
        {"q", true, 3},
        {"base64x", true, -1},
        {"7bit junk", false, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(encoding_of(c.text, c.abbreviations), c.want) << c.text;
    // only the low byte of the length word counts
    bigvstring line = vs<bigvstring>("7bitXXXX");
    line.length = 4 + 512;
    EXPECT_EQ(get_content_encoding(&line), 2);
    line.length = -5;
    EXPECT_EQ(get_content_encoding(&line), 0);
}

TEST(MimeContentEncoding, WritingReadsBack) {
    for (int e = -3; e < 25; ++e) {
        bigvstring line = vs<bigvstring>("junk");
        put_content_encoding(&line, e);
        if (e < 0 || e > 21) {
            EXPECT_EQ(line.length, 0) << e;
            continue;
        }
        EXPECT_EQ(str(line), name_of(text_content_encoding[e]));
        EXPECT_EQ(get_content_encoding(&line), e) << str(line);
        line.length += 256;
        EXPECT_EQ(get_content_encoding(&line), e) << str(line);
    }
}

// ---- conversion modes ------------------------------------------------------------

struct Mode {
    int mode;
    std::string separator;
    bool operator==(const Mode &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Mode &m) {
    os << m.mode << " [";
    for (unsigned char c : m.separator) os << "\\" << static_cast<int>(c);
    return os << "]";
}

Mode mode_of(std::string_view text, bool abbreviations = false) {
    vstring line = vs<vstring>(text), sep = vs<vstring>("junk");
    if (abbreviations) line.length += 256;
    const int m = get_content_mode(&line, &sep);
    return {m, str(sep)};
}

TEST(MimeContentMode, Reading) {
    struct Case {
        const char *text;
        bool abbreviations;
        Mode want;
    } cases[] = {
        {"RECORD/\\015\\012", false, {4, "\r\n"}},
        {"CRLFATTRIBUTE", false, {5, "\r\n"}},
        {"lfattribute", false, {5, "\n"}},
        {"crattribute/xyz", false, {5, "\r"}},
        {"RECORD/\\12", false, {4, "\n"}},
        {"record/\\1x\\7", false, {4, "\1x\7"}},
        {"record/\\101\\0\\400\\7777", false, {4, std::string("A\0\0\3777", 5)}},
        {"record/\\n\\N\\r\\R\\f\\F\\t\\T", false, {4, "\n\n\r\r\f\f\t\t"}},
        {"record/a\\qb\\\\\\", false, {4, "aqb\\\\"}},
        {"record/\\8", false, {4, "8"}},
        {"RECORD_ATTRIBUTE/a_b", false, {5, "a_b"}},
        {"  text (plain) ", false, {0, ""}},
        {"text/", false, {0, ""}},
        {"unknown/xyz", false, {-1, ""}},
        {"virusscan", false, {-1, ""}},
        {"", false, {-1, ""}},
        {"rec", true, {4, ""}},
        {"record-a", true, {5, ""}},
        {"rec", false, {-1, ""}},
        {"ap", true, {-1, ""}},
        {"apples", true, {7, ""}},
        {"p", true, {-1, ""}},
        {"po/\\r", true, {1, "\r"}},
    };
    for (const Case &c : cases) EXPECT_EQ(mode_of(c.text, c.abbreviations), c.want) << c.text;

    // the line is rewritten in place
    vstring line = vs<vstring>(" record_attribute/a_b(c) "), sep;
    EXPECT_EQ(get_content_mode(&line, &sep), 5);
    EXPECT_EQ(str(line), "record-attribute/a_b");
    EXPECT_EQ(str(sep), "a_b");
    // blanks before the "/" belong to the keyword
    EXPECT_EQ(mode_of("record /x"), (Mode{-1, ""}));
}

std::string put_mode(int mode, std::string_view separator) {
    vstring line = vs<vstring>("junk"), sep = vs<vstring>(separator);
    put_content_mode(&line, mode, &sep);
    return str(line);
}

TEST(MimeContentMode, Writing) {
    EXPECT_EQ(put_mode(5, "\r\n"), "RECORD-ATTRIBUTE/\\r\\n");
    EXPECT_EQ(put_mode(4, std::string("a;\0\377\t\f", 6)), "RECORD/a\\073\\000\\377\\t\\f");
    EXPECT_EQ(put_mode(13, ""), "VIRUSSCAN");
    EXPECT_EQ(mode_of(put_mode(13, "")), (Mode{-1, ""}));
    EXPECT_EQ(put_mode(14, "x"), "");
    EXPECT_EQ(put_mode(-1, ""), "");
    // a separator too long for the line is cut before an escape that does
    // not fit whole
    const std::string w = put_mode(5, std::string(100, '\1'));
    EXPECT_EQ(w, "RECORD-ATTRIBUTE/" + [] {
        std::string s;
        for (int i = 0; i < 58; ++i) s += "\\001";
        return s;
    }());
}

// Every mode with a readable keyword reads back with any separator.
TEST(MimeContentMode, WrittenModesReadBack) {
    std::mt19937 rng(14);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 500; ++round) {
        const int mode = round % 13;
        std::string sep(rng() % 50, ' ');
        for (char &c : sep) c = static_cast<char>(byte(rng));
        EXPECT_EQ(mode_of(put_mode(mode, sep)), (Mode{mode, sep})) << put_mode(mode, sep);
    }
}

}  // namespace
