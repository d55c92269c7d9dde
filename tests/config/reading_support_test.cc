// reading_support_test.cc - the files-read list and its table, the
// position text of reader errors, enhanced status codes and the item
// reader of the alias file (terminators, quoting, comments, continuation
// lines over a real file stack).
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/pool_record.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/util/config_text.h"

namespace {

using vorl::test::PoolRecord;
using vorl::test::big;
using vorl::test::str;
using vorl::test::vs;

// ---- files read -------------------------------------------------------------

using FilesReadList = PoolRecord;

void add(const char *name, int32_t time) {
    const vstring v = vs(name);
    mm_add_file_member(&v, time);
}

TEST_F(FilesReadList, NothingIsKeptUnlessCompiling) {
    add("/site/vorl.cnf", 100);
    EXPECT_EQ(mm_file_member_list, nullptr);
    EXPECT_EQ(mm_dump_file_members(), 9);
    EXPECT_EQ(m_->file_member_use, 0);
}

TEST_F(FilesReadList, TableListsFilesMostRecentFirstOncePerName) {
    mm_environment.force_config_read = TRUE;
    add("/site/a.cnf", 100);
    add("/site/B.cnf", 200);
    add("/SITE/A.CNF", 300);  // the same file in other case: first time stays
    add("", 400);             // ignored
    add("/site/missing", 0);

    ASSERT_EQ(mm_dump_file_members(), 96);
    EXPECT_EQ(mm_file_member_list, nullptr);
    ASSERT_EQ(m_->file_member_use, 3);
    const std::pair<std::string, int32_t> expected[] = {
        {"/site/missing", 0}, {"/site/B.cnf", 200}, {"/site/a.cnf", 100}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fetch(m_->file_member[i].file_name), expected[i].first);
        EXPECT_EQ(m_->file_member[i].file_time, expected[i].second);
    }
    EXPECT_EQ(mm_dump_file_members(), 9);
}

TEST_F(FilesReadList, FullTableIsRefusedWithTheName) {
    mm_environment.force_config_read = TRUE;
    m_->file_member_size = MM_FILE_MEMBER_MAXIMUM;
    m_->file_member =
        static_cast<mm_file_member_type *>(calloc(MM_FILE_MEMBER_MAXIMUM, sizeof(mm_file_member_type)));
    m_->file_member_use = 8192;
    add("/site/last.cnf", 5);
    EXPECT_EQ(mm_dump_file_members(), 201);
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "no room in file member table for file string/site/last.cnf");
    EXPECT_EQ(m_->file_member_use, 8192);
}

TEST_F(FilesReadList, FullPoolIsRefusedWithTheName) {
    mm_environment.force_config_read = TRUE;
    main_pool(10000000, 10000000);
    add("/site/last.cnf", 5);
    EXPECT_EQ(mm_dump_file_members(), 201);
    EXPECT_EQ(reply_text(), "no room in pool for file member string /site/last.cnf");
    EXPECT_EQ(m_->file_member_use, 0);
}

// ---- position text ----------------------------------------------------------

TEST(PositionText, NamesTheLineOfTheInnermostFile) {
    indirect_file_stack fs = {};
    fs.index = 2;
    fs.names[0] = vs("VORL_ALIAS_FILE");
    fs.line_count[0] = 40;
    fs.names[1] = vs("/site/more.aliases");
    fs.line_count[1] = 7;
    mm_global_reply = {};
    mm_global_reply.rp_val = 201;
    mm_global_reply.rp_line = vs("bad equivalence for alias x");
    mm_add_position(&fs);
    EXPECT_EQ(str(mm_global_reply.rp_line), "bad equivalence for alias x -- line #7 in file /site/more.aliases");
    EXPECT_EQ(mm_global_reply.rp_val, 201);
}

// ---- enhanced status codes --------------------------------------------------

struct StatusCase {
    const char *text;
    bool ok;
    int32_t class_ = 0, subject = 0, detail = 0;
};

