// resolver_test.cc - the built-in function table and the default name
// resolver: built-ins by case-blind search, variables of a context under
// its policy, and the failure texts.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "sieve/sieve_kit.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using vorl::test::str;
using vorl::test::vs;

namespace {

// Stands for no upper limit on the argument count.
constexpr int32_t kAny = INT32_MAX;

// The table as the language defines it, typed from its description.
struct Builtin { const char *name; int32_t min, max; };
// The position of an entry matters as much as its content, because a reference is
// SY_BUILTIN_REFERENCE plus the index. Datetime is at index 8, so 32768 + 8 = 32776. Inserting a
// name shifts the references of those behind it, including the numbers written out in the argument
// count cases.
const Builtin kBuiltins[] = {
    {"abs", 1, 1},      {"allof", 1, kAny},  {"any", 2, 4},     {"anyof", 1, kAny}, {"bal", 4, 4},
    {"center", 2, 3},   {"check8", 1, 2},    {"chr", 1, kAny},  {"datetime", 0, 0}, {"defined", 1, 1},
    {"find", 2, 4},     {"genid", 0, 0},     {"gettag", 1, 3},  {"integer", 1, 2},  {"lcase", 1, 3},
    {"left", 2, 3},     {"length", 1, 1},    {"list", 1, 2},    {"many", 2, 4},     {"map", 3, 3},
    {"match", 2, 2},    {"max", 1, kAny},    {"min", 1, kAny},  {"ord", 1, 1},      {"pop", 1, 1},
    {"pull", 1, 1},     {"push", 2, kAny},   {"put", 2, kAny},  {"repl", 2, 2},     {"reverse", 1, 3},
    {"right", 2, 3},    {"settag", 2, 2},    {"sign", 1, 1},    {"sort", 1, 3},     {"split", 1, 3},
    {"string", 1, 2},   {"trim", 1, 2},      {"type", 1, 1},    {"ucase", 1, 3},
};

using Outcome = vorl::test::Resolved;

// A null context is allowed and means that there are no variables to look up, so only built-in
// names can resolve.
Outcome resolve(void *context, const std::string &name, int32_t cargs) {
    return vorl::test::resolve_with(sy_check_function, context, name, cargs);
}

}  // namespace

TEST(SyBuiltins, TableMatchesTheLanguage) {
    // The sizes are compared at compile time because the loop below uses one index for both
    // tables.
    static_assert(sizeof(kBuiltins) / sizeof(kBuiltins[0]) == SY_STANDARD_FUNCTIONS);
    for (int k = 0; k < SY_STANDARD_FUNCTIONS; ++k) {
        const sy_standard_function_info &f = sy_standard_functions[k];
        EXPECT_EQ(str(f.name), kBuiltins[k].name) << k;
        EXPECT_EQ(f.minargs, kBuiltins[k].min) << kBuiltins[k].name;
        EXPECT_EQ(f.maxargs, kBuiltins[k].max) << kBuiltins[k].name;
        // The names carry a length and yet have to end in a null byte, so that they can also be
        // read as C strings.
        EXPECT_EQ(f.name.body[f.name.length], '\0');
        if (k > 0) {
            // Strictly ascending order also rules out duplicate names. An entry added out of order
            // fails here.
            EXPECT_LT(str(sy_standard_functions[k - 1].name), str(f.name));
        }
    }
}

TEST(SyBuiltins, EveryNameResolvesToItsReferenceInAnyCase) {
    for (int k = 0; k < SY_STANDARD_FUNCTIONS; ++k) {
        std::string name = kBuiltins[k].name, upper = name;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (const std::string &spelling : {name, upper}) {
            // The smallest allowed count is passed so that the argument check can't refuse the
            // name.
            Outcome o = resolve(nullptr, spelling, kBuiltins[k].min);
            EXPECT_TRUE(o.ok) << spelling << ": " << o.reason;
            EXPECT_EQ(o.ref, SY_BUILTIN_REFERENCE + k) << spelling;
        }
    }
}

