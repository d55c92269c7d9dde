// filter_actions_test.cc - the filter actions on a message: what each
// records, the conflicts between them, the fileinto and redirect limits of
// the configuration, the vacation tags, the size test and the debug
// function with its output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/filter_run_kit.h"
#include "support/filter_message.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/sieve/filter.h"

using vorl::test::FilterMessage;
using vorl::test::FilterOutcome;
using vorl::test::QuickFilter;
using vorl::test::texts;

namespace {

// The size tests count its bytes, line ends included. The size trace at the end of the file also
// needs header and body to take one block of 1024 each, so keep both short.
const std::string kMessage =
    "Return-path: <owner@example.org>\r\n"
    "From: Owner <owner@example.org>\r\n"
    "To: someone@example.com\r\n"
    "Subject: the actions\r\n"
    "\r\n"
    "First line of the body.\r\n"
    "Second line.\r\n";

// FilterRun puts this ahead of every script, because Sieve wants require before any other command.
// A script in a test therefore starts with its first action.
const std::string kRequireAll = "require [\"fileinto\", \"reject\", \"vacation\"];\n";

// One bit for each action, combined in handling. The values are written out here, so a change of a
// bit in the results shows up as a failing test.
constexpr int32_t kDiscard = 0x1, kReject = 0x2, kVacation = 0x4, kKeep = 0x8, kFileinto = 0x10,
                  kRedirect = 0x20, kMonitor = 0x100, kHold = 0x200, kBitbucket = 0x800;

// One filter on a fresh message and context.
struct FilterRun {
    // The order of the members matters: they are initialized as declared, the filter needs the
    // message's context and the outcome comes from running the filter. Destruction goes the other
    // way, so the filter is gone before its message.
    FilterMessage message;
    QuickFilter filter;
    FilterOutcome outcome;
    explicit FilterRun(const std::string &text, const std::string &raw = kMessage, int32_t debug = 0)
        : message(raw, "owner@example.org", debug), filter(message.context()),
          outcome(filter.run(kRequireAll + text)) {}
    // Refers to the results held by the filter, so it must not be used after the FilterRun is
    // gone.
    mm_expression_eval_results &r() { return filter.results(); }
};

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
}

TEST(FilterActions, EachActionSetsItsBitAndRecordsItsArgument) {
    FilterRun run("keep; discard; hold; bitbucket; fileinto \"Archive\"; redirect \"a@example.net\";"
            " monitor \"watch\";");
    ASSERT_TRUE(run.outcome.ok) << run.outcome;
    // All seven actions may stand together: the bits add up to 0xb39. Equality also shows that the
    // reject and vacation bits stay off.
    EXPECT_EQ(run.r().handling, kKeep | kDiscard | kHold | kBitbucket | kFileinto | kRedirect | kMonitor);
    EXPECT_EQ(texts(run.r().fileintolist), std::vector<std::string>{"Archive"});
    EXPECT_EQ(texts(run.r().redirectlist), std::vector<std::string>{"a@example.net"});
    EXPECT_EQ(texts(run.r().monitorlist), std::vector<std::string>{"watch"});
    EXPECT_EQ(run.r().fileintocount, 1);
    EXPECT_EQ(run.r().redirectcount, 1);
    EXPECT_EQ(run.r().monitorcount, 1);

    // The value of a call is its argument's string; vacation gives "".
    struct Case { const char *text; const char *value; } values[] = {
        {"fileinto \"Box\";", "Box"}, {"redirect \"b@example.net\";", "b@example.net"},
        {"reject \"no thanks\";", "no thanks"}, {"monitor \"m\";", "m"}, {"vacation \"away\";", ""},
    };
    // Each action gets a run of its own, since reject and vacation would conflict in one script.
    for (const Case &k : values) {
        FilterRun one(k.text);
        ASSERT_TRUE(one.outcome.ok) << k.text << ": " << one.outcome;
        EXPECT_EQ(one.outcome.value, k.value) << k.text;
    }
    FilterRun rejecting("reject \"Go away\";");
    EXPECT_EQ(vorl::test::str(rejecting.r().reject), "Go away");
}