TEST(EnhancedStatusCode, ParsesClassSubjectDetail) {
    const StatusCase cases[] = {
        {"5.7.1", true, 5, 7, 1},
        {"2.0.0", true, 2, 0, 0},
        {"4.999.999", true, 4, 999, 999},
        {" 5. 1. 2", true, 5, 1, 2},       // blanks before each number
        {"5.1.1 user unknown", true, 5, 1, 1},  // the detail ends at a blank
        {"3.1.1", false},     // class 3
        {"5.1000.1", false},  // subject 1000
        {"5.1.1000", false},  // detail 1000
        {"5.1", false},       // no detail
        {"+5.1.1", false},    // a sign
        {"5.-1.1", false},
        {"5.1.1x", false},    // the detail ended by a letter
        {"5.1.", false},
        {"5..1", false},
        {"16%5.1.1", false},  // a radix form
        {"", false},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.text);
        mm_status_value v = {-1, -1, -1};
        const vstring text = vs(c.text);
        EXPECT_EQ(mm_status_string_to_value(&v, &text), c.ok);
        if (c.ok) {
            EXPECT_EQ(v.class_, c.class_);
            EXPECT_EQ(v.subject, c.subject);
            EXPECT_EQ(v.detail, c.detail);
        } else {
            EXPECT_EQ(v.class_, -1);  // left unchanged
            EXPECT_EQ(v.subject, -1);
            EXPECT_EQ(v.detail, -1);
        }
    }
}

// ---- item reader ------------------------------------------------------------

// Reads items off the line until its end; an empty item reads as "".
std::vector<std::string> split(indirect_file_stack *fs, bigvstring *line, bool cont, bool blank_ignore,
                               char c = ',') {
    std::vector<std::string> items;
    int32_t pos = 1;
    for (int guard = 0; pos <= line->length && guard < 100; ++guard) {
        vstring s;
        const boolean got = mm_bigget_string(fs, cont, &s, c, line, &pos, blank_ignore);
        EXPECT_EQ(got != FALSE, s.length > 0);
        items.push_back(str(s));
    }
    return items;
}

struct ItemCase {
    const char *line;
    bool cont;
    bool blank_ignore;
    std::vector<std::string> items;
};

TEST(AliasItemReader, SplitsAtTheFirstUnprotectedTerminator) {
    const ItemCase cases[] = {
        {"a, b,c", false, false, {"a", "b", "c"}},
        {"abc   , d", false, false, {"abc", "d"}},
        {"\"x,y\" z, next", false, false, {"\"x,y\" z", "next"}},
        {"(c, d) e, f", false, false, {"(c, d) e", "f"}},
        {"(a (b, c) d), e", false, false, {"(a (b, c) d)", "e"}},
        {"<@a,@b:u@c>, d", false, false, {"<@a,@b:u@c>", "d"}},
        {"<a,b@c>", false, false, {"<a", "b@c>"}},  // the comma comes before the at sign
        {"\"a\\\",b\", c", false, false, {"\"a\\\",b\"", "c"}},
        {"(x\\)y, z), w", false, false, {"(x\\)y, z)", "w"}},
        {"a,,b", false, false, {"a", "", "b"}},
        {"a,,b", false, true, {"a", "b"}},
        {"a, , b", false, true, {"a", "b"}},
        {",b", false, false, {"", "b"}},
        {",b", false, true, {"b"}},
        {"a, b !comment, c", true, false, {"a", "b"}},
        {"a, b\t!comment", true, false, {"a", "b"}},
        {"a!b, c", true, false, {"a!b", "c"}},               // no blank before "!"
        {"\"x !y\", (p !q), r", true, false, {"\"x !y\"", "(p !q)", "r"}},
        {"a, b !comment", false, false, {"a", "b !comment"}},  // comments need continuation on
        {"John Doe <jd@x>, b", true, false, {"John Doe <jd@x>", "b"}},
    };
    for (const ItemCase &c : cases) {
        SCOPED_TRACE(c.line);
        bigvstring line = big(c.line);
        EXPECT_EQ(split(nullptr, &line, c.cont, c.blank_ignore), c.items);
    }
}

TEST(AliasItemReader, LeavesThePositionAfterTheTerminator) {
    bigvstring line = big("  name : rest");
    int32_t pos = 1;
    vstring s;
    ASSERT_TRUE(mm_bigget_string(nullptr, FALSE, &s, ':', &line, &pos, FALSE));
    EXPECT_EQ(str(s), "name");
    EXPECT_EQ(pos, 9);
}

