// builtins_test.cc - the built-in evaluator: dispatch by reference with
// its count and operation checks, and the numeric, logical, conversion and
// type functions, run from compiled source where the language can write
// the arguments and called directly on a hand-built frame where it cannot
// (reals, sets, a NaN).  integer is checked against an encoder of values
// in every base.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;

namespace {

// A value as text: integers plain, reals with an r, strings quoted, lists
// in parentheses, sets in braces; a failure as "!" and its reason.
std::string show(const sy_value &v) {
    char buf[64];
    switch (v.tvalue) {
    // The quotes and the r prefix keep the type visible in the text, so 3, "3" and a real 3 show
    // as 3, "3" and r3. Cases that check conversion depend on this: max(3, "10") must show "3"
    // with quotes, not a plain 3.
    case sy_integer_type: return std::to_string(v.un.nvalue);
    case sy_real_type: std::snprintf(buf, sizeof buf, "r%g", v.un.rvalue); return buf;
    case sy_string_type: return "\"" + sy_value_text(v) + "\"";
    case sy_list_type: return "(" + sy_value_text(v) + ")";
    default: return "set";
    }
}

// Names the counting routine knows; everything else goes to the evaluator.
std::vector<int32_t> ticks;

// tick(n) notes n and answers it; undef(n) answers n as undefined (-1).
int32_t counting(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc, sy_fparams *fp,
                 const char *fstore, sy_value *fresult, vstring *freason) {
    // Nested calls written as arguments come back through this routine too, which is how tick
    // inside allof gets noted while allof itself goes to the evaluator.
    std::string name = str(*fname);
    if (name == "tick" || name == "undef") {
        // Evaluates the first argument straight into fresult, so the argument's value becomes the
        // call's answer. Code 0 means the argument failed; freason is then left as the evaluation
        // set it.
        int32_t code = sy_eval_arg(fcontext, 1, fresult, freason, fp);
        if (code == 0) return 0;
        if (name == "undef") return -1;
        // A value that is not an integer is noted as -999, so the lengths of the lists still agree
        // and the comparison fails on the value.
        ticks.push_back(fresult->tvalue == sy_integer_type ? fresult->un.nvalue : -999);
        // Passes the argument's own code on, so an undefined argument stays undefined (-1) through
        // tick.
        return code;
    }
    // Hands every argument on unchanged, so a built-in called from source acts just as it would
    // without the counting.
    return sy_eval_function(fcontext, fop, fname, fref, argc, fp, fstore, fresult, freason);
}

// The code is 0 for a failure, 1 for a defined value and -1 for an undefined one. The value text
// is filled in for -1 as well, since an undefined result still carries a value.
struct Outcome {
    int32_t code;
    std::string value;
};

// Compiles one expression and runs it through the counting routine.
Outcome source(const std::string &text) {
    // Clearing here means ticks describes the latest run alone. A test that looks at ticks must do
    // so before it calls source again.
    ticks.clear();
    sy_eval_context *context = sy_init_eval_context(64, 3, nullptr);
    bigvstring in{};
    biginitstring(&in, text.data(), static_cast<int32_t>(text.size()));
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason = vs("");
    Outcome out{0, ""};
    // A parse failure leaves the code at 0 like a failed evaluation, but its text starts with
    // "parse: " instead of "!". A case that expects an evaluation error therefore cannot pass on
    // source that did not compile.
    if (!sy_parse_expression(context, &in, nullptr, false, 0, &exp, &list, &reason, sy_check_function)) {
        out.value = "parse: " + str(reason);
    } else {
        sy_stack stack{0, nullptr, 0};
        sy_value result;
        // Gives the result a definite type before the evaluation, because it is disposed below
        // whether or not the evaluation succeeds.
        sy_set_integer(&result, 0);
        boolean exitif = false;
        int32_t level = 0;
        out.code = sy_inner_eval(&stack, context, exp, 1, INT32_MAX, counting, &exitif, &level, nullptr, &result,
                                 &reason);
        // Tests for 0 rather than for a positive code, so that -1 still shows its value. The text
        // has to be made before the result is disposed.
        out.value = out.code == 0 ? "!" + str(reason) : show(result);
        sy_dispose_value(&result);
        sy_stack_release(&stack);
    }
    // Runs on both paths; a failed parse goes through the same clean-up as a completed evaluation.
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&context);
    return out;
}

