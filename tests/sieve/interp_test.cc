// interp_test.cc - the stack interpreter, driven through the recording
// evaluation routine of recorder.h on code built element by element.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sieve/recorder.h"
#include "sieve/sieve_kit.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace {

using vorl::sieve::sy_new_block;
using vorl::sieve::sy_value_text;
using vorl::test::calls;
using vorl::test::names;
using vorl::test::Outcome;
using vorl::test::run;
using vorl::test::str;
using vorl::test::vars;
using vorl::test::vs;

using Code = std::vector<sy_element>;

// Builds code and owns its blocks and text list.
class Builder {
  public:
    // Code vectors hold slices taken from list_, so code made by one builder must be built and run
    // before that builder goes out of scope.
    ~Builder() {
        sy_dispose_expression(&exp_);
        dispose_vstringl_list(&list_);
    }
    sy_element el(int32_t token) {
        // The braces zero the element, so a field that a caller doesn't set reads as zero or null
        // rather than as leftover memory.
        sy_element e{};
        e.token = token;
        return e;
    }
    Code N(int32_t n) {
        sy_element e = el(sy_numbop);
        e.nval = n;
        return {e};
    }
    Code S(const std::string &text) {
        sy_element e = el(sy_stringop);
        e.sval = slice(text);
        return {e};
    }
    Code T(int32_t token) { return {el(token)}; }
    // A call (flist) or, without arguments and flist, a variable load.
    Code F(const std::string &name, std::vector<Code> args = {}, bool flist = true, int32_t fref = 0) {
        sy_element e = el(sy_funcop);
        e.fval = slice(name);
        e.flist = flist;
        e.fref = fref;
        // Layout: the function element, the argument count, then each argument behind its own
        // length. F("first", {N(1)}) gives four elements: function, 1, 1, 1. The lengths are what
        // let an argument be stepped over without running it.
        Code c{e};
        append(c, N(static_cast<int32_t>(args.size())));
        for (const Code &a : args) append(c, counted(a));
        return c;
    }
    // Two elements, the function element with flist off and a count of 0. It serves both as a load
    // and as an assignment target.
    Code V(const std::string &name) { return F(name, {}, false); }
    // The name travels inside the operator element itself, so unlike F no count or argument groups
    // follow.
    Code Inc(int32_t token, const std::string &name) {
        sy_element e = el(token);
        e.fval = slice(name);
        return {e};
    }
    Code Assign(int32_t token, const Code &value, const Code &target) {
        // The value code comes before the target code, each behind its length, so either group can
        // be stepped over or run by itself.
        return cat({T(token), counted(value), counted(target)});
    }
    Code If(const Code &cond, const Code &then, const Code *otherwise = nullptr) {
        // The number behind sy_ifop is how many elements a false condition skips: the semicolon,
        // the then part and, with an else, the else operator and its length. With one-element
        // branches that is 1 + 1 + 2 = 4, which lands on the first element of the else part.
        // Without an else it is 2, and the semicolon that would drop the condition is skipped too,
        // so a false condition remains as the value.
        int32_t l1 = 1 + static_cast<int32_t>(then.size()) + (otherwise != nullptr ? 2 : 0);
        Code c = cat({cond, T(sy_ifop), N(l1), T(sy_semiop), then});
        if (otherwise != nullptr) append(c, cat({T(sy_elseop), counted(*otherwise)}));
        return c;
    }
    Code Logic(int32_t token, const Code &left, const Code &right) {
        // The count covers the right operand and the closing sy_boolop, so a deciding left operand
        // skips both. With F("bad") on the right, two elements long, the count is 3.
        return cat({left, T(token), N(static_cast<int32_t>(right.size()) + 1), right, T(sy_boolop)});
    }
    Code Loop(const Code &body) { return cat({T(sy_loopop), counted(body)}); }
    // The semicolon drops the value of a, which leaves the value of b as the result. An empty b
    // therefore leaves nothing.
    Code Seq(const Code &a, const Code &b) { return cat({a, T(sy_semiop), b}); }
    Code cat(std::vector<Code> parts) {
        Code c;
        for (const Code &p : parts) append(c, p);
        return c;
    }
    // The chain of full blocks holding code.
    sy_expression *build(const Code &code) {
        // tail points at the pointer to be filled next, first exp_ and then the link of the newest
        // block, so the first block needs no special case.
        sy_expression **tail = &exp_;
        size_t k = 0;
        // Testing at the end gives empty code one block of length 0 instead of a null chain. Code
        // that exactly fills a block gets no empty block after it.
        do {
            *tail = sy_new_block();
            while (k < code.size() && (*tail)->length < SY_BLOCK_ELEMENTS) (*tail)->body[(*tail)->length++] = code[k++];
            tail = &(*tail)->link;
        } while (k < code.size());
        return exp_;
    }

