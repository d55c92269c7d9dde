// options_test.cc - option files, option lists, lookup, changing and writing.

#include <gtest/gtest.h>

#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "option_value.h"
#include "util/lookaside.h"
#include "util/option_debug.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;

// A name with an explicit (possibly negative) length.
vstring name_len(const std::string &s, int32_t len) {
    // The body keeps its text and only the length changes. A length of -n marks a name of n
    // characters as a repeated option: put_option_string then adds a record instead of replacing
    // one, and a lookup moves the list pointer on past its find.
    vstring v = vs(s);
    v.length = len;
    return v;
}

// One record in a form that can be compared and printed; group tells a "[name=value]" header from
// an option.
struct Rec {
    std::string name, value;
    bool group = false;
    bool operator==(const Rec &o) const { return name == o.name && value == o.value && group == o.group; }
};
std::ostream &operator<<(std::ostream &os, const Rec &r) {
    return os << (r.group ? "[" : "") << r.name << "=" << r.value << (r.group ? "]" : "");
}

using vorl::test::value_of;

// The live records of a list (deleted ones left out).
std::vector<Rec> records(const option *l) {
    std::vector<Rec> out;
    // A deleted record stays linked with an empty name. The groupname test keeps a header whose
    // name is empty from being taken for one.
    for (; l != nullptr; l = l->link)
        if (l->optname.length > 0 || l->groupname)
            out.push_back({std::string(l->optname.body, static_cast<size_t>(l->optname.length)), value_of(l),
                           l->groupname != 0});
    return out;
}

// Owns the list, so that a test which leaves early through a failed ASSERT still frees it. An
// empty list is passed to dispose_options as a null head.
struct List {
    option *head = nullptr;
    ~List() { dispose_options(&head); }
};

bool read_text(const std::string &text, option **l, int32_t flags = 0) {
    // Opened for reading only, so the text is not written to despite the cast.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // An empty text is read from /dev/null, which is at end of file at once, because fmemopen may
    // refuse a buffer of size zero.
    if (text.empty()) f = fopen("/dev/null", "r");
    const boolean ok = read_options(f, l, flags);
    fclose(f);
    return ok != 0;
}

std::string lookup(option *l, const std::string &name) {
    vstring n = vs(name), v;
    if (!get_option_string(&l, &n, &v)) return "<none>";
    return std::string(v.body, static_cast<size_t>(v.length));
}

std::string written(const option *l) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    write_options(f, l);
    // The stream sets buf and size when it is flushed or closed, so the text may be taken only
    // after this. The buffer then belongs to the caller and needs free.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// ---- reading -------------------------------------------------------------

TEST(OptionsRead, LinesBecomeRecords) {
    // A name may have up to 80 characters; 81 make the line an error.
    const std::string n80(80, 'N'), n81(81, 'N');
    // The first '=' ends the name. Blanks around a name are dropped and runs inside it become one
    // blank, while the value keeps its own. A line is a group header only if it also ends in "]",
    // so "[x]=y" is an option named "[x]". In a header a backslash before the "]" is plain text
    // and continues nothing.
    struct Case {
        // A backslash at the line end joins the next line. Comment lines in between are passed
        // over, and an empty line or the end of the input closes the value.
        std::string text;
        // With 2, trailing blanks of a line are removed, and a line of blanks alone is passed over
        // instead of being an error, even within a continued value: "A=1\" before such a line and
        // "B=2" gives "1B=2". With 32, brackets have no meaning, so "[x]" fails for want of an '='
        // and "[x]=1" is an option.
        int32_t flags;
        bool ok;
        // A bad line ends the reading, but the records before it stay in the list, so these are
        // compared for failing cases too.
        std::vector<Rec> recs;
    } cases[] = {
        {"A=1\na=2\n", 0, true, {{"A", "1"}, {"a", "2"}}},
        {"NAME = value \n", 0, true, {{"NAME", " value "}}},
        {"NAME = value \n", 2, true, {{"NAME", " value"}}},
        {"  two \t  words  =x\n", 0, true, {{"two words", "x"}}},
        {"X=a=b\n", 0, true, {{"X", "a=b"}}},
        {"E=\n", 0, true, {{"E", ""}}},
        {"A=1\r\nB=2\r\n", 0, true, {{"A", "1"}, {"B", "2"}}},
        {"! c\n; c\n# c\n\nA=1\n", 0, true, {{"A", "1"}}},
        {"[service=smtp]\nPORT=25\n", 0, true, {{"service", "smtp", true}, {"PORT", "25"}}},
        {"  [ my  group = a b ]  \n", 0, true, {{"my group", " a b ", true}}},
        {"[plain]\n", 0, true, {{"plain", "", true}}},
        {"[a=b]=c]\n", 0, true, {{"a", "b]=c", true}}},
        {"[x]=y\n", 0, true, {{"[x]", "y"}}},
        {"[]\n", 0, false, {}},
        {"[x]\n", 32, false, {}},
        {"[x]=1\n", 32, true, {{"[x]", "1"}}},
        {"LONG=abc\\\ndef\n", 0, true, {{"LONG", "abcdef"}}},
        {"LONG=abc\\\nd\\\nef\\\n\nB=1\n", 0, true, {{"LONG", "abcdef"}, {"B", "1"}}},
        {"LONG=abc\\\n\nX=1\n", 0, true, {{"LONG", "abc"}, {"X", "1"}}},
        {"LONG=\\\nxyz\n", 0, true, {{"LONG", "xyz"}}},
        {"LONG=\\\n\\\nxyz\n", 0, true, {{"LONG", "xyz"}}},
        {"LONG=\\\n", 0, true, {{"LONG", ""}}},
        {"LONG=abc\\", 0, true, {{"LONG", "abc"}}},
        {"LONG=abc\\\n# comment\ndef\n", 0, true, {{"LONG", "abcdef"}}},
        {"LONG=a\\\n=b=\n", 0, true, {{"LONG", "a=b="}}},
        {"[G=v\\]\nA=1\n", 0, true, {{"G", "v\\", true}, {"A", "1"}}},
        {n80 + "=1\n", 0, true, {{n80, "1"}}},
        {"A=1\n" + n81 + "=1\nB=2\n", 0, false, {{"A", "1"}}},
        {"A=1\nnoequals\nB=2\n", 0, false, {{"A", "1"}}},
        {"=1\n", 0, false, {}},
        {" \t=1\n", 0, false, {}},
        {"   \n", 0, false, {}},
        {"   \nA=1\n", 2, true, {{"A", "1"}}},
        {"A=1\\\n   \nB=2\n", 2, true, {{"A", "1B=2"}}},
    };
    for (const Case &c : cases) {
        List l;
        EXPECT_EQ(read_text(c.text, &l.head, c.flags), c.ok) << c.text;
        EXPECT_EQ(records(l.head), c.recs) << c.text;
    }
}

