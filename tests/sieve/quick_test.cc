// quick_test.cc - the quick compile and run pair: the context it makes,
// texts it refuses, and statement-mode programs run with the built-in
// evaluator.  Cases that reach a built-in function or variable skip while
// the built-in evaluator reports itself unavailable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;

namespace {

// The text as a chain of nodes, one per part.
struct Text {
    // The chain belongs to this object. Without parts it stays null, which is the same as passing
    // no text.
    bigvstringl *head = nullptr;
    explicit Text(const std::vector<std::string> &parts) {
        // place points at the link to fill next: first head, then the link of the node just added.
        // The parts keep their order, and the first one needs no special case.
        bigvstringl **place = &head;
        for (const std::string &p : parts) {
            new_bigvstringl_cache(place);
            (*place)->link = nullptr;
            // The length comes from the string and not from a terminator, so an empty part still
            // makes a node, with length 0.
            biginitstring(&(*place)->val, p.data(), static_cast<int32_t>(p.size()));
            place = &(*place)->link;
        }
    }
    ~Text() { dispose_bigvstringl_list(&head); }
};

// Holds what a compilation hands out and releases it at the end of the scope, also after a failed
// parse, which may have made a context already.
struct Quick {
    sy_eval_context *context = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason{};
    ~Quick() {
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
        sy_dispose_eval_context(&context);
    }
    bool parse(const std::vector<std::string> &parts) {
        // The chain is gone when this method returns, while run is called later. The compiled
        // program must therefore not need its source text any more.
        Text t(parts);
        return sy_parse_quick(&context, t.head, &exp, &list, &reason);
    }
    // The value of a run, or "!" and the failure text.
    std::string run() {
        sy_value v;
        vstring why = vorl::test::vs("");
        bool ok = sy_eval_quick(context, exp, &v, &why);
        // The mark keeps a failure apart from a value: an empty result is "", a failure without
        // text is "!". The text is built before the value is disposed of.
        std::string out = ok ? sy_value_text(v) : "!" + str(why);
        sy_dispose_value(&v);
        return out;
    }
};

}  // namespace

TEST(SyQuick, NullTextIsRefusedButTheContextIsMade) {
    Quick q;
    EXPECT_FALSE(sy_parse_quick(&q.context, nullptr, &q.exp, &q.list, &q.reason));
    EXPECT_EQ(str(q.reason), "Empty expression string is illegal");
    ASSERT_NE(q.context, nullptr);
    EXPECT_EQ(q.context->vars_size, 64);
    EXPECT_EQ(q.context->undef_vars, 3);
    EXPECT_EQ(q.context->extvars, nullptr);
    sy_eval_context *made = q.context;
    // Blank text fails as well, but the pointer saved above shows that the second call neither
    // replaces nor drops the context.
    EXPECT_FALSE(q.parse({"  "}));
    EXPECT_EQ(q.context, made); // an existing context is kept
}

TEST(SyQuick, TextsWithoutAStatement) {
    for (const std::vector<std::string> &parts :
         {std::vector<std::string>{""}, {"   "}, {" \t\n ", "  "}}) {
        Quick q;
        EXPECT_FALSE(q.parse(parts));
        // Blank text gives no reason, unlike null text, so a caller can't rely on a message after
        // every refusal. The last case spreads the blanks over two nodes.
        EXPECT_EQ(str(q.reason), "");
        EXPECT_EQ(q.exp, nullptr);
        EXPECT_EQ(q.list, nullptr);
    }
}

// The nosuch call passes 21 arguments, and the count is reported instead of the unknown name.
TEST(SyQuick, RefusedConstructs) {
    struct Case { const char *text, *reason; } cases[] = {
        {"loop { stop 1; }", "Loop not allowed in this context"},
        {"require \"fileinto\"; stop 1;", "Unknown function required: fileinto"},
        {"stop nosuch(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21);",
         "Function nosuch called with too many parameters"},
        {"stop abs(1, 2);", "Excessive arguments in call to function: abs"},
    };
    for (const Case &k : cases) {
        Quick q;
        EXPECT_FALSE(q.parse({k.text})) << k.text;
        // rfind from position 0 can match only at the start, so this is a prefix test and the
        // reason may carry more text after it.
        EXPECT_EQ(str(q.reason).rfind(k.reason, 0), 0u) << k.text << ": " << str(q.reason);
    }
}

TEST(SyQuick, LiteralProgramsRun) {
    struct Case { std::vector<std::string> text; const char *value; } cases[] = {
        {{"stop \"done\";"}, "done"},
        {{"stop", " \"joined\";"}, "joined"},
        {{"if 0 { stop \"then\"; } else { stop \"else\"; }"}, "else"},
        {{"if 1 { stop \"then\"; } stop \"after\";"}, "then"},
        {{"stop 42;"}, "42"},
    };
    for (const Case &k : cases) {
        Quick q;
        ASSERT_TRUE(q.parse(k.text)) << k.text[0] << ": " << str(q.reason);
        EXPECT_EQ(q.run(), k.value) << k.text[0];
    }
}

TEST(SyQuick, UnassignedVariableReadsEmpty) {
    Quick q;
    ASSERT_TRUE(q.parse({"stop never_set;"})) << str(q.reason);
    // An empty string also proves success, since a failure would begin with "!".
    std::string got = q.run();
    EXPECT_EQ(got, "");
}

TEST(SyQuick, VariablesKeepTheirParseTimeNumbers) {
    Quick q;
    // Assignments and reads have to meet in the same variable: x holds 5, y holds abs(-3) = 3, and
    // the sum is 8.
    ASSERT_TRUE(q.parse({"x = 5; y = abs(-3); stop x + y;"})) << str(q.reason);
    std::string got = q.run();
    EXPECT_EQ(got, "8");
}
