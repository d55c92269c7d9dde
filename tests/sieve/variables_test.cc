// variables_test.cc - variables at run time: the undefined-variable
// policies, the table limit, loads that find a name again after a wipe,
// increments at the integer limits, exchange, element and range
// references, external variables, the lookup of a built-in's variable
// argument and its cache, and the rule that a context without variables
// never writes into code.  Programs are compiled from source and run with
// the built-in evaluator in contexts made here; the entry checks are
// called directly.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_vars.h"
#include "sieve/sieve_kit.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;
using vorl::test::Prog;
using vorl::test::compile_statements;

namespace {


// Variable references go to the variable branch, everything else to the
// built-in evaluator.
int32_t forward(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc, sy_fparams *fparams,
                const char *fstore, sy_value *fresult, vstring *freason) {
    // An unresolved name has reference 0 and so also takes this branch, where it is looked up by
    // name.
    if (fref <= SY_MAX_VARIABLES)
        return sy_eval_variable(fcontext, fop, fname, fref, argc, fparams, fstore, fresult, freason);
    return sy_eval_function(fcontext, fop, fname, fref, argc, fparams, fstore, fresult, freason);
}

// A context and the programs compiled in it.
struct Vars {
    sy_eval_context *c;
    // The programs are held by pointer, so the Prog addresses handed out by compile stay valid
    // when the vector grows.
    std::vector<std::unique_ptr<Prog>> progs;
    int32_t code = 0;   // of the last run
    int32_t type = -1;  // of the last value
    Vars(int32_t size, int32_t policy, sy_extvars_routine ext = nullptr)
        : c(sy_init_eval_context(size, policy, ext)) {}
    ~Vars() { sy_dispose_eval_context(&c); }

    // The text is compiled against the table as it stands now: names already known may get their
    // number here, others are looked up when the program runs.
    Prog *compile(const std::string &text) {
        auto p = std::make_unique<Prog>();
        compile_statements(c, text, p.get());
        progs.push_back(std::move(p));
        return progs.back().get();
    }
    // The value's text, or "!" and the failure text.
    std::string run(Prog *p) {
        // A refused program is not run, and code and type then keep the values of the previous
        // run.
        if (!p->refused.empty()) return p->refused;
        const vorl::test::Ran r = vorl::test::run_program(c, p->exp, forward, false);
        code = r.code;
        type = r.type;
        return r.text;
    }
    // Each call compiles anew but in the same context, so variables set by one call are seen by
    // the next.
    std::string eval(const std::string &text) { return run(compile(text)); }
};

std::string undefined(const std::string &name) { return "!Undefined function or variable \"" + name + "\" referenced"; }

// ---- policies and the table ----

TEST(Variables, PoliciesDecideReadsAndAssignments) {
    // Policy 0 refuses reads and assignments of unknown names, and 1 refuses reads only. 2 and 3
    // both read an unknown name as empty and differ in the code they report, 1 against -1.
    struct Case {
        int32_t policy;
        std::string read, assign;
        int32_t read_code;
    } cases[] = {
        {0, undefined("y"), undefined("x"), 0},
        {1, undefined("y"), "5", 0},
        {2, "", "5", 1},
        {3, "", "5", -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.policy);
        Vars v(10, k.policy);
        EXPECT_EQ(v.eval("y"), k.read);
        EXPECT_EQ(v.code, k.read_code);
        EXPECT_EQ(v.eval("x = 5; x"), k.assign);
        // Under policy 0 the assignment above failed, so there is no x to find under another case.
        if (k.policy != 0) {
            EXPECT_EQ(v.eval("X = 7; x"), "7"); // names are case-folded
        }
    }
}

TEST(Variables, QuickInterfaceReadsUndefinedAsEmpty) {
    sy_eval_context *c = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring why = vs("");
    bigvstringl *text = nullptr;
    // The source is a hand-made chain of one node. Its link must be null, since both parsing and
    // disposing follow it.
    new_bigvstringl_cache(&text);
    text->link = nullptr;
    biginitstrings(&text->val, "a = 2; a++; b = nothing; a + 10");
    // Context, code and text list all start null and are created by this call, and the caller has
    // to dispose each of them.
    ASSERT_TRUE(sy_parse_quick(&c, text, &exp, &list, &why)) << str(why);
    sy_value v;
    EXPECT_TRUE(sy_eval_quick(c, exp, &v, &why)) << str(why);
    // a goes from 2 to 3, the unknown name is read as empty without stopping the run, and 3 + 10
    // gives 13.
    EXPECT_EQ(sy_value_text(v), "13");
    sy_dispose_value(&v);
    dispose_bigvstringl_list(&text);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&c);
}

