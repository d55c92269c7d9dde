// alias_file_test.cc - the alias file reader: the syntax of alias lines and
// every failure with its position, as a table of cases; duplicates reported
// together after the file; include files, their failures and the nesting
// limit; the end marker; the growth of the alias table to 32767 entries and
// of the member list to 39,999 members; the case mode; a missing alias
// file failing start-up.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/alias_tables.h"
#include "config/config_file_fixture.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::alias_list;
using vorl::test::AliasList;
using vorl::test::Installation;
using vorl::test::str;

const std::string kAt = " -- line #";
const std::string kIn = " in file VORL_ALIAS_FILE";

// The record of the main configuration's tests with the alias tables
// added, as small as start-up allows, so that both grow while a file is
// read.
class AliasFile : public vorl::test::ConfigFileRecord {
  protected:
    void SetUp() override {
        ConfigFileRecord::SetUp();
        inst_.set_tailor("VORL_ALIAS_FILE", inst_.table() + "/aliases");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_->alias_hash_size = 4;
        m_->alias_hash = table(4);
        m_->alias_map = alloc<uint16_t>(4);
        m_->alias_member_size = 4;
        m_->alias_member = alloc<int32_t>(4);
    }
    void TearDown() override {
        for (void *p : {(void *)m_->alias_hash, (void *)m_->alias_map, (void *)m_->alias_member}) free(p);
        ConfigFileRecord::TearDown();
    }

    bool read(const std::string &text) {
        write_table("aliases", text);
        return mm_read_alias_file() != FALSE;
    }
    // Every alias read, in file order.
    AliasList aliases() const { return alias_list(m_, count()); }
    // The number of aliases: the names in the table.
    int32_t count() const {
        int32_t n = 0, bucket = 0, entry = 0;
        vstring name;
        while (sy_get(m_->alias_hash, m_->alias_hash_size, &bucket, &entry, &name)) ++n;
        return n;
    }
};

struct ReaderCase {
    const char *what;
    std::string text;
    AliasList expected;   // the file reads: every alias in order
    std::string failure{};  // else the whole reply text
    int32_t reply = 201;
};

