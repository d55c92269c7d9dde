// alias_members_test.cc - the members of an alias handed out one at a time:
// the subaddress put into member patterns (one table of patterns, every
// look-behind state, element selection, cancelled and dropped insertions,
// the cut at 252 characters), and the next member taken from site-a's
// alias file entries, from a list file read through a URL context (with an
// include line; the context goes back to its free list at the end) and
// from one line of items, with MAIL_OFF members passed over in any case of
// letters only when asked, and the raw member kept beside the result.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/alias_tables.h"
#include "support/testkit.h"
#include "vorl/address/alias.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::big;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// ---- subaddress insertion ----

// One row: with subaddress character sub_char (NUL: no configuration),
// pattern and subaddress (length -1 when negative) give want.
struct CatCase {
    char sub_char;
    std::string pattern;
    std::string subaddress;
    int32_t subaddress_length;  // -2: the text's own length
    std::string want;
    const char *what;
};

std::ostream &operator<<(std::ostream &o, const CatCase &c) {
    return o << "'" << c.sub_char << "' " << c.pattern << " / " << c.subaddress << " (" << c.what << ")";
}

constexpr int32_t kOwn = -2;

// The master record a row runs under: nothing but the subaddress character.
class AliasMembersCat : public ::testing::Test {
  protected:
    void TearDown() override { mm_master_table = nullptr; }
    void configure(char sub_char) {
        if (sub_char == '\0') {
            mm_master_table = nullptr;
            return;
        }
        if (!record_) record_ = std::make_unique<mm_master_record>();
        record_->mailer_configuration.subaddress_char[0] = sub_char;
        mm_master_table = record_.get();
    }
    static std::string cat(const std::string &start, const std::string &pattern, const vstring *sub,
                           int32_t length = -1) {
        vstring addr = vs(start);
        mm_catsubaddress(&addr, pattern.data(), length < 0 ? static_cast<int32_t>(pattern.size()) : length,
                         sub);
        EXPECT_LE(addr.length, VSTRING_CAPACITY);
        return str(addr);
    }
    std::unique_ptr<mm_master_record> record_;
};