TEST(Variables, TenEntryTableHoldsNineNames) {
    Vars v(10, 1);
    EXPECT_EQ(v.eval("a1 = 1; a2 = 2; a3 = 3; a4 = 4; a5 = 5; a6 = 6; a7 = 7; a8 = 8; a9 = 9"), "9");
    // The first statement has taken effect by the time a10 is refused, and it is not undone: a9
    // reads 90 afterwards.
    EXPECT_EQ(v.eval("a9 = 90; a10 = 10"), "!No room in table for variable: a10");
    EXPECT_EQ(v.eval("a9"), "90");
}

TEST(Variables, LoadFindsTheNameAgainAfterAWipe) {
    Vars v(10, 2); // policy 2: the parser numbers every name
    // This program is compiled once and run before and after the wipe. The number in its code then
    // belongs to the old table, so the load must check the name and not trust the number.
    Prog *read_b = v.compile("b");
    EXPECT_EQ(v.eval("a = 1; b = 2"), "2");
    EXPECT_EQ(v.run(read_b), "2");
    sy_wipe_eval_context(v.c);
    EXPECT_EQ(v.eval("b = 20"), "20"); // now entry 1, where a was
    EXPECT_EQ(v.run(read_b), "20");
}

TEST(Variables, FailedOperationsKeepTheOldValue) {
    Vars v(10, 1);
    EXPECT_EQ(v.eval("x = 1; s = \"ab\""), "ab");
    EXPECT_EQ(v.eval("x = 1 / 0").substr(0, 1), "!");
    // An augmented assignment has to compute its result before it touches the variable, otherwise
    // x would be lost here.
    EXPECT_EQ(v.eval("x /= 0").substr(0, 1), "!");
    EXPECT_EQ(v.eval("x"), "1");
    // The string type wins: "ab" becomes "abc", and the integer 1 is appended as text.
    EXPECT_EQ(v.eval("s += \"c\"; s += 1; s"), "abc1");
}

// ---- increments ----

TEST(Variables, IncrementsAndTheirLimits) {
    // The steps share one context and build on each other. The postfix forms return the old value:
    // after 5, 6 and 7, x-- gives 7 but leaves 6, so --x gives 5.
    Vars v(10, 1);
    struct Step {
        std::string code, want;
    } steps[] = {
        {"x = 5; x++", "5"},
        {"x", "6"},
        {"++x", "7"},
        {"x--", "7"},
        {"--x", "5"},
        {"x = 2147483647; ++x", "!Integer overflow in increment operation"},
        {"x++", "!Integer overflow in increment operation"},
        {"x", "2147483647"},
        {"x = -2147483647; --x", "-2147483648"},
        {"x--", "!Integer overflow in decrement operation"},
        {"x", "-2147483648"},
        {"s = \"1\"; s++", "!Cannot increment a noninteger value"},
        {"--s", "!Cannot decrement a noninteger value"},
        {"never++", undefined("never")},
    };
    // The step to -2147483648 still succeeds, and the next one fails and leaves it there. A string
    // is refused even when it reads as a number, as "1" does.
    for (const Step &s : steps) EXPECT_EQ(v.eval(s.code), s.want) << s.code;
}

