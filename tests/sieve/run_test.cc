// run_test.cc - programs compiled from their text and run through the
// recording evaluation routine of recorder.h, each on a stack that already
// holds two values of a caller: their value, result code and the calls they
// made; and the deepest programs the compiler accepts, run on a small
// thread stack.
#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/recorder.h"
#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

constexpr int32_t expr = 0;
constexpr int32_t stmt = SY_PARSE_STATEMENTS;
constexpr int32_t loops = SY_PARSE_STATEMENTS | SY_PARSE_LOOPS;

boolean accept_every_name(void *, const vstring *, int32_t, int32_t *ref, vstring *) {
    *ref = 0;
    return true;
}

// Compiled code and its text list; ok false with the reason when refused.
struct Program {
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    bool ok = false;
    std::string reason;

    Program(const std::string &text, int32_t flags) {
        bigvstring source;
        biginitstring(&source, text.data(), static_cast<int32_t>(text.size()));
        vstring why = vs("");
        ok = sy_parse_expression(nullptr, &source, nullptr, true, flags, &exp, &list, &why, accept_every_name);
        reason = str(why);
        reason = reason.substr(0, reason.find(" ["));
    }
    ~Program() {
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
    }
};

// The calls made, as "name/argc" with the arguments evaluated in brackets
// and the operation in front of anything but a load.
std::string call_text() {
    static const char *const ops[] = {"",        "store ",  "augment ", "exchange ",
                                      "preinc ", "predec ", "postinc ", "postdec "};
    std::string out;
    for (const Call &c : calls) {
        out += (out.empty() ? "" : ", ") + std::string(ops[c.fop]) + c.name + "/" + std::to_string(c.argc);
        for (size_t k = 0; k < c.evaluated.size(); ++k)
            out += (k == 0 ? "[" : ",") + std::to_string(c.evaluated[k]) + (k + 1 == c.evaluated.size() ? "]" : "");
    }
    return out;
}

struct Case {
    int32_t flags;
    const char *text;
    int32_t code;
    const char *value; // the reason when the code is 0
    const char *calls;
};

void check(const Case &c) {
    calls.clear();
    vars.clear();
    Program p(c.text, c.flags);
    ASSERT_TRUE(p.ok) << c.text << ": " << p.reason;
    Outcome out = run(p.exp);
    EXPECT_EQ(out.code, c.code) << c.text << ": " << out.reason;
    EXPECT_EQ(c.code == 0 ? out.reason : out.value, c.value) << c.text;
    if (c.code == 0) {
        EXPECT_EQ(out.value, "0") << c.text;
    }
    EXPECT_EQ(call_text(), c.calls) << c.text;
}