TEST(SyResolver, ArgumentCountsAndRequire) {
    // A wrong count still yields the reference: abs with 2 arguments fails but reports 32768. The
    // count also carries requests: -2 asks for a required name, which fails even for abs, and 256
    // passes over the built-ins, so abs is unknown without a context. Other negative counts, -1
    // and INT32_MIN, are too few for abs.
    struct Case { const char *name; int32_t cargs; bool ok; int32_t ref; const char *reason; } cases[] = {
        {"ABS", 1, true, 32768, ""},
        {"abs", 2, false, 32768, "Excessive arguments in call to function: abs"},
        {"abs", 0, false, 32768, "Insufficient arguments in call to function: abs"},
        {"abs", -1, false, 32768, "Insufficient arguments in call to function: abs"},
        {"datetime", 1, false, 32776, "Excessive arguments in call to function: datetime"},
        {"datetime", 0, true, 32776, ""},
        {"allof", 20, true, 32769, ""},
        {"bal", 3, false, 32772, "Insufficient arguments in call to function: bal"},
        {"ucase", 3, true, 32806, ""},
        {"fileinto", -2, false, -99, "Unknown function required: fileinto"},
        {"abs", -2, false, -99, "Unknown function required: abs"},
        {"nosuch", 1, false, -99, "Unknown function/variable found: nosuch"},
        {"abs", 256, false, -99, "Unknown function/variable found: abs"},
        {"abs", INT32_MIN, false, 32768, "Insufficient arguments in call to function: abs"},
    };
    for (const Case &k : cases) {
        Outcome o = resolve(nullptr, k.name, k.cargs);
        EXPECT_EQ(o.ok, k.ok) << k.name << " " << k.cargs;
        EXPECT_EQ(o.ref, k.ref) << k.name << " " << k.cargs;
        EXPECT_EQ(o.reason, k.reason) << k.name << " " << k.cargs;
    }
}

TEST(SyResolver, VariablesFollowTheContextPolicy) {
    // The second argument is the policy: 1 only looks a name up, 2 adds it when it isn't there.
    sy_eval_context *found_only = sy_init_eval_context(10, 1, nullptr);
    sy_eval_context *adding = sy_init_eval_context(10, 2, nullptr);

    Outcome o = resolve(found_only, "total", 0);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.ref, 0); // left for run time
    EXPECT_NE(found_only->vars, nullptr); // the table came into being

    Outcome a = resolve(adding, "total", 0);
    EXPECT_TRUE(a.ok);
    // With a size of 10 the usable numbers are 1 to 9, because 0 is the answer for a name left
    // open.
    EXPECT_GT(a.ref, 0);
    EXPECT_LT(a.ref, 10);
    EXPECT_EQ(resolve(adding, "TOTAL", 0).ref, a.ref); // case-folded
    // 256 acts as a flag on top of the count, so 256 and 258 reach the same variable. The first
    // call adds it and the second finds it.
    EXPECT_EQ(resolve(adding, "abs", 256).ref, resolve(adding, "abs", 256 + 2).ref); // ?abs is a variable
    EXPECT_NE(resolve(adding, "abs", 256).ref, SY_BUILTIN_REFERENCE);
    // The count of -1 that abs refuses is accepted for a variable and leads to the same number.
    Outcome inc = resolve(adding, "total", -1);
    EXPECT_TRUE(inc.ok);
    EXPECT_EQ(inc.ref, a.ref);

    // A name added earlier is found under a policy that only looks.
    adding->undef_vars = 1;
    EXPECT_EQ(resolve(adding, "total", 0).ref, a.ref);
    // The lookup succeeds with 0 and adds nothing, although the table has room.
    EXPECT_EQ(resolve(adding, "other", 0).ref, 0);

    sy_dispose_eval_context(&found_only);
    sy_dispose_eval_context(&adding);
}

TEST(SyResolver, VariableTableFailures) {
    sy_eval_context *c = sy_init_eval_context(3, 2, nullptr); // room for 2 names
    // One character over the limit: 64 is accepted below, 65 is not. The refused name takes no
    // place, since two more names still fit afterwards.
    std::string long_name(65, 'n');
    Outcome too_long = resolve(c, long_name, 0);
    EXPECT_FALSE(too_long.ok);
    EXPECT_EQ(too_long.reason, "Name too long for variable: " + long_name);
    EXPECT_TRUE(resolve(c, std::string(64, 'n'), 0).ok);
    EXPECT_TRUE(resolve(c, "b", 0).ok);
    // Number 0 isn't given out, so a size of 3 holds two names and this third one is refused.
    Outcome full = resolve(c, "c", 0);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.reason, "No room in table for variable: c");
    sy_dispose_eval_context(&c);

    // With a size of 0 no table is made, even under the adding policy. The name isn't an error
    // then but is left open with 0, unlike in a full table, where adding fails.
    sy_eval_context *none = sy_init_eval_context(0, 2, nullptr);
    Outcome o = resolve(none, "x", 0);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.ref, 0);
    EXPECT_EQ(none->vars, nullptr);
    sy_dispose_eval_context(&none);
}