// ---- exchange ----

TEST(Variables, ExchangeSwapsWholeValues) {
    Vars v(10, 1);
    // The expression yields the new value of the left side. The type moves along with the value,
    // so a turns into a list and b into a string.
    EXPECT_EQ(v.eval("a = \"one\"; b = {\"x\", \"y\"}; a :=: b"), "x,y");
    EXPECT_EQ(v.type, sy_list_type);
    EXPECT_EQ(v.eval("b"), "one");
    // Exchanging a variable with itself must not free or lose its value.
    EXPECT_EQ(v.eval("a :=: a; a"), "x,y");
    EXPECT_EQ(v.eval("a :=: b[1]; b"), "x,y"); // subscripts on the right are ignored
}

TEST(Variables, ExchangeWithAnUndefinedRightSideFails) {
    // Policy 3 matters here because a read of an unknown name then succeeds with a shared empty
    // value. An exchange that swapped with it would make later reads of unknown names return
    // "kept".
    Vars v(10, 3);
    EXPECT_EQ(v.eval("a = \"kept\"; a :=: nowhere"), undefined("nowhere"));
    EXPECT_EQ(v.eval("a"), "kept");
    EXPECT_EQ(v.eval("nowhere"), ""); // the shared undefined value is still empty
    EXPECT_EQ(v.code, -1);
    EXPECT_EQ(v.eval("gone :=: a"), undefined("gone"));
}

TEST(Variables, ExchangeKeepsTheNumberItLookedUp) {
    Vars v(10, 1);
    Prog *swap = v.compile("a :=: b"); // neither is known when compiled
    EXPECT_EQ(v.eval("a = 1; b = 2"), "2");
    // The names are looked up in this run, and their numbers are written into the program's code.
    EXPECT_EQ(v.run(swap), "2");
    int32_t cached = 0;
    for (int32_t k = 0; k < swap->exp->length; ++k) {
        const sy_element &e = swap->exp->body[k];
        // The slice is read without a base because slices in memory hold real node pointers.
        if (e.token == sy_funcop && sy_slice_text(e.fval, nullptr) == "b") cached = e.fref;
    }
    // a was entered first, so b is number 2.
    EXPECT_EQ(cached, 2);
    // The second run works from the stored number and swaps the values back, so a is 1 again.
    EXPECT_EQ(v.run(swap), "1");
}

// ---- elements and ranges ----

TEST(Variables, StringElements) {
    Vars v(10, 1);
    v.eval("s = \"abc\"");
    // The cases run in order on the same s. One store succeeds and makes it "axc", and the last
    // look at s shows that the refused stores after it changed nothing. Negative subscripts count
    // from the end, so -1 is the last character.
    struct Case {
        std::string code, want;
    } cases[] = {
        {"s[1]", "a"},
        {"s[-1]", "c"},
        {"s[0]", "!Attempt to access nonexistant string character"},
        {"s[4]", "!Attempt to access nonexistant string character"},
        {"s[\"1\"]", "!Index value must be an integer"},
        {"s[2] = \"x\"; s", "axc"},
        {"s[2] = \"\"", "!Character assignment requires single character"},
        {"s[2] = \"xy\"", "!Character assignment requires single character"},
        {"s[2] = 5", "!Character assignment value must be a string"},
        {"s[1] += \"q\"", "!Cannot augment a structure component"},
        {"s", "axc"},
        {"n = 3; n[1]", "!Attempt to access an element of an atomic variable"},
        {"n[1, 2]", "!Attempt to access component of an atomic variable"},
        {"zz[1]", undefined("zz")},
    };
    for (const Case &k : cases) EXPECT_EQ(v.eval(k.code), k.want) << k.code;
}

