// quick_filter_test.cc - evaluation contexts made for programs outside
// the enqueue engine: the placeholder filter, wiping and disposing, the
// quick compile and run, and mail functions called without a message or
// without any context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/filter_run_kit.h"
#include "support/filter_message.h"
#include "support/testkit.h"
#include "vorl/sieve/filter.h"

using vorl::test::FilterMessage;
using vorl::test::FilterOutcome;
using vorl::test::QuickFilter;
using vorl::test::str;
using vorl::test::texts;

namespace {

// The header block ends at the empty line, and the subject is the single word "quick". With this
// message attached, a header test for "quick" has something to match, which sets it apart from the
// runs made without a message.
const std::string kMessage = "From: someone@example.org\r\nSubject: quick\r\n\r\nBody.\r\n";

// The first two arguments, 10 and 1, come back as vars_size and undef_vars, and the message
// context is kept as the same pointer. A new context therefore already has its script part, a
// filter entry and an empty set of results.
TEST(QuickFilter, ANewContextHoldsThePlaceholderFilter) {
    FilterMessage message(kMessage);
    mm_eval_context *c = mm_init_eval_context(10, 1, nullptr, message.context());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mcontext, message.context());
    ASSERT_NE(c->scontext, nullptr);
    EXPECT_EQ(c->scontext->vars_size, 10);
    EXPECT_EQ(c->scontext->undef_vars, 1);
    EXPECT_EQ(c->required, 0);
    EXPECT_EQ(c->envelope_to, nullptr);
    ASSERT_NE(c->econtext, nullptr);
    const mm_expression &e = *c->econtext;
    EXPECT_EQ(str(e.name), "*CONTEXT*");
    EXPECT_EQ(e.exp, nullptr);
    EXPECT_EQ(e.str, nullptr);
    EXPECT_EQ(e.store, nullptr);
    EXPECT_EQ(e.link, nullptr);
    EXPECT_EQ(str(e.mailbox), "");
    // This flag is set although the placeholder has no expression and no store, so a program that
    // requires fileinto can go on to use it.
    EXPECT_TRUE(e.fileintook);
    ASSERT_NE(e.mm_exp_eval_res, nullptr);
    const mm_expression_eval_results &r = *e.mm_exp_eval_res;
    EXPECT_EQ(r.handling, 0);
    EXPECT_EQ(r.redirectlist, nullptr);
    EXPECT_EQ(r.fileintolist, nullptr);
    EXPECT_EQ(r.monitorlist, nullptr);
    // One check covers three counters. With no negative count, a sum of 0 means that each of them
    // is 0.
    EXPECT_EQ(r.redirectcount + r.fileintocount + r.monitorcount, 0);
    EXPECT_EQ(r.vacation.atext, nullptr);
    EXPECT_EQ(r.vacation.addresses, nullptr);
    EXPECT_EQ(r.reject.length, 0);
    // The call takes the address of the pointer so that it can null it for the caller. The
    // references e and r were taken through the context, so the checks that use them have to come
    // before this line.
    mm_dispose_eval_context(&c);
    EXPECT_EQ(c, nullptr);
    mm_dispose_eval_context(&c);      // a null context: nothing
    mm_dispose_eval_context(nullptr); // no pointer at all: nothing
    mm_wipe_eval_context(nullptr);
}

TEST(QuickFilter, ThePlaceholderAllowsFileintoAfterRequire) {
    FilterMessage message(kMessage);
    QuickFilter filter(message.context());
    // This run has to come first. Once a program in this context has required fileinto, the same
    // text is accepted, as the third run shows.
    FilterOutcome refused = filter.run("fileinto \"Folder\";");
    EXPECT_EQ(refused.reason, "Fileinto not listed in require clause prior to use");
    FilterOutcome ran = filter.run("require \"fileinto\"; fileinto \"Folder\";");
    ASSERT_TRUE(ran.ok) << ran;
    // 0x10 alone means that fileinto leaves no other action bit behind. An added keep would make
    // it 0x18, since keep sets 0x8.
    EXPECT_EQ(filter.results().handling, 0x10);
    EXPECT_EQ(texts(filter.results().fileintolist), std::vector<std::string>{"Folder"});
    // A capability stays for later compilations in the same context.
    EXPECT_EQ(filter.context()->required, 0x10);
    FilterOutcome later = filter.run("fileinto \"Other\";");
    ASSERT_TRUE(later.ok) << later;
    // Results add up over runs in one context, and the newest entry stands at the head: "Folder"
    // from the second run now follows "Other".
    EXPECT_EQ(texts(filter.results().fileintolist), (std::vector<std::string>{"Other", "Folder"}));
}