TEST_F(AliasFile, LinesAndTheirFailures) {
    const std::string long_name(65, 'n');
    const std::string name64(64, 'n');
    const std::string member251(251, 'm');
    const std::string member252(252, 'm');
    const std::vector<ReaderCase> cases = {
        {"one member", "postmaster: system\n", {{"postmaster", {"system"}}}},
        {"blanks around the colon and the commas", "  list  :  a ,b ,  c  \n", {{"list", {"a", "b", "c"}}}},
        {"a trailing comma", "x: a, b,\n", {{"x", {"a", "b"}}}},
        {"continuation", "list: a, b, \\\n   c\n", {{"list", {"a", "b", "c"}}}},
        {"continuation inside a member", "list: a, b\\\n   c\n", {{"list", {"a", "bc"}}}},
        {"two continuations", "l: a, \\\n b, \\\n\tc\nm: d\n", {{"l", {"a", "b", "c"}}, {"m", {"d"}}}},
        {"continuation right after the colon", "l: \\\n  a, b\n", {{"l", {"a", "b"}}}},
        {"a comment after a blank", "x: a, b !comment, c\n", {{"x", {"a", "b"}}}},
        {"an exclamation mark inside a member", "x: a!b, \"c !d\"\n", {{"x", {"a!b", "\"c !d\""}}}},
        {"comment lines and empty lines", "! one\n# two\n\n   \nx: y\n! three\n", {{"x", {"y"}}}},
        {"a quoted name holding a colon", "\"help:desk\": a\n", {{"\"help:desk\"", {"a"}}}},
        {"protected commas", "x: (a, b) c, \"d, e\", <@r1,@r2:u@h>, f\n",
         {{"x", {"(a, b) c", "\"d, e\"", "<@r1,@r2:u@h>", "f"}}}},
        {"an address in angle brackets as the name", "<joe@site.example>: joe\n",
         {{"<joe@site.example>", {"joe"}}}},
        {"a carriage return", "x: a, b\r\ny: c\r\n", {{"x", {"a", "b"}}, {"y", {"c"}}}},
        {"tailor references", "&/SITE_X/: &/SITE_X/, z&/NONE:dflt/\n", {{"value", {"value", "zdflt"}}}},
        {"ldap and file members", "l: ldap:///o=x?mail?sub?(uid=a), </site/list\n",
         {{"l", {"ldap:///o=x?mail?sub?(uid=a)", "</site/list"}}}},
        {"a name of 64 characters", name64 + ": a\n", {{name64, {"a"}}}},
        {"a member of 251 characters", "x: " + member251 + "\n", {{"x", {member251}}}},
        {"a member of 252 characters, blanks after it", "x: " + member252 + "   , b\n", {{"x", {member252, "b"}}}},
        {"an empty file", "", {}},
        {"only comments", "! nothing here\n", {}},

        {"no members", "x:\n", {}, "no equivalence addresses for alias x" + kAt + "1" + kIn},
        {"blanks only after the colon", "a: b\nx:   \n", {}, "no equivalence addresses for alias x" + kAt + "2" + kIn},
        {"no colon at all", "abc\n", {}, "no equivalence addresses for alias abc" + kAt + "1" + kIn},
        {"no name", ": a\n", {}, "illegal line in alias file; no colon: : a" + kAt + "1" + kIn},
        {"an empty member", "x: a,,b\n", {}, "bad equivalence for alias x" + kAt + "1" + kIn},
        {"a continuation at the end of the file", "x: a, \\\n", {}, "bad equivalence for alias x" + kAt + "1" + kIn},
        {"a name too long", long_name + ": a\n", {}, "illegal alias; too long -- " + long_name + kAt + "1" + kIn},
        {"a member too long", "x: " + member251 + "mm\n", {}, "alias member too long for alias x" + kAt + "1" + kIn},
        {"a member too long at a mark", "x: " + member252 + "@h\n", {}, "alias member too long for alias x" + kAt + "1" + kIn},
        {"the position after comment lines", "! c\n\n# c\nx:\n", {},
         "no equivalence addresses for alias x" + kAt + "4" + kIn},
        {"the position after a continuation", "x: a, \\\n b,, c\n", {},
         "bad equivalence for alias x" + kAt + "2" + kIn},
        {"a failure after a duplicate wins", "a: 1\na: 2\nb:\n", {},
         "no equivalence addresses for alias b" + kAt + "3" + kIn},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const bool ok = read(c.text);
        if (c.failure.empty()) {
            ASSERT_TRUE(ok) << reply_text();
            EXPECT_EQ(aliases(), c.expected);
            const int32_t n = static_cast<int32_t>(c.expected.size());
            EXPECT_EQ(m_->alias_map[n], m_->alias_member_use + 1) << "the end marker";
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(reply_text(), c.failure);
            EXPECT_EQ(mm_global_reply.rp_val, c.reply);
        }
    }
}

// The end marker closes the last alias; members of consecutive aliases
// are consecutive in the member list, and the pool holds their texts.
TEST_F(AliasFile, TheMapPointsIntoTheMemberListAndTheEndMarkerClosesIt) {
    ASSERT_TRUE(read("a: 1, 2\nb: 3\nc: 4, 5, 6\n")) << reply_text();
    EXPECT_EQ(m_->alias_member_use, 6);
    const uint16_t want[] = {1, 3, 4, 7};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m_->alias_map[i], want[i]) << i;
    vstring v;
    mm_get_pool_string(&v, m_->alias_member[5]);
    EXPECT_EQ(str(v), "6");
    // A second reading starts afresh.
    ASSERT_TRUE(read("z: 9\n")) << reply_text();
    EXPECT_EQ(aliases(), (AliasList{{"z", {"9"}}}));
    EXPECT_EQ(m_->alias_member_use, 1);
    EXPECT_EQ(m_->alias_map[1], 2);
}