TEST(Variables, StringRanges) {
    Vars v(10, 1);
    v.eval("s = \"abcdef\"");
    // The end is exclusive: [2, 4] takes characters 2 and 3. A value of 0 or less counts as if
    // length + 1 were added, so with six characters [-2, 0] means [5, 7], which is "ef". Bounds in
    // the wrong order are swapped, and an end of 8 is past the largest allowed, 7.
    struct Case {
        const char *code, *want;
    } cases[] = {
        {"s[2, 4]", "bc"},
        {"s[1, 0]", "abcdef"},
        {"s[-2, 0]", "ef"},
        {"s[4, 2]", "bc"},
        {"s[3, 3]", ""},
        {"s[0, 8]", "!Attempt to access nonexistant string subrange"},
        {"s[\"a\", 2]", "!Substring index value must be an integer"},
        {"s[1, \"b\"]", "!Substring length value must be an integer"},
        {"s[1, 2] = \"x\"", "!Cannot store to or augment a subrange"},
        {"s", "abcdef"},
    };
    for (const Case &k : cases) EXPECT_EQ(v.eval(k.code), k.want) << k.code;
}

TEST(Variables, ListElementsAndRanges) {
    Vars v(10, 1);
    v.eval("l = {\"a\", \"b\", \"c\"}");
    EXPECT_EQ(v.eval("l[-1]"), "c");
    EXPECT_EQ(v.type, sy_string_type);
    EXPECT_EQ(v.eval("l[4]"), "!Attempt to access nonexistant list element");
    // List elements are strings, so the integer 7 is stored as text and comes back with the string
    // type.
    EXPECT_EQ(v.eval("l[2] = 7; l[2]"), "7");
    EXPECT_EQ(v.type, sy_string_type);
    EXPECT_EQ(v.eval("l[2] = {\"q\"}"), "!Attempt to store a list in a list element");
    EXPECT_EQ(v.eval("l[2, 4]"), "7,c");
    EXPECT_EQ(v.type, sy_list_type);
    // A start one past the last element is allowed when the range is empty, while an end of 5 in a
    // list of three is refused.
    EXPECT_EQ(v.eval("l[4, 4]"), "");
    EXPECT_EQ(v.eval("l[1, 5]"), "!Attempt to access nonexistant list subrange");
    EXPECT_EQ(v.eval("l[1] += \"x\""), "!Cannot augment a structure component");
    // Six doublings of 128 characters give 8192, the most a list element takes. One more "w" is
    // refused, and the element keeps the 8192 characters stored just before.
    EXPECT_EQ(v.eval("b = \"" + std::string(128, 'w') + "\"; b = b + b; b = b + b; b = b + b; b = b + b; "
                     "b = b + b; b = b + b; l[1] = b; l[1] = b + \"w\""),
              "!String too long to store in list element");
    EXPECT_EQ(v.eval("l[1]").size(), 8192u);
    EXPECT_EQ(v.eval("l[1] = \"a\""), "a");
    // The other two elements are unchanged after the long store and the refused one.
    EXPECT_EQ(v.eval("l"), "a,7,c");
}

TEST(Variables, OffsetMovesSubscriptsAndStarts) {
    Vars v(10, 1);
    v.eval("s = \"abcdef\"");
    v.c->vars_offset = 1;
    // With an offset of 1, subscript 0 means character 1. In the range below the start moves from
    // 1 to 2 but the end stays 4, which gives characters 2 and 3.
    EXPECT_EQ(v.eval("s[0]"), "a");
    EXPECT_EQ(v.eval("s[1, 4]"), "bc"); // the end is not moved
}

// ---- external variables ----

sy_value external_text;

// Returning 0 means the name is not external, and the search goes on among the context's own
// variables.
int32_t externals(sy_eval_context *, const vstring *name, sy_value *value, vstring *) {
    if (str(*name) != "ext") return 0;
    *value = external_text; // lent, never to be written
    // The assignment above copies the struct but not the chain, so the caller now holds pointers
    // into external_text and must not free or change them.
    return 1;
}