TEST(OptionsRead, AppendsToAnExistingList) {
    List l;
    ASSERT_TRUE(read_text("A=1\n", &l.head));
    // The second call gets a head that is not null and adds its records behind the old ones. As a
    // lookup takes the first match, A keeps the value 1 although A=3 was read later.
    ASSERT_TRUE(read_text("B=2\nA=3\n", &l.head));
    EXPECT_EQ(records(l.head), (std::vector<Rec>{{"A", "1"}, {"B", "2"}, {"A", "3"}}));
    EXPECT_EQ(lookup(l.head, "a"), "1");
    // The new values went on in the node of the list's chain.
    EXPECT_EQ(l.head->link->optvalptr, l.head->optvalptr);
}

TEST(OptionsRead, IncludeFilesAndTheirFlags) {
    vorl::test::TempDir dir;
    const std::string inc = dir.write("inc.opt", "I=1\n[g=v]\nJ=2\n");
    const std::string top = "T=0\n<" + inc + "\nU=3\n";
    // The path is only formed here and no file is created for it.
    const std::string missing = "T=0\n<" + dir.file("nosuch") + "\nU=3\n";
    struct Case {
        std::string text;
        // With 4, include lines are passed over; 5 adds 1, which turns the include line into an
        // error, just as 1 does for a file that is missing. With 16, the header in the included
        // file is read as an ordinary option, "[g" with the value "v]". The value 8 makes no
        // difference to these texts.
        int32_t flags;
        bool ok;
        std::vector<Rec> recs;
    } cases[] = {
        {top, 0, true, {{"T", "0"}, {"I", "1"}, {"g", "v", true}, {"J", "2"}, {"U", "3"}}},
        {top, 8, true, {{"T", "0"}, {"I", "1"}, {"g", "v", true}, {"J", "2"}, {"U", "3"}}},
        {top, 16, true, {{"T", "0"}, {"I", "1"}, {"[g", "v]"}, {"J", "2"}, {"U", "3"}}},
        {top, 4, true, {{"T", "0"}, {"U", "3"}}},
        {top, 5, false, {{"T", "0"}}},
        {missing, 0, true, {{"T", "0"}, {"U", "3"}}},
        {missing, 1, false, {{"T", "0"}}},
        // An include inside a continued value goes on with the included lines.
        {"V=a\\\n<" + inc + "\n", 0, true, {{"V", "aI=1"}, {"g", "v", true}, {"J", "2"}}},
    };
    for (const Case &c : cases) {
        List l;
        EXPECT_EQ(read_text(c.text, &l.head, c.flags), c.ok) << c.flags << " " << c.text;
        EXPECT_EQ(records(l.head), c.recs) << c.flags << " " << c.text;
    }
}

TEST(OptionsRead, FileByNameMissingGivesEmptyList) {
    vorl::test::TempDir dir;
    // Unlike read_options, the call by file name must not look at the old pointer: following this
    // one would crash.
    option *l = reinterpret_cast<option *>(1);  // overwritten with null
    vstring missing = vs(dir.file("absent.opt"));
    EXPECT_TRUE(read_options_file(&missing, &l, 0));
    EXPECT_EQ(l, nullptr);

    List r;
    vstring present = vs(dir.write("present.opt", "A=1\nB=x y\n"));
    EXPECT_TRUE(read_options_file(&present, &r.head, 0));
    EXPECT_EQ(records(r.head), (std::vector<Rec>{{"A", "1"}, {"B", "x y"}}));

    List bad;  // a name that exists but cannot be opened
    const std::string loop = dir.file("loop");
    // A link to itself exists but fails to open with ELOOP, not as a missing file. It works for
    // the superuser too, whom permission bits would not stop.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    vstring looped = vs(loop);
    EXPECT_FALSE(read_options_file(&looped, &bad.head, 0));
    EXPECT_EQ(bad.head, nullptr);
}

// The script that feed_line plays: at is the next line to hand out. A negative fail_at means no
// failure is planned, and fail_line is then ignored.
struct LineFeed {
    std::vector<std::string> lines;
    size_t at = 0;
    rp_replyval fail_at = -1;  // reply given instead of line number fail_line
    size_t fail_line = 0;
};
// Replies 9 with each line and 139 when the lines have run out. The planned failure is tested
// first and does not advance at, so it would be repeated if the reader asked again.
rp_replyval feed_line(void *ctx, bigvstring *line) {
    auto *f = static_cast<LineFeed *>(ctx);
    if (f->fail_at >= 0 && f->at == f->fail_line) return f->fail_at;
    if (f->at >= f->lines.size()) return 139;
    biginitstring(line, f->lines[f->at].data(), static_cast<int32_t>(f->lines[f->at].size()));
    ++f->at;
    return 9;
}

