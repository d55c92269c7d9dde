// config_file_test.cc - the main configuration file: the reading layer
// (continuation lines, include files, tailor references, the position
// text) and the rewrite-rule phase (keys with their copy bytes, templates
// in the pool, growth, every message).
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file_fixture.h"
#include "vorl/os/files.h"

namespace {

using vorl::config::config_eof;
using vorl::config::config_reader;
using vorl::config::config_readvstring;
using vorl::test::str;
using vorl::test::vs;

// ---- the reading layer ------------------------------------------------------

struct ReadCase {
    // Becomes the tail of the generated test name, so googletest needs it to be unique in the
    // table and made of letters, digits or underscores.
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // "vorl.cnf" is the main file
    // On failure this includes the line handed back by the failing call, so a failing row ends
    // with that remnant, such as "c  " or "".
    std::vector<std::string> lines;                          // the logical lines delivered
    int32_t reply;                                           // 0: no failure
    // The full reply, position included; it is compared just when reply is not 0.
    std::string text;
};

// What the reader delivers over a whole text.
struct ReadResult {
    std::vector<std::string> lines;
    bool error = false;
};

// Drives the reading layer directly, without mm_read_config_file, so lines can be checked before
// the rule phase splits them.
class ConfigReading : public vorl::test::ConfigFileRecord {
  protected:
    // Sets up the file stack by hand with the main file at the bottom, then collects logical lines
    // until end of input or the first error.
    ReadResult read_everything() {
        config_reader r;
        indirect_file_stack &fs = r.config_file_stack;
        // The stack holds the logical name, not the path, which is why expected messages end in
        // "in file VORL_CONFIG_FILE".
        initstrings(&fs.names[0], "VORL_CONFIG_FILE");
        vstring name = fs.names[0];
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not
        // compile in a function that returns a ReadResult.
        EXPECT_EQ(os_open_file(&fs.files[0], &name, readconfig, 0, &r.errno1, &r.errno2), 1);
        fs.index = 1;
        ReadResult result;
        bigvstring line;
        // The guard ends the loop after 1000 lines, so a reader that never reports end of file
        // fails the comparison instead of hanging the run.
        for (int guard = 0; guard < 1000 && !config_eof(&r); ++guard) {
            config_readvstring(&line, &r);
            // Stored before the error check, so the line from the failing call is part of the
            // result.
            result.lines.push_back(str(line));
            if (r.error) break;
        }
        result.error = r.error;
        // An error inside an include can leave several files open, so the stack is closed from the
        // top down. Depth d is 1-based and its file is at d - 1.
        for (int32_t d = fs.index; d >= 1; --d)
            if (fs.files[d - 1] != nullptr) os_close_file(fs.files[d - 1]);
        return result;
    }
};

class ConfigReadingCases : public ConfigReading, public ::testing::WithParamInterface<ReadCase> {};

// Longer than the 8191 characters a logical line delivers; the other 809 must be dropped and not
// turn up as a second line.
const std::string kLong(9000, 'x');

// In the first row "a \" keeps its one blank, the first blank of "  b c" takes the place of the
// backslash and the second follows, giving three blanks; the trailing tab and blank are dropped.
// With no line left to join, the backslash comes out as a blank, hence "c  ". Depth counts the
// main file plus four includes, so the fifth include fails, and the position names the file
// holding the include line.
const ReadCase kReadCases[] = {
    {"ContinuationOverwritesTheBackslash",
     {{"vorl.cnf", "a \\\n  b c\t \nnext\n"}},
     {"a   b c", "next"}, 0, ""},
    {"ContinuationOfAnEmptyJoinGoesOn",
     {{"vorl.cnf", "\\\n\t\nz\n"}},
     {"z"}, 0, ""},
    {"ContinuationRunsPastTheEndOfAnIncludeFile",
     {{"vorl.cnf", "<VORL_TABLE:inc\n  y z\nlast\n"}, {"inc", "first\nx \\\n"}},
     {"first", "x   y z", "last"}, 0, ""},
    {"BackslashOnTheLastLineIsABadContinuation",
     {{"vorl.cnf", "a b\nc \\\n"}},
     {"a b", "c  "}, 201, "bad continuation at end of configuration file -- line #2 in file VORL_CONFIG_FILE"},
    {"FourNestedIncludesAreRead",
     {{"vorl.cnf", "<VORL_TABLE:n1\nmain\n"},
      {"n1", "<VORL_TABLE:n2\n"},
      {"n2", "<VORL_TABLE:n3\n"},
      {"n3", "one\n<VORL_TABLE:n4\n"},
      {"n4", "deep\n"}},
     {"one", "deep", "main"}, 0, ""},
    {"AFifthIncludeIsNestedTooDeeply",
     {{"vorl.cnf", "<VORL_TABLE:n1\n"},
      {"n1", "<VORL_TABLE:n2\n"},
      {"n2", "<VORL_TABLE:n3\n"},
      {"n3", "<VORL_TABLE:n4\n"},
      {"n4", "deep\n\n<VORL_TABLE:n5\n"},
      {"n5", "never\n"}},
     {"deep", "", ""}, 201, "configuration includes nested too deeply -- line #3 in file VORL_TABLE:n4"},
    {"AMissingIncludeNamesTheIncludingFile",
     {{"vorl.cnf", "a b\n@VORL_TABLE:missing.cnf\n"}},
     {"a b", ""}, 170, "cannot open included configuration file VORL_TABLE:missing.cnf -- line #2 in file VORL_CONFIG_FILE"},
    {"AnEmptyIncludeFileIsOneBlankLine",
     {{"vorl.cnf", "a b\n<VORL_TABLE:empty\nc d\n"}, {"empty", ""}},
     {"a b", "", "c d"}, 0, ""},
    {"TailorReferencesAreExpandedButNotInIncludeNames",
     {{"vorl.cnf", "p &/SITE_X/ &/NONE:dflt/\n<VORL_TABLE:&/SITE_X/inc\n"}, {"&/SITE_X/inc", "inner &/SITE_X/\n"}},
     {"p value dflt", "inner value"}, 0, ""},
    {"ALoneLessThanIsAnOrdinaryLine",
     {{"vorl.cnf", "<\n@\n"}},
     {"<", "@"}, 0, ""},
    {"AnOverlongLineIsCutAndTheNextStartsAtItsStart",
     {{"vorl.cnf", kLong + "\nshort\n"}},
     {std::string(8191, 'x'), "short"}, 0, ""},
};

TEST_P(ConfigReadingCases, DeliversTheLogicalLines) {
    const ReadCase &c = GetParam();
    // The main file is written the same way as the includes, because its entry in the list carries
    // the name vorl.cnf.
    for (const auto &[name, text] : c.files) write_table(name, text);
    const ReadResult r = read_everything();
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.error, c.reply != 0);
    if (c.reply != 0) {
        EXPECT_EQ(mm_global_reply.rp_val, c.reply);
        EXPECT_EQ(reply_text(), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ConfigReadingCases, ::testing::ValuesIn(kReadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Complements the table row for a missing include, which checks the message text but not the
// system error kept in os_val1.
TEST_F(ConfigReading, AMissingIncludeCarriesTheOpenFailure) {
    write_main("@VORL_TABLE:missing.cnf\n");
    read_everything();
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
}

// The run itself returns false, as one rule and no channel is not a full configuration, yet the
// list is filled. The include stands ahead of the main file, and the comparison depends on that
// order.
TEST_F(ConfigReading, IncludeFilesAreRecordedWhenCompiling) {
    mm_environment.force_config_read = TRUE;
    write_main("<VORL_TABLE:inc\n");
    write_table("inc", "x y\n");
    EXPECT_FALSE(mm_read_config_file());
    std::vector<std::string> names;
    for (const vstringl *n = mm_file_member_list; n != nullptr; n = n->link) names.push_back(str(n->val));
    EXPECT_EQ(names, (std::vector<std::string>{"VORL_TABLE:inc", "VORL_CONFIG_FILE"}));
}

// ---- the whole run and the rewrite-rule phase -------------------------------

using ConfigRules = vorl::test::ConfigFileRecord;

TEST_F(ConfigRules, AMissingMainFileIs170WithoutPosition) {
    mm_environment.force_config_read = TRUE;
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply_text(), "cannot open configuration file");
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
    // Tried and not there: on the files-read list with time 0.
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "VORL_CONFIG_FILE");
    EXPECT_EQ(mm_file_member_list->index, nullptr);
}

// Comment lines, indented or not, take no entry, and numbering runs on through the include and
// back. Blank runs inside a template shrink to one, so "$U%$H@gw   x" is stored as "$U%$H@gw x".
TEST_F(ConfigRules, RuleNStandsAtEntryNWithItsCopyByte) {
    write_main("! rules\nsite.example $U@site.example\n  # indented comment\n"
               "Other.Example  $U%$H@gw   x\nSITE.example second copy\n"
               "<VORL_TABLE:more\nsite.EXAMPLE third\n");
    write_table("more", "inc.example from the include\n");
    EXPECT_FALSE(mm_read_config_file());  // rules only: no local channel
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "no local channel found in config file");

    const struct {
        // The copy byte is added as a char because a "\0" inside a plain literal would end the
        // string there and lose the byte.
        std::string key;
        std::string tmpl;
    } expected[] = {
        {std::string("site.example") + '\0', "$U@site.example"},
        {std::string("other.example") + '\0', "$U%$H@gw x"},
        {std::string("site.example") + '\1', "second copy"},
        {std::string("inc.example") + '\0', "from the include"},
        {std::string("site.example") + '\2', "third"},
    };
    // Five rules need a size of at least 6 because one entry stays free, just as 32767 entries
    // hold 32766 rules in the limit test below.
    ASSERT_GE(m_->domain_hash_size, 6);  // grown from 4 while reading
    for (int32_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const auto &e = expected[n - 1];
        EXPECT_EQ(entry_name(m_->domain_hash, n), e.key);
        // The line above reads entry n directly; this one goes through the hash search, so it
        // fails if growth left the chains wrong.
        EXPECT_EQ(rule_entry(e.key), n);
        EXPECT_EQ(pool_text(m_->domain_template[n - 1]), e.tmpl);
    }
    // Keys are folded on look-up too.
    EXPECT_EQ(rule_entry(std::string("SITE.Example") + '\1'), 3);
    // Three copies use bytes 0 to 2, so byte 3 must not be found.
    EXPECT_EQ(rule_entry(std::string("site.example") + '\3'), 0);
}

// The blank line ends the rule section before it has begun, so "a b" is not stored as a rule.
TEST_F(ConfigRules, AFirstBlankLineMeansNoRules) {
    write_main("\na b\n");
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(rule_entry(std::string("a") + '\0'), 0);
}

// The empty include is delivered as one blank line, which ends the section just as a blank line in
// the main file would.
TEST_F(ConfigRules, AnEmptyIncludeFileEndsTheRuleSection) {
    write_main("a b\n<VORL_TABLE:empty\nc d\n");
    write_table("empty", "");
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(rule_entry(std::string("a") + '\0'), 1);
    EXPECT_EQ(rule_entry(std::string("c") + '\0'), 0);
}

TEST_F(ConfigRules, ATailorReferenceFillsATemplate) {
    write_main("relay $U@&/SITE_X/.example\n");
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(pool_text(m_->domain_template[0]), "$U@value.example");
}

// The joined line is "p   b   c", whose template becomes "b c". Finding q at entry 2 shows that
// the continuation took no entry of its own.
TEST_F(ConfigRules, AContinuedRuleIsOneRule) {
    write_main("p \\\n  b   c\nq r\n");
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(pool_text(m_->domain_template[0]), "b c");
    EXPECT_EQ(rule_entry(std::string("q") + '\0'), 2);
}

// The excess is cut and the rule is still stored; the last 48 of the 300 characters are lost.
TEST_F(ConfigRules, ATemplateIsCutAt252Characters) {
    write_main("p " + std::string(300, 't') + "\n");
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(pool_text(m_->domain_template[0]), std::string(252, 't'));
}

struct RuleFailure {
    const char *name;
    std::string text;
    // Rows whose rules are accepted expect the message about the missing local channel, which
    // shows that the rule phase got through.
    std::string reply;
};

class ConfigRuleFailures : public vorl::test::ConfigFileRecord,
                           public ::testing::WithParamInterface<RuleFailure> {};

// Alternates "a" and "A", which fold to the same key, so n lines make n copies of one pattern.
std::string copies(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += (i % 2 ? "A t\n" : "a t\n");
    return t;
}

// One length on each side of the limit: 63 is accepted and 64 refused.
const std::string k63(63, 'p');
const std::string k64(64, 'p');

const RuleFailure kRuleFailures[] = {
    {"OnePartOnTheFirstLine", "onlypattern\nb c\n",
     "rewrite rule with one part illegal -- onlypattern -- line #1 in file VORL_CONFIG_FILE"},
    {"OnePartAfterAContinuationNamesItsSecondLine", "a b\np\\\n  \n",
     "rewrite rule with one part illegal -- p -- line #3 in file VORL_CONFIG_FILE"},
    {"PatternOf63IsAccepted", k63 + " t\n", "no local channel found in config file"},
    {"PatternOf64IsTooLong", k63 + " t\n" + k64 + " t\n",
     "rewrite rule pattern too long -- " + k64 + " -- line #2 in file VORL_CONFIG_FILE"},
    // Keys are folded, so the copy bytes of "A" to "Z" (65 to 90) land on
    // those of "a" to "z": of the 128 copy bytes 102 stay distinct.
    {"The102ndCopyIsAccepted", copies(102), "no local channel found in config file"},
    {"The103rdCopyIsADuplicate", copies(103),
     "duplicate rewrite rule pattern -- a -- line #103 in file VORL_CONFIG_FILE"},
    {"NestedTooDeeplyInsideTheRules",
     "<VORL_TABLE:n1\n",
     "configuration includes nested too deeply -- line #1 in file VORL_TABLE:n4"},
    {"BadContinuationInsideTheRules", "a b\nc d \\\n",
     "bad continuation at end of configuration file -- line #2 in file VORL_CONFIG_FILE"},
};

TEST_P(ConfigRuleFailures, ReportsTheMessageThatStands) {
    // Written for all rows, though just the nesting row includes them. The loop leaves n5
    // unwritten, so that row also shows that excess depth is reported rather than a file that
    // cannot be opened.
    for (const char *n : {"n1", "n2", "n3", "n4"}) {
        const std::string next = std::string("n") + char(n[1] + 1);
        write_table(n, "<VORL_TABLE:" + next + "\n");
    }
    write_main(GetParam().text);
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Messages, ConfigRuleFailures, ::testing::ValuesIn(kRuleFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigRules, CopyBytesAreTriedInTurnAndStoredFolded) {
    write_main(copies(100));
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(reply_text(), "no local channel found in config file");
    // Copies 0 to 96 take bytes 0 to 96 (65 to 90 stored as "a" to "z");
    // bytes 97 to 122 are then taken, so the 98th copy gets byte 123.
    for (int32_t n = 1; n <= 97; ++n) {
        // Copy 66 is tried with byte 65, "A", and is stored folded as 97, "a"; that is what later
        // blocks byte 97.
        const char byte = static_cast<char>(n - 1 >= 'A' && n - 1 <= 'Z' ? n - 1 + 32 : n - 1);
        EXPECT_EQ(entry_name(m_->domain_hash, n), std::string("a") + byte) << n;
    }
    EXPECT_EQ(entry_name(m_->domain_hash, 98), "a{");
    EXPECT_EQ(entry_name(m_->domain_hash, 100), "a}");
}

// Each pattern is different, so copy bytes play no part and the table size alone sets the limit.
// Rule N is on line N, which ties the reported line to the refused rule.
TEST_F(ConfigRules, TheRuleTableStopsAt32766Rules) {
    std::string text;
    for (int i = 1; i <= 32767; ++i) text += "p" + std::to_string(i) + " t\n";
    write_main(text);
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(reply_text(), "no room in rewrite rule table for p32767 -- line #32767 in file VORL_CONFIG_FILE");
    EXPECT_EQ(m_->domain_hash_size, 32767);
    // The rules stored before the refusal must stay usable; entry 32766 has its template at index
    // 32765.
    EXPECT_EQ(rule_entry(std::string("p32766") + '\0'), 32766);
    EXPECT_EQ(pool_text(m_->domain_template[32765]), "t");
}

TEST_F(ConfigRules, AFullPoolIsAStringPoolOverflow) {
    // TearDown frees whatever string_pool points to, so the small pool is released here and its
    // replacement must also come from the heap.
    free(m_->string_pool);
    m_->string_pool_size = MM_POOL_MAXIMUM;
    // Three bytes are left. "b" fits, but "de" no longer does, although the characters of both add
    // up to just three.
    m_->string_pool_use = MM_POOL_MAXIMUM - 3;
    m_->string_pool = alloc<unsigned char>(MM_POOL_MAXIMUM);
    write_main("a b\nc de\n");
    EXPECT_FALSE(mm_read_config_file());
    // The message names the pattern "c", though it is its template "de" that finds no room.
    EXPECT_EQ(reply_text(), "string pool overflow on pattern -- c -- line #2 in file VORL_CONFIG_FILE");
    EXPECT_EQ(pool_text(m_->domain_template[0]), "b");
}

}  // namespace
