// tabs_test.cc - tab stops, the ruler and the conversions between tabs and
// blanks.
//
// Expansion and compression are checked against coreutils: ch_detab
// against expand, ch_entab against unexpand -a, ch_entbf against
// unexpand --first-only, over random lines, for regular stops and for the
// stop list 4,9,17 (coreutils counts columns from 0, so its stop 4 is our
// column 5).  The ruler, the widths of backspace and carriage return, the
// options and the values that are ignored are checked directly.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/charset/tabs.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::big;
using vorl::test::run_command;
using vorl::test::str;
using vorl::test::vs;

std::unique_ptr<ch_tabsettings> settings(int regular = 8) {
    auto t = std::make_unique<ch_tabsettings>();
    ch_initab(t.get());
    if (regular > 0) ch_regtab(regular, t.get());
    return t;
}

std::unique_ptr<ch_tabsettings> stop_list(std::initializer_list<int> columns) {
    auto t = settings(0);
    for (int c : columns) ch_settab(c, t.get());
    return t;
}

using Convert = void (*)(const bigvstring *, bigvstring *, const ch_tabsettings *, int *);

std::string run(Convert f, const std::string &in, const ch_tabsettings *t, int *count = nullptr) {
    bigvstring a = big(in), b;
    int local = 0;
    f(&a, &b, t, count != nullptr ? count : &local);
    return str(b);
}

// The lines, each ended by a line feed, through a coreutils command.
std::vector<std::string> through(const std::string &command, const std::vector<std::string> &lines) {
    char path[] = "/tmp/vorl-tabs-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    EXPECT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    int status = -1;
    const std::string out = run_command(command + " " + path, &status);
    unlink(path);
    EXPECT_EQ(status, 0) << command;
    std::vector<std::string> result;
    std::istringstream s(out);
    for (std::string l; std::getline(s, l);) result.push_back(l);
    return result;
}

// Random lines of letters, blanks and (with tabs) tab characters and
// backspaces.
std::vector<std::string> random_lines(unsigned seed, bool tabs) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    for (int n = 0; n < 300; ++n) {
        std::string line;
        const int length = static_cast<int>(rng() % 40);
        for (int i = 0; i < length; ++i) {
            const unsigned r = rng() % 10;
            if (r < 4)
                line += ' ';
            else if (r < 6 && tabs)
                line += '\t';
            else if (r == 6 && tabs)
                line += '\b';
            else
                line += static_cast<char>('a' + rng() % 26);
        }
        lines.push_back(line);
    }
    return lines;
}

// A tab may only stand where the stop list still has a stop ahead.
std::vector<std::string> list_lines(unsigned seed) {
    std::vector<std::string> lines;
    for (std::string l : random_lines(seed, true)) {
        // Cut each line before the first tab typed in column 18 or later.
        int col = 1;
        std::string kept;
        for (char c : l) {
            if (c == '\t') {
                if (col >= 18) break;
                col = col < 5 ? 5 : col < 10 ? 10 : 18;
            } else if (c == '\b') {
                if (col > 1) --col;
            } else {
                ++col;
            }
            kept += c;
        }
        lines.push_back(kept);
    }
    return lines;
}

struct Oracle {
    const char *command;
    std::unique_ptr<ch_tabsettings> tabs;
};

TEST(TabsOracle, DetabAgreesWithExpand) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("expand").empty(), "coreutils expand");
    std::vector<Oracle> oracles;
    oracles.push_back({"expand -t 8", settings(8)});
    oracles.push_back({"expand -t 3", settings(3)});
    oracles.push_back({"expand -t 4,9,17", stop_list({5, 10, 18})});
    for (size_t k = 0; k < oracles.size(); ++k) {
        const std::vector<std::string> lines = k == 2 ? list_lines(7) : random_lines(static_cast<unsigned>(k + 1), true);
        const std::vector<std::string> want = through(oracles[k].command, lines);
        ASSERT_EQ(want.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            int count = 0;
            EXPECT_EQ(run(ch_detab, lines[i], oracles[k].tabs.get(), &count), want[i])
                << oracles[k].command << " on [" << lines[i] << "]";
            EXPECT_EQ(count, static_cast<int>(std::count(lines[i].begin(), lines[i].end(), '\t')));
        }
    }
}