  private:
    static void append(Code &c, const Code &more) { c.insert(c.end(), more.begin(), more.end()); }
    // Prefixes code with its own length, not counting the length element itself.
    Code counted(const Code &c) { return cat({N(static_cast<int32_t>(c.size())), c}); }
    segstring slice(const std::string &text) { return vorl::test::text_slice(&list_, text); }
    sy_expression *exp_ = nullptr;
    vstringl *list_ = nullptr;
};

TEST(Interp, ValuesOfSimplePrograms) {
    struct Case {
        const char *what;
        // Lambdas without captures convert to this plain function pointer, so a row can't hold a
        // builder and receives one when it runs.
        Code (*make)(Builder &);
        const char *value;
        int32_t code;
    };
    // The code column tells outcomes apart: 1 is a normal end and -1 an undefined result. An
    // undefined load still carries its value 5, and clearing or saving the undefined state keeps
    // that 5 while the code goes back to 1.
    const Case cases[] = {
        {"second statement", [](Builder &b) { return b.Seq(b.N(1), b.S("two")); }, "two", 1},
        {"false if with else", [](Builder &b) { Code e = b.S("else"); return b.If(b.N(0), b.S("then"), &e); }, "else", 1},
        {"true if with else", [](Builder &b) { Code e = b.S("else"); return b.If(b.S("T"), b.S("then"), &e); }, "then", 1},
        {"false if alone", [](Builder &b) { return b.If(b.N(0), b.S("then")); }, "0", 1},
        {"and true True", [](Builder &b) { return b.Logic(sy_andop, b.N(1), b.S("True")); }, "1", 1},
        {"and true no", [](Builder &b) { return b.Logic(sy_andop, b.N(1), b.S("no")); }, "0", 1},
        {"or false 9", [](Builder &b) { return b.Logic(sy_orop, b.N(0), b.N(9)); }, "1", 1},
        {"not Off", [](Builder &b) { return b.cat({b.S("Off"), b.T(sy_notop)}); }, "0", 1},
        {"not yes", [](Builder &b) { return b.cat({b.S("yes"), b.T(sy_notop)}); }, "1", 1},
        {"exitif 1 in loop", [](Builder &b) { return b.Loop(b.cat({b.N(1), b.T(sy_exitifop)})); }, "1", 1},
        {"integer to list", [](Builder &b) { return b.cat({b.N(7), b.T(sy_listop)}); }, "7", 1},
        {"undefined load", [](Builder &b) { return b.F("undef"); }, "5", -1},
        {"undefined cleared", [](Builder &b) { return b.cat({b.F("undef"), b.T(sy_clearundefinedop)}); }, "5", 1},
        {"undefined saved", [](Builder &b) { return b.cat({b.F("undef"), b.T(sy_saveundefinedop)}); }, "5", 1},
        {"lparen without value", [](Builder &b) { return b.T(sy_lparenop); }, "0", 1},
    };
    for (const Case &c : cases) {
        Builder b;
        Outcome out = run(b.build(c.make(b)));
        EXPECT_EQ(out.value, c.value) << c.what;
        EXPECT_EQ(out.code, c.code) << c.what << ": " << out.reason;
    }
}

