// entry_test.cc - running a whole program and the argument access of a
// called function, over code built by hand in the layout the parser
// produces, placed so that calls straddle the boundary between blocks.
#include <gtest/gtest.h>

#include <string>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;

namespace {

// A code chain and its text list, built element by element.
struct Code {
    // Appending goes through last, while a run or a frame starts from first. Pass Code by
    // reference: a copy would share these raw pointers, and both destructors would release the
    // same blocks and texts.
    sy_expression *first = nullptr, *last = nullptr;
    vstringl *list = nullptr;
    int32_t counter = -1;

    ~Code() {
        sy_dispose_expression(&first);
        dispose_vstringl_list(&list);
    }
    // Appends one element and opens a new block when there is none or the last one is full. The
    // returned reference stays good while more elements follow, since blocks are linked and not
    // moved.
    sy_element &add(int32_t token) {
        if (last == nullptr || last->length == SY_BLOCK_ELEMENTS) {
            sy_expression *b = sy_new_block();
            (last == nullptr ? first : last->link) = b;
            last = b;
        }
        sy_element &e = last->body[last->length++];
        // Clears the element first, so the fields the token does not use read as zero.
        e = sy_element{};
        e.token = token;
        return e;
    }
    void num(int32_t n) { add(sy_numbop).nval = n; }
    void text(const std::string &t) {
        vstring v = vs(t);
        sy_copysegstring(&add(sy_stringop).sval, &list, &v, &counter);
    }
    // A call is the function element, then a count element, then for each argument its length
    // followed by that many elements of code. Only the first two are written here; the caller adds
    // the arguments.
    void call(const std::string &name, int32_t argc) {
        vstring v = vs(name);
        sy_copysegstring(&add(sy_funcop).fval, &list, &v, &counter);
        num(argc);
    }
    void noops(int n) {
        for (int k = 0; k < n; ++k) add(sy_eostop);
    }
};

// What the function "f" saw of its arguments.
struct Seen {
    // The numbers start at 9, so a 0 found after the run was really stored by the callback.
    std::string count, sub1, sub2, whole, sub3, arg2, arg0, nonfunction;
    int32_t sub3_code = 9, arg2_type = 9, arg2_value = 9;
};

// Gives the value as text, or "!" and the reason when sy_eval_arg returns 0. With keep the value
// passes to the caller and is not disposed here.
std::string eval_text(sy_fparams *fp, int32_t arg, int32_t *code = nullptr, sy_value *keep = nullptr) {
    sy_value v;
    vstring reason = vs("");
    int32_t rc = sy_eval_arg(nullptr, arg, &v, &reason, fp);
    if (code != nullptr) *code = rc;
    std::string out = rc != 0 ? sy_value_text(v) : "!" + str(reason);
    if (keep != nullptr) *keep = v;
    else sy_dispose_value(&v);
    return out;
}

// f(g(1, 2)) records its sub-arguments; g adds its two arguments; h(5)
// asks for a sub-argument of a literal; u is undefined; bad fails.
int32_t callback(void *fcontext, int32_t, const vstring *fname, int32_t, int32_t, sy_fparams *fp, const char *,
                 sy_value *fresult, vstring *freason) {
    Seen &seen = *static_cast<Seen *>(fcontext);
    std::string name = str(*fname);
    // Every path, failing ones too, leaves an integer 0 unless a function sets something else.
    sy_set_integer(fresult, 0);
    if (name == "f") {
        seen.count = eval_text(fp, -1);
        // Sub-argument k of argument a is asked for as -(256 * k + a): -257 is the first of
        // argument 1, -513 the second and -769 the third. With k = 0, as in -1 above, the answer
        // is the number of sub-arguments.
        seen.sub1 = eval_text(fp, -257);
        seen.sub2 = eval_text(fp, -513);
        seen.whole = eval_text(fp, 1);
        seen.sub3 = eval_text(fp, -769, &seen.sub3_code);
        sy_value v;
        // The call has one argument, so this fails; the value is kept to show that a failure still
        // stores an integer 0.
        seen.arg2 = eval_text(fp, 2, nullptr, &v);
        seen.arg2_type = v.tvalue;
        seen.arg2_value = v.un.nvalue;
        seen.arg0 = eval_text(fp, 0);
        // 7 differs from the 3 that g yields, so the result of the run can only be f's own.
        sy_set_integer(fresult, 7);
        return 1;
    }
    if (name == "g") {
        sy_value a, b;
        // The reason goes straight into freason, so a failing argument becomes the failure of g.
        int32_t ra = sy_eval_arg(nullptr, 1, &a, freason, fp);
        if (ra == 0) return 0;
        int32_t rb = sy_eval_arg(nullptr, 2, &b, freason, fp);
        if (rb == 0) return 0;
        sy_set_integer(fresult, a.un.nvalue + b.un.nvalue);
        return 1;
    }
    if (name == "h") {
        // The refusal is only recorded. The return of 1 lets the run succeed all the same.
        seen.nonfunction = eval_text(fp, -257);
        return 1;
    }
    // -1 reports an unknown function, which does not fail the run; 0 below does, with freason as
    // its text.
    if (name == "u") return -1;
    initstrings(freason, "bad failed");
    return 0;
}

// f(g(1, 2)) after `pad` no-op elements.
void build_f_of_g(Code &c, int pad) {
    // After the padding come nine elements: f 1 6 g 2 1 1 1 2. The 6 is the length of f's
    // argument, from g to the final 2, and each argument of g is a length of 1 and its number.
    c.noops(pad);
    c.call("f", 1);
    c.num(6);
    c.call("g", 2);
    c.num(1);
    c.num(1);
    c.num(1);
    c.num(2);
}

bool run(Code &c, Seen &seen, sy_value *result, vstring *reason) {
    *reason = vs("");
    return sy_eval_expression(&seen, c.first, callback, nullptr, result, reason);
}

// A frame over hand-built code, for the routines that only walk it.
sy_fparams frame(sy_expression *exp, int32_t i, int32_t limit) {
    // Slots of p count from 1, and a is the number of arguments. A record holds the chain, the
    // position of its first element, also from 1, and the number of elements.
    sy_fparams fp{};
    fp.a = 1;
    fp.p[1] = sy_params_rec{exp, i, limit};
    return fp;
}

}  // namespace

