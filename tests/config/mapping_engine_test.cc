// mapping_engine_test.cc - applying mapping tables: the template language,
// the after-actions and the loop counter, checked against cases and
// against a small model of the engine written from the rules alone.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapping_tables.h"
#include "support/testkit.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "os/fixed_paths.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"

namespace vorl::test {
namespace {

// The match marks 0 .. n-1 followed by the letters, as members() lists them.
std::string flags_of(int matches, const std::string &letters) {
    // A mark is the character whose code is the match number, from 0 to 32, so there are at most
    // 33. All of them sort before the letters, which is why only the letters need sorting:
    // flags_of(2, "yT") gives codes 0 and 1, then "Ty".
    std::string s;
    for (int i = 0; i < matches && i <= 32; ++i) s.push_back(static_cast<char>(i));
    std::string sorted = letters;
    std::sort(sorted.begin(), sorted.end());
    return s + sorted;
}

using MappingEngine = MappingTables;

// ---- the cases of the rules ----

TEST_F(MappingEngine, CapturesKeepTheInputsCase) {
    // For "aBC" the star captures "BC", which the template wraps into "xBCy". "q" misses entry 1,
    // and entry 2 still gets mark 0, because marks number the matches and not the entries.
    const int32_t t = add_table("t", {{"a*", "x$0y"}, {"*", "z"}});
    charset f{};
    EXPECT_EQ(apply(t, "aBC", &f), "xBCy");
    EXPECT_EQ(members(f), flags_of(1, ""));
    EXPECT_EQ(apply(t, "q", &f), "z");
    EXPECT_EQ(members(f), flags_of(1, ""));
    EXPECT_EQ(apply(t, "ABC", &f), "xBCy");  // the pattern meets the lower-cased copy
}

// One template applied to one input. matches counts the marks expected in the flags and letters
// names the other flags; input_flags are those the caller passes in.
struct TemplateCase {
    const char *pattern, *tmpl, *input, *input_flags, *output;
    int matches;
    const char *letters;
};

TEST_F(MappingEngine, TemplateSequences) {
    // Where matches is 0 the entry did not succeed and the input comes back unchanged. The "$+1P"
    // row is the exception: it leaves no mark, yet the text built before the sequence is the
    // result.
    const TemplateCase cases[] = {
        {"*", "$Y", "abc", "", "", 1, "Y"},
        {"*", "$y$T", "abc", "", "", 1, "Ty"},
        {"*", "<$$$ $\t>", "abc", "", "<$ \t>", 1, ""},
        {"*", "$\\AbC$^dEf$_GhI", "x", "", "abcDEFGhI", 1, ""},
        {"*-*", "$1-$0", "ab-cd", "", "cd-ab", 1, ""},
        {"*-*", "[$5]", "ab-cd", "", "[]", 1, ""},
        {"*-*", "$'1'$'0'$'00001'", "ab-cd", "", "cdabcd", 1, ""},
        {"*-*", "a$'1xb", "ab-cd", "", "ab-cd", 0, ""},
        {"*", "$:Aok", "x", "A", "ok", 1, ""},
        {"*", "$;Aok", "x", "B", "ok", 1, ""},
        {"*", "$:Aok", "x", "", "x", 0, ""},
        {"*", "$;Aok", "x", "A", "x", 0, ""},
        {"*", "$:aok", "x", "A", "x", 0, ""},  // flags are case-sensitive
        {"*", "$Xpre$:Aok", "x", "", "x", 0, "X"},  // flags set before a failure stay
        {"*", "${abc", "x", "", "", 1, ""},      // an open construct is dropped
        {"*", "ok$+1P after", "x", "", "ok", 0, ""},
        {"*", "$+3R$-1P$P$p", "x", "", "", 1, "PRp"},
        {"*", "$}$]", "x", "", "", 1, "]}"},      // no context: a URL never opens (see WithAContext)
        {"*", "$?100?kept", "x", "", "kept", 1, ""},
        {"*", "$?0.0?kept", "x", "", "x", 0, ""},
        {"*", "$?x?kept", "x", "", "x", 0, ""},
        {"*", "$|nosuch;x|", "x", "", "x", 0, ""},
        {"*", "$|nosuch|", "x", "", "x", 0, ""},
        {"*", "$[a,b|", "x", "", "", 1, ""},      // the routine call never closes
        {"*", "$[$[", "x", "", "", 1, "["},       // no second routine inside one
        {"*", "${$|$[", "x", "", "", 1, "["},     // one level deep only
        {"*", "$#$#", "x", "", "", 1, ""},        // "$#" inside a sequence appends "#"
        {"*", "$Wz", "x", "", "", 1, ""},         // checked for length below
    };
    int n = 0;
    for (const TemplateCase &c : cases) {
        // Each case gets a table under a name of its own, t1, t2 and so on, so no case runs on the
        // entries of another.
        const int32_t t = add_table("t" + std::to_string(++n), {{c.pattern, c.tmpl}});
        charset f{};
        const std::string out = apply(t, c.input, &f, c.input_flags);
        // The text of "$W" is not compared, only its length: 15 characters with the final z, hence
        // 14 from the sequence. The output column of that row is not used.
        if (std::string(c.tmpl) == "$Wz") {
            EXPECT_EQ(out.size(), 15u);
            EXPECT_EQ(out.back(), 'z');
        } else {
            EXPECT_EQ(out, c.output) << c.tmpl;
        }
        EXPECT_EQ(members(f), flags_of(c.matches, c.letters)) << c.tmpl;
    }
}

// With a submission context "$+1P" gives the protocol delay and a URL
// lookup reads the first line of its file; that line is read like template
// text.  The URL contexts come from a free list as start-up chains them.
class MappingEngineWithAContext : public MappingEngine {
  protected:
    // Contexts 1 to 4 are chained as 1, 2, 3, 4 and then 0, which ends the list; index 0 is
    // therefore never used as a context here. Each is reset first, so nothing is carried over from
    // an earlier test.
    void SetUp() override {
        MappingEngine::SetUp();
        for (int32_t j = 1; j <= kUrls; ++j) {
            mm_url_contexts[j] = mm_url_context_type{};
            mm_url_contexts[j].url_next = j < kUrls ? j + 1 : 0;
        }
        mm_url_lists[mm_url_none] = 1;
        // context_ only borrows the object that ctx_ owns; TearDown clears it before the fixture,
        // and ctx_ with it, is destroyed.
        context_ = ctx_.get();
    }
    void TearDown() override {
        // Every lookup has to give its context back, also one that failed. With only four in the
        // chain, a lookup that kept its context would soon starve the later ones.
        for (int32_t j = 1; j <= kUrls; ++j) EXPECT_FALSE(mm_url_contexts[j].url_inuse) << "context " << j;
        context_ = nullptr;
        MappingEngine::TearDown();
    }
    static constexpr int32_t kUrls = 4;
    std::unique_ptr<mm_context> ctx_ = std::make_unique<mm_context>();
    TempDir dir_;
};

TEST_F(MappingEngineWithAContext, ProtocolDelayIsAppended) {
    ctx_->mm_protocol_delay = 250;
    const int32_t t = add_table("t", {{"*", "ok$+1P after"}});
    charset f{};
    EXPECT_EQ(apply(t, "x", &f), "ok250 after");
    EXPECT_EQ(members(f), flags_of(1, ""));
    // The delay is written as a signed number, so a negative value keeps its minus sign.
    ctx_->mm_protocol_delay = -7;
    EXPECT_EQ(apply(t, "x", &f), "ok-7 after");
}

TEST_F(MappingEngineWithAContext, UrlLookupReadsOneLine) {
    const std::string two = dir_.write("two", "first$Y\nsecond\n");
    dir_.write("empty", "");
    dir_.write("user", "user's line\n");
    dir_.write(".hidden", "hidden line\n");
    // matches 0 again stands for a failed entry. The probe that starts with "../" leads back into
    // the same directory, to the file "user" that does exist, and ".hidden" exists too. Both
    // entries thus fail because of the form of the name that the probe supplies, not because a
    // file is absent.
    struct Case {
        std::string tmpl, input, output;
        int matches;
        const char *letters;
    } cases[] = {
        {"<$]file://" + two + "[>", "x", "<first>", 1, "Y"},       // the line's "$Y" takes effect
        {"<$]file://" + dir_.file("empty") + "[>", "x", "<>", 1, ""},
        {"<$]file://" + dir_.file("none") + "[>", "x", "x", 0, ""},  // no file: the entry fails
        {"<$]nourl[>", "x", "x", 0, ""},
        {"$]file://" + dir_.path() + "/$0[", "user", "user's line", 1, ""},
        {"$]file://" + dir_.path() + "/$0[", "../" + dir_.path().substr(dir_.path().rfind('/') + 1) + "/user", "..",
         0, ""},                                                   // a path from the probe fails
        {"$]file://" + dir_.path() + "/$0[", ".hidden", ".hidden", 0, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        const int32_t t = add_table("u" + std::to_string(++n), {{"*", c.tmpl}});
        charset f{};
        const std::string out = apply(t, c.input, &f);
        // ".." in the output column is a marker for "same as the input", since that input contains
        // the name of the temporary directory and is only known at run time.
        if (c.output == "..") EXPECT_EQ(out, c.input) << c.tmpl;
        else EXPECT_EQ(out, c.output) << c.tmpl;
        EXPECT_EQ(members(f), flags_of(c.matches, c.letters)) << c.tmpl;
    }
}

TEST_F(MappingEngineWithAContext, UrlResultCannotOpenAnotherUrl) {
    // The line of the outer file holds a complete URL lookup. Read as template text, its opener
    // only sets the "]" flag, and the rest, with the closing "[", is copied as plain text. The
    // text "never" in the inner file must not appear.
    const std::string inner = dir_.write("inner", "never\n");
    const std::string outer = dir_.write("outer", "$]file://" + inner + "[\n");
    const int32_t t = add_table("t", {{"*", "$]file://" + outer + "["}});
    charset f{};
    EXPECT_EQ(apply(t, "x", &f), "file://" + inner + "[");
    EXPECT_EQ(members(f), flags_of(1, "]"));
}

TEST_F(MappingEngine, FailedEntryActsOnTheAfterActionInForce) {
    // "$C" comes before the failing "$:A", so the action in force at the failure is to continue.
    // Entry 2 then works on the untouched target "in" and gets mark 0, as the failed entry left
    // none. Table u has set no action before its failure, so the default, exit, ends the run
    // before entry 2.
    const int32_t t = add_table("t", {{"*", "$C$:Aok"}, {"*", "next$0"}});
    charset f{};
    EXPECT_EQ(apply(t, "in", &f), "nextin");
    EXPECT_EQ(members(f), flags_of(1, ""));
    const int32_t u = add_table("u", {{"*", "$:Aok"}, {"*", "next$0"}});
    EXPECT_EQ(apply(u, "in", &f), "in");
    EXPECT_EQ(members(f), flags_of(0, ""));
}

TEST_F(MappingEngine, NumberBelowOneCopies) {
    add_table("t", {{"*", "z$Y"}});
    charset f{};
    // With a table number below 1 the text passes through unchanged, but the flags come out empty:
    // the input flags A and B are not handed on.
    EXPECT_EQ(apply(0, "Keep Me", &f, "AB"), "Keep Me");
    EXPECT_EQ(members(f), "");
    EXPECT_EQ(apply(-3, "x", &f), "x");
}

TEST_F(MappingEngine, RestartIsBlockedAfterTenRounds) {
    mm_environment.debug = 3;
    // Entry 1 gives back a target of the same length, so each restart uses up a round. When the
    // eleventh is refused the run does not stop; it goes on to entry 2, which replaces the target
    // with "last".
    const int32_t t = add_table("t", {{"*", "$0$R"}, {"*", "last$Y"}});
    charset f{};
    EXPECT_EQ(apply(t, "same", &f), "last");
    EXPECT_EQ(members(f), flags_of(12, "Y"));  // 11 matches of entry 1, one of entry 2
    const std::string d = debug_text();
    size_t restarts = 0;
    for (size_t p = d.find("  Restarting...\n"); p != std::string::npos; p = d.find("  Restarting...\n", p + 1)) ++restarts;
    EXPECT_EQ(restarts, 10u);
    EXPECT_NE(d.find("  Restart blocked, loop count exceeded.\n"), std::string::npos);
    EXPECT_NE(d.find("  Final result \"last\"\n"), std::string::npos);
}

TEST_F(MappingEngine, RepeatAppliesTheSameEntryAgain) {
    // The entry strips one x at a time: "xxxab", "xxab", "xab", "ab". Then "x*" no longer matches
    // and the run moves on to entry 2 with "ab".
    const int32_t t = add_table("t", {{"x*", "$0$+1R"}, {"*", "[$0]"}});
    EXPECT_EQ(apply(t, "xxxab"), "[ab]");  // shortening repeats are never refused
    // The digit matters here: "$+2P" repeats the entry, whereas "$+1P" appends the protocol delay.
    // The first match gives one a and ten counted repeats add ten more.
    const int32_t u = add_table("u", {{"*", "$0a$+2P"}});
    EXPECT_EQ(apply(u, ""), "aaaaaaaaaaa");  // 1 + 10 rounds that lengthen
}

TEST_F(MappingEngine, LoopRunsTheTableAgain) {
    mm_environment.debug = 3;
    const int32_t t = add_table("t", {{"*", "$0.$L"}});
    // The first pass adds one dot and the ten permitted loops add ten, which makes eleven.
    EXPECT_EQ(apply(t, "s"), "s...........");
    EXPECT_NE(debug_text().find("  Loop blocked, loop count exceeded.\n"), std::string::npos);
    // "%" takes the last character and "$0" everything before it, so a pass removes one character.
    // Forty passes are far beyond ten, but they all shorten the target and are not counted; on the
    // empty string the pattern no longer matches and no loop is requested.
    const int32_t u = add_table("u", {{"*%", "$0$L"}});  // shortens each round
    EXPECT_EQ(apply(u, std::string(40, 'q')), "");
}

TEST_F(MappingEngine, LoopCounterIsSharedAndNeverReset) {
    // Ten restarts use up the rounds: the eleventh restart is refused, and
    // so is the loop that follows, since the counter goes on from there.
    const int32_t t = add_table("t", {{"r*", "r$0!$R"}, {"*", "$0.$L"}});
    // Entry 1 matches eleven times and leaves "r" with eleven exclamation marks; entry 2 then adds
    // its dot once, because no round is left for its loop.
    EXPECT_EQ(apply(t, "r"), "r" + std::string(11, '!') + ".");
    // Shortening rounds are free: the loop goes on while the string shrinks.
    const int32_t u = add_table("u", {{"x*", "$0$R"}, {"*", "$0.$L"}});
    // Four free restarts bring "xxxx" down to the empty string, and all ten counted rounds are
    // left for entry 2: one dot from its first match and ten from the loops.
    EXPECT_EQ(apply(u, "xxxx"), std::string(11, '.'));
}

TEST_F(MappingEngine, LengtheningAndShorteningEntriesCannotRestartForEver) {
    // Entry 1 lengthens, entry 2 shortens and restarts: each restart is
    // shorter than the entry before it, but not shorter than the last free
    // round, so the rounds are counted.
    const int32_t t = add_table("t", {{"*", "$C$0abc"}, {"*", "y$R"}});
    charset f{};
    // The first pass goes from "q" to "qabc" to "y"; that restart is free and sets the mark to
    // beat at length 1. Each later pass goes from "y" to "yabc" to "y" again, which is not below
    // 1, so it is counted. One free restart, ten counted ones and the first pass make 12 passes.
    EXPECT_EQ(apply(t, "q", &f), "y");
    EXPECT_EQ(members(f), flags_of(24, ""));  // 12 rounds of two matches
}

TEST_F(MappingEngine, MatchMarksStopAtThirtyThree) {
    const int32_t t = add_table("t", {{"*", "$0$C"}});
    // All forty entries match and continue, but only codes 0 to 32 exist as marks; matches beyond
    // the 33rd still take place without leaving one.
    std::vector<MapEntry> many(40, MapEntry{"*", "$0$C"});
    const int32_t u = add_table("u", many);
    charset f{};
    apply(u, "x", &f);
    EXPECT_EQ(members(f), flags_of(33, ""));
    // The same flag set is passed again without being cleared, so a single mark shows that an
    // application starts the output flags afresh.
    apply(t, "x", &f);
    EXPECT_EQ(members(f), flags_of(1, ""));
}

TEST_F(MappingEngine, MappingCallsAndTheirFlags) {
    const int32_t other = add_table("OTHER", {{"*", "<$0>$Y$Q"}});
    const int32_t none = add_table("NONE", {{"*", "no"}});
    const int32_t t = add_table("t", {{"*", "a$|other;$0;z|b"}});
    const int32_t u = add_table("u", {{"*", "a$|none;$0|b"}});
    (void)other;
    (void)none;
    charset f{};
    // The called table is found without regard to case. Only the first semicolon separates the
    // name from the argument, so "In;z" arrives whole. "$Y" in the called table makes the call
    // succeed; NONE sets no such flag, so its call fails and takes the calling entry with it.
    EXPECT_EQ(apply(t, "In", &f), "a<In;z>b");
    EXPECT_EQ(members(f), flags_of(1, ""));  // the inner flags are not passed on
    EXPECT_EQ(apply(u, "In", &f), "In");
    EXPECT_EQ(members(f), flags_of(0, ""));
}

TEST_F(MappingEngine, MappingCallInputFlagsAndResultsReadAsTemplate) {
    add_table("inner", {{"*", "$:K$0$$N$Y"}});
    const int32_t t = add_table("t", {{"*", "$|inner;v|"}});
    charset f{};
    // The caller's input flag K reaches the inner table, where "$:K" tests it. The inner result is
    // "v$N", as "$$" stands for one dollar, and the calling entry reads that as template text.
    // Without K the inner entry fails, and so does the outer one.
    EXPECT_EQ(apply(t, "x", &f, "K"), "v");
    EXPECT_EQ(members(f), flags_of(1, "N"));  // "$N" in the result sets N
    EXPECT_EQ(apply(t, "x", &f), "x");
}

TEST_F(MappingEngine, MappingCallsNestAtMostSixteenDeep) {
    mm_environment.debug = 3;
    const int32_t t = add_table("self", {{"*", "$|self;$0|"}});
    charset f{};
    // The innermost call is refused, which fails the entry that made it. No level has a "$C", so
    // the failure travels outwards until the first application returns its input without a mark.
    EXPECT_EQ(apply(t, "x", &f), "x");
    EXPECT_EQ(members(f), "");
    EXPECT_NE(debug_text().find("    Failed; mapping calls nested more than 16 deep\n"), std::string::npos);
}

TEST_F(MappingEngine, MappingCallsUnderOneApplicationAreBounded) {
    mm_environment.debug = 3;
    // Without a bound this table would make 2^16 nested calls.
    // (a call that fails goes on with the second entry, which succeeds).
    const int32_t t = add_table("fan", {{"*", "$C$|fan;x|$|fan;x|$Y"}, {"*", "$Y"}});
    charset f{};
    EXPECT_EQ(apply(t, "x", &f), "");
    // A single mark shows that entry 1 of the outermost application failed once the bound was
    // reached. Had it succeeded, "$C" would have led on to entry 2 and there would be two marks.
    EXPECT_EQ(members(f), flags_of(1, "Y"));
    EXPECT_NE(debug_text().find("    Failed; more than 1000 mapping calls\n"), std::string::npos);
}

TEST_F(MappingEngine, ResultsCannotOpenCodeOrFiles) {
    // A mapping result that holds the openers of routines, sequence
    // numbers, expressions and URLs only sets their flags.
    add_table("data", {{"*", "$$[a,b,c]$$#f#$$`1'$$]u[$Y"}});
    // Each "$$" of the inner template becomes one dollar, so the call returns text with
    // live-looking openers such as "$[" and "$#". Only the openers vanish into flags; names,
    // commas and closing characters remain as text.
    const int32_t t = add_table("t", {{"*", "$|data;x|"}});
    charset f{};
    EXPECT_EQ(apply(t, "x", &f), "a,b,c]f#1'u[");
    EXPECT_EQ(members(f), flags_of(1, "#[]`"));
}

TEST_F(MappingEngine, NamesFromTheProbeFailRoutineAndSequenceEntries) {
    mm_environment.debug = 3;
    // "$0" stands in the name part here, which fails the entry; in the argument of a routine,
    // captured text is accepted, as SiteRoutines does with "ab$0". No "$C" is in force, so the
    // second entry is not reached.
    const int32_t t = add_table("t", {{"*", "$[$0,sym,arg]"}, {"*", "never"}});
    EXPECT_EQ(apply(t, "/tmp/evil.so"), "/tmp/evil.so");
    EXPECT_NE(debug_text().find("Routine name taken from the probe"), std::string::npos);
    const int32_t u = add_table("u", {{"*", "$#$0|10|0#"}});
    EXPECT_EQ(apply(u, "VORL_TABLE:seq"), "VORL_TABLE:seq");
    EXPECT_NE(debug_text().find("Sequence name taken from the probe"), std::string::npos);
}

TEST_F(MappingEngine, RoutineCallsNeedAllThreeParts) {
    // Output and flags look the same for all of these failures, so the debug line is what tells at
    // which step an entry gave up. The lines gather over the cases, which is why each row looks
    // for a wording of its own.
    struct {
        const char *tmpl, *line;
    } cases[] = {
        {"$[abc]", "Cannot extract filename from \"abc\""},
        {"$[lib,sym]", "Cannot extract symbol from \"lib,sym\""},
        {"$[lib,sym,]", "Cannot extract argument from \"lib,sym,\""},
        {"$[/nonexistent/lib.so,sym,a]", "    Failed; routine not found: "},
        {"$|;x|", "Cannot extract mapping name from \";x\""},
        {"$#|10#", "Cannot extract sequence name from \"|10\""},
        {"$?abc?", "Cannot read real value from \"abc\""},
        {"$`1+'", "    Parse failed: "},
    };
    mm_environment.debug = 3;
    int n = 0;
    for (const auto &c : cases) {
        const int32_t t = add_table("t" + std::to_string(++n), {{"*", c.tmpl}});
        charset f{};
        EXPECT_EQ(apply(t, "in", &f), "in") << c.tmpl;
        EXPECT_EQ(members(f), "") << c.tmpl;
        EXPECT_NE(debug_text().find(c.line), std::string::npos) << c.tmpl;
    }
}

TEST_F(MappingEngine, DebugLinesOfAnApplication) {
    mm_environment.debug = 3;
    const int32_t t = add_table("t", {{"a*", "b$0$C"}, {"*", "$0$E"}});
    // Entry 1 captures "x" and builds "bx"; entry 2 then sees "bx" and not the original input. In
    // the trace entries count from 1 and matches from 0.
    EXPECT_EQ(apply(t, "ax"), "bx");
    const std::string d = debug_text();
    for (const char *line : {"Mapping 1 applied to ax\n", "  Entry #1 matched, pattern \"a*\", template \"b$0$C\", match #0.\n",
                             "  New target \"bx\"\n", "  Continuing...\n",
                             "  Entry #2 matched, pattern \"*\", template \"$0$E\", match #1.\n", "  Exiting...\n",
                             "  Final result \"bx\"\n"})
        EXPECT_NE(d.find(line), std::string::npos) << line;
    mm_environment.debug = 2;
    // The debug text keeps growing during a test, so silence at level 2 is checked by its length
    // staying the same.
    const size_t before = debug_text().size();
    apply(t, "ax");
    EXPECT_EQ(debug_text().size(), before);
}

// MMAM_PMW_DEBUG is read once per process; every case runs in a process
// of its own, so this one sees it from the start.
TEST_F(MappingEngine, EntryTraceWithoutTouchingTheEnvironment) {
    // The variable has to be set before the first application, as its value is kept from then on.
    setenv("MMAM_PMW_DEBUG", "1", 1);
    unsetenv("PATTERN_MATCH_WILD_DEBUG");
    const int32_t t = add_table("t", {{"a*", "$0"}, {"*", "z"}});
    EXPECT_EQ(apply(t, "qq"), "z");
    const std::string d = debug_text();
    EXPECT_NE(d.find("  Checking entry #1, pattern \"a*\"\n"), std::string::npos);
    EXPECT_NE(d.find("  Checking entry #2, pattern \"*\"\n"), std::string::npos);
    EXPECT_NE(d.find("pattern_match_wild: called\n"), std::string::npos);
    // The matcher's trace was switched on above without this variable, so a change to the
    // environment of the whole process would show up here.
    EXPECT_EQ(getenv("PATTERN_MATCH_WILD_DEBUG"), nullptr);
    EXPECT_EQ(d.find("Mapping 1 applied"), std::string::npos);  // the engine's own lines need debug > 2
    unsetenv("MMAM_PMW_DEBUG");
}

TEST_F(MappingEngine, FindAndApply) {
    add_table("conv", {{"a*", "$0$T"}, {"*", "$N"}});
    vstring name = vs("CONV"), in = vs("abc"), out = vs("untouched");
    const charset none{};
    // The return value depends on the flags the table sets: "$T" in entry 1 gives true, while "$N"
    // alone in entry 2 counts as not accepted.
    EXPECT_TRUE(mm_find_and_apply_mapping(&name, &in, &out, &none));
    EXPECT_EQ(str(out), "bc");
    in = vs("x");
    EXPECT_FALSE(mm_find_and_apply_mapping(&name, &in, &out, &none));
    name = vs("missing");
    out = vs("untouched");
    EXPECT_FALSE(mm_find_and_apply_mapping(&name, &in, &out, &none));
    // When no table has the name, the output string is left as the caller had it.
    EXPECT_EQ(str(out), "untouched");
}

TEST_F(MappingEngine, OutputStopsAtTheCapacity) {
    const int32_t t = add_table("t", {{"*", "$0$0$0$0$0$0"}});
    // Six copies would need 600 characters. The result is cut at 252 and the entry still succeeds.
    EXPECT_EQ(apply(t, std::string(100, 'k')), std::string(252, 'k'));
}

// ---- the general database and sequence numbers ----

class MappingEngineFiles : public MappingTables {
  protected:
    // Adds to the mapping tables an installation of its own, in which the general database and the
    // sequence files are kept.
    void SetUp() override {
        MappingTables::SetUp();
        p_thread_set_mutex();
        inst_.set_tailor(os_db_list[general_database].name, inst_.table() + "/general");
        const struct passwd *me = getpwuid(geteuid());
        // A failed assertion in SetUp keeps the test body from running, so the name is not read
        // through a null pointer.
        ASSERT_NE(me, nullptr);
        inst_.set_tailor("VORL_USER_USERNAME", me->pw_name);
        // The path is changed before the loaded options are dropped; options read after this come
        // from the test's file. The pointer is cleared because disposing of the list leaves it
        // pointing at freed memory.
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    void TearDown() override {
        // The database is closed first, while the tailor settings it was opened under are still in
        // force. The base class comes last, in reverse of SetUp.
        os_close_database(general_database);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        MappingTables::TearDown();
    }
    void put(const std::string &key, const std::string &value) {
        vstring k = vs(key), v = vs(value);
        // A failed assertion here ends only this helper; the test itself goes on and is reported
        // as failed.
        ASSERT_EQ(os_make_database_entry(general_database, &k, &v, TRUE, 0, FALSE, 0), 1);
    }
    Installation inst_;
};

TEST_F(MappingEngineFiles, GeneralDatabaseLookups) {
    put("k1", "one");
    put("flagged", "$N found");
    // Read as template text, "$$" gives one dollar and the "$[" after it only sets the "[" flag,
    // so "v$a,b,c]" is left.
    put("KeyIn", "v$$$[a,b,c]");
    mm_environment.debug = 3;
    struct {
        const char *tmpl, *input, *output;
        int matches;
        const char *letters;
    } cases[] = {
        {"<${k1}>", "x", "<one>", 1, ""},
        {"<${flagged}>", "x", "< found>", 1, "N"},  // the value is read as template text
        {"<${$0}>", "k1", "<one>", 1, ""},
        {"${missing}", "x", "x", 0, ""},
        {"${k$|x;y|1}", "x", "x", 0, ""},           // no table "x": the entry fails
        {"${k${1}", "x", "one", 1, "{"},           // no lookup inside a lookup
        {"${$0}", "KeyIn", "v$a,b,c]", 1, "["},     // a value cannot call a routine
    };
    // A key may come from the probe, as "${$0}" shows, unlike the name of a routine or a sequence.
    // In "${k${1}" the inner opener only sets its flag, so the key that is looked up is "k1".
    int n = 0;
    for (const auto &c : cases) {
        const int32_t t = add_table("g" + std::to_string(++n), {{"*", c.tmpl}});
        charset f{};
        EXPECT_EQ(apply(t, c.input, &f), c.output) << c.tmpl;
        EXPECT_EQ(members(f), flags_of(c.matches, c.letters)) << c.tmpl;
    }
    const std::string d = debug_text();
    EXPECT_NE(d.find("  General database lookup for \"k1\" ->\n"), std::string::npos);
    EXPECT_NE(d.find("    Lookup succeeded, result \"one\".\n"), std::string::npos);
    EXPECT_NE(d.find("    Lookup failed.\n"), std::string::npos);
}

TEST_F(MappingEngineFiles, SequenceNumbers) {
    const std::string path = inst_.write_table("m.seq", "          41");
    // The mode is set explicitly so that it does not depend on the umask of whoever runs the
    // tests.
    chmod(path.c_str(), 0600);
    mm_environment.debug = 3;
    const int32_t t = add_table("s", {{"*", "<$#VORL_TABLE:m.seq#>"}});
    // The file holds the last number given out, so 41 leads to 42. The second table then gets 43,
    // which in radix 16 with four digits is "002b"; this also shows that the first application
    // stored its new number.
    EXPECT_EQ(apply(t, "x"), "<42>");
    const int32_t u = add_table("u", {{"*", "<$#VORL_TABLE:m.seq|16|4#>"}});
    EXPECT_EQ(apply(u, "x"), "<002b>");
    const int32_t w = add_table("w", {{"*", "<$#VORL_TABLE:m.seq|x#>"}});
    // A radix that cannot be read fails the whole entry, and the text "<" built before it is
    // dropped.
    EXPECT_EQ(apply(w, "in"), "in");
    EXPECT_NE(debug_text().find("  Cannot extract radix from \"VORL_TABLE:m.seq|x\", seq # failed.\n"),
              std::string::npos);
    EXPECT_NE(debug_text().find("    Succeeded, result: 42\n"), std::string::npos);
}

// ---- site routines ----

TEST_F(MappingEngine, SiteRoutines) {
    const std::string cc = find_program("cc");
    if (cc.empty()) GTEST_SKIP() << "no C compiler to build the site routines";
    TempDir dir;
    const std::string lib = dir.file("routines.so");
    // Starting from -1, a command that never reports a status fails the assertion below instead of
    // passing as success.
    int status = -1;
    run_command(cc + " -shared -fPIC -o " + lib + " " VORL_SOURCE_DIR "/tests/plugins/mapping_routines.c", &status);
    ASSERT_EQ(status, 0);
    mm_environment.debug = 3;
    // Only the first two commas divide a call, and the first "]" closes it. In the last row the
    // routine therefore gets "$[x,y,z" and returns it in upper case; the opener in that result
    // sets the "[" flag, and the second "]" of the template follows as plain text.
    struct {
        std::string tmpl, output;
        int matches;
        const char *letters, *line;
    } cases[] = {
        {"<$[" + lib + ",site_upper,ab$0]>", "<ABIN>", 1, "", "    Returned \"ABIN\".\n"},
        {"<$[" + lib + ",site_refuse,a]>", "in", 0, "", "    Failed, user routine returned FALSE\n"},
        {"$[" + lib + ",site_long,a]", std::string(252, 'L'), 1, "", "    Returned \"LLL"},
        {"$[" + lib + ",site_missing,a]", "in", 0, "", "    Failed; routine not found: "},
        {"$[" + lib + ",site_dollar,v]", "v", 1, "N", "  User routine call: "},
        // A routine's result cannot call a routine in turn.
        {"$[" + lib + ",site_upper,$$[x,y,z]]", "X,Y,Z]", 1, "[", "    Returned \"$[X,Y,Z\".\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const int32_t t = add_table("r" + std::to_string(++n), {{"*", c.tmpl}});
        charset f{};
        EXPECT_EQ(apply(t, "in", &f), c.output) << c.tmpl;
        EXPECT_EQ(members(f), flags_of(c.matches, c.letters)) << c.tmpl;
        EXPECT_NE(debug_text().find(c.line), std::string::npos) << c.tmpl;
    }
}

// ---- the model ----
//
// Patterns of letters and "*", templates of letters, "$0", "$1", "$C",
// "$L", "$R", "$+1R", "$E", "$:A" (fails: A is never an input flag) and
// "$:B" (passes: B always is).  The model follows the written rules step
// by step; patterns become anchored expressions matched on the lower-cased
// target, captures taken from the target itself.

struct ModelEntry {
    std::string pattern;
    // The template is kept in pieces so that the model needs no parser; the engine gets the same
    // pieces joined into one string.
    std::vector<std::string> tokens;
};

std::string join(const std::vector<std::string> &tokens) {
    std::string s;
    for (const auto &t : tokens) s += t;
    return s;
}

// Runs the entries on one target and leaves the result in out and the match numbers in marks. Both
// are replaced on each run, so one model serves several probes.
struct Model {
    std::vector<ModelEntry> entries;
    std::string out;
    std::vector<int> marks;

    // Pattern "*a*" becomes "(.*)a(.*)" and has to cover the whole target, the first star taking
    // as much as it can: "aBa" gives "aB" and "". Nothing is escaped, so a pattern may hold only
    // letters and stars. Lower-casing keeps the length, so positions found in the copy are valid
    // in the target.
    static bool match(const std::string &pattern, const std::string &target, std::vector<std::string> *caps) {
        std::string re;
        for (char c : pattern) re += c == '*' ? std::string("(.*)") : std::string(1, c);
        std::string lower = target;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::smatch m;
        if (!std::regex_match(lower, m, std::regex(re))) return false;
        caps->clear();
        for (size_t i = 1; i < m.size(); ++i)
            caps->push_back(target.substr(static_cast<size_t>(m.position(i)), static_cast<size_t>(m.length(i))));
        return true;
    }

    void run(std::string target) {
        enum { exit_, restart, cont, loop, repeat };
        // A shortening round is free only when the target also ends below
        // every length that an earlier free round reached.
        int loops = 0, matches = 0;
        // One more than the longest possible result of 252, so that the first shortening round is
        // always free.
        size_t floor = 253;
        // Decides whether a further round may start. A free round lowers the floor and leaves the
        // count alone; any other round is counted, and the eleventh is refused. Starting at 253, a
        // shortening to 4 is free, a later one to 4 is counted, and one to 3 is free again.
        auto count = [&](bool shorter, size_t length) {
            if (shorter && length < floor) floor = length;
            else ++loops;
            return loops <= 10;
        };
        marks.clear();
    pass:
        // Both values belong to one pass: a loop request does not survive into the next, and
        // whether a loop shortens is judged against the length at the start of the pass.
        bool loop_request = false;
        size_t loop_length = target.size();
        for (size_t i = 0; i < entries.size(); ++i) {
        again:
            std::vector<std::string> caps;
            // An entry that does not match leaves the loop request of an earlier entry standing.
            if (!match(entries[i].pattern, target, &caps)) continue;
            std::string built;
            int action = exit_;
            bool failed = false;
            for (const auto &tok : entries[i].tokens) {
                if (tok == "$0" || tok == "$1") {
                    const size_t n = static_cast<size_t>(tok[1] - '0');
                    // A capture the pattern does not have adds nothing, and the entry still
                    // succeeds.
                    if (n < caps.size()) built += caps[n];
                } else if (tok == "$C") action = cont;
                else if (tok == "$L") action = loop;
                else if (tok == "$R") action = restart;
                else if (tok == "$+1R") action = repeat;
                else if (tok == "$E") action = exit_;
                else if (tok == "$:A") { failed = true; break; }
                else if (tok == "$:B") {}
                else built += tok;
            }
            if (built.size() > 252) built.resize(252);
            if (!failed) {
                // Only successful entries are numbered, so a failure leaves no gap in the marks.
                marks.push_back(matches);
                ++matches;
            }
            const size_t before = target.size();
            if (!failed) target = built;
            // A failed entry leaves the target alone and so never counts as shortening. With
            // "$R$:A" each restart uses up a round, which is what ends such a table.
            const bool shorter = !failed && target.size() < before;
            if (action == exit_) { out = target; return; }
            if (action == restart || action == repeat) {
                // A refused round falls through to the next entry with the target already changed,
                // and leaves an earlier loop request as it was.
                if (!count(shorter, target.size())) continue;
                if (action == restart) goto pass;
                // A repeat makes the current entry a new starting point: the length for a later
                // loop is taken here, and a loop requested by earlier entries is forgotten.
                loop_length = target.size();
                loop_request = false;
                goto again;
            }
            // The last matching entry decides: a "$C" after an earlier "$L" cancels the loop.
            loop_request = action == loop;
        }
        // count is called only when a loop was requested, so a pass that simply ends uses up no
        // round.
        if (loop_request && count(target.size() < loop_length, target.size())) goto pass;
        out = target;
    }
};

TEST_F(MappingEngine, AgreesWithTheModelOnRandomTables) {
    // The seed is fixed and the numbers are reduced with a plain remainder, because the standard
    // defines the generator's output but not that of its distributions. A reported round thus
    // yields the same table everywhere.
    std::mt19937 rng(2113);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::string> actions = {"$C", "$L", "$R", "$+1R", "$E", "$:A", "$:B", "$0", "$1", "a", "b", "X"};
    for (int round = 0; round < 300; ++round) {
        Model model;
        std::vector<MapEntry> stored;
        const int n = 1 + pick(4);
        for (int e = 0; e < n; ++e) {
            ModelEntry me;
            // Patterns have 0 to 3 characters and templates 0 to 4 tokens. An empty pattern
            // matches only an empty target, and an empty template erases the target, so both edge
            // cases come up.
            const int plen = pick(4);
            for (int k = 0; k < plen; ++k) me.pattern += "ab*"[pick(3)];
            const int tlen = pick(5);
            for (int k = 0; k < tlen; ++k) me.tokens.push_back(actions[static_cast<size_t>(pick(static_cast<int>(actions.size())))]);
            stored.push_back({me.pattern, join(me.tokens)});
            model.entries.push_back(me);
        }
        const int32_t t = add_table("m" + std::to_string(round), stored);
        for (int probe = 0; probe < 5; ++probe) {
            std::string in;
            const int len = pick(7);
            // Mixed case makes a capture taken from the lower-cased copy show up as a difference
            // in the output.
            for (int k = 0; k < len; ++k) in += "abAB"[pick(4)];
            model.run(in);
            charset f{};
            // B is passed in and A is not, which is what the model assumes for "$:B" and "$:A".
            EXPECT_EQ(apply(t, in, &f, "B"), model.out) << "round " << round << " input " << in;
            std::string want;
            // The model records every match, so numbers above 32 are left out here, as the engine
            // has no marks for them.
            for (int m : model.marks)
                if (m <= 32) want.push_back(static_cast<char>(m));
            EXPECT_EQ(members(f), want) << "round " << round << " input " << in;
        }
    }
}

}  // namespace
}  // namespace vorl::test