TEST(Interp, SetUndefinedRaisesOnlyAPositiveCode) {
    Builder b;
    // This element holds only a number and no text slice, so it can be used with both builders.
    sy_element raise = b.el(sy_setundefinedop);
    raise.nval = 3;
    EXPECT_EQ(run(b.build(b.cat({b.N(1), Code{raise}}))).code, 3);
    Builder b2;
    // The undefined load has already set the code to -1, which isn't positive, so the 3 must not
    // replace it.
    EXPECT_EQ(run(b2.build(b2.cat({b2.F("undef"), Code{raise}}))).code, -1);
}

TEST(Interp, UnusedArgumentsNeverRun) {
    // The call log is shared by all tests in the process, so it is emptied before anything is
    // counted in it.
    calls.clear();
    Builder b;
    // Running "bad" makes the whole evaluation fail, so a code of 1 already shows that the second
    // and third arguments were left alone.
    Outcome out = run(b.build(b.F("first", {b.S("one"), b.F("bad"), b.F("bad")})));
    EXPECT_EQ(out.code, 1) << out.reason;
    EXPECT_EQ(out.value, "one");
    ASSERT_EQ(calls.size(), 1u);
    // argc counts the arguments written in the call, while evaluated lists only those that were
    // run, numbered from 1.
    EXPECT_EQ(calls[0].argc, 3);
    EXPECT_EQ(calls[0].evaluated, std::vector<int32_t>{1});

    calls.clear();
    Builder b2;
    out = run(b2.build(b2.F("lazy", {b2.F("bad")})));
    EXPECT_EQ(out.value, "7");
    EXPECT_EQ(names(), std::vector<std::string>{"lazy"});
}

TEST(Interp, ArgumentsRunInOrderAndAbsentOnesAreMarked) {
    calls.clear();
    Builder b;
    Outcome out = run(b.build(b.F("all", {b.F("first", {b.N(1)}), b.F("lazy"), b.S("end")})));
    EXPECT_EQ(out.code, 1) << out.reason;
    EXPECT_EQ(out.value, "end");
    // The outer call is logged first because its arguments run while its own callback is active.
    EXPECT_EQ(names(), (std::vector<std::string>{"all", "first", "lazy"}));
    EXPECT_EQ(calls[0].evaluated, (std::vector<int32_t>{1, 2, 3}));
}

TEST(Interp, SubArgumentsAreReachedWithoutTheirCall) {
    calls.clear();
    Builder b;
    // The result 42 is the second argument of g, fetched through the argument groups. Neither g
    // nor "bad" may appear in the log, since g is only walked over.
    Outcome out = run(b.build(b.F("sub", {b.F("g", {b.F("bad"), b.N(42)})})));
    EXPECT_EQ(out.code, 1) << out.reason;
    EXPECT_EQ(out.value, "42");
    EXPECT_EQ(names(), std::vector<std::string>{"sub"});
}

TEST(Interp, LogicalOperatorsShortCircuit) {
    calls.clear();
    Builder b;
    EXPECT_EQ(run(b.build(b.Logic(sy_andop, b.N(0), b.F("bad")))).value, "0");
    Builder b2;
    EXPECT_EQ(run(b2.build(b2.Logic(sy_orop, b2.S("t"), b2.F("bad")))).value, "1");
    // An empty log covers both programs above, as the left operand alone decided each result.
    EXPECT_TRUE(calls.empty());
    Builder b3;
    // Here the left operand doesn't decide, so the right one runs, and its 7 is turned into 1 by
    // the closing sy_boolop.
    EXPECT_EQ(run(b3.build(b3.Logic(sy_andop, b3.N(1), b3.F("lazy")))).value, "1");
    EXPECT_EQ(names(), std::vector<std::string>{"lazy"});
}