TEST(Variables, ExternalsAreReadOnly) {
    // The text is set before the context exists and disposed after it is gone, because the context
    // borrows it meanwhile.
    sy_set_string(&external_text, "hello");
    {
        Vars v(10, 1, externals);
        struct Case {
            const char *code, *want;
        } cases[] = {
            {"ext", "hello"},
            {"ext[1]", "h"},
            {"ext[2, 4]", "el"},
            {"ext = 1", "!Attempt to assign to or augment an external variable"},
            {"ext[1] = \"j\"", "!Attempt to assign to or augment an external variable"},
            {"ext++", "!Attempt to assign to or augment an external variable"},
            {"ext += \"x\"", "!Attempt to assign to or augment an external variable"},
            {"ext"
             " :=: other",
             "!Attempt to assign to or augment an external variable"},
        };
        // Each way of writing is refused: plain, element and augmented assignment, increment, and
        // exchange.
        for (const Case &k : cases) EXPECT_EQ(v.eval(k.code), k.want) << k.code;
    }
    // Checked after the context is destroyed, so this also shows that neither the runs nor the
    // teardown freed the borrowed chain.
    EXPECT_EQ(sy_value_text(external_text), "hello");
    sy_dispose_value(&external_text);
}

// ---- variable arguments of built-ins ----

boolean accept_every_name(void *, const vstring *, int32_t, int32_t *ref, vstring *) {
    *ref = 0;
    // With reference 0 any name compiles without a table, and its number is left to be found at
    // run time.
    return true;
}

// The code of a reference as the argument of a call: fparams entry 1.
struct Argument {
    // fp points into the code held by prog, so it can be used only as long as this object lives.
    Prog prog;
    sy_fparams fp{};
    explicit Argument(const char *text) {
        bigvstring source;
        biginitstrings(&source, text);
        vstring why = vs("");
        EXPECT_TRUE(sy_parse_expression(nullptr, &source, nullptr, true, 0, &prog.exp, &prog.list, &why,
                                        accept_every_name));
        fp.a = 1;
        // Parameters count from 1, so p[0] stays unused. The range is given in cursor positions,
        // both ends included: from element 1 to the last one in the block.
        fp.p[1] = sy_params_rec{prog.exp, 1, prog.exp->length};
    }
    sy_element &first() { return prog.exp->body[0]; }
};

TEST(Variables, VariableArgumentCacheDiesWithAWipe) {
    Vars v(10, 1);
    Argument x("x");
    int32_t n = -1;
    vstring why = vs("");
    EXPECT_TRUE(sy_variable_arg(v.c, 1, &x.fp, "must be a variable", "no table", &n, &why));
    // An unknown name is no error: the call succeeds and reports 0.
    EXPECT_EQ(n, 0); // not defined yet
    // w is defined first so that x becomes number 2, which cannot be mistaken for a default.
    v.eval("w = 0; x = 1");
    EXPECT_TRUE(sy_variable_arg(v.c, 1, &x.fp, "must be a variable", "no table", &n, &why));
    EXPECT_EQ(n, 2);
    // The number is stored in the argument's own code element, negated, so 2 appears as -2.
    EXPECT_EQ(x.first().fref, -2);
    sy_wipe_eval_context(v.c);
    v.eval("y = 1; z = 2"); // z takes entry 2
    EXPECT_TRUE(sy_variable_arg(v.c, 1, &x.fp, "must be a variable", "no table", &n, &why));
    // The stored -2 would now lead to z. Since x is gone from the table, the answer must be 0 and
    // not the number of another variable.
    EXPECT_EQ(n, 0);
}