TEST(FilterActions, ConflictsInBothOrders) {
    // The handling column is what is left after the run. When the second action is refused, the
    // bit of the first stays set and that of the second is not added. An empty reason marks a pair
    // that is allowed: reject goes with discard, hold, monitor and bitbucket in either order, but
    // not with a second reject.
    struct Case { const char *text; const char *reason; int32_t handling; } cases[] = {
        {"reject \"r\"; keep;", "Keep cannot be combined with reject", kReject},
        {"keep; reject \"r\";", "Reject cannot be combined with anything but discard", kKeep},
        {"reject \"r\"; fileinto \"F\";", "Fileinto cannot be combined with reject", kReject},
        {"fileinto \"F\"; reject \"r\";", "Reject cannot be combined with anything but discard", kFileinto},
        {"reject \"r\"; redirect \"a@b.c\";", "Redirect cannot be combined with reject", kReject},
        {"redirect \"a@b.c\"; reject \"r\";", "Reject cannot be combined with anything but discard", kRedirect},
        {"reject \"r\"; vacation \"v\";", "Vacation cannot be combined with reject", kReject},
        {"vacation \"v\"; reject \"r\";", "Reject cannot be combined with anything but discard", kVacation},
        {"reject \"r\"; reject \"s\";", "Reject cannot be combined with anything but discard", kReject},
        {"vacation \"v\"; vacation \"w\";", "Cannot have more than one vacation at a time", kVacation},
        {"discard; reject \"r\";", "", kDiscard | kReject},
        {"reject \"r\"; discard;", "", kDiscard | kReject},
        {"reject \"r\"; hold; monitor \"m\"; bitbucket;", "", kReject | kHold | kMonitor | kBitbucket},
        {"hold; monitor \"m\"; bitbucket; reject \"r\";", "", kReject | kHold | kMonitor | kBitbucket},
        {"keep; keep; discard; discard;", "", kKeep | kDiscard},
    };
    for (const Case &k : cases) {
        FilterRun run(k.text);
        EXPECT_EQ(run.outcome.ok, *k.reason == '\0') << k.text << ": " << run.outcome;
        // Compared for the allowed pairs as well, so a run that succeeds must leave no reason
        // behind.
        EXPECT_EQ(run.outcome.reason, k.reason) << k.text;
        EXPECT_EQ(run.r().handling, k.handling) << k.text;
    }
}