TEST(Interp, ExitTestLeavesOnlyTheInnerLoop) {
    vars.clear();
    Builder b;
    Code inner = b.Loop(b.cat({b.N(1), b.T(sy_exitifop)}));
    // Each outer pass runs the inner loop, drops its value, increments n, drops that value too and
    // then tests "ge3". If the inner exit also left the outer loop, n would never be incremented.
    Code body = b.Seq(b.Seq(inner, b.Inc(sy_postincop, "n")), b.cat({b.F("ge3"), b.T(sy_exitifop)}));
    Outcome out = run(b.build(b.Loop(body)));
    EXPECT_EQ(out.code, 1) << out.reason;
    EXPECT_EQ(out.value, "1");
    // Starting from a cleared variable table, a value of 3 means exactly three outer passes.
    EXPECT_EQ(vars["n"], 3);
}

TEST(Interp, StopTravelsThroughLoopsAndArguments) {
    Builder b;
    Code stop = b.cat({b.S("stopped"), b.T(sy_stopop)});
    // The stop sits two loops deep. Ending only the inner loop would make the outer one start
    // over, so reaching -2 shows that the stop passes through both.
    Outcome out = run(b.build(b.Loop(b.Loop(b.Seq(b.N(1), stop)))));
    EXPECT_EQ(out.code, -2);
    EXPECT_EQ(out.value, "stopped");
    Builder b2;
    Code stop2 = b2.cat({b2.S("inner"), b2.T(sy_stopop)});
    // The stop is raised in a loop inside an argument, so it must also pass back through the
    // callback of "first" and keep the statement after the semicolon from running.
    out = run(b2.build(b2.Seq(b2.F("first", {b2.Loop(stop2)}), b2.S("never"))));
    EXPECT_EQ(out.code, -2);
    EXPECT_EQ(out.value, "inner");
}

TEST(Interp, AssignmentsAndIncrementsGoThroughTheCallback) {
    calls.clear();
    vars.clear();
    Builder b;
    // The 5 left by the assignment is dropped by the semicolon, and the increment then yields 6
    // from the stored variable.
    Code prog = b.Seq(b.Assign(sy_assop, b.N(5), b.V("x")), b.Inc(sy_preincop, "x"));
    Outcome out = run(b.build(prog));
    EXPECT_EQ(out.code, 1) << out.reason;
    EXPECT_EQ(out.value, "6");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fop, sy_function_store);
    EXPECT_EQ(calls[0].name, "x");
    EXPECT_EQ(calls[0].argc, 0);
    // Index 0 is the assigned value, since the target's own arguments are numbered from 1. The
    // plain variable x has none, hence the argc of 0.
    EXPECT_EQ(calls[0].evaluated, std::vector<int32_t>{0});
    EXPECT_EQ(calls[1].fop, sy_function_preincrement);

    // A compound assignment's value code starts from the target's value.
    calls.clear();
    Builder b2;
    // The 1 is pushed and dropped again, and "current" isn't a literal of this program, so the
    // result can only come from the target's present value.
    Code value = b2.cat({b2.T(sy_lparenop), b2.N(1), b2.T(sy_semiop)});
    out = run(b2.build(b2.Assign(sy_assaddop, value, b2.F("t", {b2.N(2)}))));
    EXPECT_EQ(out.value, "current");
    EXPECT_EQ(calls[0].fop, sy_function_augment);
    // The one argument counted is the 2 of the target t(2); the value code isn't included.
    EXPECT_EQ(calls[0].argc, 1);

    calls.clear();
    Builder b3;
    run(b3.build(b3.Assign(sy_exchop, b3.V("y"), b3.V("x"))));
    // The exchange is the first call logged, so neither variable is loaded by a separate call
    // before it.
    EXPECT_EQ(calls[0].fop, sy_function_exchange);
}