TEST(Variables, VariableArgumentRefusals) {
    Argument five("5");
    Argument x("x");
    vstring why = vs("");
    int32_t n = -1;
    // none has size 0 and policy 1, so it is a real context that has no table.
    Vars v(10, 1), none(0, 1);
    EXPECT_FALSE(sy_variable_arg(nullptr, 1, &x.fp, "must be a variable", nullptr, &n, &why));
    EXPECT_EQ(str(why), "Variables not allowed");
    EXPECT_FALSE(sy_variable_arg(v.c, 1, &five.fp, "must be a variable", nullptr, &n, &why));
    EXPECT_EQ(str(why), "must be a variable");
    // fp holds one parameter, so asking for the second must fail before its entry is read.
    EXPECT_FALSE(sy_variable_arg(v.c, 2, &x.fp, "must be a variable", nullptr, &n, &why));
    EXPECT_EQ(str(why), "Attempt to get nonexistant function parameter");
    EXPECT_FALSE(sy_variable_arg(none.c, 1, &x.fp, "must be a variable", "no table", &n, &why));
    EXPECT_EQ(str(why), "no table");
    // A missing table is an error only if the caller supplies a message for it. With a null
    // message the call succeeds and reports that the variable is not defined.
    EXPECT_TRUE(sy_variable_arg(none.c, 1, &x.fp, "must be a variable", nullptr, &n, &why));
    EXPECT_EQ(n, 0);
}

// A context without variables (as the shared system filter runs in) never
// writes into the code it runs.
TEST(Variables, NoTableMeansCodeIsNeverWritten) {
    Vars v(0, 1);
    Prog *p = v.compile("a :=: b");
    Prog *q = v.compile("c; d[1]");
    // Copies the bytes of the whole block, so a change to a stored number in any element would be
    // noticed, not just one in the elements that matter to the result.
    std::vector<char> before(reinterpret_cast<char *>(p->exp), reinterpret_cast<char *>(p->exp + 1));
    std::vector<char> before_q(reinterpret_cast<char *>(q->exp), reinterpret_cast<char *>(q->exp + 1));
    // Both runs go as far as looking up a name and failing, which is where a number could be
    // written into the code.
    EXPECT_EQ(v.run(p), undefined("a"));
    EXPECT_EQ(v.run(q), undefined("c"));
    EXPECT_EQ(std::memcmp(before.data(), p->exp, before.size()), 0);
    EXPECT_EQ(std::memcmp(before_q.data(), q->exp, before_q.size()), 0);
}

// ---- the entry ----

TEST(Variables, EntryChecks) {
    vstring name = vs("v"), why = vs("");
    sy_value result;
    // Starts at 3 so that the 0 checked at the end can only have been put there by the calls,
    // which reset the result even when they fail.
    sy_set_integer(&result, 3);
    sy_fparams fp{};
    EXPECT_EQ(sy_eval_variable(nullptr, sy_function_load, &name, 0, 0, &fp, nullptr, &result, &why), 0);
    EXPECT_EQ(str(why), "Variables not allowed");
    Vars v(10, 1);
    // The number of parameters is checked before they are used, so the empty fp does no harm.
    EXPECT_EQ(sy_eval_variable(v.c, sy_function_load, &name, 0, 3, &fp, nullptr, &result, &why), 0);
    EXPECT_EQ(str(why), "Variable references cannot have more than two parameters");
    // The table was made with size 10, so reference 11 is refused before it is used as an index.
    EXPECT_EQ(sy_eval_variable(v.c, sy_function_load, &name, 11, 0, &fp, nullptr, &result, &why), 0);
    EXPECT_EQ(str(why), "Internal error: Variable reference out of range");
    // Under policy 2 even a load may add a name to the table, so the length of the name has to be
    // checked on this path too.
    Vars adding(10, 2);
    vstring longname = vs(std::string(65, 'n'));
    EXPECT_EQ(sy_eval_variable(adding.c, sy_function_load, &longname, 0, 0, &fp, nullptr, &result, &why), 0);
    EXPECT_EQ(str(why), "Name too long for variable: " + std::string(65, 'n'));
    EXPECT_EQ(result.tvalue, sy_integer_type);
    EXPECT_EQ(result.un.nvalue, 0);
}

}  // namespace