TEST(FilterActions, DuplicatesAreKeptNewestFirst) {
    FilterRun run("fileinto \"A\"; fileinto \"B\"; fileinto \"A\"; redirect \"x@y.z\"; redirect \"x@y.z\";"
            " monitor \"one\"; monitor \"two\";");
    ASSERT_TRUE(run.outcome.ok) << run.outcome;
    // This list reads the same from both ends and shows only that the repeated A is kept; the
    // order is visible in the monitor list below.
    EXPECT_EQ(texts(run.r().fileintolist), (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(texts(run.r().redirectlist), (std::vector<std::string>{"x@y.z", "x@y.z"}));
    EXPECT_EQ(texts(run.r().monitorlist), (std::vector<std::string>{"two", "one"}));
    // The counts include repeats, so a script that files twice into one folder uses up two of the
    // allowed fileintos.
    EXPECT_EQ(run.r().fileintocount, 3);
    EXPECT_EQ(run.r().redirectcount, 2);
    EXPECT_EQ(run.r().monitorcount, 2);
}

TEST(FilterActions, ArgumentsThatAreNotStrings) {
    // The last case shows that a list is refused as a whole and not taken as several destinations.
    struct Case { const char *text; const char *reason; } cases[] = {
        {"fileinto 5;", "Argument to fileinto must be a string"},
        {"redirect 5;", "Argument to redirect must be a string"},
        {"reject 5;", "Argument to reject must be a string"},
        {"monitor 5;", "Argument to monitor must be a string"},
        {"folders = [\"a\", \"b\"]; fileinto folders;", "Argument to fileinto must be a string"},
    };
    for (const Case &k : cases) {
        FilterRun run(k.text);
        EXPECT_FALSE(run.outcome.ok) << k.text;
        EXPECT_EQ(run.outcome.reason, k.reason) << k.text;
        // The argument is checked before the bit is set, so a refused action leaves no trace in
        // handling.
        EXPECT_EQ(run.r().handling, 0) << k.text;
    }
    // The count is raised before the argument is looked at.
    FilterRun counted("redirect \"ok@example.net\"; redirect 5;");
    // The second redirect is counted but adds nothing to the list, so after a failed run the count
    // can exceed the number of entries: here 2 against 1.
    EXPECT_EQ(counted.r().redirectcount, 2);
    EXPECT_EQ(texts(counted.r().redirectlist), std::vector<std::string>{"ok@example.net"});
}

// A destination is never cut: 252 characters are kept whole, 253 fail.
TEST(FilterActions, DestinationsLongerThanANodeFail) {
    // "@example.com" has 12 characters, which with 240 letters makes 252. The failing cases below
    // add a single character to these strings.
    const std::string folder252 = repeat("f", 252), address252 = repeat("a", 240) + "@example.com";
    ASSERT_EQ(address252.size(), 252u);
    FilterRun fits("fileinto \"" + folder252 + "\"; redirect \"" + address252 + "\"; monitor \"" + folder252 + "\";");
    ASSERT_TRUE(fits.outcome.ok) << fits.outcome;
    EXPECT_EQ(texts(fits.r().fileintolist), std::vector<std::string>{folder252});
    EXPECT_EQ(texts(fits.r().redirectlist), std::vector<std::string>{address252});
    EXPECT_EQ(texts(fits.r().monitorlist), std::vector<std::string>{folder252});

    // In the vacation case the first address is fine and only the second is one too long. That is
    // enough to fail the whole action, and its bit stays off.
    struct Case { std::string text; const char *reason; } cases[] = {
        {"fileinto \"" + folder252 + "x\";", "Argument to fileinto is too long"},
        {"redirect \"a" + address252 + "\";", "Argument to redirect is too long"},
        {"monitor \"" + folder252 + "x\";", "Argument to monitor is too long"},
        {"vacation :addresses [\"me@example.com\", \"x" + address252 + "\"] \"away\";",
         ":addresses argument to vacation is too long"},
    };
    for (const Case &k : cases) {
        FilterRun run(k.text);
        EXPECT_FALSE(run.outcome.ok) << k.reason;
        EXPECT_EQ(run.outcome.reason, k.reason);
        EXPECT_EQ(run.r().handling, 0) << k.reason;
        // The whole destination is dropped: no shortened entry may reach a list, since it would
        // name a different folder or address.
        EXPECT_EQ(run.r().fileintolist, nullptr);
        EXPECT_EQ(run.r().redirectlist, nullptr);
    }
    // Free texts are cut at 252.
    FilterRun cut("reject \"" + repeat("r", 300) + "\";");
    ASSERT_TRUE(cut.outcome.ok) << cut.outcome;
    // Text meant for a reader may lose its end without changing where the message goes, so a long
    // one does not fail the run.
    EXPECT_EQ(vorl::test::str(cut.r().reject), repeat("r", 252));
    FilterRun subject("vacation :subject \"" + repeat("s", 300) + "\" \"away\";");
    ASSERT_TRUE(subject.outcome.ok) << subject.outcome;
    EXPECT_EQ(vorl::test::str(subject.r().vacation.stext), repeat("s", 252));
}

// The second argument of monitor is never evaluated: a call in it that
// would fail and record a redirect does neither.
TEST(FilterActions, MonitorNeverEvaluatesItsSecondArgument) {
    FilterRun run("monitor \"watch\" redirect(5);");
    ASSERT_TRUE(run.outcome.ok) << run.outcome;
    EXPECT_EQ(run.r().handling, kMonitor);
    EXPECT_EQ(texts(run.r().monitorlist), std::vector<std::string>{"watch"});
    // A redirect with a number for its argument raises the count before it fails, so 0 here, and
    // not 1, shows that the call did not run.
    EXPECT_EQ(run.r().redirectcount, 0);
}

TEST(FilterActions, VacationTags) {
    // Days are held between 1 and 30, and 7 applies when no :days is given: 0 and -4 become 1, and
    // 45 becomes 30. A first :days 7 equals the default and does not count as given, so :days 7
    // :days 3 passes with 3, while :days 5 :days 3 is refused below.
    struct Case { const char *text; int32_t days; } days[] = {
        {"vacation :days 0 \"t\";", 1},         {"vacation :days (-4) \"t\";", 1},
        {"vacation :days 45 \"t\";", 30},       {"vacation :days 30 \"t\";", 30},
        {"vacation \"t\";", 7},                 {"vacation :days 7 :days 3 \"t\";", 3},
        {"vacation :days 12 :mime \"t\";", 12},
    };
    for (const Case &k : days) {
        FilterRun run(k.text);
        ASSERT_TRUE(run.outcome.ok) << k.text << ": " << run.outcome;
        EXPECT_EQ(run.r().vacation.days, k.days) << k.text;
        EXPECT_EQ(run.r().handling, kVacation) << k.text;
    }
    // A tag that takes a value uses up the next argument, so in "vacation :days 3" the 3 is the
    // number of days and no text is left. :mime takes no value, and alone it lacks the text too.
    struct Failure { const char *text; const char *reason; } failures[] = {
        {"vacation :days 5 :days 3 \"t\";", "Multiple :days arguments given to vacation"},
        {"vacation :days \"x\" \"t\";", ":days argument to vacation must be an integer"},
        {"vacation :days 3;", "Too few arguments given to vacation"},
        {"vacation :mime;", "Too few arguments given to vacation"},
        {"vacation :subject \"a\" :subject \"b\" \"t\";", "Multiple :subject arguments given to vacation"},
        {"vacation :subject 5 \"t\";", ":subject argument to vacation must be a string"},
        {"vacation :addresses \"a@b.c\" :addresses \"d@e.f\" \"t\";",
         "Multiple :addresses arguments given to vacation"},
        {"vacation :addresses 5 \"t\";", ":addresses argument to vacation must be a string or list"},
        {"vacation :from \"me@example.com\" \"t\";", "Unknown tag from given to vacation"},
        {"vacation :handle \"h\" \"t\";", "Unknown tag handle given to vacation"},
        {"vacation 5;", "Text argument to vacation must be a string"},
    };
    for (const Failure &k : failures) {
        FilterRun run(k.text);
        EXPECT_FALSE(run.outcome.ok) << k.text;
        EXPECT_EQ(run.outcome.reason, k.reason) << k.text;
        // Only the vacation bit is tested: a notice with bad arguments must not count as given.
        EXPECT_EQ(run.r().handling & kVacation, 0) << k.text;
    }
}

TEST(FilterActions, VacationNoticeRecord) {
    // The string after the notice text is accepted and has no effect on the record.
    FilterRun run("vacation :subject \"Away\" :addresses [\"first@example.com\", \"second@example.com\"] :mime"
            " \"Back on Monday.\" \"ignored\";");
    ASSERT_TRUE(run.outcome.ok) << run.outcome;
    const mm_vacation &v = run.r().vacation;
    EXPECT_EQ(vorl::test::str(v.stext), "Away");
    // Addresses are put at the front like the entries of the other lists, so they come out in
    // reverse order of the script.
    EXPECT_EQ(texts(v.addresses), (std::vector<std::string>{"second@example.com", "first@example.com"}));
    EXPECT_TRUE(v.mime);
    EXPECT_EQ(vorl::test::chain_text(v.atext), "Back on Monday.");
    // Without this check an empty chain would pass the loop below with nothing examined.
    ASSERT_NE(v.atext, nullptr);
    // The attribute is 4 on the nodes of a :mime notice; further down, a notice without the tag
    // has 3.
    for (const bigvstringl *p = v.atext; p != nullptr; p = p->link) EXPECT_EQ(vorl::sieve::sy_node_attr(p), 4);

    // A text of several pieces: every piece is marked.
    FilterRun pieces("first = \"" + repeat("a", 6000) + "\"; second = \"" + repeat("b", 6000) + "\";"
                     " vacation :mime (first + second);");
    ASSERT_TRUE(pieces.outcome.ok) << pieces.outcome;
    int piece_count = 0;
    for (const bigvstringl *p = pieces.r().vacation.atext; p != nullptr; p = p->link, ++piece_count)
        EXPECT_EQ(vorl::sieve::sy_node_attr(p), 4);
    // Makes sure that the 12000 characters really span several nodes, as the loop would prove
    // little on a single one.
    EXPECT_GE(piece_count, 2);
    // Compared inside EXPECT_TRUE, so a failure does not print both texts of 12000 characters.
    EXPECT_TRUE(vorl::test::chain_text(pieces.r().vacation.atext) == repeat("a", 6000) + repeat("b", 6000));

    FilterRun single("vacation :addresses \"only@example.com\" \"Plain text.\";");
    ASSERT_TRUE(single.outcome.ok) << single.outcome;
    // A plain string counts as a list of one address.
    EXPECT_EQ(texts(single.r().vacation.addresses), std::vector<std::string>{"only@example.com"});
    EXPECT_FALSE(single.r().vacation.mime);
    ASSERT_NE(single.r().vacation.atext, nullptr);
    EXPECT_EQ(vorl::sieve::sy_node_attr(single.r().vacation.atext), 3);
}

// A :mime of an earlier evaluation does not mark a later notice.
TEST(FilterActions, VacationStartsAFreshNoticeEachTime) {
    FilterMessage message(kMessage);
    // Both scripts run on this one filter, so anything the first leaves behind could reach the
    // second.
    QuickFilter filter(message.context());
    ASSERT_TRUE(filter.run(kRequireAll + "vacation :mime :days 3 :subject \"S\" \"one\";").ok);
    // Clears the bits and the notice between the runs. Two vacations in one evaluation are a
    // conflict, so the second script needs a clean start to succeed.
    mm_wipe_eval_context(filter.context());
    EXPECT_EQ(filter.results().handling, 0);
    EXPECT_EQ(filter.results().vacation.atext, nullptr);
    FilterOutcome again = filter.run(kRequireAll + "vacation \"two\";");
    ASSERT_TRUE(again.ok) << again;
    const mm_vacation &v = filter.results().vacation;
    // The first script set :mime, 3 days and a subject. The second names none of them and must
    // show the defaults: no mime, 7 days, an empty subject and attribute 3.
    EXPECT_FALSE(v.mime);
    EXPECT_EQ(v.days, 7);
    EXPECT_EQ(vorl::test::str(v.stext), "");
    EXPECT_EQ(vorl::sieve::sy_node_attr(v.atext), 3);
}

TEST(FilterActions, WithoutConfigurationTheOptionDefaultsApply) {
    // The defaults apply only while no configuration is loaded, so the test stops here if one is.
    ASSERT_EQ(mm_master_table, nullptr);
    // MAX_FILEINTOS 10: eleven pass, the twelfth fails.
    FilterRun eleven(repeat("fileinto \"F\";", 11));
    EXPECT_TRUE(eleven.outcome.ok) << eleven.outcome;
    FilterRun twelve(repeat("fileinto \"F\";", 12));
    EXPECT_EQ(twelve.outcome.reason, "Too many fileintos specified");
    // The fileinto over the limit is not counted, so the count stays at 11, the number that
    // passed.
    EXPECT_EQ(twelve.r().fileintocount, 11);
    // MAX_REDIRECTS 32: thirty-three pass.
    FilterRun redirects(repeat("redirect \"r@example.net\";", 33));
    EXPECT_TRUE(redirects.outcome.ok) << redirects.outcome;
}

// ---- with a configuration ----

class FilterActionsConfigured : public ::testing::Test {
  protected:
    // Each test calls this before it runs a filter, because the limits and the block size come
    // from the loaded configuration. The ASSERT needs a function that returns void.
    void start(const std::string &options) { ASSERT_TRUE(vorl::test::start_site_a_with(inst_, options)); }
    // Runs while inst_ still exists, as gtest destroys the fixture only after TearDown. The suites
    // further down expect to run without a configuration, so none may stay loaded.
    void TearDown() override { mm_end(TRUE); }
    vorl::test::Installation inst_;
};

TEST_F(FilterActionsConfigured, RedirectAndFileintoLimits) {
    start("MAX_REDIRECTS=32\nMAX_FILEINTOS=0\n");
    // Confirms that the options reached the table. 32 is also the default for redirects, so the 0
    // for fileintos is the value that tells a loaded configuration from none.
    ASSERT_EQ(mm_master_table->max_redirectops, 32);
    ASSERT_EQ(mm_master_table->max_fileintoops, 0);
    // A limit of n lets n + 1 actions through: 33 pass with 32, and the 34th fails without being
    // counted.
    FilterRun pass(repeat("redirect \"r@example.net\";", 33));
    EXPECT_TRUE(pass.outcome.ok) << pass.outcome;
    EXPECT_EQ(pass.r().redirectcount, 33);
    EXPECT_EQ(texts(pass.r().redirectlist).size(), 33u);
    FilterRun fail(repeat("redirect \"r@example.net\";", 34));
    EXPECT_EQ(fail.outcome.reason, "Too many redirects specified");
    EXPECT_EQ(fail.r().redirectcount, 33);

    // A limit of 0 still lets one fileinto through; the second fails, and the folder of the first
    // stays on the list.
    FilterRun one("fileinto \"F\";");
    EXPECT_TRUE(one.outcome.ok) << one.outcome;
    FilterRun two("fileinto \"F\"; fileinto \"G\";");
    EXPECT_EQ(two.outcome.reason, "Too many fileintos specified");
    EXPECT_EQ(texts(two.r().fileintolist), std::vector<std::string>{"F"});
}

TEST_F(FilterActionsConfigured, SizeComparesTheMessageBytes) {
    // With blocks of one byte the size in blocks times the block size is the exact length of the
    // message, which lets the test probe one byte either side.
    start("BLOCK_SIZE=1\n");
    const int32_t n = static_cast<int32_t>(kMessage.size());
    const std::string N = std::to_string(n), below = std::to_string(n - 1), above = std::to_string(n + 1);
    // Without a tag, size yields the number itself. Both comparisons are strict: a message of
    // exactly N bytes is neither over nor under N, but it is over N - 1 and under N + 1.
    struct Case { std::string text; std::string value; } cases[] = {
        {"size", N},
        {"size :over " + N, "0"},     {"size :under " + N, "0"},
        {"size :over " + below, "1"}, {"size :under " + above, "1"},
        {"size :over " + above, "0"}, {"size :under " + below, "0"},
    };
    for (const Case &k : cases) {
        FilterRun run(k.text + ";");
        ASSERT_TRUE(run.outcome.ok) << k.text << ": " << run.outcome;
        EXPECT_EQ(run.outcome.value, k.value) << k.text;
    }
    FilterRun in_if("if size :over " + below + " { keep; } else { discard; }");
    ASSERT_TRUE(in_if.outcome.ok) << in_if.outcome;
    // The message is over N - 1, so only the first branch may run; an extra discard would add its
    // bit.
    EXPECT_EQ(in_if.r().handling, kKeep);
}

TEST_F(FilterActionsConfigured, SizeWithBlocksAboveOne) {
    start("BLOCK_SIZE=512\n");
    FilterMessage message(kMessage);
    // The block counts are set by hand before the filter runs. Three blocks and one of 512 bytes
    // make 4 * 512 = 2048, whatever the real length of the message.
    message.context()->mm_message_size.blocks = 3;
    message.context()->mm_header_size.blocks = 1;
    QuickFilter filter(message.context());
    FilterOutcome size = filter.run("size;");
    ASSERT_TRUE(size.ok) << size;
    EXPECT_EQ(size.value, "2048");
    // 2048 is over 2047, and by the strict comparison it is not under 2048.
    EXPECT_EQ(filter.run("size :over 2047;").value, "1");
    EXPECT_EQ(filter.run("size :under 2048;").value, "0");
}

TEST(FilterSize, BadCalls) {
    // A number without a comparator is too few arguments, but two numbers are reported as too
    // many, even with the comparator missing.
    struct Case { const char *text; const char *reason; } cases[] = {
        {"size 5;", "Too few arguments given to size"},
        {"size :over;", "Too few arguments given to size"},
        {"size :over :under 5;", "Multiple comparator arguments given to size"},
        {"size :above 5;", "Unknown tag above given to size"},
        {"size 5 6;", "Too many arguments given to size"},
        {"size :over 5 6;", "Too many arguments given to size"},
        {"size :over \"100\";", "Argument to size must be an integer"},
    };
    for (const Case &k : cases) {
        FilterRun run(k.text);
        EXPECT_FALSE(run.outcome.ok) << k.text;
        EXPECT_EQ(run.outcome.reason, k.reason) << k.text;
    }
}

// ---- debug ----

TEST(FilterDebug, BelowLevelTwoTheArgumentIsNotEvaluated) {
    for (int32_t level : {0, 1}) {
        std::string written = vorl::test::debug_output_of([&] {
            // redirect(5) would fail the run and raise the redirect count if it were evaluated. A
            // successful run with value 0 and count 0 shows that it was left alone.
            FilterRun run("debug(redirect(5));", kMessage, level);
            ASSERT_TRUE(run.outcome.ok) << run.outcome;
            EXPECT_EQ(run.outcome.value, "0");
            EXPECT_EQ(run.r().redirectcount, 0);
        });
        // Not even the line about parsing the command appears below level 2.
        EXPECT_EQ(written, "") << level;
    }
}

TEST(FilterDebug, WritesTheValueAtLevelTwo) {
    // Filled inside the lambda through the reference capture, so the values can be compared after
    // the output has been collected.
    std::vector<std::string> values;
    std::string written = vorl::test::debug_output_of([&] {
        for (const char *text : {"debug \"plain text\";", "debug([\"one\", \"two\", \"three\"]);", "debug 42;",
                                 "debug([]);"}) {
            FilterRun run(text, kMessage, 2);
            ASSERT_TRUE(run.outcome.ok) << text << ": " << run.outcome;
            values.push_back(run.outcome.value);
        }
    });
    // The value and the trace differ in form: a list becomes its elements joined by commas here,
    // while the debug line shows them quoted and in braces. An empty list gives an empty value but
    // prints as {}.
    EXPECT_EQ(values, (std::vector<std::string>{"plain text", "one,two,three", "42", ""}));
    std::vector<std::string> lines = vorl::test::unstamped_lines(written);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Parsing sieve debug command", "Filter debug: plain text",
                         "Parsing sieve debug command", "Filter debug: {\"one\", \"two\", \"three\"}",
                         "Parsing sieve debug command", "Filter debug: 42",
                         "Parsing sieve debug command", "Filter debug: {}",
                     }));
    // Every line starts with its time stamp.
    EXPECT_NE(written.find(": Filter debug: 42\n"), std::string::npos);
}