TEST(OptionsRead, FromCallerLines) {
    struct Case {
        std::vector<std::string> lines;
        rp_replyval fail_reply;
        size_t fail_line;
        bool ok;
        std::vector<Rec> recs;
    } cases[] = {
        // Lines as delivered: no CR removal, no includes, no tailor references.
        {{"A=1\r", "<x=2", "R=&/X/", "#c", "", "[g=v]", "B=y"}, -1, 0, true,
         {{"A", "1\r"}, {"<x", "2"}, {"R", "&/X/"}, {"g", "v", true}, {"B", "y"}}},
        {{"L=a\\", "b"}, -1, 0, true, {{"L", "ab"}}},
        {{"A=1", "B=2"}, 170, 1, false, {{"A", "1"}}},
        {{"A=1", "B=2"}, 138, 1, false, {{"A", "1"}}},
    };
    for (const Case &c : cases) {
        // Fills the members in the order lines, at, fail_at and fail_line.
        LineFeed feed{c.lines, 0, c.fail_reply, c.fail_line};
        List l;
        EXPECT_EQ(read_options_func(&feed, feed_line, &l.head, 0) != 0, c.ok) << c.lines[0];
        EXPECT_EQ(records(l.head), c.recs) << c.lines[0];
    }
    // A failed continuation still leaves the record, with the text read so far.
    LineFeed feed{{"L=a\\", "b"}, 0, 200, 1};
    List l;
    EXPECT_FALSE(read_options_func(&feed, feed_line, &l.head, 0));
    EXPECT_EQ(records(l.head), (std::vector<Rec>{{"L", "a"}}));
}

// ---- lookup ----------------------------------------------------------------

TEST(OptionsLookup, NameRulesAndCutting) {
    List l;
    // The value is 8100 + 900 = 9000 characters, more than the 8192 of one bigvstring, so it spans
    // two nodes and both lookups have to cut it.
    ASSERT_TRUE(read_text("Short=s\nLong=" + std::string(8100, 'a') + "\\\n" + std::string(900, 'b') + "\n", &l.head));
    vstring v;
    bigvstring bv;
    vstring empty = vs(""), n81 = vs(std::string(81, 'x'));
    EXPECT_FALSE(get_option_string(&l.head, &empty, &v));
    EXPECT_FALSE(get_option_string(&l.head, &n81, &v));
    option *none = nullptr;
    vstring s = vs("SHORT");
    EXPECT_FALSE(get_option_string(&none, &s, &v));
    vstring lname = vs("long");
    ASSERT_TRUE(get_option_string(&l.head, &lname, &v));
    EXPECT_EQ(std::string(v.body, v.length), std::string(252, 'a'));
    ASSERT_TRUE(get_option_bigstring(&l.head, &lname, &bv));
    // The big form must cross into the second node: 8100 + 92 = 8192.
    EXPECT_EQ(std::string(bv.body, bv.length), std::string(8100, 'a') + std::string(92, 'b'));
    // Even a body filled to its capacity has a zero byte after it.
    EXPECT_EQ(bv.body[bv.length], '\0');
}

TEST(OptionsLookup, RepeatedOptionsWalkTheList) {
    List l;
    ASSERT_TRUE(read_text("R=1\nX=0\nr=2\nR=3\n[g]\nR=4\n", &l.head));
    option *head = l.head;
    // Each call with this name leaves head behind the record just found, so the loop gets the
    // values in list order. The walk ends at the header, so R=4 inside the group is not seen.
    vstring rep = name_len("R", -1), v;
    std::vector<std::string> seen;
    while (get_option_string(&head, &rep, &v)) seen.emplace_back(v.body, v.length);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));

    head = l.head;
    bigvstring bv;
    seen.clear();
    hash_options(l.head);  // the big form scans and advances even on a hashed list
    while (get_option_bigstring(&head, &rep, &bv)) seen.emplace_back(bv.body, bv.length);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));

    head = l.head;  // the hashed string form answers the first and keeps the head
    ASSERT_TRUE(get_option_string(&head, &rep, &v));
    ASSERT_TRUE(get_option_string(&head, &rep, &v));
    EXPECT_EQ(std::string(v.body, v.length), "1");
    EXPECT_EQ(head, l.head);
}

// Hashed and scanned lookups agree with a model of the rules on random lists.
TEST(OptionsLookup, HashedAndScannedAgreeWithModel) {
    std::mt19937 rng(7);
    // Several names differ in case alone, so the first match has to be found without regard to
    // case, hashed or not.
    const char *pool[] = {"a", "A", "b", "port", "PORT", "Port", "x_y", "long name", "q", "Z9", "zz", "zZ"};
    for (int round = 0; round < 40; ++round) {
        std::string text;
        std::vector<Rec> model;
        const int n = 1 + rng() % 60;
        for (int i = 0; i < n; ++i) {
            // About one record in fifteen is a header, which hides all options after it from a
            // plain lookup. The model keeps a fixed name for it, as only its group mark is used.
            if (rng() % 15 == 0) {
                text += "[grp" + std::to_string(i) + "]\n";
                model.push_back({"grp", "", true});
                continue;
            }
            const std::string name = pool[rng() % std::size(pool)], value = std::to_string(rng() % 1000);
            text += name + "=" + value + "\n";
            model.push_back({name, value});
        }
        List l;
        ASSERT_TRUE(read_text(text, &l.head));
        // The rules in their simplest form: the first record with the name wins, and the search
        // stops at the first header.
        auto expect = [&](const std::string &name) {
            for (const Rec &r : model) {
                if (r.group) break;
                if (strcasecmp(r.name.c_str(), name.c_str()) == 0) return r.value;
            }
            return std::string("<none>");
        };
        std::vector<std::string> plain;
        // Taken before hash_options, as later lookups on this list may go through the table.
        for (const char *name : pool) plain.push_back(lookup(l.head, name));
        hash_options(l.head);
        hash_options(l.head);  // rebuilding keeps the answers
        for (size_t i = 0; i < std::size(pool); ++i) {
            EXPECT_EQ(plain[i], expect(pool[i])) << pool[i];
            EXPECT_EQ(lookup(l.head, pool[i]), expect(pool[i])) << pool[i];
        }
    }
}