TEST(SyEvalArg, SubArgumentsOfACallAcrossBlockBoundaries) {
    // With 243 no-ops the call takes elements 244 to 252; with 251 f is element 252 and its count
    // is 253. The paddings between them move the split through the lengths, g and g's arguments.
    for (int pad : {0, 243, 244, 246, 247, 248, 250, 251}) {
        Code c;
        build_f_of_g(c, pad);
        Seen seen;
        sy_value result;
        vstring reason;
        ASSERT_TRUE(run(c, seen, &result, &reason)) << pad << ": " << str(reason);
        EXPECT_EQ(sy_value_text(result), "7") << pad;
        EXPECT_EQ(seen.count, "2") << pad;
        EXPECT_EQ(seen.sub1, "1") << pad;
        EXPECT_EQ(seen.sub2, "2") << pad;
        EXPECT_EQ(seen.whole, "3") << pad;
        EXPECT_EQ(seen.sub3, "!Attempt to evaluate a nonexistant subparameter") << pad;
        EXPECT_EQ(seen.sub3_code, 0);
        EXPECT_EQ(seen.arg2, "!Attempt to evaluate nonexistant function parameter");
        EXPECT_EQ(seen.arg2_type, sy_integer_type);
        EXPECT_EQ(seen.arg2_value, 0);
        EXPECT_EQ(seen.arg0, "!Attempt to evaluate null function parameter");
    }
}

TEST(SyEvalArg, SubArgumentOfALiteralIsRefused) {
    Code c;
    c.call("h", 1);
    c.num(1);
    c.num(5);
    Seen seen;
    sy_value result;
    vstring reason;
    ASSERT_TRUE(run(c, seen, &result, &reason)) << str(reason);
    EXPECT_EQ(seen.nonfunction, "!Attempt to evaluate a subparameter of a nonfunction");
}

TEST(SyEvalArg, DamagedCallCodeIsReportedNotOverrun) {
    // Each case asks for the second sub-argument (-513), so the walk must read the count, skip the
    // first argument by its length and then read the second length. The tail number picks the
    // damage.
    struct Case { const char *what; int tail; const char *text; } cases[] = {
        {"count element missing", 0, "Internal expr error: Required length is missing"},
        {"count not an integer", 1, "Internal expr error: Noninteger required length"},
        {"first length runs off the end", 2, "Internal expression error: Skip past end attempted"},
        {"second length missing", 3, "Internal expr error: Required length is missing"},
        {"absent sub-argument", 4, "Attempt to evaluate null function parameter"},
    };
    for (const Case &k : cases) {
        Code c;
        c.call("g", 2);
        sy_expression *b = c.first;
        switch (k.tail) {
        case 0: b->length = 1; break;                     // g, then the end
        case 1: b->body[1].token = sy_stringop; break;   // g, "2"
        case 2: c.num(40); c.num(1); break;              // g 2 40 1 <end>
        case 3: c.num(1); c.num(1); break;               // g 2 1 1 <end>
        case 4: c.num(1); c.num(1); c.num(0); break;     // g 2 1 1 0
        }
        // Built after the switch, because the cases change the length that bounds the frame.
        sy_fparams fp = frame(b, 1, b->length);
        sy_value v;
        vstring reason = vs("");
        EXPECT_EQ(sy_eval_arg(nullptr, -513, &v, &reason, &fp), 0) << k.what;
        EXPECT_EQ(str(reason), k.text) << k.what;
        EXPECT_EQ(v.tvalue, sy_integer_type) << k.what;
        EXPECT_EQ(v.un.nvalue, 0) << k.what;
    }
}