std::string value_of(const std::string &text) { return source(text).value; }

// Finds the position of a built-in by a linear search. An unknown name marks the running test as
// failed and answers 0, so the caller goes on with the first entry instead of indexing outside the
// table.
int32_t table_index(const std::string &name) {
    for (int32_t i = 0; i < SY_STANDARD_FUNCTIONS; ++i)
        if (name == sy_standard_functions[i].name.body) return i;
    ADD_FAILURE() << "no built-in " << name;
    return 0;
}

// A call frame whose arguments are single literal elements of one block.
class Frame {
  public:
    // The null context is part of what the tests check: defined, settag, pop, pull, push and put
    // answer "Variables not allowed" because of it. The evaluator is used directly here, without
    // the counting routine. The parameters point at this frame's own stack_ and block, so a frame
    // is filled and called where it was built.
    Frame() : exp_(sy_new_block()) {
        fp_.context = nullptr;
        fp_.stack = &stack_;
        fp_.eval_function = sy_eval_function;
    }
    // The frame owns its block, the list that holds its string texts and its stack, and releases
    // them here. Results are turned into std::string inside call, so nothing handed out refers to
    // them.
    ~Frame() {
        sy_dispose_expression(&exp_);
        dispose_vstringl_list(&list_);
        sy_stack_release(&stack_);
    }
    // Returns the frame so that arguments can be chained in order: f.I(3).R(4.5) makes 3 the first
    // argument and 4.5 the second.
    Frame &I(int32_t n) {
        add(sy_numbop).nval = n;
        return *this;
    }
    Frame &R(double x) {
        add(sy_realop).rval = x;
        return *this;
    }
    Frame &S(const std::string &text) {
        vstring v = vs(text);
        // The text is copied into storage kept on list_, because the local v is gone when this
        // method returns while the element is read later, in call.
        sy_copysegstring(&add(sy_stringop).sval, &list_, &v, nullptr);
        return *this;
    }
    Frame &C(const std::string &members) {
        sy_element &e = add(sy_setop);
        // Eight words of 32 bits cover the 256 character codes.
        e.scval.count = 8;
        // The quotient picks the word and the remainder the bit: 'a' is 97, so it sets bit 1 of
        // word 3. Reading members as unsigned char keeps codes above 127 from giving a negative
        // index. A repeated member sets the same bit again and does not count twice.
        for (unsigned char c : members) e.scval.bits[c / 32] |= 1u << (c % 32);
        return *this;
    }
    // Calls a built-in by reference with these arguments (argc as given,
    // or their number).
    std::string call(int32_t fref, int32_t argc = -1, int32_t fop = sy_function_load, const char *name = "f") {
        // A negative argc stands for the number of arguments added so far. Any other count is
        // passed as it is, even when the frame holds fewer arguments, which lets the dispatch test
        // try counts without building arguments for them.
        fp_.a = argc < 0 ? exp_->length : argc;
        vstring fname = vs(name);
        vstring reason = vs("");
        sy_value result;
        sy_set_integer(&result, 0);
        int32_t code = sy_eval_function(nullptr, fop, &fname, fref, fp_.a, &fp_, nullptr, &result, &reason);
        std::string out = code == 0 ? "!" + str(reason) : show(result);
        // A failed call must leave an integer in the result, whatever it evaluated on the way. abs
        // of a set, for example, has already seen the set when it fails, yet no set may be left
        // behind.
        if (code == 0) {
            EXPECT_EQ(result.tvalue, sy_integer_type) << out;
        }
        sy_dispose_value(&result);
        return out;
    }
    // Turns the name into a reference by adding its table position to the base, so these cases do
    // not depend on the order of the table.
    std::string call(const std::string &name) { return call(SY_BUILTIN_REFERENCE + table_index(name)); }