TEST(OptionsLookup, Numbers) {
    List l;
    ASSERT_TRUE(read_text("A=12 seconds\nB=12s\nC=16%FF\nD=-1_000\nE=\nF=2.5\nG=2.5x\nH=\t7\t\nI=99999999999\n", &l.head));
    struct Case {
        const char *name;
        bool ok;
        int32_t value;
    } ints[] = {{"A", true, 12}, {"B", false, 0},  {"C", true, 255}, {"D", true, -1000},
                {"E", false, 0}, {"H", true, 7},   {"I", false, 0},  {"nosuch", false, 0}};
    for (const Case &c : ints) {
        vstring n = vs(c.name);
        // A value that no case yields, so that a write on failure would show.
        int32_t got = -77;
        EXPECT_EQ(get_option_int(&l.head, &n, &got) != 0, c.ok) << c.name;
        EXPECT_EQ(got, c.ok ? c.value : -77) << c.name;  // untouched on false
    }
    vstring f = vs("F"), g = vs("G");
    double d = 0;
    EXPECT_TRUE(get_option_real(&l.head, &f, &d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_FALSE(get_option_real(&l.head, &g, &d));
}

TEST(OptionsLookup, CharacterCodes) {
    // Codes from 0 to 255 or ranges a:b with both ends included, separated by commas: 48:57 gives
    // the ten digits. A range that runs downward is valid and empty. Blanks may follow a comma or
    // colon but not come before a comma, and one comma at the end is allowed. On an error the
    // characters found so far stay in the output, as "A" for "65 ,66".
    struct Case {
        const char *value;
        bool ok;
        std::string chars;
    } cases[] = {
        {"9, 32, 48:57", true, std::string("\t 0123456789")},
        {"300", false, ""},
        {"65:", false, ""},
        {"1 2", false, "\x01"},
        {"65", true, "A"},
        {"65,66,", true, "AB"},
        {"65:67,70", true, "ABCF"},
        {"67:65", true, ""},
        {"1:2:3", false, ""},
        {"65 ,66", false, "A"},
        {"65,,66", false, "A"},
        {"0,255", true, std::string("\0\xff", 2)},
        {"16%41", true, "A"},
        {"", false, ""},
        {"x", false, ""},
        {"-1", false, ""},
        {"65: 66", true, "AB"},
    };
    for (const Case &c : cases) {
        List l;
        // The old text "junk" must be gone afterwards, even when the call fails.
        vstring n = vs("C"), v = vs(c.value), out = vs("junk");
        put_option_string(&l.head, &n, &v);
        EXPECT_EQ(get_option_chars(&l.head, &n, &out) != 0, c.ok) << c.value;
        EXPECT_EQ(std::string(out.body, out.length), c.chars) << c.value;
    }
    List none;
    vstring n = vs("C"), out = vs("keep");
    EXPECT_FALSE(get_option_chars(&none.head, &n, &out));
}

// Filled by put_group, with one entry per group; stop_after is the count of entries at which the
// walk is to end.
struct GroupSeen {
    std::vector<std::string> seen;
    int stop_after = 1000;
};
int32_t put_group(void *ctx, const vstring *name, const vstring *value, option *group) {
    auto *g = static_cast<GroupSeen *>(ctx);
    std::string entry = std::string(name->body, name->length) + "=" + std::string(value->body, value->length);
    vstring port = vs("PORT"), v;
    // The lookup takes the address of the list pointer, so it gets a local copy. Started at a
    // group it finds that group's options alone, and for a group without PORT the entry has no ":"
    // part.
    option *h = group;
    if (get_option_string(&h, &port, &v)) entry += ":" + std::string(v.body, v.length);
    g->seen.push_back(entry);
    // Zero asks for the next group and -1 ends the walk.
    return static_cast<int32_t>(g->seen.size()) >= g->stop_after ? -1 : 0;
}

TEST(OptionsLookup, Groups) {
    List l;
    ASSERT_TRUE(read_text("PORT=1\n[service=smtp]\nPORT=25\n[Other=x]\nPORT=7\n[SERVER]\n", &l.head));
    // Only the options before the first header answer here, so the ports 25 and 7 stay hidden.
    EXPECT_EQ(lookup(l.head, "port"), "1");
    struct Case {
        // Patterns ignore case, so "serv*" finds both service and SERVER, and an empty pattern
        // takes each group.
        const char *pattern;
        int stop_after;
        std::vector<std::string> seen;
    } cases[] = {
        {"serv*", 1000, {"service=smtp:25", "SERVER="}},
        {"SERVICE", 1000, {"service=smtp:25"}},
        {"", 1000, {"service=smtp:25", "Other=x:7", "SERVER="}},
        {"", 2, {"service=smtp:25", "Other=x:7"}},
        {"none*", 1000, {}},
    };
    for (const Case &c : cases) {
        GroupSeen g;
        g.stop_after = c.stop_after;
        vstring pat = vs(c.pattern);
        get_option_group(l.head, &pat, &g, put_group);
        EXPECT_EQ(g.seen, c.seen) << c.pattern;
    }

    // The handle form walks the same groups; a lookup sees one group only.
    vstring pat = vs("*"), name, value;
    std::vector<std::string> walked;
    option *from = l.head, *group = nullptr;
    for (;;) {
        // Searches behind from, and an empty name means no further match. Setting from to the
        // group just found continues the walk; if from itself could match again the loop would not
        // end.
        get_option_group_handle(from, &pat, &name, &value, &group);
        if (name.length == 0) break;
        walked.push_back(std::string(name.body, name.length) + "=" + std::string(value.body, value.length) + ":" +
                         lookup(group, "PORT"));
        from = group;
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"service=smtp:25", "Other=x:7", "SERVER=:<none>"}));
    EXPECT_EQ(group, nullptr);
    vstring nomatch = vs("zz*");
    get_option_group_handle(l.head, &nomatch, &name, &value, &group);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(name.length, 0);
}

// ---- changing, copying, freeing --------------------------------------------