// Duplicates are listed after the whole file as "name (file:line)"; the
// reading stops at the fifth, so neither a sixth nor a bad line after the
// fifth is reached.
TEST_F(AliasFile, DuplicatesAreReportedTogetherAfterTheFile) {
    const struct {
        const char *what;
        std::string text;
        std::string failure;
    } cases[] = {
        {"lines 3 and 7", "a: 1\nb: 2\ndup: 3\nc: 4\nd: 5\ne: 6\ndup: 7\nf: 8\n",
         "duplicate alias(es) found -- dup (VORL_ALIAS_FILE:7)"},
        {"two names, one twice more", "a: 1\nb: 1\na: 2\nb: 2\na: 3\n",
         "duplicate alias(es) found -- a (VORL_ALIAS_FILE:3), b (VORL_ALIAS_FILE:4), a (VORL_ALIAS_FILE:5)"},
        {"the continuation of a duplicate is passed over", "a: 1\na: 2, \\\n   3,, 4\nb: 5\n",
         "duplicate alias(es) found -- a (VORL_ALIAS_FILE:2)"},
        {"stop at the fifth",
         "x: 0\nx: 1\nx: 2\nx: 3\nx: 4\nx: 5\nx: 6\nbad:\n",
         "duplicate alias(es) found -- x (VORL_ALIAS_FILE:2), x (VORL_ALIAS_FILE:3), x (VORL_ALIAS_FILE:4), "
         "x (VORL_ALIAS_FILE:5), x (VORL_ALIAS_FILE:6)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EXPECT_FALSE(read(c.text));
        EXPECT_EQ(reply_text(), c.failure);
        EXPECT_EQ(mm_global_reply.rp_val, 201);
    }
}

// An include line reads its file in place; its aliases and failures carry
// the name as written; the files read are recorded.
TEST_F(AliasFile, IncludeFilesAreReadInPlace) {
    mm_environment.force_config_read = TRUE;
    write_table("more", "! included\nb: 2, \\\n  3\n");
    ASSERT_TRUE(read("a: 1\n<VORL_TABLE:more\nc: 4\n")) << reply_text();
    EXPECT_EQ(aliases(), (AliasList{{"a", {"1"}}, {"b", {"2", "3"}}, {"c", {"4"}}}));
    std::vector<std::string> recorded;
    for (const vstringl *n = mm_file_member_list; n != nullptr; n = n->link) recorded.push_back(str(n->val));
    EXPECT_EQ(recorded, (std::vector<std::string>{"VORL_TABLE:more", "VORL_ALIAS_FILE"}));

    // A continuation goes on into an include file's first line.
    write_table("tail", "  y, z\n");
    ASSERT_TRUE(read("x: w, \\\n<VORL_TABLE:tail\nq: r\n")) << reply_text();
    EXPECT_EQ(aliases(), (AliasList{{"x", {"w", "y", "z"}}, {"q", {"r"}}}));

    const struct {
        const char *what;
        std::string text;
        std::string failure;
        int32_t reply;
    } cases[] = {
        {"a failure inside names the include", "a: 1\n<VORL_TABLE:bad\n", "bad equivalence for alias x" + kAt +
                                                                              "2 in file VORL_TABLE:bad", 201},
        {"a duplicate inside names the include", "b: 0\n<VORL_TABLE:more\n",
         "duplicate alias(es) found -- b (VORL_TABLE:more:2)", 201},
        {"a missing include", "a: 1\n<VORL_TABLE:missing\n", "cannot open alias include file VORL_TABLE:missing", 170},
        {"a missing include in a continuation", "a: 1, \\\n<VORL_TABLE:missing\n",
         "cannot open alias include file VORL_TABLE:missing", 170},
        {"an at sign form", "a: 1\n@VORL_TABLE:missing\n", "cannot open alias include file VORL_TABLE:missing", 170},
    };
    write_table("bad", "! first\nx: a,,b\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(read(c.text));
        EXPECT_EQ(reply_text(), c.failure);
        EXPECT_EQ(mm_global_reply.rp_val, c.reply);
        if (c.reply == 170) {
            EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
        }
    }
}

// Five files open at once, the alias file and four includes, are read; an
// include line that would open a sixth names the file that holds it.
TEST_F(AliasFile, IncludesNestFiveDeep) {
    for (int k = 1; k <= 3; ++k)
        write_table("inc" + std::to_string(k), "in" + std::to_string(k) + ": x\n<VORL_TABLE:inc" +
                                                   std::to_string(k + 1) + "\nafter" + std::to_string(k) + ": y\n");
    write_table("inc4", "in4: x\n");
    ASSERT_TRUE(read("top: t\n<VORL_TABLE:inc1\nlast: z\n")) << reply_text();
    std::vector<std::string> names;
    for (const auto &a : aliases()) names.push_back(a.first);
    EXPECT_EQ(names, (std::vector<std::string>{"top", "in1", "in2", "in3", "in4", "after3", "after2", "after1",
                                               "last"}));

    write_table("inc4", "in4: x\n<VORL_TABLE:inc5\n");
    write_table("inc5", "in5: x\n");
    EXPECT_FALSE(read("top: t\n<VORL_TABLE:inc1\n"));
    EXPECT_EQ(reply_text(), "cannot open alias include file VORL_TABLE:inc4");
    EXPECT_EQ(mm_global_reply.rp_val, 170);
}

// Option ALIAS_CASE: its low three bits are the table's case mode.
TEST_F(AliasFile, TheCaseModeComesFromAliasCase) {
    const struct {
        int32_t alias_case;
        bool folded;
    } modes[] = {{0, true}, {8, true}, {1, false}, {9, false}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.alias_case);
        m_->alias_case = mode.alias_case;
        ASSERT_TRUE(read("Staff: a\n")) << reply_text();
        EXPECT_EQ(vorl::test::alias_entry(m_, "staff") == 1, mode.folded);
        EXPECT_EQ(vorl::test::alias_entry(m_, "Staff"), 1);
        EXPECT_EQ(read("Staff: a\nSTAFF: b\n"), !mode.folded) << reply_text();
    }
}