TEST(Run, ProgramsFromText) {
    const Case cases[] = {
        // unused arguments never run
        {expr, "first(g, h)", 1, "0", "first/2[1], g/0"},
        {expr, "first(\"one\", bad, bad)", 1, "one", "first/3[1]"},
        {expr, "lazy(bad)", 1, "7", "lazy/1"},
        {stmt, "first lazy bad", 1, "7", "first/1[1], lazy/1"},
        {expr, "all(first(1), lazy, \"end\")", 1, "end", "all/3[1,2,3], first/1[1], lazy/0"},
        // a sub-argument runs without its call
        {expr, "sub(g(bad, 42))", 1, "42", "sub/1[-513]"},
        // && and || run their right side only when the left does not decide
        {expr, "0 && bad", 1, "0", ""},
        {expr, "\"t\" || bad", 1, "1", ""},
        {expr, "1 && lazy", 1, "1", "lazy/0"},
        {expr, "0 || first(0)", 1, "0", "first/1[1]"},
        {expr, "lazy && first(0) || \"true\"", 1, "1", "lazy/0, first/1[1]"},
        {expr, "not 0 || bad", 1, "1", ""},
        {expr, "first(undef) && 1", -1, "1", "first/1[1], undef/0"},
        // stop ends the whole run, from loops and from an argument
        {loops, "loop {loop {stop \"stopped\";}} bad;", -2, "stopped", ""},
        {loops, "loop {n++; loop {if ge3 stop \"three\"; n++;}}", -2, "three",
         "postinc n/0, ge3/0, postinc n/0, ge3/0, postinc n/0, ge3/0"},
        {stmt, "first(halt); bad", -2, "halted", "first/1[1], halt/0"},
        {stmt, "all(1, first(halt), bad) || bad", -2, "halted", "all/3[1,2], first/1[1], halt/0"},
        {stmt, "if 1 stop 2; bad", -2, "2", ""},
        // an exit test leaves only the loop it is in
        {loops, "loop {loop {exitif 1;} n++; exitif ge3;}", 1, "1",
         "postinc n/0, ge3/0, postinc n/0, ge3/0, postinc n/0, ge3/0"},
        // if, elsif, else
        {stmt, "if 0 {\"a\";} elsif first(0) {\"b\";} elsif lazy {\"c\";} else {bad;}", 1, "c", "first/1[1], lazy/0"},
        {stmt, "if lazy {\"a\";} elsif bad {\"b\";} else {bad;}", 1, "a", "lazy/0"},
        {stmt, "if 0 {\"a\";} elsif 0 {\"b\";} else {\"c\";}", 1, "c", ""},
        {stmt, "if 0 {\"a\";}", 1, "0", ""},
        {stmt, "if 1 {\"a\"; \"b\";} else {bad;}", 1, "b", ""},
        // assignments and increments go through the routine
        {expr, "x = 5", 1, "5", "store x/0[0]"},
        {expr, "x = 5; ++x", 1, "6", "store x/0[0], preinc x/0"},
        {expr, "a = b = 1", 1, "1", "store a/0[0], store b/0[0]"},
        {expr, "f(1) := 2", 1, "2", "store f/1[0]"},
        {expr, "a :=: b", 1, "0", "exchange a/0"},
        {expr, "n++", 1, "0", "postinc n/0"},
        {expr, "++n", 1, "1", "preinc n/0"},
        {expr, "n--", 1, "0", "postdec n/0"},
        {expr, "--n", 1, "-1", "predec n/0"},
        {stmt, "n++; n++; n", 1, "2", "postinc n/0, postinc n/0, n/0"},
        {expr, "++n && n", 1, "1", "preinc n/0, n/0"},
    };
    for (const Case &c : cases) check(c);
}

// The value code of a compound assignment starts from the target's value
// ("current" from the routine) and applies the operator.
TEST(Run, CompoundAssignmentsReachTheRoutineAsAugment) {
    const struct {
        const char *op;
        int32_t code;
        const char *value;
    } ops[] = {
        {"+", 1, "current1"},
        {"-", 0, "Attempt to subtract incompatible types"},
        {"*", 1, "current1"},
        {"/", 0, "Attempt to divide a noninteger value"},
        {"%", 0, "Attempt to take the modulus of a noninteger value"},
        {"&", 0, "Attempt to bitwise-and a noninteger value"},
        {"|", 1, "current1"},
        {"^", 0, "Internal error: Attempt to bitwise-xor incompatible types"},
        {"<<", 0, "Attempt to left shift a noninteger value"},
        {">>", 0, "Attempt to right shift a noninteger value"},
    };
    for (const auto &o : ops) {
        std::string text = std::string("t(2) ") + o.op + "= 1";
        check(Case{expr, text.c_str(), o.code, o.value, "augment t/1[0]"});
    }
}