TEST(QuickFilter, WipingClearsActionsVariablesAndCapabilities) {
    FilterMessage message(kMessage);
    QuickFilter filter(message.context());
    // One program fills each kind of result, so the wipe has something to clear everywhere. The
    // last statement supplies the value of the run: total goes from 41 to 42 and is then read
    // back.
    FilterOutcome ran = filter.run(
        "require [\"fileinto\", \"reject\", \"vacation\"]; total = 41; total = total + 1;"
        " fileinto \"F\"; redirect \"a@example.net\"; monitor \"m\"; discard;"
        " vacation :subject \"Away\" :days 3 :addresses \"me@example.org\" \"Gone.\"; total;");
    ASSERT_TRUE(ran.ok) << ran;
    EXPECT_EQ(ran.value, "42");
    // The number is copied out here because the wipe changes the field in place, and the later
    // check needs the earlier value.
    const int32_t iter = filter.context()->scontext->iter;
    // The reference is used on both sides of the wipe, which empties the results where they stand
    // and does not replace them.
    mm_expression_eval_results &r = filter.results();
    // a reject text left by another evaluation: it stays, without its bit
    initstrings(&r.reject, "earlier rejection");
    mm_wipe_eval_context(filter.context());
    EXPECT_EQ(r.handling, 0);
    EXPECT_EQ(r.redirectcount + r.fileintocount + r.monitorcount, 0);
    EXPECT_EQ(r.redirectlist, nullptr);
    EXPECT_EQ(r.fileintolist, nullptr);
    EXPECT_EQ(r.monitorlist, nullptr);
    EXPECT_EQ(r.vacation.atext, nullptr);
    EXPECT_EQ(r.vacation.addresses, nullptr);
    // The texts and numbers of an action outlive the wipe: the reject text, the vacation subject
    // and the 3 days are still readable. With handling at 0 no action bit vouches for them, so
    // code has to look at the bits before it uses these fields.
    EXPECT_EQ(str(r.reject), "earlier rejection");
    EXPECT_EQ(str(r.vacation.stext), "Away");
    EXPECT_EQ(r.vacation.days, 3);
    EXPECT_EQ(filter.context()->required, 0);
    // The counter moves forward and is not set back to 0, so its value after a wipe differs from
    // the one before.
    EXPECT_GT(filter.context()->scontext->iter, iter);
    // The variable is gone: under policy 3 it reads as undefined again.
    FilterOutcome fresh_var = QuickFilter(message.context()).run("total;");
    // The wiped context is compared with a newly made one, both in success and in value. The check
    // thus doesn't depend on what an undefined variable yields, only on the two contexts agreeing.
    FilterOutcome after = filter.run("total;");
    EXPECT_EQ(after.ok, fresh_var.ok) << after;
    EXPECT_EQ(after.value, fresh_var.value);
    EXPECT_NE(after.value, "42");
    // The capabilities went too: fileinto needs its require again.
    EXPECT_EQ(filter.run("fileinto \"G\";").reason, "Fileinto not listed in require clause prior to use");
    // Requiring the capability again is enough to make the same context usable, so the refusal
    // above came from the cleared capability alone.
    EXPECT_TRUE(filter.run("require \"fileinto\"; fileinto \"G\";").ok);
}

TEST(QuickFilter, WithoutAMessageTestsFailWithTheirMessageContextText) {
    QuickFilter filter;
    ASSERT_EQ(filter.context()->mcontext, nullptr);
    // Both actions only record a result, so they work without a message. Keep sets 0x8 and discard
    // sets 0x1, which gives the 0x9 checked below; the second action doesn't remove the first.
    FilterOutcome actions = filter.run("keep; discard;");
    ASSERT_TRUE(actions.ok) << actions;
    EXPECT_EQ(filter.results().handling, 0x9);
    struct Case { const char *text; const char *reason; } cases[] = {
        {"if header :is \"Subject\" \"quick\" { keep; }", "Header operator invalid without message context"},
        {"if size :over 5 { keep; }", "No message context for size"},
        {"debug \"x\";", "Debug operator invalid without message context"},
        {"translate(\"x\", \"UTF-8\", \"ISO-8859-1\");", "No message context for translate"},
        {"if exists \"Subject\" { keep; }", "Exists operator invalid without message context"},
    };
    // The cases share one filter, so a failed run must leave the context fit for the next program
    // and must not carry its reason over.
    for (const Case &k : cases) {
        FilterOutcome o = filter.run(k.text);
        EXPECT_FALSE(o.ok) << k.text;
        EXPECT_EQ(o.reason, k.reason) << k.text;
    }
}