TEST_F(AliasMembersCat, PatternsGiveTheirMembersInEveryLookBehindState) {
    const std::vector<CatCase> cases = {
        // The documented patterns.
        {'+', "local+*@example.com", "x", kOwn, "local+x@example.com", "separator and mark"},
        {'+', "local+*@example.com", "", kOwn, "local@example.com", "empty: separator dropped too"},
        {'+', "local+*1@example.com", "a+b", kOwn, "local+b@example.com", "digit 1 picks b"},
        {'+', "local+**@example.com", "x", kOwn, "local+*@example.com", "second star cancels"},
        {'+', "lo**cal@example.com", "x", kOwn, "lo**cal@example.com", "stars inside a word stay"},
        // Component starts: the pattern's start, "!", "%" and ":".
        {'+', "*@example.com", "x", kOwn, "x@example.com", "mark at the start"},
        {'+', "*@example.com", "", kOwn, "@example.com", "empty at the start"},
        {'+', "relay!*", "x", kOwn, "relay!x", "after !"},
        {'+', "user%*@example.com", "x", kOwn, "user%x@example.com", "after %"},
        {'+', "list:*@example.com", "x", kOwn, "list:x@example.com", "after :"},
        {'+', "a!b*@c", "x", kOwn, "a!b*@c", "a letter ends the component start"},
        {'+', "**@b", "x", kOwn, "*@b", "cancel without a separator"},
        // The separators.
        {'+', "a/*@b", "x", kOwn, "a/x@b", "/"},
        {'+', "a=*@b", "x", kOwn, "a=x@b", "="},
        {'-', "a-*@b", "x", kOwn, "a-x@b", "the subaddress character"},
        {'-', "a+*@b", "x", kOwn, "a+x@b", "+ with another subaddress character"},
        {'+', "a-*@b", "x", kOwn, "a-*@b", "- is no separator unless configured"},
        {'\0', "a+*@b", "x", kOwn, "a+x@b", "no configuration: + still separates"},
        {'+', "a++*@b", "x", kOwn, "a++x@b", "the first of two separators is written"},
        {'+', "a+b=c/d@e", "x", kOwn, "a+b=c/d@e", "separators without a mark are copied"},
        {'+', "a+", "x", kOwn, "a+", "a separator at the end"},
        {'+', "a+*", "x", kOwn, "a+x", "a mark at the end"},
        {'+', "a*@b", "x", kOwn, "a*@b", "a star after a letter"},
        {'+', "a+***@b", "x", kOwn, "a+**@b", "a third star is copied"},
        {'+', "ldap:///o=s?mail?sub?(x=y)", "x", kOwn, "ldap:///o=s?mail?sub?(x=y)", "a URL member"},
        // Element selection: 0-based, by the subaddress character, first digit only.
        {'+', "a+*0@b", "p+q+r", kOwn, "a+p@b", "element 0"},
        {'+', "a+*2@b", "p+q+r", kOwn, "a+r@b", "element 2"},
        {'-', "a+*1@b", "p-q", kOwn, "a+q@b", "elements split by -"},
        {'+', "a+*12@b", "p+q+r", kOwn, "a+q2@b", "only the first digit selects"},
        {'+', "a+*5@b", "p+q", kOwn, "a+@b", "a missing element writes the separator only"},
        {'+', "a+*1@b", "", kOwn, "a@b", "empty: separator, mark and digit dropped"},
        {'+', "*1@b", "p+q", kOwn, "q@b", "digit after a mark at the start"},
        {'+', "a+1*@b", "x", kOwn, "a+1*@b", "a digit before the star"},
        {'+', "a+*1*@b", "p+q", kOwn, "a+*@b", "a star after the digit cancels"},
        {'+', "a+*1", "p+q", kOwn, "a+q", "a selection at the end"},
        // Empty, negative and null subaddresses count as empty.
        {'+', "a+b@c", "", kOwn, "a+b@c", "empty: a plain separator stays"},
        {'+', "a+*@b", "x", -1, "a@b", "negative length: as empty"},
    };
    for (const CatCase &c : cases) {
        configure(c.sub_char);
        vstring sub = vs(c.subaddress);
        if (c.subaddress_length != kOwn) sub.length = c.subaddress_length;
        EXPECT_EQ(cat("", c.pattern, &sub), c.want) << c;
    }
    configure('+');
    EXPECT_EQ(cat("", "a+*@b", nullptr), "a@b");
    // Appending to what addr holds; a pattern length of 0 or less appends nothing.
    vstring x = vs("x");
    EXPECT_EQ(cat("to: ", "a+*@b", &x), "to: a+x@b");
    EXPECT_EQ(cat("keep", "a+*@b", &x, 0), "keep");
    vstring addr = vs("keep");
    mm_catsubaddress(&addr, "a+*@b", -5, &x);
    mm_catsubaddress(&addr, nullptr, 5, &x);
    EXPECT_EQ(str(addr), "keep");
    // Only length characters of the pattern are read.
    EXPECT_EQ(cat("", "a+*@b", &x, 3), "a+x");
}

TEST_F(AliasMembersCat, ResultsAreCutSilentlyAt252Characters) {
    configure('+');
    const std::string long_sub(252, 's');
    vstring sub = vs(long_sub);
    const std::string pattern = std::string(100, 'p') + "+*@example.com";
    const std::string full = std::string(100, 'p') + "+" + long_sub + "@example.com";
    EXPECT_EQ(cat("", pattern, &sub), full.substr(0, 252));
    // A nearly full addr takes what fits of separator, subaddress and tail.
    const std::string start(250, 'a');
    EXPECT_EQ(cat(start, "+*@b", &sub), start + "+s");
    EXPECT_EQ(cat(std::string(252, 'a'), "+*@b", &sub), std::string(252, 'a'));
    // An element near the end.
    vstring parts = vs("p+" + std::string(200, 'q'));
    const std::string head(100, 'a');
    EXPECT_EQ(cat(head, "+*1", &parts), (head + "+" + std::string(200, 'q')).substr(0, 252));
}

// ---- the next member ----