// ---- growth ----

std::string member_lines(int aliases, int members_each, int last_members) {
    std::string text;
    int k = 0;
    for (int a = 0; a < aliases; ++a) {
        text += "alias" + std::to_string(a) + ":";
        const int n = a + 1 == aliases ? last_members : members_each;
        for (int i = 0; i < n; ++i) text += (i ? ", m" : " m") + std::to_string(k++);
        text += "\n";
    }
    return text;
}

// The member list grows from 4 entries to its 40000, one of which stays
// free: 39,999 members read, the 40,000th fails.
TEST_F(AliasFile, TheMemberListGrowsTo39999Members) {
    ASSERT_TRUE(read(member_lines(4000, 10, 9))) << reply_text();
    EXPECT_EQ(m_->alias_member_use, 39999);
    EXPECT_EQ(m_->alias_member_size, 40000);
    EXPECT_EQ(m_->alias_map[4000], 40000);
    EXPECT_EQ(vorl::test::alias_members(m_, 1).front(), "m0");
    EXPECT_EQ(vorl::test::alias_members(m_, 4000).back(), "m39998");
    EXPECT_EQ(vorl::test::alias_members(m_, 4000).size(), 9u);

    EXPECT_FALSE(read(member_lines(4000, 10, 10)));
    EXPECT_EQ(reply_text(), "no room in alias member table for alias alias3999" + kAt + "4000" + kIn);
    EXPECT_EQ(mm_global_reply.rp_val, 201);
}

// The alias table grows one needed entry at a time to 32767 entries, the
// map with it; 32,766 aliases fit, the next has no room.
TEST_F(AliasFile, TheAliasTableGrowsTo32767Entries) {
    std::string text;
    for (int a = 1; a <= 32766; ++a) text += "a" + std::to_string(a) + ": m\n";
    ASSERT_TRUE(read(text)) << reply_text();
    EXPECT_EQ(m_->alias_hash_size, 32767);
    EXPECT_EQ(count(), 32766);
    for (int32_t k : {1, 2, 3, 4, 5, 1000, 32766}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(vorl::test::alias_name(m_, k), "a" + std::to_string(k));
        EXPECT_EQ(vorl::test::alias_entry(m_, "a" + std::to_string(k)), k);
        EXPECT_EQ(vorl::test::alias_members(m_, k), std::vector<std::string>{"m"});
    }
    EXPECT_EQ(m_->alias_map[32766], 32767);  // the end marker in the last entry

    EXPECT_FALSE(read(text + "a32767: m\n"));
    EXPECT_EQ(reply_text(), "no room in table for alias a32767" + kAt + "32767" + kIn);
}

// ---- start-up ----

TEST(AliasFileStartup, AMissingAliasFileFailsStartUpWith170) {
    unsetenv("VORL_CONFIG_DATA");
    Installation inst;
    inst.lay_site_a();
    mm_environment = mm_environment_record{};
    ASSERT_EQ(unlink((inst.table() + "/aliases").c_str()), 0);
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(mm_global_reply.rp_val, RP_FOPN);
    EXPECT_EQ(str(mm_global_reply.rp_line), "cannot open alias file");
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
    ASSERT_NE(mm_master_table, nullptr);
    EXPECT_GT(mm_master_table->channel_table_use, 2);  // the main configuration was read first
}

TEST(AliasFileStartup, ALineThatDoesNotParseFailsStartUpWith170AndItsText) {
    unsetenv("VORL_CONFIG_DATA");
    Installation inst;
    inst.lay_site_a();
    mm_environment = mm_environment_record{};
    inst.write_table("aliases", "postmaster: root\npostmaster: root\n");
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(mm_global_reply.rp_val, RP_NO);
    EXPECT_EQ(str(mm_global_reply.rp_line), "duplicate alias(es) found -- postmaster (VORL_ALIAS_FILE:2)");
}

}  // namespace