  private:
    sy_element &add(int32_t token) {
        // The body counts from 0 but the parameters count from 1. The first call fills body[0],
        // raises the length to 1 and records p[1] as block exp_, start 1, length 1; the second
        // fills body[1] and p[2] with start 2. There is one block and no link to a next, so the
        // arguments must fit into it.
        sy_element &e = exp_->body[exp_->length++];
        // Clears the whole element first. C depends on this, since it only sets bits and never
        // clears one.
        e = sy_element{};
        e.token = token;
        int32_t k = exp_->length;
        fp_.p[k] = sy_params_rec{exp_, k, 1};
        return e;
    }
    sy_expression *exp_;
    vstringl *list_ = nullptr;
    sy_stack stack_{0, nullptr, 0};
    // Starts zeroed, so a parameter that was never added has no expression. The dispatch test
    // relies on this to get the "null function parameter" failure.
    sy_fparams fp_{};
};

// ---- dispatch ----

struct Entry {
    const char *name;
    // Both bounds are inclusive: "left" with 2 and 3 accepts two or three arguments.
    int32_t min, max;
    bool here; // has an operation (only the reserved names have none)
};
// Stands for no upper limit. Tests must compare with it before adding 1, because INT32_MAX + 1
// overflows.
constexpr int32_t kAny = INT32_MAX;
// Rows must stand in the same order as sy_standard_functions, because one index is used for both
// tables and also forms the reference.
const Entry kTable[SY_STANDARD_FUNCTIONS] = {
    {"abs", 1, 1, true},     {"allof", 1, kAny, true},  {"any", 2, 4, true},     {"anyof", 1, kAny, true},
    {"bal", 4, 4, true},    {"center", 2, 3, true},   {"check8", 1, 2, true},  {"chr", 1, kAny, true},
    {"datetime", 0, 0, true}, {"defined", 1, 1, true}, {"find", 2, 4, true},   {"genid", 0, 0, true},
    {"gettag", 1, 3, true}, {"integer", 1, 2, true},   {"lcase", 1, 3, true},   {"left", 2, 3, true},
    {"length", 1, 1, true},  {"list", 1, 2, true},     {"many", 2, 4, false},    {"map", 3, 3, true},
    {"match", 2, 2, false},  {"max", 1, kAny, true},    {"min", 1, kAny, true},   {"ord", 1, 1, true},
    {"pop", 1, 1, true},    {"pull", 1, 1, true},     {"push", 2, kAny, true}, {"put", 2, kAny, true},
    {"repl", 2, 2, true},   {"reverse", 1, 3, true},  {"right", 2, 3, true},   {"settag", 2, 2, true},
    {"sign", 1, 1, true},    {"sort", 1, 3, true},     {"split", 1, 3, true},   {"string", 1, 2, true},
    {"trim", 1, 2, true},   {"type", 1, 1, true},      {"ucase", 1, 3, true},
};