// The members one lookup state hands out, each with its raw text.
struct Member {
    std::string addr, raw;
    bool operator==(const Member &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Member &m) { return o << "{" << m.addr << " | " << m.raw << "}"; }
using Members = std::vector<Member>;

// The subaddress of a call: its text, or none (negative length).
struct Sub {
    std::string text;
    bool none = false;
};
const Sub kNoSub{"", true};

class AliasMembers : public ::testing::Test {
  protected:
    void TearDown() override {
        if (started_) mm_end(TRUE);
    }
    // Lays site-a out, appends alias lines to its include file aliases_more
    // and option lines to option.dat, and starts the configuration.
    void start(const std::string &aliases = "", const std::string &options = "") {
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
        if (!aliases.empty()) {
            const std::string more = vorl::test::read_file(inst_.table() + "/aliases_more");
            ASSERT_FALSE(more.empty());
            inst_.write_table("aliases_more", more + aliases);
        }
        if (!options.empty()) {
            const std::string dat = vorl::test::read_file(inst_.table() + "/option.dat");
            ASSERT_FALSE(dat.empty());
            inst_.write_table("option.dat", dat + options);
        }
        ASSERT_TRUE(vorl::test::start_configuration());
        started_ = true;
        m_ = mm_master_table;
        ASSERT_NE(m_, nullptr);
    }
    // The members of alias name from the alias file entries.
    Members pool(const std::string &name, const Sub &sub, bool mail_off) {
        const int32_t k = vorl::test::alias_entry(m_, name);
        EXPECT_GT(k, 0) << name;
        if (k <= 0) return {};
        int32_t entry = m_->alias_map[k - 1];
        return drain(&entry, m_->alias_map[k], nullptr, mm_using_pool, nullptr, sub, mail_off);
    }
    // Every member of one lookup state, up to a bound.
    static Members drain(int32_t *entry, int32_t last, int32_t *index, int32_t using_, bigvstring *line,
                         const Sub &sub, bool mail_off) {
        vstring s = vs(sub.text);
        if (sub.none) s.length = -1;
        bigvstring empty_line = big("");
        if (line == nullptr) line = &empty_line;
        int32_t lineptr = 1, unused_entry = 0, unused_index = 0;
        if (entry == nullptr) entry = &unused_entry;
        if (index == nullptr) index = &unused_index;
        Members out;
        vstring addr, raw;
        while (out.size() < 50 && mmc_next_user(&addr, &raw, entry, last, nullptr, index, using_, line, &lineptr, &s,
                                                mail_off ? TRUE : FALSE) == 1)
            out.push_back({str(addr), str(raw)});
        EXPECT_EQ(addr.length, 0);  // exhausted: addr and raw emptied
        EXPECT_EQ(raw.length, 0);
        return out;
    }
    static std::vector<int32_t> free_list(int32_t type) { return vorl::test::url_free_list(type); }
    // Opens a list as the alias lookup does (plain file names, "-LOCKED").
    static int32_t open_list(const std::string &path) {
        vstring url = vs("file:" + path);
        int32_t uind = 0;
        EXPECT_EQ(mmc_open_url(nullptr, &uind, &url, MM_URL_PLAIN_FILE_NAMES | MM_URL_REFUSE_LOCKED), 1) << path;
        return uind;
    }