TEST(OptionsChange, PutReplacesOrAppends) {
    List l;
    // Putting X removes both x=1 and the X=2 under the header, then sets the new record at the
    // front. The header named X stays, since headers are not options.
    ASSERT_TRUE(read_text("x=1\n[grp]\nX=2\n[X=3]\n", &l.head));
    vstring X = vs("X"), nv = vs("new");
    put_option_string(&l.head, &X, &nv);
    EXPECT_EQ(records(l.head), (std::vector<Rec>{{"X", "new"}, {"grp", "", true}, {"X", "3", true}}));
    EXPECT_EQ(lookup(l.head, "x"), "new");

    List r;
    vstring one = vs("1"), two = vs("2");
    // A negative length adds at the end and replaces nothing, so both values remain in the order
    // they were put.
    vstring rep = name_len("REPEA", -5);
    put_option_string(&r.head, &rep, &one);
    put_option_string(&r.head, &rep, &two);
    EXPECT_EQ(records(r.head), (std::vector<Rec>{{"REPEA", "1"}, {"REPEA", "2"}}));

    const std::string n80(80, 'n');
    // All four names must be ignored: empty, 81 characters, 81 given as a negative length, and
    // INT32_MIN, whose negation does not fit in int32_t.
    vstring bad[] = {vs(""), vs(std::string(81, 'n')), name_len("", -81), name_len(n80, INT32_MIN)};
    for (vstring &b : bad) put_option_string(&r.head, &b, &one);
    EXPECT_EQ(records(r.head).size(), 2u);
    vstring ok = vs(n80), empty = vs("");
    put_option_string(&r.head, &ok, &empty);
    EXPECT_EQ(records(r.head).front(), (Rec{n80, ""}));
    // An empty value has no place in a node and is marked by base -1.
    EXPECT_EQ(r.head->optvalbase, -1);
    EXPECT_EQ(r.head->optpart, -1);
}

TEST(OptionsChange, PutBigstringJoinsTheOverflowChain) {
    List l;
    bigvstring head;
    const std::string a(8192, 'a'), b(100, 'b');
    biginitstring(&head, a.data(), static_cast<int32_t>(a.size()));
    bigvstringl *over = nullptr;
    new_bigvstringl_cache(&over);
    // The test sets both links itself, as the chain consists of this one node.
    over->link = over->prev = nullptr;
    biginitstring(&over->val, b.data(), static_cast<int32_t>(b.size()));
    vstring n = vs("BIG");
    put_option_bigstring(&l.head, &n, &head, over);
    // The chain is given back before the value is read, so the option must hold a copy of its own
    // and the caller keeps ownership of over.
    dispose_bigvstringl_list(&over);
    ASSERT_EQ(records(l.head).size(), 1u);
    EXPECT_EQ(value_of(l.head), a + b);
    vstring m = vs("M"), val = vs("m");
    put_option_string(&l.head, &m, &val);  // the first node is full: a new chain
    EXPECT_NE(l.head->optvalptr, l.head->link->optvalptr);
    EXPECT_EQ(l.head->optvalbase, 0);
}

TEST(OptionsChange, DeleteAndCopy) {
    List l;
    ASSERT_TRUE(read_text("A=1\nB=2\n[B=g]\nb=3\nC=4\n", &l.head));
    vstring b = vs("b");
    // Takes out B=2 and also the b=3 under the header, while the header [B=g] remains.
    delete_option(l.head, &b);
    EXPECT_EQ(records(l.head), (std::vector<Rec>{{"A", "1"}, {"B", "g", true}, {"C", "4"}}));
    EXPECT_EQ(written(l.head), "A=1\n[B=g]\nC=4\n");

    List copy;
    vstring z = vs("Z"), zv = vs("z");
    put_option_string(&copy.head, &z, &zv);
    l.head->optpart = 3;
    // A charset part lying in the text of C's value (not at the chain's start).
    option *c = l.head;
    while (c->link != nullptr) c = c->link;
    // The part shares the node of C's value, so cat_options must translate the position into the
    // copied chain. Keeping the old pointer would leave the copy referring to storage of the
    // source list.
    l.head->charvallen = c->optvallen;
    l.head->charvalptr = c->optvalptr;
    l.head->charvalbase = c->optvalbase;
    cat_options(&copy.head, l.head);
    EXPECT_EQ(records(copy.head), (std::vector<Rec>{{"Z", "z"}, {"A", "1"}, {"B", "g", true}, {"C", "4"}}));
    const option *a = copy.head->link;
    EXPECT_EQ(a->optpart, 3);
    EXPECT_EQ(a->charvallen, 1);
    EXPECT_EQ(a->charvalptr->val.body[a->charvalbase], '4');
    // A table refers to the records of its own list, so the copy starts without one.
    EXPECT_EQ(a->hash_table, nullptr);

    // Copying a list onto itself copies each record once.
    cat_options(&copy.head, copy.head);
    // Four records become eight. A copy that followed the list while it grew would not come to an
    // end.
    EXPECT_EQ(records(copy.head).size(), 8u);
}

// Walks the distinct storage nodes a list refers to.
std::set<const bigvstringl *> nodes_of(const option *l) {
    // Records share nodes, so a set is needed to count each once. A value may begin in the middle
    // of a chain, hence the way back over prev to the first node before counting forward.
    std::set<const bigvstringl *> nodes;
    for (; l != nullptr; l = l->link)
        for (const bigvstringl *n : {l->optvalptr, l->charvalptr, l->langvalptr}) {
            while (n != nullptr && n->prev != nullptr) n = n->prev;
            for (; n != nullptr; n = n->link) nodes.insert(n);
        }
    return nodes;
}