// Pushes 0 to count - 1 and then drops semis of them from the top. With semis equal to count - 1,
// only the 0 at the bottom is left.
Code many(Builder &b, int32_t count, int32_t semis) {
    Code c;
    for (int32_t k = 0; k < count; ++k) c.push_back(b.N(k)[0]);
    for (int32_t k = 0; k < semis; ++k) c.push_back(b.T(sy_semiop)[0]);
    return c;
}

TEST(Interp, FailuresLeaveTheStackAtItsEntryHeight) {
    struct Case {
        const char *what;
        Code (*make)(Builder &);
        const char *reason;
    };
    // Some rows cut or mix groups by hand, because the builder methods write matching lengths.
    // Taking [0] of F("lazy") keeps the function element and loses its count, and "argument past
    // end" announces 5 elements where 1 is left. A negative skip must give the same error as one
    // that is too long.
    const Case cases[] = {
        {"no value", [](Builder &b) { return b.Seq(b.N(1), Code{}); }, "Stack underflow in interpreter"},
        {"empty code", [](Builder &) { return Code{}; }, "Stack underflow in interpreter"},
        {"pop of nothing", [](Builder &b) { return b.T(sy_semiop); }, "Interpreter stack underflow"},
        {"if of nothing", [](Builder &b) { return b.cat({b.T(sy_ifop), b.N(0)}); }, "Interpreter stack underflow"},
        {"not of nothing", [](Builder &b) { return b.T(sy_notop); }, "Interpreter stack underflow"},
        {"list of nothing", [](Builder &b) { return b.T(sy_listop); }, "Interpreter stack underflow in list operation"},
        {"truth of a list", [](Builder &b) { return b.cat({b.T(sy_rcurlop), b.T(sy_boolop)}); },
         "Cannot convert list into boolean value"},
        {"callback text kept", [](Builder &b) { return b.cat({b.S("x"), b.F("all", {b.N(1), b.F("bad")})}); },
         "callback failed"},
        {"failing pass", [](Builder &b) { return b.Loop(b.F("bad")); }, "callback failed"},
        {"illegal code", [](Builder &b) { return b.F("five"); }, "Internal error: Illegal checkerror value"},
        {"21 arguments", [](Builder &b) { return b.F("lazy", std::vector<Code>(21, b.N(1))); },
         "Internal error: Too many parameters in function call"},
        {"21 target arguments", [](Builder &b) { return b.Assign(sy_assop, b.N(1), b.F("v", std::vector<Code>(21, b.N(1)))); },
         "Internal error: Too many parameters in variable reference"},
        {"two targets", [](Builder &b) { return b.Assign(sy_assop, b.N(1), b.cat({b.V("a"), b.V("b")})); },
         "Left hand side of assignment must be a variable"},
        {"literal target", [](Builder &b) { return b.Assign(sy_assop, b.N(1), b.cat({b.N(1), b.N(2)})); },
         "Left hand side of assignment must be a variable"},
        {"keyword", [](Builder &b) {
             sy_element k = b.el(sy_keywordop);
             // slice is private to the builder, so the keyword text is borrowed from a string
             // element, which also leaves its storage with the builder.
             k.kval = b.S("over")[0].sval;
             return b.cat({b.N(1), Code{k}});
         }, "Keyword \":over\" iun.nvalid in this context"},
        {"failing operator", [](Builder &b) { return b.cat({b.N(1), b.N(0), b.T(sy_divop)}); },
         "Attempt to divide by zero"},
        {"stack overflow", [](Builder &b) { return many(b, SY_STACK_ENTRIES + 1, 0); }, "Interpreter stack overflow"},
        // malformed code
        {"call without count", [](Builder &b) { return Code{b.F("lazy")[0]}; },
         "Internal expression error: Required length is missing"},
        {"count not a number", [](Builder &b) { return b.cat({Code{b.F("lazy")[0]}, b.S("2")}); },
         "Internal expression error: Noninteger required length"},
        {"argument past end", [](Builder &b) { return b.cat({Code{b.F("lazy")[0]}, b.N(1), b.N(5), b.N(1)}); },
         "Internal expression error: Skip past end attempted"},
        {"if past end", [](Builder &b) { return b.cat({b.N(0), b.T(sy_ifop), b.N(9), b.T(sy_semiop)}); },
         "Internal expression error: Skip past end attempted"},
        {"negative skip", [](Builder &b) { return b.cat({b.N(0), b.T(sy_ifop), b.N(-4), b.N(1)}); },
         "Internal expression error: Skip past end attempted"},
        {"loop past end", [](Builder &b) { return b.cat({b.T(sy_loopop), b.N(3), b.N(1)}); },
         "Internal expression error: Skip past end attempted"},
    };
    for (const Case &c : cases) {
        Builder b;
        Outcome out = run(b.build(c.make(b)));
        EXPECT_EQ(out.code, 0) << c.what;
        EXPECT_EQ(out.reason, c.reason) << c.what;
        // The text "0" could also come from a string value, so the type is checked as well: a
        // failure must leave an integer zero.
        EXPECT_EQ(out.tvalue, sy_integer_type) << c.what;
        EXPECT_EQ(out.value, "0") << c.what;
    }
}