TEST(SyBuiltins, CountsAndOperationsAreCheckedPerReference) {
    for (int32_t i = 0; i < SY_STANDARD_FUNCTIONS; ++i) {
        const Entry &t = kTable[i];
        int32_t ref = SY_BUILTIN_REFERENCE + i;
        // This frame stays empty for all the calls below; only the argc passed to call changes.
        Frame f;
        // With a minimum of 0 there is no smaller count to try: min - 1 would be -1, which call
        // takes as "use the number of arguments", here 0 and so a valid count.
        if (t.min > 0) {
            EXPECT_EQ(f.call(ref, t.min - 1, sy_function_load, t.name),
                      std::string("!Insufficient arguments in call to function: ") + t.name);
        }
        if (t.max != kAny) {
            EXPECT_EQ(f.call(ref, t.max + 1, sy_function_load, t.name),
                      std::string("!Excessive arguments in call to function: ") + t.name);
        }
        // The count is valid here, so the failure must come from the operation and not from the
        // count check.
        for (int32_t fop : {sy_function_store, sy_function_augment, sy_function_postdecrement})
            EXPECT_EQ(f.call(ref, t.min, fop, t.name),
                      std::string("!Cannot store to or augment a standard function ") + t.name);
        // A valid count reaches the function: arguments are absent here, so
        // a function that evaluates one fails on it; the others name
        // themselves.
        std::string got = f.call(ref, t.min, sy_function_load, t.name);
        std::string name = t.name;
        // These two have names and counts in the table but no operation, so a valid call ends with
        // the same message as a reference outside the table.
        if (name == "many" || name == "match")
            EXPECT_EQ(got, "!Internal error: Unknown function/variable found");
        else if (name == "datetime" || name == "genid")
            EXPECT_EQ(got.substr(0, 1), "\"") << name; // no argument: a string
        else if (name == "defined" || name == "settag" || name == "pop" || name == "pull" || name == "push" ||
                 name == "put")
            EXPECT_EQ(got, "!Variables not allowed") << name; // the frame has no context
        else if (!t.here)
            EXPECT_EQ(got, "!Internal expression error: function not available: " + name);
        else
            EXPECT_EQ(got, "!Attempt to evaluate null function parameter") << name;
    }
}

TEST(SyBuiltins, ReferencesOutsideTheTableAreUnknown) {
    // The first value is one past the last valid reference, where an off-by-one in the range check
    // would show; INT32_MAX is the far end.
    for (int32_t ref : {SY_BUILTIN_REFERENCE + SY_STANDARD_FUNCTIONS, 40000, INT32_MAX}) {
        Frame f;
        f.I(1);
        EXPECT_EQ(f.call(ref), "!Internal error: Unknown function/variable found") << ref;
    }
}

// Compares the expected rows with the real table position by position, so a built-in added, moved
// or given other counts must be changed in both.
TEST(SyBuiltins, TheTableMatchesTheNamesAndCounts) {
    for (int32_t i = 0; i < SY_STANDARD_FUNCTIONS; ++i) {
        EXPECT_STREQ(sy_standard_functions[i].name.body, kTable[i].name);
        EXPECT_EQ(sy_standard_functions[i].minargs, kTable[i].min) << kTable[i].name;
        EXPECT_EQ(sy_standard_functions[i].maxargs, kTable[i].max) << kTable[i].name;
    }
}

// ---- allof and anyof ----

TEST(SyBuiltins, AllofAndAnyofStopOnceDecided) {
    // The evaluated list holds the ticks in order, so it proves both where evaluation stopped and
    // that it went from left to right. allof answers its first argument when none is zero, so 5,
    // 1, 2 gives 5, and 0 otherwise; anyof answers the first nonzero one, or 0. An argument's type
    // is checked only when it is reached: allof(0, "never looked at") is 0, while allof(1, "x")
    // fails.
    struct Case {
        const char *text, *value;
        std::vector<int32_t> evaluated;
    } cases[] = {
        {"allof(tick(0), tick(9))", "0", {0}},
        {"allof(tick(5), tick(1), tick(2))", "5", {5, 1, 2}},
        {"allof(tick(5), tick(0), tick(2))", "0", {5, 0}},
        {"allof(tick(-3))", "-3", {-3}},
        {"anyof(tick(0), tick(0), tick(7), tick(9))", "7", {0, 0, 7}},
        {"anyof(tick(0), tick(0))", "0", {0, 0}},
        {"anyof(tick(4), tick(8))", "4", {4}},
        {"allof(0, \"never looked at\")", "0", {}},
        {"anyof(1, \"x\")", "1", {}},
        {"allof(1, \"x\")", "!Non-integer argument to allof", {}},
        {"anyof(\"x\")", "!Non-integer argument to anyof", {}},
        {"anyof(0, (1, 2))", "!Non-integer argument to anyof", {}},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(value_of(k.text), k.value) << k.text;
        EXPECT_EQ(ticks, k.evaluated) << k.text;
    }
}