TEST(TabsOracle, EntabAgreesWithUnexpandAll) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("unexpand").empty(), "coreutils unexpand");
    std::vector<Oracle> oracles;
    oracles.push_back({"unexpand -a -t 8", settings(8)});
    oracles.push_back({"unexpand -a -t 4", settings(4)});
    oracles.push_back({"unexpand -t 4,9,17", stop_list({5, 10, 18})});
    for (size_t k = 0; k < oracles.size(); ++k) {
        std::vector<std::string> lines = random_lines(static_cast<unsigned>(k + 11), false);
        // And the lines that expand makes of tabbed text.
        for (const std::string &l : through("expand -t 8", random_lines(static_cast<unsigned>(k + 21), true)))
            if (l.find('\b') == std::string::npos) lines.push_back(l);
        // Past the last stop of a list coreutils writes a whole run of
        // blanks as blanks, also the part that ends on that stop; lines of
        // the list run stay before it (16 characters end in column 17).
        if (k == 2)
            for (std::string &l : lines) l.resize(std::min<size_t>(l.size(), 16));
        const std::vector<std::string> want = through(oracles[k].command, lines);
        ASSERT_EQ(want.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            int count = 0;
            const std::string got = run(ch_entab, lines[i], oracles[k].tabs.get(), &count);
            EXPECT_EQ(got, want[i]) << oracles[k].command << " on [" << lines[i] << "]";
            EXPECT_EQ(count, static_cast<int>(std::count(got.begin(), got.end(), '\t')));
        }
    }
}

// ch_entbf keeps the blanks where a tab would end exactly at the first
// character (and uses no tab for fewer than three blanks); unexpand
// --first-only writes a tab there.  Those lines are exactly the ones whose
// first character (for a line of blanks, its end) stands on a stop: for stops every 8, 8 and 16 leading
// blanks; for stops every 4, 4, 8, 12, 16 and 20.
TEST(TabsOracle, EntbfAgreesWithUnexpandFirstOnly) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("unexpand").empty(), "coreutils unexpand");
    struct Run {
        int inc;
        std::vector<int> differing;
    };
    for (const Run &r : {Run{8, {8, 16}}, Run{4, {4, 8, 12, 16, 20}}}) {
        auto tabs = settings(r.inc);
        std::vector<std::string> lines;
        for (int n = 0; n <= 20; ++n) {
            lines.push_back(std::string(static_cast<size_t>(n), ' ') + "x  y   z");
            lines.push_back(std::string(static_cast<size_t>(n), ' '));
        }
        for (const std::string &l : random_lines(31, false)) lines.push_back(l);
        const std::vector<std::string> want =
            through("unexpand --first-only -t " + std::to_string(r.inc), lines);
        ASSERT_EQ(want.size(), lines.size());
        std::vector<int> differing;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string got = run(ch_entbf, lines[i], tabs.get());
            if (got == want[i]) continue;
            // A line of blanks counts as if a character followed it.
            const size_t n = std::min(lines[i].find_first_not_of(' '), lines[i].size());
            differing.push_back(static_cast<int>(n));
            // Ours: the tabs that end before the first character, then blanks.
            const size_t tabs_used = (n - 1) / static_cast<size_t>(r.inc);
            const std::string lead = n < 3 ? std::string(n, ' ')
                                           : std::string(tabs_used, '\t') +
                                                 std::string(n - tabs_used * static_cast<size_t>(r.inc), ' ');
            EXPECT_EQ(got, lead + lines[i].substr(n)) << "[" << lines[i] << "]";
        }
        std::sort(differing.begin(), differing.end());
        differing.erase(std::unique(differing.begin(), differing.end()), differing.end());
        EXPECT_EQ(differing, r.differing) << "stops every " << r.inc;
    }
}