TEST(Interp, StackHoldsItsFullCapacity) {
    Builder b;
    // Fills the stack to its last entry and then pops all but one, leaving the 0 pushed first. One
    // more push is the "stack overflow" row of the failure table.
    Outcome out = run(b.build(many(b, SY_STACK_ENTRIES, SY_STACK_ENTRIES - 1)), 0);
    EXPECT_EQ(out.code, 1) << out.reason;
    EXPECT_EQ(out.value, "0");
}

TEST(Interp, TruncatedChainsAndBadBlocksAreRefused) {
    // A call whose argument groups should continue in a block that is missing.
    Builder b;
    Code c = many(b, SY_BLOCK_ELEMENTS - 3, 0);
    Code call = b.F("lazy", {b.N(1)});
    // Takes the function element, the count 1 and the length 1 but not the argument itself.
    // Together with the SY_BLOCK_ELEMENTS - 3 numbers they fill one block exactly, so the argument
    // would have to start in a next block.
    c.insert(c.end(), call.begin(), call.begin() + 3);
    sy_expression *exp = b.build(c);
    // The case depends on the chain ending here; with a second block the skip would have somewhere
    // to go.
    ASSERT_EQ(exp->link, nullptr);
    EXPECT_EQ(run(exp).reason, "Internal expression error: Skip past end attempted");

    Builder b2;
    sy_expression *bad = b2.build(many(b2, SY_BLOCK_ELEMENTS, 0));
    // The block now claims more elements than its body can hold, and the interpreter has to refuse
    // it.
    bad->length = SY_BLOCK_ELEMENTS + 40;
    Outcome out = run(bad);
    EXPECT_EQ(out.code, 0);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(out.reason.rfind("Internal expression error: ", 0), 0u) << out.reason;
}

// The output hook is a plain function without a context argument, so the stream has to be
// reachable through a global.
FILE *trace_stream = nullptr;
FILE *trace_output() { return trace_stream; }

std::vector<std::string> traced_lines(sy_expression *exp) {
    trace_stream = tmpfile();
    os_environment.output_proc = trace_output;
    run(exp, 0);
    // The hook is removed before the stream is read and closed, so later runs can't write to a
    // closed file.
    os_environment.output_proc = nullptr;
    rewind(trace_stream);
    std::vector<std::string> lines;
    // fgets would split a line longer than 511 characters in two. The longest one expected here, a
    // stamp plus the quoted 130-character text, is about 165.
    char buf[512];
    while (fgets(buf, sizeof buf, trace_stream) != nullptr) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    fclose(trace_stream);
    return lines;
}