TEST(SyBuiltins, UndefinedArgumentsMarkTheResultAndFailuresPassThrough) {
    // An undefined argument does not stop the work: chr(72, undef(105)) still builds "Hi" and
    // marks it -1. A failure inside an argument comes out with the inner function's reason, so
    // chr(65, abs("1")) reports the message of abs.
    struct Case {
        const char *text;
        int32_t code;
        const char *value;
    } cases[] = {
        {"allof(undef(2), 3)", -1, "2"},
        {"anyof(0, undef(6), tick(1))", -1, "6"},
        {"abs(undef(-4))", -1, "4"},
        {"chr(72, undef(105))", -1, "\"Hi\""},
        {"max(1, undef(8), 3)", -1, "8"},
        {"length(\"abc\")", 1, "3"},
        {"abs(integer(\"x\"))", 0, "!Integer value must contain at least one digit"},
        {"allof(1, integer(\"\"))", 0, "!Zero length string given to integer"},
        {"chr(65, abs(\"1\"))", 0, "!Nonnumeric argument given to abs"},
    };
    for (const Case &k : cases) {
        Outcome o = source(k.text);
        EXPECT_EQ(o.code, k.code) << k.text;
        EXPECT_EQ(o.value, k.value) << k.text;
    }
}

// ---- the numeric, conversion and type functions from source ----

TEST(SyBuiltins, FunctionsOfStringsListsAndIntegers) {
    // Once a string takes part, max and min compare as text: max(3, "10") is "3" because '3' sorts
    // after '1'. A single string gives its own greatest or least character, so max("zebra") is
    // "z". In ord("\\xff") the compiled source holds a backslash and xff; the language drops the
    // backslash and keeps the x, hence 120.
    struct Case {
        const char *text, *value;
    } cases[] = {
        {"abs(-7)", "7"},
        {"abs(7)", "7"},
        {"abs(-2147483647 - 1)", "!Integer overflow in abs operation"},
        {"abs(\"12\")", "!Nonnumeric argument given to abs"},
        {"abs((1, 2))", "!Nonnumeric argument given to abs"},
        {"sign(-9)", "-1"},
        {"sign(0)", "0"},
        {"sign(2147483647)", "1"},
        {"sign(\"1\")", "!Nonnumeric argument given to sign"},
        {"max(\"b\", \"abc\")", "\"b\""},
        {"min(\"b\", \"abc\")", "\"abc\""},
        {"max(3, \"10\")", "\"3\""},
        {"min(3, \"10\")", "\"10\""},
        {"max(\"10\", 3)", "\"3\""},
        {"max(\"zebra\")", "\"z\""},
        {"min(\"zebra\")", "\"a\""},
        {"min(\"\")", "\"\""},
        {"max(4)", "4"},
        {"max(1, 9, 4)", "9"},
        {"min(5, -2, 4)", "-2"},
        {"max(1, \"a\", 2)", "\"a\""},
        {"max((1, 2))", "!List argument given to max"},
        {"min(1, (1, 2))", "!List argument given to min"},
        {"length(\"hello\")", "5"},
        {"length(\"\")", "0"},
        {"length((\"a\", \"\", \"c\"))", "3"},
        {"length(())", "0"},
        {"length(12)", "!Numeric argument given to length"},
        {"ord(\"Abc\")", "65"},
        {"ord(\"\\xff\")", "120"},
        {"ord(65)", "65"},
        {"ord(\"\")", "!String must contain at least one character"},
        {"ord((\"a\"))", "97"},
        {"ord((\"a\", \"b\"))", "!List argument given to ord"},
        {"chr(72, 105)", "\"Hi\""},
        {"chr(256)", "!Integer argument to chr outside 0..255 range"},
        {"chr(65, -1)", "!Integer argument to chr outside 0..255 range"},
        {"chr(\"A\")", "!Non-integer argument to chr"},
        {"type(1)", "\"integer\""},
        {"type(\"1\")", "\"string\""},
        {"type((1, 2))", "\"list\""},
        {"type(())", "\"list\""},
    };
    for (const Case &k : cases) EXPECT_EQ(value_of(k.text), k.value) << k.text;
    // Kept out of the table because the expected text holds a NUL, where a const char * would end.
    // The explicit length 4 counts the two quotes, the NUL and the 0xff.
    EXPECT_EQ(value_of("chr(0, 255)"), std::string("\"\0\xff\"", 4));
}

