// search_builtins_test.cc - find, any and bal run from compiled source:
// substring and element search inside a range, the character test, the
// bracket-balanced scan, the range and argument failures, and positions
// given back with the context's vars_offset taken off.  find and bal are
// also checked against a model in Python over random inputs, and set
// values (which the language cannot write) on a hand-built frame.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sieve_kit.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;

namespace {

// A context of 64 variables (policy 3 unless told) in which statements are
// compiled and run; the answer is the value as text (strings quoted) or
// "!" and the failure text.
struct Runner {
    sy_eval_context *c;
    int32_t code = 0;
    explicit Runner(int32_t policy = 3) : c(sy_init_eval_context(64, policy, nullptr)) {}
    ~Runner() { sy_dispose_eval_context(&c); }
    std::string eval(const std::string &text) {
        vorl::test::Prog p;
        vorl::test::compile_statements(c, text, &p);
        if (!p.refused.empty()) return p.refused;
        const vorl::test::Ran r = vorl::test::run_program(c, p.exp, sy_eval_function, true);
        code = r.code;
        return r.text;
    }
};

struct Case {
    const char *text, *want;
};

void run_table(Runner &r, std::initializer_list<Case> cases) {
    for (const Case &k : cases) EXPECT_EQ(r.eval(k.text), k.want) << k.text;
}

// ---- find ----

TEST(SearchBuiltins, FindLocatesASubstringInsideTheRange) {
    Runner r;
    run_table(r, {
                     {"find(\"na\", \"banana\")", "3"},
                     {"find(\"na\", \"banana\", 4)", "5"},
                     {"find(\"na\", \"banana\", 4, 6)", "0"}, // the second na ends at 7
                     {"find(\"na\", \"banana\", 4, 7)", "5"},
                     {"find(\"na\", \"banana\", 6, 4)", "0"}, // exchanged: 4 to 6
                     {"find(\"\", \"banana\")", "1"},
                     {"find(\"\", \"banana\", 3)", "3"},
                     {"find(\"\", \"banana\", 0)", "7"},
                     {"find(\"a\", \"banana\", 0)", "0"}, // from the end position
                     {"find(\"a\", \"banana\", -1)", "6"},
                     {"find(\"NA\", \"banana\")", "0"}, // case counts
                     {"find(\"banana!\", \"banana\")", "0"},
                     {"find(\"a\", \"\")", "0"},
                     {"find(3, \"1234\")", "3"}, // numbers become their digits
                     {"find(2, 1234)", "2"},
                 });
}

TEST(SearchBuiltins, FindInAListComparesWholeElements) {
    Runner r;
    run_table(r, {
                     {"find(\"b\", (\"a\", \"b\", \"bc\"))", "2"},
                     {"find(\"c\", (\"a\", \"b\", \"bc\"))", "0"}, // part of an element is not found
                     {"find(\"bc\", (\"a\", \"b\", \"bc\"), 1, 3)", "0"},
                     {"find(\"bc\", (\"a\", \"b\", \"bc\"), 3)", "3"},
                     {"find(\"a\", (\"a\", \"b\", \"a\"), 2)", "3"},
                     {"find(\"\", (\"a\", \"\", \"b\"))", "2"},
                     {"find(1, (\"x\", \"1\"))", "2"},
                 });
}

TEST(SearchBuiltins, FindSeesAcrossPiecesAndSkipsOverlongPatterns) {
    Runner r;
    // 8192 x's fill a piece; the y follows in the next one.
    std::string build = "s = \"x\"; ";
    for (int k = 0; k < 13; ++k) build += "s = s + s; ";
    EXPECT_EQ(r.eval(build + "t = s + \"yz\"; find(\"xy\", t)"), "8192");
    EXPECT_EQ(r.eval(build + "t = s + \"yz\"; find(\"yz\", t, 8000)"), "8193");
    EXPECT_EQ(r.eval(build + "t = s + s; find(t, (s, \"b\"))"), "0"); // not its first 8192 characters
    EXPECT_EQ(r.eval(build + "find(s, (\"a\", s))"), "2");
}

TEST(SearchBuiltins, FindFailures) {
    Runner r;
    run_table(r, {
                     {"find((\"a\", \"b\"), \"ab\")", "!Index pattern value must be a string"},
                     {"find(\"a\", \"abc\", 5)", "!Attempt to access nonexistant subrange"},
                     {"find(\"a\", \"abc\", 1, 5)", "!Attempt to access nonexistant subrange"},
                     {"find(\"a\", \"abc\", -4)", "!Attempt to access nonexistant subrange"},
                     {"find(\"a\", \"abc\", \"1\")", "!Starting position must be an integer"},
                     {"find(\"a\", \"abc\", 1, \"3\")", "!Length in find must be an integer"},
                     {"find(\"a\", (\"a\"), 3)", "!Attempt to access nonexistant subrange"},
                 });
}

// ---- any ----

TEST(SearchBuiltins, AnyTestsTheCharacterAfterTheStart) {
    Runner r;
    run_table(r, {
                     {"any(\"ab\", \"abc\")", "2"},
                     {"any(\"ab\", \"abc\", 2)", "3"},
                     {"any(\"ab\", \"abc\", 3)", "0"}, // c
                     {"any(\"ab\", \"abc\", 4)", "0"}, // the end position
                     {"any(\"c\", \"abc\", -1)", "4"},
                     {"any(\"ab\", \"abc\", 2, 2)", "0"}, // an empty range
                     {"any(\"ab\", \"\")", "0"},
                     {"any(12, \"2x\")", "2"},               // a number's digits as the set
                     {"any((\"x\", \"yz\"), \"z\")", "2"},   // every character of a list
                     {"any(\"ab\", (\"a\", \"b\"))", "!Argument to any must be a string"},
                     {"any(\"ab\", \"abc\", 9)", "!Attempt to access nonexistant subrange"},
                 });
}

// ---- bal ----

TEST(SearchBuiltins, BalFindsTheFirstSetCharacterOutsideBrackets) {
    Runner r;
    run_table(r, {
                     {"bal(\",\", \"(\", \")\", \"a(b,c),d\")", "7"},
                     {"bal(\",\", \"(\", \")\", \"(a,b\")", "0"},
                     {"bal(\",\", \"(\", \")\", \"a(b)c\")", "6"},
                     {"bal(\",\", \"(\", \")\", \"\")", "1"},
                     {"bal(\",\", \"(\", \")\", \"a),b\")", "0"},
                     {"bal(\",;\", \"([\", \")]\", \"[a;(b,c)];d,e\")", "10"},
                     {"bal(\"(\", \"(\", \")\", \"x(y)\")", "5"}, // an opener is never at depth 0
                     {"bal(\")\", \"(\", \")\", \"x()\")", "3"},  // a closer back at depth 0 is
                     {"bal(\",\", \"|\", \"|\", \"|a,b\")", "3"}, // both sets: the depth stays
                     {"bal(\",\", \"(\", \")\", 5)", "!Argument to bal must be a string"},
                     {"bal(\",\", \"(\", \")\", (\"a,b\", \"c\"))", "!Argument to bal must be a string"},
                 });
}

// ---- against a model in Python ----

// The model: find over str.find inside the range, bal as a scan; "range"
// for a range outside the subject.
constexpr const char *kModel = R"(
import sys
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    if f[0] == 'find':
        pat, sub, s, e = f[1], f[2], int(f[3]), int(f[4])
        L = len(sub)
        s = s if s > 0 else L + 1 + s
        e = e if e > 0 else L + 1 + e
        s, e = min(s, e), max(s, e)
        if s < 1 or e > L + 1:
            print('range'); continue
        at = sub.find(pat, s - 1, e - 1)
        print(at + 1 if at >= 0 else 0)
    else:
        cs, op, cl, sub = f[1], f[2], f[3], f[4]
        depth, out = 0, None
        for i, c in enumerate(sub):
            if c in op: depth += 1
            if c in cl:
                depth -= 1
                if depth < 0: out = 0; break
            if depth == 0 and c in cs: out = i + 1; break
        print(out if out is not None else (len(sub) + 1 if depth == 0 else 0))
)";