TEST(QuickFilter, CompilingWithoutTextOrWithoutAContext) {
    mm_eval_context *c = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring why = vorl::test::vs("");
    // The context is made before the text is looked at. The caller therefore owns a context even
    // though the call returns false, and has to dispose of it.
    EXPECT_FALSE(mm_parse_quick(&c, nullptr, &exp, &list, &why));
    EXPECT_EQ(str(why), "Empty expression string is illegal");
    EXPECT_EQ(exp, nullptr);
    // The context was made all the same: 64 variables, policy 3, no message.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->scontext->vars_size, 64);
    EXPECT_EQ(c->scontext->undef_vars, 3);
    EXPECT_EQ(c->mcontext, nullptr);
    EXPECT_EQ(str(c->econtext->name), "*CONTEXT*");
    mm_dispose_eval_context(&c);
    EXPECT_EQ(c, nullptr);
    // A compilation with the disposed pointer makes a new context.
    FilterOutcome o = QuickFilter::run_in(&c, "keep;");
    ASSERT_TRUE(o.ok) << o;
    ASSERT_NE(c, nullptr);
    // Only the bit of keep is set, so nothing of the disposed context shows in the new one.
    EXPECT_EQ(c->econtext->mm_exp_eval_res->handling, 0x8);
    // run_in leaves the context with the caller through the pointer, unlike a QuickFilter object,
    // so it is released by hand.
    mm_dispose_eval_context(&c);
}

// Code compiled and run without any context (as mapping templates do):
// every mail function fails with its no-evaluation-context text and writes
// no debug line, even when a message would ask for them.
TEST(QuickFilter, MailFunctionsWithoutAnyContext) {
    struct Case { const char *text; const char *reason; } cases[] = {
        {"keep;", "No evaluation context for keep"},
        {"fileinto \"F\";", "No evaluation context for fileinto"}, // resolved without require
        {"debug 1;", "No evaluation context for debug"},
        {"size;", "No evaluation context for size"},
        {"translate(\"a\", \"UTF-8\", \"UTF-8\");", "No evaluation context for translate"},
        {"vacation \"v\";", "No evaluation context for vacation"},
    };
    // The loop runs inside the capture so that output from parsing and from evaluation is
    // collected. A failing ASSERT_TRUE in the lambda leaves only the lambda, and the checks after
    // it still run.
    std::string written = vorl::test::debug_output_of([&] {
        for (const Case &k : cases) {
            bigvstring text;
            biginitstrings(&text, k.text);
            sy_expression *exp = nullptr;
            vstringl *list = nullptr;
            vstring why = vorl::test::vs("");
            // The first argument is the null context. Parsing has to succeed all the same, because
            // the names are resolved by mm_check_function and the absence of a context is reported
            // only when the code runs.
            ASSERT_TRUE(sy_parse_expression(nullptr, &text, nullptr, TRUE, SY_PARSE_STATEMENTS, &exp, &list, &why,
                                            mm_check_function))
                << k.text << ": " << str(why);
            sy_value v;
            // The value gets a definite content first, so that it can be disposed of below even
            // though the evaluation fails.
            vorl::sieve::sy_set_integer(&v, 0);
            EXPECT_FALSE(sy_eval_expression(nullptr, exp, mm_eval_function, nullptr, &v, &why)) << k.text;
            EXPECT_EQ(str(why), k.reason);
            sy_dispose_value(&v);
            sy_dispose_expression(&exp);
            dispose_vstringl_list(&list);
        }
    });
    EXPECT_EQ(written, "");
    // With a context on a message at debug level 2 the same call writes its line.
    FilterMessage message(kMessage, "", 2);
    // This is the counterpart to the empty output above: it shows that the capture does catch the
    // debug line of keep, so an empty string there means that nothing was written.
    std::string traced = vorl::test::debug_output_of([&] { EXPECT_TRUE(QuickFilter(message.context()).run("keep;").ok); });
    EXPECT_EQ(vorl::test::unstamped_lines(traced), std::vector<std::string>{"Parsing sieve keep command"});
}

}  // namespace