// The text of a trace line behind its time stamp "dd-Mmm-yyyy hh:mm:ss.cc: ".
std::string behind_stamp(const std::string &line) {
    // The date takes 11 characters, the space 1, the time 11 and the colon with its space 2, which
    // makes 25.
    const size_t stamp = 25;
    // substr throws when it starts past the end, so a line shorter than the stamp gives an empty
    // string and the comparison simply fails.
    return line.size() < stamp ? "" : line.substr(stamp);
}

TEST(Interp, DebugLevelThreeListsElementsAndTracesTheTop) {
    Builder b;
    sy_element level = b.el(sy_debugop);
    level.dval = 3;
    std::string text(130, 'a');
    // X and Y are the last characters of the first two 60-character pieces, so a break that is off
    // by one shows up in the comparison.
    text[59] = 'X';
    text[119] = 'Y';
    std::vector<std::string> lines = traced_lines(b.build(b.cat({Code{level}, b.S(text), b.N(-4)})));
    // One line for the level change, one listing and three trace lines for the text (60 + 60 + 10
    // characters), then one listing and one trace line for -4.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(behind_stamp(lines[0]), "  Filter debug level set to 3.");
    EXPECT_EQ(behind_stamp(lines[1]), "  Eval: \"" + text + "\"");
    EXPECT_EQ(behind_stamp(lines[2]), "  TOS: \"" + text.substr(0, 60));
    // Eight blanks line the piece up with the text behind the opening quote. Only the first piece
    // has that quote, and only the last has the closing one.
    EXPECT_EQ(behind_stamp(lines[3]), "        " + text.substr(60, 60));
    EXPECT_EQ(behind_stamp(lines[4]), "        " + text.substr(120) + "\"");
    EXPECT_EQ(behind_stamp(lines[5]), "  Eval: -4");
    EXPECT_EQ(behind_stamp(lines[6]), "  TOS: -4");
}

TEST(Interp, DebugLevelTwoListsWithoutTracing) {
    Builder b;
    sy_element level = b.el(sy_debugop);
    level.dval = 2;
    std::vector<std::string> lines = traced_lines(b.build(b.cat({Code{level}, b.N(1), b.T(sy_rcurlop)})));
    // The level message and one listing for each of the two later elements; trace lines would
    // raise the count.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(behind_stamp(lines[1]), "  Eval: 1  ");
    EXPECT_EQ(behind_stamp(lines[2]), "  Eval: }");
}

#ifdef VORL_EXPR_MAX_NESTING
void *run_deep(void *arg) {
    auto *exp = static_cast<sy_expression *>(arg);
    Outcome out = run(exp, 0);
    // A thread can hand back only a pointer, so success becomes a non-null value and the
    // expectation is checked on the main thread.
    return reinterpret_cast<void *>(static_cast<intptr_t>(out.code == 1 && out.value == "1"));
}

TEST(Interp, DeepestNestingRunsOnASmallThreadStack) {
    Builder b;
    Code c = b.N(1);
    // Even steps wrap the code as the argument of a call, odd steps as a loop that exits on its
    // value, so the nesting alternates between both kinds of recursion. Each step adds three
    // elements and passes the 1 on unchanged, so a final 1 shows that every level completed.
    for (int32_t d = 0; d < VORL_EXPR_MAX_NESTING; ++d)
        c = d % 2 == 0 ? b.F("first", {c}) : b.Loop(b.cat({c, b.T(sy_exitifop)}));
    sy_expression *exp = b.build(c);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The small stack is the point of the test: frames that need more than 256 KiB at full depth
    // crash the process instead of failing an expectation.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, run_deep, exp), 0);
    void *ok = nullptr;
    // The join must come before ok is read and before the builder, which owns the blocks the
    // thread runs, is destroyed.
    pthread_join(t, &ok);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok != nullptr);
}
#endif

}  // namespace