TEST(OptionsStore, PackingRules) {
    struct Case {
        // A node has 8192 places. After 8172 characters 20 are free and the next value read goes
        // on there; after 8173 just 19 are left and it starts a new chain, although "yy" would
        // fit.
        int first_len;
        bool same_node;  // the second value goes on in the first value's node
    } cases[] = {{8171, true}, {8172, true}, {8173, false}, {8192, false}};
    for (const Case &c : cases) {
        List l;
        const std::string text = "A=" + std::string(c.first_len, 'x') + "\nB=yy\n";
        ASSERT_TRUE(read_text(text, &l.head));
        const option *b = l.head->link;
        EXPECT_EQ(l.head->optvalbase, 0);
        EXPECT_EQ(b->optvalptr == l.head->optvalptr, c.same_node) << c.first_len;
        EXPECT_EQ(b->optvalbase, c.same_node ? c.first_len : 0) << c.first_len;
        EXPECT_EQ(value_of(b), "yy");
    }
    // A value over a full node links a new node after it; the next value goes
    // on there, and an empty value has base -1.
    List l;
    // The value has 8300 characters: 8192 fill the first node and 108 go to the second, which is
    // where B then starts.
    ASSERT_TRUE(read_text("A=" + std::string(8000, 'a') + "\\\n" + std::string(300, 'b') + "\nB=c\nE=\n", &l.head));
    const option *a = l.head, *b = a->link, *e = b->link;
    ASSERT_NE(a->optvalptr->link, nullptr);
    EXPECT_EQ(a->optvalptr->val.length, 8192);
    EXPECT_EQ(a->optvalptr->link->prev, a->optvalptr);
    EXPECT_EQ(b->optvalptr, a->optvalptr->link);
    EXPECT_EQ(b->optvalbase, 108);
    EXPECT_EQ(e->optvalbase, -1);
    EXPECT_EQ(e->optvallen, 0);
    EXPECT_EQ(value_of(a), std::string(8000, 'a') + std::string(300, 'b'));

    // put_option_string shares the first record's node while it has room.
    List p;
    vstring n = vs("N"), v = vs(std::string(200, 'v'));
    ASSERT_TRUE(read_text("A=" + std::string(8150, 'a') + "\n", &p.head));
    put_option_string(&p.head, &n, &v);  // 42 free: more than 20, shared and overflowing
    EXPECT_EQ(p.head->optvalptr, p.head->link->optvalptr);
    EXPECT_EQ(value_of(p.head), std::string(200, 'v'));
    List q;
    // Leaves 8192 - 8175 = 17 places. The value of 10 characters below takes the free space down
    // to 7.
    ASSERT_TRUE(read_text("A=" + std::string(8175, 'a') + "\n", &q.head));
    vstring small = vs("0123456789"), large = vs(std::string(30, 'z'));
    put_option_string(&q.head, &n, &small);  // 17 free, fits: shared
    EXPECT_EQ(q.head->optvalptr, q.head->link->optvalptr);
    put_option_string(&q.head, &n, &large);  // 7 free, does not fit: a new chain
    EXPECT_NE(q.head->optvalptr, q.head->link->optvalptr);
    EXPECT_EQ(q.head->optvalbase, 0);
}

// Disposal gives back every node exactly once (the sanitizer build also
// catches double frees and leaks here).
TEST(OptionsStore, DisposeFreesEveryChainOnce) {
    // Empties the free lists first, so that the count at the end comes from this test alone.
    flush_lookaside_caches();
    ASSERT_EQ(vorl::lookaside_count(vorl::lookaside_bigvstringl), 0);
    List l;
    std::string text;
    // The lengths run from 1500 to 9200 characters, so some values share a node and others cross
    // from one into the next.
    for (int i = 0; i < 12; ++i) text += "V" + std::to_string(i) + "=" + std::string(1500 + 700 * i, 'a' + i) + "\n";
    ASSERT_TRUE(read_text(text, &l.head));
    vstring n = vs("P"), v = vs("pp");
    // Puts the same name five times, so four of the records are replaced, and their storage must
    // still be given back once.
    for (int i = 0; i < 5; ++i) put_option_string(&l.head, &n, &v);
    List copy;
    cat_options(&copy.head, l.head);
    hash_options(l.head);
    hash_options(copy.head);
    // Counted before the disposal, as the nodes cannot be walked afterwards.
    const size_t nodes = nodes_of(l.head).size() + nodes_of(copy.head).size();
    // The comparison at the end holds only while the free list keeps each node it is given, so the
    // total is bounded first.
    ASSERT_LT(nodes, 65u);
    dispose_options(&l.head);
    dispose_options(&copy.head);
    // The head is set to null, so the destructor of List finds an empty list later on.
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(static_cast<size_t>(vorl::lookaside_count(vorl::lookaside_bigvstringl)), nodes);
}

// With the free lists bypassed every node goes straight back to the heap, so
// the sanitizer build sees any chain freed twice or never.
TEST(OptionsStore, DisposeStraightToTheHeap) {
    // The setting holds for the whole process and is taken back after the loop, so that later
    // tests use the free lists again.
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        List l, copy;
        std::string text;
        // Up to 8999 characters, so some values need a second node and others are empty.
        for (int i = 0; i < 8; ++i) text += "V" + std::to_string(i) + "=" + std::string(rng() % 9000, 'x') + "\n";
        ASSERT_TRUE(read_text(text, &l.head));
        vstring n = vs("P"), v = vs(std::string(rng() % 252, 'p')), rep = name_len("V1", -2);
        put_option_string(&l.head, &n, &v);
        put_option_string(&l.head, &rep, &v);
        cat_options(&copy.head, l.head);
        cat_options(&copy.head, copy.head);
        ASSERT_TRUE(read_text("W=" + std::string(rng() % 9000, 'w') + "\n", &copy.head));
        vstring del = vs("V3");
        delete_option(copy.head, &del);
        // The list is hashed, changed by a put and hashed again, so a table left over from before
        // the change must be freed as well. Both lists are disposed of at the end of each round.
        hash_options(copy.head);
        put_option_string(&copy.head, &n, &v);
        hash_options(copy.head);
    }
    os_environment.malloc_check &= ~OS_MALLOC_BYPASS_CACHES;
}

// ---- writing ---------------------------------------------------------------