TEST(Tabs, ExpansionAndCompressionCases) {
    auto t = settings(8);
    EXPECT_EQ(t->tabstops[0], 9);
    int count = 0;
    EXPECT_EQ(run(ch_detab, "a\tb", t.get(), &count), "a       b");
    EXPECT_EQ(count, 1);
    count = 0;
    EXPECT_EQ(run(ch_entab, "a       b", t.get(), &count), "a\tb");
    EXPECT_EQ(count, 1);
    count = 0;
    EXPECT_EQ(run(ch_entab, "a        b", t.get(), &count), "a\t b");
    EXPECT_EQ(count, 1);
    count = 0;
    EXPECT_EQ(run(ch_entbf, "        x", t.get(), &count), "        x");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(run(ch_entbf, "          x  y", t.get(), &count), "\t  x  y");
    EXPECT_EQ(count, 1);
    // Only leading tabs expand with ch_detbf; later ones are copied.
    count = 0;
    EXPECT_EQ(run(ch_detbf, " \tx\ty", t.get(), &count), "        x\ty");
    EXPECT_EQ(count, 1);
    // rcount is optional.
    bigvstring a = big("\t"), b;
    ch_detab(&a, &b, t.get(), nullptr);
    EXPECT_EQ(str(b), std::string(8, ' '));
    // The source may be the result.
    a = big("a\tb");
    ch_detab(&a, &a, t.get(), nullptr);
    EXPECT_EQ(str(a), "a       b");
}

// Backspace moves back one column (not before column 1); carriage return
// goes back to column 1; other controls take no column.
TEST(Tabs, ControlWidths) {
    auto t = settings(8);
    struct Case {
        const char *in;
        const char *out;
    };
    for (const Case &c : {Case{"ab\b\tc", "ab\b       c"}, Case{"\b\tc", "\b        c"},
                          Case{"abcdef\r\tx", "abcdef\r        x"}, Case{"ab\001\tc", "ab\001      c"},
                          Case{"abcdefghij\r\b\tx", "abcdefghij\r\b        x"}}) {
        EXPECT_EQ(run(ch_detab, c.in, t.get()), c.out) << c.in;
    }
}

std::vector<std::string> ruler(const ch_tabsettings *t, int startcol) {
    static std::vector<std::string> *lines;
    std::vector<std::string> out;
    lines = &out;
    ch_tabdsp(t, startcol, [](const bigvstring *line) { lines->push_back(str(*line)); });
    return out;
}

TEST(Tabs, Ruler) {
    auto t = settings(0);
    t->maxcol = 12;
    ch_wiptab(t.get());
    ch_regtab(4, t.get());
    EXPECT_EQ(ruler(t.get(), 1), (std::vector<std::string>{"000000000111", "123456789012", "    T   T  T"}));
    EXPECT_EQ(ruler(t.get(), 3), (std::vector<std::string>{"0000000111", "3456789012", "  T   T  T"}));
    EXPECT_EQ(ruler(t.get(), 13), std::vector<std::string>{});
    t->maxcol = 9;
    ch_wiptab(t.get());
    ch_settab(4, t.get());
    EXPECT_EQ(ruler(t.get(), 1), (std::vector<std::string>{"123456789", "   T    T"}));
    t->maxcol = 120;
    ch_wiptab(t.get());
    const std::vector<std::string> r = ruler(t.get(), 95);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], std::string(5, '0') + std::string(21, '1'));
    EXPECT_EQ(r[1], "99999" + std::string(10, '0') + std::string(10, '1') + "2");
    EXPECT_EQ(r[3], std::string(25, ' ') + "T");
}

TEST(Tabs, SetAndClearStops) {
    auto t = settings(8);
    ch_clrtab(9, t.get());
    EXPECT_EQ(t->tabstops[0], 17);
    EXPECT_EQ(t->tabstops[8], 17);
    ch_settab(4, t.get());
    EXPECT_EQ(t->tabstops[0], 4);
    EXPECT_EQ(t->tabstops[3], 17);
    ch_wiptab(t.get());
    EXPECT_EQ(t->tabstops[0], 8192);
}

