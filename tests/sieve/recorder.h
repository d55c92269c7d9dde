// recorder.h - a recording evaluation routine for the tests that drive the
// interpreter, and a run of code on a stack that already holds values of a
// caller.
//
// The routine plays the built-in evaluator: it notes every call (operation,
// name, argument count, the arguments it evaluated) and does what its name
// says: "lazy" evaluates nothing, "first" its first argument, "all" every
// argument, "sub" sub-argument 2 of argument 1, "bad" fails, "halt" stops
// the run (-2, value "halted"), "undef" answers -1, "five" answers 5,
// "ge3" tells whether the variable n reached 3; other names are variables,
// kept in vars.  A store keeps an integer
// value; a compound assignment evaluates its value code from the current
// value "current"; increments count in vars.
#ifndef VORL_TESTS_SIEVE_RECORDER_H
#define VORL_TESTS_SIEVE_RECORDER_H

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace vorl::test {

using vorl::sieve::sy_set_integer;
using vorl::sieve::sy_set_string;
using vorl::sieve::sy_stack_entry;
using vorl::sieve::sy_stack_release;
using vorl::sieve::sy_stack_reserve;
using vorl::sieve::sy_value_text;

struct Call {
    int32_t fop;
    std::string name;
    int32_t argc;
    std::vector<int32_t> evaluated;
};

inline std::vector<Call> calls;
inline std::map<std::string, int32_t> vars;

inline int32_t recorder(void *, int32_t fop, const vstring *fname, int32_t, int32_t argc, sy_fparams *fp, const char *,
                 sy_value *fresult, vstring *freason) {
    calls.push_back(Call{fop, str(*fname), argc, {}});
    size_t me = calls.size() - 1;
    std::string name = str(*fname);
    int32_t code = 1;
    sy_set_integer(fresult, 0);
    // v lends the interpreter a current value for "(" to copy; it stays ours.
    auto eval = [&](int32_t arg, const char *current = nullptr) {
        sy_value lent, v;
        sy_set_integer(&lent, 0);
        if (current != nullptr) sy_set_string(&lent, current);
        v = lent;
        calls[me].evaluated.push_back(arg);
        int32_t rc = sy_eval_arg(fp->context, arg, &v, freason, fp);
        sy_dispose_value(&lent);
        sy_dispose_value(fresult);
        *fresult = v;
        return rc;
    };
    if (fop == sy_function_load && name == "lazy") {
        sy_set_integer(fresult, 7);
    } else if (name == "first") {
        code = eval(1);
    } else if (name == "all") {
        for (int32_t a = 1; a <= argc && code != 0 && code != -2; ++a) code = eval(a);
    } else if (name == "sub") {
        code = eval(-513);
    } else if (name == "bad") {
        initstrings(freason, "callback failed");
        code = 0;
    } else if (name == "halt") {
        sy_set_string(fresult, "halted");
        code = -2;
    } else if (name == "undef") {
        sy_set_integer(fresult, 5);
        code = -1;
    } else if (name == "five") {
        code = 5;
    } else if (name == "ge3") {
        sy_set_integer(fresult, vars["n"] >= 3);
    } else if (fop == sy_function_store) {
        code = eval(0);
        if (code != 0 && fresult->tvalue == sy_integer_type) vars[name] = fresult->un.nvalue;
    } else if (fop == sy_function_augment) {
        code = eval(0, "current");
    } else if (fop >= sy_function_preincrement) {
        int32_t &v = vars[name];
        int32_t before = v;
        v += (fop == sy_function_preincrement || fop == sy_function_postincrement) ? 1 : -1;
        sy_set_integer(fresult, fop <= sy_function_predecrement ? v : before);
    } else if (fop == sy_function_load) {
        sy_set_integer(fresult, vars[name]);
    }
    return code;
}

struct Outcome {
    int32_t code;
    std::string value;
    std::string reason;
    int32_t tvalue;
};

// Runs code on a stack that already holds `below` values of a caller and
// checks that the run leaves it at that height.
inline Outcome run(sy_expression *exp, int32_t below = 2, int32_t level = 0) {
    sy_stack stack{0, nullptr, 0};
    EXPECT_TRUE(sy_stack_reserve(&stack, below));
    for (int32_t k = 1; k <= below; ++k) sy_set_string(sy_stack_entry(&stack, k), "caller");
    stack.length = below;
    sy_value result;
    sy_set_integer(&result, 0);
    vstring reason = vs("");
    boolean exitif = false;
    int32_t code = sy_inner_eval(&stack, nullptr, exp, 1, INT32_MAX, recorder, &exitif, &level, nullptr, &result,
                                 &reason);
    EXPECT_EQ(stack.length, below);
    for (int32_t k = 1; k <= below; ++k) EXPECT_EQ(sy_value_text(*sy_stack_entry(&stack, k)), "caller");
    Outcome out{code, sy_value_text(result), str(reason), result.tvalue};
    sy_dispose_value(&result);
    sy_stack_release(&stack);
    return out;
}

inline std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const Call &c : calls) n.push_back(c.name);
    return n;
}

}  // namespace vorl::test

#endif