TEST(Run, FailuresLeaveTheStackAtItsEntryHeight) {
    const Case cases[] = {
        {expr, "1 / 0", 0, "Attempt to divide by zero", ""},
        {expr, "first(1 % 0)", 0, "Attempt to divide by zero", "first/1[1]"},
        {expr, "{1, 2} - 1", 0, "Attempt to subtract incompatible types", ""},
        {expr, "x = 1 / 0", 0, "Attempt to divide by zero", "store x/0[0]"},
        {stmt, "if 1 {\"a\"; first(n / 0);}", 0, "Attempt to divide by zero",
         "first/1[1], n/0"},
        {expr, "bad", 0, "callback failed", "bad/0"},
        {expr, "all(1, bad, 3)", 0, "callback failed", "all/3[1,2], bad/0"},
        {stmt, "\"x\"; first(bad)", 0, "callback failed", "first/1[1], bad/0"},
        {loops, "loop {n++; exitif bad;}", 0, "callback failed", "postinc n/0, bad/0"},
        {loops, "loop {loop {stop bad;}}", 0, "callback failed", "bad/0"},
        {loops, "loop {if 1 {loop {stop first(2 << \"a\");}}}", 0,
         "Attempt to left shift a noninteger value", "first/1[1]"},
        {expr, "five", 0, "Internal error: Illegal checkerror value", "five/0"},
        {expr, "first", 0, "Attempt to evaluate nonexistant function parameter", "first/0[1]"},
        {expr, "sub(g(1))", 0, "Attempt to evaluate a nonexistant subparameter", "sub/1[-513]"},
        {expr, "sub(7)", 0, "Attempt to evaluate a subparameter of a nonfunction", "sub/1[-513]"},
    };
    for (const Case &c : cases) check(c);
}

// ---- the deepest programs ----

std::string repeat(const std::string &s, int32_t n) {
    std::string out;
    for (int32_t k = 0; k < n; ++k) out += s;
    return out;
}

struct Deep {
    const char *what;
    int32_t flags;
    const char *open, *inner, *close;
    int32_t levels; // the deepest the compiler takes of this form
    int32_t code;
    const char *value;
};

#ifdef VORL_EXPR_MAX_NESTING
constexpr int32_t kMax = VORL_EXPR_MAX_NESTING;

// Each bracket, call or assignment is a level; in statement mode every
// statement is one as well, and a braced block one more.
const Deep kDeep[] = {
    {"calls", expr, "first(", "1", ")", kMax, 1, "1"},
    {"parentheses", expr, "(", "1", ")", kMax, 1, "1"},
    {"brackets", expr, "[", "1", "]", kMax, 1, "1"},
    {"braces", expr, "{", "1", "}", kMax, 1, "1"},
    {"assignments", expr, "a = ", "1", "", kMax, 1, "1"},
    {"statement calls", stmt, "first ", "\"deep\"", "", kMax - 1, 1, "deep"},
    {"ifs", stmt, "if 1 ", "stop \"deep\";", "", kMax - 1, -2, "deep"},
    {"braced ifs", stmt, "if lazy {", "\"deep\";", "}", kMax / 2 - 1, 1, "deep"},
    {"loops", loops, "loop {", "stop \"deep\";", "}", kMax / 2 - 1, -2, "deep"},
    {"loops left by exit tests", loops, "loop {", "exitif 1;", " exitif 1;}", kMax / 2 - 1, 1, "1"},
};

// Enough for the instrumented build as well.
constexpr size_t kDeepStack = 256 * 1024;

void *run_deep(void *arg) {
    const Deep &d = *static_cast<const Deep *>(arg);
    Program p(repeat(d.open, d.levels) + d.inner + repeat(d.close, d.levels), d.flags);
    EXPECT_TRUE(p.ok) << d.what << ": " << p.reason;
    if (p.ok) {
        Outcome out = run(p.exp);
        EXPECT_EQ(out.code, d.code) << d.what << ": " << out.reason;
        EXPECT_EQ(out.value, d.value) << d.what;
    }
    return nullptr;
}

TEST(Run, DeepestProgramsCompileAndRunOnASmallThreadStack) {
    for (const Deep &d : kDeep) {
        calls.clear();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kDeepStack);
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &attr, run_deep, const_cast<Deep *>(&d)), 0);
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
    }
}

TEST(Run, OneLevelDeeperIsRefused) {
    for (const Deep &d : kDeep) {
        Program p(repeat(d.open, d.levels + 1) + d.inner + repeat(d.close, d.levels + 1), d.flags);
        EXPECT_FALSE(p.ok) << d.what;
        EXPECT_EQ(p.reason, "Expression nested too deeply") << d.what;
    }
}
#endif

}  // namespace
}  // namespace vorl::test