TEST(SyGetArg, SingleElementsAreCopiedLongerCodeIsReferenced) {
    Code c;
    vstring kw = vs("is");
    sy_copysegstring(&c.add(sy_keywordop).kval, &c.list, &kw, &c.counter);
    c.num(1);
    c.num(2);
    c.add(sy_addop);
    // Brings the chain to 254 elements, enough to put position 253 in the second block.
    c.noops(250);
    sy_fparams fp{};
    fp.a = 3;
    fp.p[1] = sy_params_rec{c.first, 1, 1};
    fp.p[2] = sy_params_rec{c.first, 2, 3};
    fp.p[3] = sy_params_rec{c.first, 253, 1}; // past the first block: its code is in the second
    sy_element e;
    vstring reason = vs("");
    ASSERT_TRUE(sy_get_arg(1, &e, &reason, &fp));
    EXPECT_EQ(e.token, sy_keywordop);
    vstring text;
    sy_segcopystring(&text, &e.kval, nullptr);
    EXPECT_EQ(str(text), "is");
    ASSERT_TRUE(sy_get_arg(2, &e, &reason, &fp));
    EXPECT_EQ(e.token, sy_exprop);
    // The element points into the chain itself, so it is usable only as long as the code lives.
    EXPECT_EQ(e.eval, c.first);
    EXPECT_EQ(e.estart, 2);
    EXPECT_EQ(e.elength, 3);
    ASSERT_TRUE(sy_get_arg(3, &e, &reason, &fp));
    EXPECT_EQ(e.token, sy_eostop);
    // Negative numbers have no sub-argument meaning here, unlike in sy_eval_arg; with three
    // arguments, 0, 4 and -1 are all refused alike.
    for (int32_t bad : {0, 4, -1}) {
        reason = vs("");
        EXPECT_FALSE(sy_get_arg(bad, &e, &reason, &fp)) << bad;
        EXPECT_EQ(str(reason), "Attempt to get nonexistant function parameter") << bad;
    }
}

TEST(SyEvalExpression, ResultCodesOfTheRun) {
    struct Case { const char *what; bool ok; const char *value; } cases[] = {
        {"stop", true, "stopped"}, {"undefined", true, "0"}, {"failure", false, "0"}, {"literals", true, "c"},
    };
    for (const Case &k : cases) {
        Code c;
        std::string w = k.what;
        if (w == "stop") {
            c.text("stopped");
            c.add(sy_stopop);
            c.text("never");
        } else if (w == "undefined") {
            c.call("u", 0);
        } else if (w == "failure") {
            c.call("bad", 0);
        } else {
            // Nothing combines the three literals, so the last one pushed is the value.
            c.text("a");
            c.text("b");
            c.text("c");
        }
        Seen seen;
        sy_value result;
        vstring reason;
        EXPECT_EQ(run(c, seen, &result, &reason), k.ok) << k.what << ": " << str(reason);
        EXPECT_EQ(sy_value_text(result), k.value) << k.what;
        if (w == "failure") {
            EXPECT_EQ(str(reason), "bad failed");
        }
        sy_dispose_value(&result);
    }
}

TEST(SyEvalExpression, StackGrowsToItsLimitAndNoFurther) {
    // Each literal takes one stack entry, so the first count fills the stack exactly and the
    // second needs one entry more.
    for (int32_t n : {SY_STACK_ENTRIES, SY_STACK_ENTRIES + 1}) {
        Code c;
        for (int32_t k = 0; k < n; ++k) c.text(k % 2 == 0 ? "even" : "odd");
        Seen seen;
        sy_value result;
        vstring reason;
        bool ok = run(c, seen, &result, &reason);
        if (n == SY_STACK_ENTRIES) {
            EXPECT_TRUE(ok) << str(reason);
            // The last index is n - 1, which is odd as long as SY_STACK_ENTRIES is even.
            EXPECT_EQ(sy_value_text(result), "odd");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(str(reason), "Interpreter stack overflow");
        }
        sy_dispose_value(&result);
    }
}