TEST(OptionsWrite, LineForms) {
    struct Case {
        std::string text;  // read with read_options_func, so no references
        // A line holds at most 250 characters before its closing backslash: 598 characters split
        // into 248 after "A=", then 250 and 100. A value holding a backslash is followed by an
        // empty line, and one that ends in a backslash gets a second, which the reader takes as a
        // continuation closed by that line. A header cannot be continued and is cut. When moving
        // the split back finds no usable place, as with 400 '#', the rest of the value is dropped.
        std::string out;
    } cases[] = {
        {"A=" + std::string(598, 'v'),
         "A=" + std::string(248, 'v') + "\\\n" + std::string(250, 'v') + "\\\n" + std::string(100, 'v') + "\n"},
        {"B=ab\\\\", "B=ab\\\\\n\n"},
        {"C=a\\b", "C=a\\b\n\n"},
        {"[service=smtp]", "[service=smtp]\n"},
        {"[name]", "[name=]\n"},
        {"[g=" + std::string(300, 'g') + "]", "[g=" + std::string(247, 'g') + "]\n"},
        {"E=", "E=\n"},
        // A split never leaves a comment or include character at a line start.
        {"D=" + std::string(247, 'd') + "x#<@!;y", "D=" + std::string(247, 'd') + "\\\nx#<@!;y\n"},
        {"D=" + std::string(248, 'd') + "#", "D=" + std::string(247, 'd') + "\\\nd#\n"},
        {"D=" + std::string(240, 'd') + std::string(20, '#') + "z",
         "D=" + std::string(239, 'd') + "\\\nd" + std::string(20, '#') + "z\n"},
        {"D=d" + std::string(400, '#'), "D=d" + std::string(247, '#') + "\n"},
    };
    for (const Case &c : cases) {
        // The lines come through the caller form, which leaves text such as "<" and "&/" alone.
        LineFeed feed{{c.text}};
        List l;
        ASSERT_TRUE(read_options_func(&feed, feed_line, &l.head, 0)) << c.text;
        EXPECT_EQ(written(l.head), c.out) << c.text;
    }
}

TEST(OptionsWrite, UnwritableTextIsLeftOut) {
    List l;
    // A value is written up to its first line break, so "one" and "x" remain. A name with a line
    // break would spoil the file, so its whole record is left out. B comes before A in the output
    // because each put goes to the front.
    vstring a = vs("A"), av = vs("one\ntwo"), b = vs("B"), bv = vs("x\ry"), bad = vs("N\nX"), ok = vs("ok");
    put_option_string(&l.head, &a, &av);
    put_option_string(&l.head, &b, &bv);
    put_option_string(&l.head, &bad, &ok);
    vstring g = vs("G");
    put_option_string(&l.head, &g, &ok);
    l.head->groupname = TRUE;  // a group header without a name cannot be read back
    l.head->optname.length = 0;
    EXPECT_EQ(written(l.head), "B=x\nA=one\n");
}

TEST(OptionsWrite, TailorReferencesAreEscaped) {
    vorl::test::Installation inst;
    inst.set_tailor("REFNAME", "expanded");
    // The reader finds the tailor file through this path, so it must be set before the first read.
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    List l;
    ASSERT_TRUE(read_text("R=&/REFNAME/\n", &l.head));
    EXPECT_EQ(records(l.head), (std::vector<Rec>{{"R", "expanded"}}));
    // Each "&/" is written as "&//", which reads back as the plain text "&/". So "&//" becomes
    // "&///" and "&&/" becomes "&&//", while a lone "&" stays. R is written with the value it was
    // expanded to, not as a reference.
    vstring n = vs("V&/"), v = vs("a&/REFNAME/&//&&/b&");
    put_option_string(&l.head, &n, &v);
    EXPECT_EQ(written(l.head), "V&//=a&//REFNAME/&///&&//b&\nR=expanded\n");
    List back;
    ASSERT_TRUE(read_text(written(l.head), &back.head));
    EXPECT_EQ(records(back.head), records(l.head));
}

// Takes the lines from collect_line. The default of fail_at is a size the list cannot reach, so no
// line is refused.
struct Collected {
    std::vector<std::string> lines;
    size_t fail_at = SIZE_MAX;
};
// Replies 9 for a line it has stored. At fail_at it replies 168 and stores nothing, so the count
// of lines is the count accepted.
rp_replyval collect_line(void *ctx, const vstring *line) {
    auto *c = static_cast<Collected *>(ctx);
    if (c->lines.size() == c->fail_at) return 168;
    c->lines.emplace_back(line->body, line->length);
    return 9;
}

TEST(OptionsWrite, ThroughTheCallerWriter) {
    List l;
    vstring a = vs("A"), b = vs("B"), c = vs("C"), bv = vs("x\\"), cv = vs("&/y/");
    const std::string big(300, 'q');
    vstring av = vs(big.substr(0, 252));
    // Put in reverse, since each put goes to the front of the list.
    put_option_string(&l.head, &c, &cv);
    put_option_string(&l.head, &b, &bv);
    put_option_string(&l.head, &a, &av);
    Collected all;
    EXPECT_EQ(write_options_func(l.head, &all, collect_line), 9);
    // The reference in C is not escaped here, in contrast to write_options, because the caller
    // form of the reader does not expand references. The 252 characters of A split into 248 and 4.
    EXPECT_EQ(all.lines, (std::vector<std::string>{"A=" + std::string(248, 'q') + "\\", "qqqq", "B=x\\\\", "",
                                                   "C=&/y/"}));
    Collected stopped;
    stopped.fail_at = 2;
    // The reply of the writer comes back unchanged, and no further line is offered after the
    // refusal.
    EXPECT_EQ(write_options_func(l.head, &stopped, collect_line), 168);
    EXPECT_EQ(stopped.lines.size(), 2u);
}

// Reports the first record that differs, not the whole lists.
void expect_same(const std::vector<Rec> &got, const std::vector<Rec> &want) {
    // EXPECT, not ASSERT, so that lists of different lengths are still compared up to the shorter
    // one and the first differing record is named.
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i])) {
            ADD_FAILURE() << "record " << i << ":\n got  " << got[i] << "\n want " << want[i];
            return;
        }
}