    Installation inst_;
    mm_master_record *m_ = nullptr;
    bool started_ = false;
};

// Site-a's own aliases hand out the members the start-up test reads back,
// in order; without a mark the subaddress changes nothing but the raw text
// is kept.
TEST_F(AliasMembers, ThePoolHandsOutSiteAsAliasMembersInOrder) {
    ASSERT_TRUE(inst_.start_site_a());
    started_ = true;
    m_ = mm_master_table;
    ASSERT_NE(m_, nullptr);
    for (const char *name : {"postmaster", "staff", "\"help:desk\"", "directory", "senders", "abuse"}) {
        const int32_t k = vorl::test::alias_entry(m_, name);
        ASSERT_GT(k, 0) << name;
        Members plain, kept;
        for (const std::string &member : vorl::test::alias_members(m_, k)) {
            plain.push_back({member, ""});
            kept.push_back({member, member});
        }
        EXPECT_EQ(pool(name, kNoSub, true), plain) << name;
        EXPECT_EQ(pool(name, {"x"}, true), kept) << name;
    }
    EXPECT_EQ(pool("staff", kNoSub, false).size(), 4u);
    // A state outside the member table hands out nothing.
    int32_t entry = 0;
    EXPECT_TRUE(drain(&entry, 5, nullptr, mm_using_pool, nullptr, kNoSub, false).empty());
    entry = m_->alias_member_use + 1;
    EXPECT_TRUE(drain(&entry, entry + 3, nullptr, mm_using_pool, nullptr, kNoSub, false).empty());
    entry = 3;
    EXPECT_TRUE(drain(&entry, 3, nullptr, mm_using_pool, nullptr, kNoSub, false).empty());
    EXPECT_EQ(entry, 3);
    // An unknown source gives nothing.
    EXPECT_TRUE(drain(&entry, 9, nullptr, 7, nullptr, kNoSub, false).empty());
}

// Marks take site-a's subaddress character "-" (SUBADDRESS_CHAR=45) as
// separator and element delimiter; MAIL_OFF members go in any case only
// with the test on.
TEST_F(AliasMembers, ThePoolPutsTheSubaddressInAndPassesOverMailOff) {
    start("owners: alice-*@site-a.example, bob+*1@partner.example, carol (NOMAIL)@partner.example, \\\n"
          "  dave@site-a.example (nomail), \"Erin (NoMail)\"@site-a.example, frank@site-a.example\n");
    EXPECT_EQ(m_->mailer_configuration.subaddress_char[0], '-');
    EXPECT_EQ(str(m_->mail_off), "(NOMAIL)");
    const Members with_test = {
        {"alice-x-y@site-a.example", "alice-*@site-a.example"},
        {"bob+y@partner.example", "bob+*1@partner.example"},
        {"frank@site-a.example", "frank@site-a.example"},
    };
    EXPECT_EQ(pool("owners", {"x-y"}, true), with_test);
    const Members without_test = {
        {"alice-x-y@site-a.example", "alice-*@site-a.example"},
        {"bob+y@partner.example", "bob+*1@partner.example"},
        {"carol (NOMAIL)@partner.example", "carol (NOMAIL)@partner.example"},
        {"dave@site-a.example (nomail)", "dave@site-a.example (nomail)"},
        {"\"Erin (NoMail)\"@site-a.example", "\"Erin (NoMail)\"@site-a.example"},
        {"frank@site-a.example", "frank@site-a.example"},
    };
    EXPECT_EQ(pool("owners", {"x-y"}, false), without_test);
    // An empty subaddress drops the marks with their separators; no
    // subaddress hands the members out as written, raw text empty.
    const Members empty = {
        {"alice@site-a.example", "alice-*@site-a.example"},
        {"bob@partner.example", "bob+*1@partner.example"},
        {"frank@site-a.example", "frank@site-a.example"},
    };
    EXPECT_EQ(pool("owners", {""}, true), empty);
    const Members none = {
        {"alice-*@site-a.example", ""},
        {"bob+*1@partner.example", ""},
        {"frank@site-a.example", ""},
    };
    EXPECT_EQ(pool("owners", kNoSub, true), none);
}

// A MAIL_OFF option given empty passes nothing over: an empty text would
// be found in every member and empty every list.
TEST_F(AliasMembers, AnEmptyMailOffTextPassesNothingOver) {
    start("owners: alice@site-a.example, carol (NOMAIL)@partner.example\n", "MAIL_OFF=\n");
    ASSERT_EQ(m_->mail_off.length, 0);
    EXPECT_EQ(pool("owners", kNoSub, true).size(), 2u);
    bigvstring line = big("a@b, c@d");
    EXPECT_EQ(drain(nullptr, 0, nullptr, mm_using_line, &line, {"x"}, true).size(), 2u);
}

// A list file of site-a's table directory, read through a URL context with
// its include line; at the end the context is closed onto its free list
// and its number forgotten.
TEST_F(AliasMembers, AListFileHandsOutItsItemsAndGivesItsContextBack) {
    start();
    const std::vector<int32_t> free_before = free_list(mm_url_file);
    const std::vector<int32_t> none_before = free_list(mm_url_none);
    int32_t uind = open_list(inst_.table() + "/list_senders");
    ASSERT_GT(uind, 0);
    EXPECT_EQ(mm_url_contexts[uind].url_inuse, TRUE);
    bigvstring line = big("");
    const Members senders = {
        {"alice@site-a.example", "alice@site-a.example"},
        {"bob@partner.example", "bob@partner.example"},
        {"carol@partner.example", "carol@partner.example"},  // from the include file list_more
    };
    const int32_t opened = uind;
    EXPECT_EQ(drain(nullptr, 0, &uind, mm_using_file, &line, {"x"}, true), senders);
    EXPECT_EQ(uind, 0);
    EXPECT_EQ(mm_url_contexts[opened].url_inuse, FALSE);
    std::vector<int32_t> free_after = free_list(mm_url_file);
    ASSERT_FALSE(free_after.empty());
    EXPECT_EQ(free_after.front(), opened);
    EXPECT_EQ(free_after.size() + free_list(mm_url_none).size(), free_before.size() + none_before.size());
    // A further call reads nothing and closes nothing again.
    EXPECT_TRUE(drain(nullptr, 0, &uind, mm_using_file, &line, {"x"}, true).empty());
    EXPECT_EQ(free_list(mm_url_file), free_after);
    // The context handed out again to another list is neither read nor
    // closed through the exhausted state.
    const int32_t other = open_list(inst_.table() + "/list_more");
    ASSERT_EQ(other, opened);  // the head of the file list
    EXPECT_TRUE(drain(nullptr, 0, &uind, mm_using_file, &line, {"x"}, true).empty());
    EXPECT_EQ(mm_url_contexts[other].url_inuse, TRUE);
    int32_t live = other;
    line = big("");
    EXPECT_EQ(drain(nullptr, 0, &live, mm_using_file, &line, {"x"}, true),
              (Members{{"carol@partner.example", "carol@partner.example"}}));
}

// Comma-separated items over several lines: empty items, blank and comment
// lines passed over, a backslash continuing an item's line, marks and
// MAIL_OFF as in the pool.
TEST_F(AliasMembers, AListFileSplitsItsLinesIntoItems) {
    start();
    const std::string path = inst_.write_table(
        "list_items", "! the test list\n"
                      "alice-*@site-a.example, , bob@partner.example,\n"
                      "\n"
                      "   \n"
                      ",carol@partner.example (NOMAIL), dave+*1@site-a.example, \\\n"
                      "  erin@site-a.example\n"
                      "<" + inst_.table() + "/list_more\n"
                      "frank@site-a.example\n");
    int32_t uind = open_list(path);
    bigvstring line = big("");
    const Members with_test = {
        {"alice-p-q@site-a.example", "alice-*@site-a.example"},
        {"bob@partner.example", "bob@partner.example"},
        {"dave+q@site-a.example", "dave+*1@site-a.example"},
        {"erin@site-a.example", "erin@site-a.example"},
        {"carol@partner.example", "carol@partner.example"},
        {"frank@site-a.example", "frank@site-a.example"},
    };
    EXPECT_EQ(drain(nullptr, 0, &uind, mm_using_file, &line, {"p-q"}, true), with_test);
    EXPECT_EQ(uind, 0);
    uind = open_list(path);
    const Members raw = {
        {"alice-*@site-a.example", ""},         {"bob@partner.example", ""},
        {"carol@partner.example (NOMAIL)", ""}, {"dave+*1@site-a.example", ""},
        {"erin@site-a.example", ""},            {"carol@partner.example", ""},
        {"frank@site-a.example", ""},
    };
    EXPECT_EQ(drain(nullptr, 0, &uind, mm_using_file, &line, kNoSub, false), raw);
    // A list that is only empty lines and commas hands out nothing and is
    // closed as well.
    uind = open_list(inst_.write_table("list_empty", ",,\n\n , ,\n"));
    const int32_t opened = uind;
    EXPECT_TRUE(drain(nullptr, 0, &uind, mm_using_file, &line, {"x"}, true).empty());
    EXPECT_EQ(mm_url_contexts[opened].url_inuse, FALSE);
}

// One line of items: blanks and empty items passed over, nothing read
// beyond it; without a subaddress the items go out without the MAIL_OFF
// test.
TEST_F(AliasMembers, ALineHandsOutItsItems) {
    start();
    const std::string text =
        "  alice-*@site-a.example , ,bob@partner.example,,carol@partner.example (nomail) ,"
        "  dave+*@site-a.example,";
    bigvstring line = big(text);
    const Members with_test = {
        {"alice-x@site-a.example", "alice-*@site-a.example"},
        {"bob@partner.example", "bob@partner.example"},
        {"dave+x@site-a.example", "dave+*@site-a.example"},
    };
    EXPECT_EQ(drain(nullptr, 0, nullptr, mm_using_line, &line, {"x"}, true), with_test);
    line = big(text);
    EXPECT_EQ(drain(nullptr, 0, nullptr, mm_using_line, &line, {"x"}, false).size(), 4u);
    line = big(text);
    const Members raw = {
        {"alice-*@site-a.example", ""},
        {"bob@partner.example", ""},
        {"carol@partner.example (nomail)", ""},
        {"dave+*@site-a.example", ""},
    };
    EXPECT_EQ(drain(nullptr, 0, nullptr, mm_using_line, &line, kNoSub, true), raw);
    line = big(" , ,, ");
    EXPECT_TRUE(drain(nullptr, 0, nullptr, mm_using_line, &line, {"x"}, true).empty());
    // The line's own position is kept between calls: the second call goes on.
    line = big("a@b, c@d");
    int32_t lineptr = 1, entry = 0, index = 0;
    vstring addr, rawv, sub = vs("");
    ASSERT_EQ(mmc_next_user(&addr, &rawv, &entry, 0, nullptr, &index, mm_using_line, &line, &lineptr, &sub, TRUE), 1);
    EXPECT_EQ(str(addr), "a@b");
    EXPECT_EQ(lineptr, 5);
    ASSERT_EQ(mmc_next_user(&addr, nullptr, &entry, 0, nullptr, &index, mm_using_line, &line, &lineptr, &sub, TRUE), 1);
    EXPECT_EQ(str(addr), "c@d");
    EXPECT_EQ(mmc_next_user(&addr, &rawv, &entry, 0, nullptr, &index, mm_using_line, &line, &lineptr, &sub, TRUE), 0);
}

}  // namespace