std::string random_text(std::mt19937 &rng, const std::string &alphabet, int longest) {
    std::string out(rng() % (longest + 1), ' ');
    for (char &c : out) c = alphabet[rng() % alphabet.size()];
    return out;
}

TEST(SearchBuiltins, FindAndBalAgreeWithAPythonModel) {
    std::mt19937 rng(20261227);
    std::vector<std::string> rows, calls;
    for (int k = 0; k < 300; ++k) {
        std::string sub = random_text(rng, "ab", 8), pat = random_text(rng, "ab", 3);
        int span = static_cast<int>(sub.size()) + 3;
        int start = static_cast<int>(rng() % (2 * span)) - span + 1;
        int end = static_cast<int>(rng() % (2 * span)) - span + 1;
        rows.push_back("find\t" + pat + "\t" + sub + "\t" + std::to_string(start) + "\t" + std::to_string(end));
        calls.push_back("find(\"" + pat + "\", \"" + sub + "\", " + std::to_string(start) + ", " + std::to_string(end) +
                        ")");
    }
    for (int k = 0; k < 300; ++k) {
        std::string sub = random_text(rng, "a,;()[]", 10);
        rows.push_back("bal\t,;\t([\t)]\t" + sub);
        calls.push_back("bal(\",;\", \"([\", \")]\", \"" + sub + "\")");
    }
    std::string dir = testing::TempDir();
    std::string script = dir + "/search_model.py", input = dir + "/search_model.txt";
    {
        FILE *f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(kModel, f);
        std::fclose(f);
        f = std::fopen(input.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const std::string &row : rows) std::fprintf(f, "%s\n", row.c_str());
        std::fclose(f);
    }
    FILE *pipe = popen(("/usr/bin/python3 " + script + " " + input).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> want;
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) want.emplace_back(line, std::strcspn(line, "\n"));
    ASSERT_EQ(pclose(pipe), 0);
    std::remove(script.c_str());
    std::remove(input.c_str());
    ASSERT_EQ(want.size(), calls.size());
    Runner r;
    for (size_t k = 0; k < calls.size(); ++k) {
        std::string got = r.eval(calls[k]);
        if (want[k] == "range") want[k] = "!Attempt to access nonexistant subrange";
        EXPECT_EQ(got, want[k]) << calls[k];
    }
}