TEST(AliasItemReader, QuotedColonStaysInTheName) {
    bigvstring line = big("\"a:b\": member");
    int32_t pos = 1;
    vstring s;
    ASSERT_TRUE(mm_bigget_string(nullptr, FALSE, &s, ':', &line, &pos, FALSE));
    EXPECT_EQ(str(s), "\"a:b\"");
}

// A file stack over a real file: the continuation lines of the item.
class AliasItemContinuation : public PoolRecord {
  protected:
    void SetUp() override {
        PoolRecord::SetUp();
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_->comment_chars.count = 8;
        m_->comment_chars.bits['#' / 32] |= 1u << ('#' % 32);
    }
    void TearDown() override {
        close_file_stack(&fs_);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        PoolRecord::TearDown();
    }
    void open_stack(const std::string &contents) {
        const std::string path = dir_.write("aliases.txt", contents);
        fs_ = {};
        fs_.files[0] = fopen(path.c_str(), "r");
        ASSERT_NE(fs_.files[0], nullptr);
        fs_.index = 1;
        fs_.names[0] = vs("VORL_ALIAS_FILE");
        fs_.report = TRUE;
        fs_.report_names = TRUE;
        fs_.trim = FILE_STACK_TRIM_TRAILING | FILE_STACK_TRIM_EMPTY;
        fs_.maxind = 5;
    }

    vorl::test::Installation inst_;
    vorl::test::TempDir dir_;
    indirect_file_stack fs_ = {};
};

TEST_F(AliasItemContinuation, BackslashContinuesOnTheNextLine) {
    open_stack("   c, d,\\\n# a comment line\n   e\nnext: x\n");
    bigvstring line = big("a, b,\\");
    EXPECT_EQ(split(&fs_, &line, true, false), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // The stack stands after the last continuation line.
    bigvstring rest;
    ASSERT_EQ(bigread_file_stack(&fs_, &m_->comment_chars, &rest, nullptr, nullptr), 1);
    EXPECT_EQ(str(rest), "next: x");
}

TEST_F(AliasItemContinuation, ContinuationJoinsTheItemAndDropsTheBackslash) {
    open_stack("  tail, z\n");
    bigvstring line = big("a he\\");
    EXPECT_EQ(split(&fs_, &line, true, false), (std::vector<std::string>{"a hetail", "z"}));
}

TEST_F(AliasItemContinuation, NoContinuationWithoutCont) {
    open_stack("c\n");
    bigvstring line = big("a, b\\");
    EXPECT_EQ(split(&fs_, &line, false, false), (std::vector<std::string>{"a", "b\\"}));
}

TEST_F(AliasItemContinuation, EndOfFileEndsTheItem) {
    open_stack("");
    bigvstring line = big("a,\\");
    int32_t pos = 1;
    vstring s;
    ASSERT_TRUE(mm_bigget_string(&fs_, TRUE, &s, ',', &line, &pos, FALSE));
    EXPECT_EQ(str(s), "a");
    EXPECT_FALSE(mm_bigget_string(&fs_, TRUE, &s, ',', &line, &pos, FALSE));
    EXPECT_EQ(s.length, 0);
    EXPECT_GT(pos, line.length);  // nothing is left to read
}

TEST_F(AliasItemContinuation, BlankContinuationLineEndsTheItem) {
    open_stack("    \nlater\n");
    fs_.trim = 0;  // keep the blank line
    bigvstring line = big("a \\");
    EXPECT_EQ(split(&fs_, &line, true, false), (std::vector<std::string>{"a"}));
}

TEST_F(AliasItemContinuation, IncludeFileOnTheWayIsRecorded) {
    mm_environment.force_config_read = TRUE;
    const std::string inc = dir_.write("more.txt", "  c\n");
    open_stack("<" + inc + "\n");
    bigvstring line = big("a, b,\\");
    EXPECT_EQ(split(&fs_, &line, true, false), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), inc);
    struct stat st;
    ASSERT_EQ(stat(inc.c_str(), &st), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(mm_file_member_list->index), static_cast<intptr_t>(st.st_mtime));
    EXPECT_EQ(mm_file_member_list->link, nullptr);
}

TEST_F(AliasItemContinuation, MissingIncludeFileEndsTheItem) {
    open_stack("<" + dir_.file("absent.txt") + "\n");
    bigvstring line = big("a,\\");
    EXPECT_EQ(split(&fs_, &line, true, false), (std::vector<std::string>{"a", ""}));
}

}  // namespace