// Columns outside 1 to maxcol and increments of 0 or less change nothing;
// the tab from the last column never loops.
TEST(Tabs, GuardedValues) {
    auto t = settings(8);
    auto before = std::make_unique<ch_tabsettings>(*t);
    for (int col : {0, -5, 8193, 1 << 30}) {
        ch_settab(col, t.get());
        ch_clrtab(col, t.get());
    }
    ch_regtab(0, t.get());
    ch_regtab(-3, t.get());
    EXPECT_EQ(std::memcmp(t.get(), before.get(), sizeof *t), 0);

    t->maxcol = 10;
    ch_wiptab(t.get());
    ch_regtab(8, t.get());
    int count = 0;
    const std::string line = "abcdefghi" + std::string(6, ' ') + "x";
    EXPECT_EQ(run(ch_entab, line, t.get(), &count), line) << "blanks past the last column are kept";
    EXPECT_EQ(run(ch_entab, "ab       ", t.get(), &count), "ab\t\t") << "the tab from column 9 reaches the last";
    EXPECT_EQ(run(ch_entab, "ab        ", t.get(), &count), "ab        ");
    EXPECT_EQ(run(ch_entbf, std::string(12, ' ') + "x", t.get(), &count), std::string(12, ' ') + "x");
    EXPECT_EQ(run(ch_detab, "abcdefghijkl\t\tx", t.get()), "abcdefghijklx");
}

struct Options {
    option *list = nullptr;
    ~Options() { dispose_options(&list); }
    Options &set(const char *name, const char *value) {
        vstring n = vs(name), v = vs(value);
        put_option_string(&list, &n, &v);
        return *this;
    }
};

TEST(Tabs, OptionSettings) {
    auto t = std::make_unique<ch_tabsettings>();
    {
        Options o;
        ch_opttab(&o.list, t.get());
        EXPECT_EQ(t->maxcol, 8192);
        EXPECT_EQ(t->tabstops[0], 9);
        EXPECT_EQ(t->tabstops[8], 17);
        EXPECT_EQ(t->tabchar, 9);
    }
    {
        Options o;
        o.set("TAB_MAXCOLS", "9000");
        ch_opttab(&o.list, t.get());
        EXPECT_EQ(t->maxcol, 8192);
    }
    {
        Options o;
        o.set("TAB_MAXCOLS", "40").set("tab_char", "124");
        ch_opttab(&o.list, t.get());
        EXPECT_EQ(t->maxcol, 40);
        EXPECT_EQ(t->tabstops[32], 40);
        EXPECT_EQ(t->tabstops[31], 33);
        EXPECT_EQ(run(ch_detab, "a|b", t.get()), "a       b");
    }
    {
        Options o;
        o.set("TAB_STOPS", "0, 4, 9:10,17");
        ch_opttab(&o.list, t.get());
        EXPECT_EQ(t->tabstops[0], 4);
        EXPECT_EQ(t->tabstops[3], 9);
        EXPECT_EQ(t->tabstops[8], 10);
        EXPECT_EQ(t->tabstops[9], 17);
        EXPECT_EQ(t->tabstops[16], 8192);
    }
    {
        Options o;
        o.set("TAB_REGULAR", "5").set("TAB_STOPS", "3");
        ch_opttab(&o.list, t.get());
        EXPECT_EQ(t->tabstops[0], 3);
        EXPECT_EQ(t->tabstops[2], 6);
        EXPECT_EQ(t->tabstops[5], 11);
    }
    for (const char *bad : {"0", "-4"}) {
        Options o;
        o.set("TAB_REGULAR", bad).set("TAB_MAXCOLS", "0");
        ch_opttab(&o.list, t.get());
        EXPECT_EQ(t->maxcol, 8192);
        EXPECT_EQ(t->tabstops[0], 8192) << "TAB_REGULAR=" << bad << " sets no stops";
    }
}

}  // namespace