// Random lists written and read back give the same records.
TEST(OptionsWrite, RoundTripRandomLists) {
    vorl::test::Installation inst;
    // T must be defined so that a "&/T/" written without its escape would come back as "tailored"
    // and be noticed.
    inst.set_tailor("T", "tailored");
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    std::mt19937 rng(11);
    const std::string name_chars = "ABCXYZabcxyz019_-.$";
    // Backslashes, ampersands and blanks are repeated to make them frequent, as they and the
    // comment and include characters are what the splitting and escaping must handle.
    const std::string value_chars = "abc  \t\\\\\\&&//#!;<@=[]~%xyz09";
    auto pick = [&](const std::string &from, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += from[rng() % from.size()];
        return s;
    };
    for (int round = 0; round < 60; ++round) {
        List l;
        const int n = 1 + rng() % 25;
        for (int i = 0; i < n; ++i) {
            // The first 12 characters are letters, so no name begins with a digit or punctuation.
            // With up to 39 more the name stays below the limit of 80.
            const std::string name = pick(name_chars.substr(0, 12), 1) + pick(name_chars, rng() % 40);
            const size_t len = rng() % 4 == 0 ? rng() % 3000 : rng() % 60;
            std::string value = pick(value_chars, len);
            if (rng() % 5 == 0) value += "&/T/";
            bigvstring head;
            const std::string first = value.substr(0, std::min<size_t>(value.size(), 8192));
            biginitstring(&head, first.data(), static_cast<int32_t>(first.size()));
            vstring nm = vs(name);
            // A third of the names go in as repeated options, which places them at the end, behind
            // any header made earlier.
            if (rng() % 3 == 0) nm.length = -nm.length;
            put_option_bigstring(&l.head, &nm, &head, nullptr);
            if (rng() % 10 == 0) {
                vstring g = vs("grp" + name), gv = vs(pick(value_chars, rng() % 40));
                // The negative length puts the record at the end of the list, which is where the
                // loop below looks for it.
                g.length = -g.length;
                put_option_string(&l.head, &g, &gv);  // a repeated option, turned into a group
                option *last = l.head;
                while (last->link != nullptr) last = last->link;
                last->groupname = TRUE;
            }
        }
        // The list itself is the standard, not the generated values, since puts of the same name
        // replace each other.
        const std::vector<Rec> want = records(l.head);
        List back;
        ASSERT_TRUE(read_text(written(l.head), &back.head)) << written(l.head);
        expect_same(records(back.head), want);

        // The same round trip through the caller forms. Neither side escapes or expands
        // references, so a mismatch between the two would show here.
        Collected lines;
        ASSERT_EQ(write_options_func(l.head, &lines, collect_line), 9);
        LineFeed feed{lines.lines};
        List fback;
        ASSERT_TRUE(read_options_func(&feed, feed_line, &fback.head, 0));
        expect_same(records(fback.head), want);
        if (HasFailure()) break;
    }
}

// ---- logging ---------------------------------------------------------------

TEST(OptionsLog, SecretNames) {
    // PASSWORD counts even when run together with other letters, as in SMTPPASSWORD. KEY must
    // stand as a word of its own, next to punctuation or the ends of the name, so API-KEY.1 is
    // secret while KEYBOARD, MONKEY and KEYS are not. Case does not matter.
    struct Case {
        const char *name;
        bool secret;
    } cases[] = {{"PASSWORD", true},     {"ldap_password", true}, {"SMTPPASSWORD", true}, {"CLIENT_SECRET", true},
                 {"PassPhrase", true},   {"PRIVATE_KEY", true},   {"key", true},          {"API-KEY.1", true},
                 {"[TLS_KEY", true},     {"KEYBOARD", false},     {"MONKEY", false},      {"KEYS", false},
                 {"PORT", false},        {"", false},             {"PASS", false},        {"TURNKEYX", false}};
    for (const Case &c : cases) EXPECT_EQ(vorl::opt::is_secret_name(c.name), c.secret) << c.name;
}

TEST(OptionsLog, EchoAndDumpHideSecrets) {
    vorl::test::TempDir dir;
    const std::string base = dir.file("debug");
    // The debug stream takes over standard output: log in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set before option_log, so that the log is opened under this name.
        setenv("VORL_OUTPUT", base.c_str(), 1);
        // option_log returns the former setting, which must be 0 here and 3 at the second call.
        // The child cannot report through gtest, so each failure gets an exit status of its own.
        int status = option_log(3) == 0 ? 0 : 10;
        option *l = nullptr;
        if (!read_text("PORT=25\nLDAP_PASSWORD=hunter2\nPRIVATE_KEY=abc\\\nxyz\n[TLS_KEY=gsecret]\nKEYBOARD=qwerty\n", &l))
            status = 11;
        // Must fail at the line without '='. It adds to the list of the first reading, so the
        // second dump has an earlier record to start from.
        if (read_text("A=1\nbroken\n", &l)) status = 12;
        if (option_log(0) != 3) status = 13;
        dispose_options(&l);
        // _exit does not flush stdio, so without this the end of the log would be lost.
        fflush(nullptr);
        // Leaves without running destructors or exit handlers; a normal return would let the
        // child's copy of dir clean up and carry on with the remaining tests.
        _exit(status);
    }
    int status = -1;
    // The log is complete only once the child has ended.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    glob_t g;
    // The log file's name has a suffix after base, so it is looked up by pattern.
    ASSERT_EQ(glob((base + "-*").c_str(), 0, nullptr, &g), 0);
    const std::string out = vorl::test::read_file(g.gl_pathv[0]);
    globfree(&g);
    // "xyz" stands on the continuation line of PRIVATE_KEY, so the echo must remember that the
    // value it continues is secret; that line is shown as asterisks alone.
    for (const char *hidden : {"hunter2", "abc", "xyz", "gsecret"}) EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
    for (const char *shown :
         {"---- option file start ----------------------\n", "input: PORT=25\n", "input: LDAP_PASSWORD=********\n",
          "input: PRIVATE_KEY=********\n", "input: ********\n", "input: [TLS_KEY=********\n",
          "input: KEYBOARD=qwerty\n", "---- option file end ------------------------\n",
          "---- interpreted options start --------------\nPORT=25\nLDAP_PASSWORD=********\nPRIVATE_KEY=********\n"
          "[TLS_KEY=********]\nKEYBOARD=qwerty\n---- interpreted options end ----------------\n",
          "**** Error reading option file *********\n"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n---\n" << out;
    // The second dump starts at the record that was last before the reading.
    EXPECT_NE(out.find("interpreted options start --------------\nKEYBOARD=qwerty\nA=1\n"), std::string::npos) << out;
}

}  // namespace