TEST(SyBuiltins, ChrResultIsBoundByTheStringLimit) {
    // Sets the string limit to 3, so three characters just fit and a fourth must fail.
    sy_set_limits(1, 3);
    EXPECT_EQ(value_of("chr(65, 66, 67)"), "\"ABC\"");
    EXPECT_EQ(value_of("chr(65, 66, 67, 68)"), "!Resultant string is too long");
    // The limit outlives this test, so it has to be put back for the others. The checks above are
    // EXPECT and not ASSERT, so this line is reached even when one of them fails.
    sy_set_limits(1, 65535);
}

// ---- reals and sets, on a hand-built frame ----

TEST(SyBuiltins, RealsAndSets) {
    // When a real takes part with integers, the answer is real even if the integer wins: max of 5
    // and 4.5 shows r5. A set acts as a string of its members in ascending order, so max of "b"
    // and the set of c and a compares "b" with "ac" and gives "b". integer cuts towards zero and
    // accepts -2147483647 to 2147483647; 2147483647.5 and -2147483648.0 are already outside.
    struct Case {
        const char *name;
        std::function<void(Frame &)> args;
        const char *value;
    } cases[] = {
        {"abs", [](Frame &f) { f.R(-2.5); }, "r2.5"},
        {"abs", [](Frame &f) { f.C("ab"); }, "!Nonnumeric argument given to abs"},
        {"sign", [](Frame &f) { f.R(-0.5); }, "-1"},
        {"sign", [](Frame &f) { f.R(0.0); }, "0"},
        {"sign", [](Frame &f) { f.R(1e-300); }, "1"},
        {"max", [](Frame &f) { f.I(3).R(4.5); }, "r4.5"},
        {"max", [](Frame &f) { f.I(5).R(4.5); }, "r5"},
        {"min", [](Frame &f) { f.R(4.5).I(3); }, "r3"},
        {"max", [](Frame &f) { f.R(4.5).I(3); }, "r4.5"},
        {"max", [](Frame &f) { f.R(2.5); }, "r2.5"},
        {"max", [](Frame &f) { f.C("mab"); }, "\"m\""},
        {"min", [](Frame &f) { f.C("mab"); }, "\"a\""},
        {"max", [](Frame &f) { f.S("b").C("ca"); }, "\"b\""},
        {"min", [](Frame &f) { f.I(7).C("ca"); }, "\"7\""},
        {"max", [](Frame &f) { f.S("a").R(2); }, "\"a\""},
        {"integer", [](Frame &f) { f.R(2.9); }, "2"},
        {"integer", [](Frame &f) { f.R(-2.9); }, "-2"},
        {"integer", [](Frame &f) { f.R(2147483647.0); }, "2147483647"},
        {"integer", [](Frame &f) { f.R(-2147483647.0); }, "-2147483647"},
        {"integer", [](Frame &f) { f.R(2147483647.5); }, "!Integer overflow in integer operation"},
        {"integer", [](Frame &f) { f.R(-2147483648.0); }, "!Integer overflow in integer operation"},
        {"integer", [](Frame &f) { f.R(NAN); }, "!Integer overflow in integer operation"},
        {"integer", [](Frame &f) { f.R(INFINITY); }, "!Integer overflow in integer operation"},
        {"integer", [](Frame &f) { f.C("1"); }, "!Cannot convert a set to an integer"},
        {"integer", [](Frame &f) { f.S("12").S("junk never read"); }, "12"},
        {"length", [](Frame &f) { f.C("xyz"); }, "3"},
        {"length", [](Frame &f) { f.C(""); }, "0"},
        {"length", [](Frame &f) { f.R(1.0); }, "!Numeric argument given to length"},
        {"ord", [](Frame &f) { f.C("zA"); }, "65"},
        {"ord", [](Frame &f) { f.C(""); }, "!String must contain at least one character"},
        {"ord", [](Frame &f) { f.R(6.5); }, "r6.5"},
        {"chr", [](Frame &f) { f.I(65).R(66); }, "!Non-integer argument to chr"},
        {"type", [](Frame &f) { f.C("a"); }, "\"set\""},
        {"type", [](Frame &f) { f.R(1); }, "\"real\""},
    };
    for (const Case &k : cases) {
        // Arguments can only be appended, so each case needs a frame of its own.
        Frame f;
        k.args(f);
        EXPECT_EQ(f.call(k.name), k.value) << k.name;
    }
}