TEST(FilterDebug, TheLineIsBounded) {
    std::string written = vorl::test::debug_output_of([&] {
        FilterRun one("debug \"" + repeat("x", 9000) + "\";", kMessage, 2);
        ASSERT_TRUE(one.outcome.ok) << one.outcome;
        // Only the trace line is bounded; the value of the call keeps all 9000 characters.
        EXPECT_EQ(one.outcome.value.size(), 9000u);
        FilterRun two("debug([\"" + repeat("a", 5000) + "\", \"" + repeat("b", 5000) + "\", \"c\"]);", kMessage, 2);
        ASSERT_TRUE(two.outcome.ok) << two.outcome;
    });
    std::vector<std::string> lines = vorl::test::unstamped_lines(written);
    // Each run writes a parsing line and a debug line, so the debug lines are at 1 and 3.
    ASSERT_EQ(lines.size(), 4u);
    // 8192 less the starting count of 30.
    EXPECT_TRUE(lines[1] == "Filter debug: " + repeat("x", 8162)) << lines[1].size();
    // The first element prints whole (count 5030), the separator adds 6,
    // the second fills what is left, the third finds no room.
    EXPECT_TRUE(lines[3] == "Filter debug: {\"" + repeat("a", 5000) + "\", \"" + repeat("b", 8192 - 5036) + "\"}")
        << lines[3].size() << " ..." << lines[3].substr(lines[3].size() - 20);
}

TEST(FilterDebug, SizeTraceAtLevelTwo) {
    const std::string N = std::to_string(kMessage.size());
    std::string written = vorl::test::debug_output_of([&] {
        FilterRun over("size :over 10;", kMessage, 2);
        EXPECT_EQ(over.outcome.value, "1");
        FilterRun under("size :under 10;", kMessage, 2);
        EXPECT_EQ(under.outcome.value, "0");
    });
    // Without a configuration block_size is the option's default, 1024,
    // and the header's and body's blocks count: one each here.
    const std::string size = std::to_string(2 * 1024);
    // The parsing line comes first in each run, then the trace of the test with the size, the
    // operator and the limit, and last the verdict.
    EXPECT_EQ(vorl::test::unstamped_lines(written),
              (std::vector<std::string>{"Parsing sieve size test command", "Executing sieve size test command:",
                                        "  message size (" + size + ") > 10 ?", "  test passed",
                                        "Parsing sieve size test command", "Executing sieve size test command:",
                                        "  message size (" + size + ") < 10 ?", "  test failed"}));
}

}  // namespace