// ---- set values ----

// The language cannot write a set, so any and bal get one on a hand-built
// frame: a set literal (members given), then string literals.
std::string call_with_set(const char *function, const std::string &members, std::vector<std::string> strings) {
    sy_expression *exp = sy_new_block();
    vstringl *list = nullptr;
    sy_stack stack{0, nullptr, 0};
    sy_fparams fp{};
    fp.stack = &stack;
    fp.eval_function = sy_eval_function;
    sy_element &set = exp->body[exp->length++];
    set = sy_element{};
    set.token = sy_setop;
    set.scval.count = 8;
    for (unsigned char c : members) set.scval.bits[c / 32] |= 1u << (c % 32);
    for (const std::string &text : strings) {
        sy_element &e = exp->body[exp->length++];
        e = sy_element{};
        e.token = sy_stringop;
        vstring v = vs(text);
        int32_t no_store = -1;
        sy_copysegstring(&e.sval, &list, &v, &no_store);
    }
    fp.a = exp->length;
    for (int32_t k = 1; k <= fp.a; ++k) fp.p[k] = sy_params_rec{exp, k, 1};
    int32_t fref = 0;
    for (int32_t i = 0; i < SY_STANDARD_FUNCTIONS; ++i)
        if (std::string(function) == sy_standard_functions[i].name.body) fref = SY_BUILTIN_REFERENCE + i;
    vstring name = vs(function), reason = vs("");
    sy_value result;
    sy_set_integer(&result, 0);
    int32_t code = sy_eval_function(nullptr, sy_function_load, &name, fref, fp.a, &fp, nullptr, &result, &reason);
    std::string out = code == 0 ? "!" + str(reason) : sy_value_text(result);
    sy_dispose_value(&result);
    sy_stack_release(&stack);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    return out;
}

TEST(SearchBuiltins, SetArgumentsAreUsedAsTheyAre) {
    EXPECT_EQ(call_with_set("any", "ab", {"bcd"}), "2");
    EXPECT_EQ(call_with_set("any", "\xe9", {"\xe9t\xe9"}), "2"); // members above 127
    EXPECT_EQ(call_with_set("any", "", {"abc"}), "0");
    EXPECT_EQ(call_with_set("bal", ";", {"<", ">", "a<;>;b"}), "5");
    // As a pattern a set is the string of its members in code order.
    EXPECT_EQ(call_with_set("find", "ba", {"xxab"}), "3");
    EXPECT_EQ(call_with_set("find", "ba", {"xxba"}), "0");
}

// ---- what all three share ----

TEST(SearchBuiltins, ReturnedPositionsHaveTheOffsetTakenOff) {
    for (int32_t offset : {1, -2}) {
        SCOPED_TRACE(offset);
        Runner r;
        r.c->vars_offset = offset;
        auto at = [&](int32_t position) { return std::to_string(position - offset); };
        EXPECT_EQ(r.eval("find(\"na\", \"banana\")"), at(3));
        EXPECT_EQ(r.eval("find(\"b\", (\"a\", \"b\"))"), at(2));
        EXPECT_EQ(r.eval("find(\"\", \"banana\", 3)"), at(3));
        EXPECT_EQ(r.eval("any(\"ab\", \"abc\")"), at(2));
        EXPECT_EQ(r.eval("bal(\",\", \"(\", \")\", \"a(b,c),d\")"), at(7));
        EXPECT_EQ(r.eval("bal(\",\", \"(\", \")\", \"ab\")"), at(3));
        // Nothing found stays 0.
        EXPECT_EQ(r.eval("find(\"q\", \"banana\")"), "0");
        EXPECT_EQ(r.eval("any(\"q\", \"abc\")"), "0");
        EXPECT_EQ(r.eval("bal(\",\", \"(\", \")\", \"(a\")"), "0");
    }
}

TEST(SearchBuiltins, UndefinedArgumentsMarkTheResultAndFailuresPassThrough) {
    Runner quick(3);
    EXPECT_EQ(quick.eval("find(\"a\", nothing)"), "0");
    EXPECT_EQ(quick.code, -1);
    EXPECT_EQ(quick.eval("bal(nothing, \"(\", \")\", \"a\")"), "2");
    EXPECT_EQ(quick.code, -1);
    EXPECT_EQ(quick.eval("find(\"a\", \"a\")"), "1");
    EXPECT_EQ(quick.code, 1);
    Runner strict(1);
    EXPECT_EQ(strict.eval("x = 1; any(\"a\", \"abc\", y)"), "!Undefined function or variable \"y\" referenced");
}

}  // namespace