// ---- integer texts ----

TEST(SyBuiltins, IntegerTexts) {
    // An odd number of minus signs negates, so "+-+5" is -5. The part before % is the base, and a
    // sign there belongs to the base: "-16%1f" is 1 x -16 + 15 = -1, while "8%-17" negates the
    // value 1 x 8 + 7 = 15. A digit too large for the base ends the number, which makes the last 2
    // of "2%102" junk.
    struct Case {
        const char *text, *value;
    } cases[] = {
        {"integer(\"1_000\")", "1000"},
        {"integer(\"--5\")", "5"},
        {"integer(\"+-+5\")", "-5"},
        {"integer(\"16%ff\")", "255"},
        {"integer(\"16%FF\")", "255"},
        {"integer(\"2%1010\")", "10"},
        {"integer(\"36%zZ\")", "1295"},
        {"integer(\"-16%1f\")", "-1"},   // base -16: 1 x -16 + 15
        {"integer(\"8%-17\")", "-15"},
        {"integer(\"2147483647\")", "2147483647"},
        {"integer(\"-2147483647\")", "-2147483647"},
        {"integer(\"-2147483648\")", "!Integer value outside of legal range"},
        {"integer(\"2147483648\")", "!Integer value outside of legal range"},
        {"integer(\"99999999999999999999\")", "!Integer value outside of legal range"},
        {"integer(\" 1\")", "!Integer value must contain at least one digit"},
        {"integer(\"_\")", "!Integer value must contain at least one digit"},
        {"integer(\"-\")", "!Integer value must contain at least one digit"},
        {"integer(\"5%\")", "!Integer value must contain at least one digit"},
        {"integer(\"12x\")", "!Junk at end of integer value"},
        {"integer(\"12 \")", "!Junk at end of integer value"},
        {"integer(\"2%102\")", "!Junk at end of integer value"},
        {"integer(\"0%5\")", "!Numeric base is outside of legal range"},
        {"integer(\"1%5\")", "!Numeric base is outside of legal range"},
        {"integer(\"-1%5\")", "!Numeric base is outside of legal range"},
        {"integer(\"37%5\")", "!Numeric base is outside of legal range"},
        {"integer(\"-37%5\")", "!Numeric base is outside of legal range"},
        {"integer(\"\")", "!Zero length string given to integer"},
        {"integer({\"42\"})", "42"},
        {"integer({\"\"})", "!Zero length list given to integer"},
        {"integer(())", "!Zero length list given to integer"},
        {"integer((\"1\", \"2\"))", "!Multi-element list given to integer"},
        {"integer(17, tick(1))", "17"},
    };
    for (const Case &k : cases) EXPECT_EQ(value_of(k.text), k.value) << k.text;
    // Sees the ticks of the last run alone, so the case with tick(1) must stay the last row of the
    // table.
    EXPECT_TRUE(ticks.empty()); // the second argument is never evaluated
}

TEST(SyBuiltins, IntegerTextWithANulIsJunk) {
    Frame f;
    // The length 2 is given because the string would otherwise end before the NUL.
    f.S(std::string("7\0", 2));
    EXPECT_EQ(f.call("integer"), "!Junk at end of integer value");
}

// Writes v in base b (2 to 36, or -36 to -2), mixing letter cases and
// underscores as the dice say.
std::string encode(int64_t v, int64_t b, std::mt19937 &dice) {
    // Builds the digits from the lowest up by repeated division. For a positive base v must not be
    // negative, as the sign is written apart by signs; a negative base writes values of either
    // sign without one. The loop tests at its end, so 0 gives "0".
    std::string digits;
    int64_t m = b < 0 ? -b : b;
    do {
        int64_t r = v % b;
        v /= b;
        // C++ division rounds towards zero, so a negative v leaves a negative remainder. Adding m
        // to it is balanced by adding 1 to the quotient, since the base is -m. For -1 in base -16
        // the remainder -1 becomes 15 and the quotient 0 becomes 1, which gives "1f".
        if (r < 0) {
            r += m;
            v += 1;
        }
        char c = r < 10 ? static_cast<char>('0' + r) : static_cast<char>((dice() & 1 ? 'a' : 'A') + r - 10);
        digits.insert(digits.begin(), c);
        // The underscore goes in front of the digit just written, so one may lead the number but
        // none ends it.
        if (dice() % 5 == 0) digits.insert(digits.begin(), '_');
    } while (v != 0);
    return digits;
}

// A run of signs whose "-" count has the parity that gives sign s.
std::string signs(int s, std::mt19937 &dice) {
    std::string run;
    int n = static_cast<int>(dice() % 4);
    // Adds "+" or a pair of minus signs, neither of which changes the sign.
    for (int k = 0; k < n; ++k) run += dice() & 1 ? "+" : "--";
    // One more minus makes the count odd. It may go anywhere, the end included, because only the
    // number of minus signs matters.
    if (s < 0) run.insert(dice() % (run.size() + 1), "-");
    return run;
}

// The base prefix: nothing for 10 sometimes, else the base written in
// decimal or itself in binary, then "%".
std::string base_prefix(int64_t b, std::mt19937 &dice) {
    // Leaving the prefix out is possible for 10 alone, the base used when a text names none.
    if (b == 10 && dice() % 2 == 0) return "";
    std::string sign = b < 0 ? "-" : "";
    int64_t m = b < 0 ? -b : b;
    // Prefixes can be chained: for base 16 this may give "2%10000%", where 2 is the base of 10000
    // and the resulting 16 is the base of what follows.
    if (dice() % 3 == 0) return "2%" + sign + encode(m, 2, dice) + "%";
    return sign + encode(m, 10, dice) + "%";
}

TEST(SyBuiltins, IntegerReadsWhatTheEncoderWrites) {
    // The fixed seed repeats the same dice on every run, so a failing text comes up again.
    std::mt19937 dice(20240611);
    for (int round = 0; round < 400; ++round) {
        // The remainder is 0 to 34, so m runs from 2 to 36, the full range of bases.
        int64_t m = 2 + static_cast<int64_t>(dice() % 35);
        bool negative_base = dice() % 3 == 0;
        int64_t b = negative_base ? -m : (dice() % 4 == 0 ? 10 : m);
        int s = dice() & 1 ? 1 : -1;
        int64_t v;
        // Gives -8388608 to 8388607, well inside the legal range. The cast comes before the
        // subtraction so that it can go below zero.
        if (negative_base) v = static_cast<int64_t>(dice() % (1u << 24)) - (1 << 23);
        else v = static_cast<int64_t>(dice() % 2147483648u);
        bool too_big = !negative_base && round % 8 == 0;
        // Starts at 2147483648, the first value past the range, and is too big with either sign
        // because -2147483648 is rejected too. Widening before the multiplication keeps the
        // product from wrapping at 32 bits.
        if (too_big) v = 2147483648LL + static_cast<int64_t>(dice()) * 16;
        std::string text = signs(s, dice) + encode(v, b, dice);
        // The prefix must come before the signs: a sign after the % belongs to the value, one
        // before it to the base.
        text = base_prefix(b, dice) + text;
        std::string want = too_big ? "!Integer value outside of legal range" : std::to_string(s * v);
        // The text consists of letters, digits, underscores, signs and %, so it can stand between
        // quotes without escapes.
        EXPECT_EQ(value_of("integer(\"" + text + "\")"), want) << text << " base " << b;
    }
}

}  // namespace
