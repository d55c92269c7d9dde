// string_builtins_test.cc - the string shaping built-ins (center, left,
// right, repl, reverse, trim, lcase, ucase, map, string, check8), run from
// compiled expressions.  Values the language cannot write (sets, attribute
// characters, long or 8-bit texts in many pieces) come in as external
// variables.  map, trim, lcase, ucase and reverse are checked against
// Python's bytes methods over random texts; the rest against cases worked
// out from the rules.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve_kit.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;

namespace {

// ---- external variables ----

using vorl::test::clear_externals;
using vorl::test::read_external;
using vorl::test::set_external;

// A string of these pieces (empty ones kept) and attribute.
void put_string(const std::string &name, const std::vector<std::string> &pieces, char attr = ' ') {
    // The recorded length has to equal the sum of the piece lengths, since show marks any
    // disagreement with #. No pieces at all gives a null chain of length 0. The table takes over
    // the chain through set_external.
    sy_value v{};
    v.tvalue = sy_string_type;
    v.un.svalue = vorl::test::chain(pieces);
    v.un.slength = 0;
    for (const std::string &p : pieces) v.un.slength += static_cast<int32_t>(p.size());
    v.un.sattr = attr;
    set_external(name, v);
}

// A list of elements, each "text" or "text^a" for attribute a.
void put_list(const std::string &name, const std::vector<std::string> &elements, char attr = ' ') {
    // Starts as an empty list with length 0, which sy_list_append then extends. The table owns the
    // finished list.
    sy_value v{};
    v.tvalue = sy_list_type;
    v.un.lvalue = nullptr;
    v.un.llength = 0;
    v.un.lattr = attr;
    for (const std::string &e : elements) {
        // The first ^ splits the element: "a^*" becomes text "a" with attribute '*'. The texts
        // used here therefore cannot contain a ^ of their own.
        size_t mark = e.find('^');
        if (mark == std::string::npos)
            sy_list_append(&v, e);
        else
            sy_list_append(&v, e.substr(0, mark), e[mark + 1]);
    }
    set_external(name, v);
}

void put_set(const std::string &name, const std::string &members) {
    // The value starts zeroed, so only the members' bits end up set.
    sy_value v{};
    v.tvalue = sy_charset_type;
    v.un.scvalue.count = 8;
    // Eight 32-bit words cover 256 characters: 'x' is 120, so it sets bit 24 of word 3. The loop
    // variable is unsigned so that characters above 127 do not give a negative index.
    for (unsigned char c : members) v.un.scvalue.bits[c / 32] |= 1u << (c % 32);
    set_external(name, v);
}

// Splits a text into pieces of random sizes (empty pieces among them).
std::vector<std::string> random_pieces(const std::string &text, std::mt19937 &rng) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        // One draw in three gives an empty piece, the others 1 to a full piece's capacity, cut to
        // what is left. A 40-byte text therefore mostly stays in one non-empty piece, and real
        // splits come mainly from the long texts. An empty text yields no pieces.
        size_t n = std::min<size_t>(text.size() - at, rng() % 3 == 0 ? 0 : 1 + rng() % BIGVSTRING_CAPACITY);
        out.push_back(text.substr(at, n));
        at += n;
    }
    return out;
}

// ---- running expressions ----

// A value as text: strings quoted, lists in parentheses with elements
// joined by commas; a non-blank attribute follows as ^a (after each
// element, and after the whole).  A recorded length that disagrees with
// the chain shows as #.
std::string show(const sy_value &v) {
    // A blank attribute prints nothing, so a list reads like (a^*,b)^+ and only attributes that
    // were set appear.
    auto tag = [](char a) { return a == ' ' ? std::string() : std::string("^") + a; };
    switch (v.tvalue) {
    case sy_integer_type: return std::to_string(v.un.nvalue);
    case sy_string_type: {
        std::string text = sy_value_text(v);
        std::string out = "\"" + text + "\"" + tag(v.un.sattr);
        // Compares the recorded length with the text gathered from the chain, so wrong bookkeeping
        // fails an ordinary text comparison. A null chain is not compared.
        if (v.un.svalue != nullptr && static_cast<size_t>(v.un.slength) != text.size()) out += "#";
        return out;
    }
    case sy_list_type: {
        std::string out = "(";
        int32_t n = 0;
        // The walk counts the nodes itself, so the count can be checked against the recorded
        // llength afterwards.
        for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link, ++n) {
            if (n > 0) out += ",";
            out += str(p->val) + tag(sy_node_attr(p));
        }
        out += ")" + tag(v.un.lattr);
        if (n != v.un.llength) out += "#";
        return out;
    }
    // Members are not shown for a set; a test that cares about them converts the set with
    // string().
    default: return "set";
    }
}

// Names the counting routine knows; everything else goes to the evaluator.
std::vector<int32_t> ticks;

// tick(n) notes n and answers it.
int32_t counting(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc, sy_fparams *fp,
                 const char *fstore, sy_value *fresult, vstring *freason) {
    if (str(*fname) == "tick") {
        // The argument is evaluated straight into the call's own result, so tick returns it
        // without a copy. Any further arguments are left unevaluated.
        int32_t code = sy_eval_arg(fcontext, 1, fresult, freason, fp);
        // A failed evaluation is not recorded, and -999 stands for a value that is not an integer,
        // so the list still shows that the call happened.
        if (code != 0) ticks.push_back(fresult->tvalue == sy_integer_type ? fresult->un.nvalue : -999);
        return code;
    }
    // All arguments go through unchanged, so the built-ins behave as they do with the library's
    // own evaluator while nested tick calls are still caught here.
    return sy_eval_function(fcontext, fop, fname, fref, argc, fp, fstore, fresult, freason);
}

// A code of 0 is a failure, with the value holding "!" or "parse: " and the reason; 1 is a normal
// result and -1 one marked by an undefined argument. Copies of raw share the same chain, so only
// one holder may dispose of it.
struct Outcome {
    int32_t code;
    std::string value;
    sy_value raw; // the result itself, for a caller that takes it (else freed)
};

// Compiles one expression and runs it; with keep the result value stays in
// raw for the caller to free.
Outcome run(const std::string &text, bool keep = false) {
    // Cleared for every run, so ticks describes the latest expression only.
    ticks.clear();
    sy_eval_context *context = sy_init_eval_context(64, 3, read_external);
    bigvstring in{};
    biginitstring(&in, text.data(), static_cast<int32_t>(text.size()));
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason = vs("");
    Outcome out{0, "", {}};
    // Gives raw a plain value up front, so that it is well defined even when the parse fails and
    // nothing is evaluated.
    sy_set_integer(&out.raw, 0);
    // Parsed as a single expression rather than statements, with no continuation text. A parse
    // failure leaves code at 0.
    if (!sy_parse_expression(context, &in, nullptr, false, 0, &exp, &list, &reason, sy_check_function)) {
        out.value = "parse: " + str(reason);
    } else {
        sy_stack stack{0, nullptr, 0};
        boolean exitif = false;
        int32_t level = 0;
        out.code = sy_inner_eval(&stack, context, exp, 1, INT32_MAX, counting, &exitif, &level, nullptr, &out.raw,
                                 &reason);
        // The text has to be made before the value is disposed of. A reason gets a leading "!",
        // which tells a failure apart from a string, since strings are shown in quotes.
        out.value = out.code == 0 ? "!" + str(reason) : show(out.raw);
        if (!keep) {
            sy_dispose_value(&out.raw);
            // The returned copy would otherwise still point at the freed chain.
            sy_set_integer(&out.raw, 0);
        }
        sy_stack_release(&stack);
    }
    // These are released whether or not the parse succeeded. A kept result is read after this
    // point, so it cannot depend on the expression, the list or the context.
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&context);
    return out;
}

// For tests that need only the text; the result value has already been freed.
std::string value_of(const std::string &text) { return run(text).value; }

struct Case {
    std::string text, value;
};

void expect_cases(const std::vector<Case> &cases) {
    // The check is non-fatal, so one wrong case does not hide the ones after it, and each failure
    // names its expression.
    for (const Case &k : cases) EXPECT_EQ(value_of(k.text), k.value) << k.text;
}

class SyStringBuiltins : public ::testing::Test {
  protected:
    // Both the external table and the limits outlive a test, so they are reset here, even after an
    // assertion ends the test early. Limit 1 bounds string length and limit 2 list length; several
    // cases count on 65535 being in force without setting it.
    void TearDown() override {
        clear_externals();
        sy_set_limits(1, 65535);
        sy_set_limits(2, 64);
    }
};

// ---- the Python models ----

// Runs a Python script over lines of hexadecimal fields (each field
// prefixed with x so that an empty one survives the split) and answers one
// hexadecimal result per line.
const char *kModelScript = R"PY(
import sys
for line in sys.stdin:
    op, *fields = line.split()
    s, *a = [bytes.fromhex(f[1:]) for f in fields]
    if op == 'map':
        n = min(len(a[0]), len(a[1]))
        r = s.translate(bytes.maketrans(a[0][:n], a[1][:n]))
    elif op == 'trim':
        r = s.rstrip(a[0]) if a else s.rstrip(b' \t')
    elif op in ('lcase', 'ucase'):
        lo, hi = (int(a[0].decode()) - 1, int(a[1].decode()) - 1) if a else (0, len(s))
        mid = s[lo:hi].lower() if op == 'lcase' else s[lo:hi].upper()
        r = s[:lo] + mid + s[hi:]
    elif op == 'reverse':
        r = s[::-1]
    print('x' + r.hex())
)PY";

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";
    // Unsigned so that the shift gives 0 to 15 for characters above 127: "\xe9" becomes "xe9", and
    // an empty string becomes just "x".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &field) {
    std::string out;
    // Starts at 1 to skip the x. For "xe9" the single pair is read at 1 and 2; for a bare "x" the
    // loop does not run and the result is empty.
    for (size_t i = 1; i + 1 < field.size(); i += 2) out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    return out;
}

// The arguments go to the model as bytes, while the expression names externals: the first argument
// becomes s, the second a, the third b. Range bounds are the exception, written as digits in both
// places.
struct ModelCase {
    std::string op;
    std::vector<std::string> args; // subject first
    std::string expression;        // over the externals s, a, b
};

// Texts rich in what the functions look at: blanks and tabs, letters of
// both cases, 8-bit characters, and runs that repeat.
std::string random_text(std::mt19937 &rng, size_t max_length) {
    // The NUL is appended as a character, since inside a literal it would end the text. The 8-bit
    // characters are here to show that only ASCII letters change case.
    static const std::string alphabet = std::string("aAzZmM \t\t  ") + '\x80' + '\xc9' + '\xe9' + '\xff' + '\0' + "xy019";
    // The length may be 0 as well as max_length itself, so empty subjects and empty map arguments
    // turn up too.
    size_t n = rng() % (max_length + 1);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (rng() % 4 == 0)
            out += static_cast<char>(rng() % 256);
        else
            out += alphabet[rng() % alphabet.size()];
    }
    return out;
}

std::vector<ModelCase> model_cases() {
    // A fixed seed, used with plain remainders only, gives the same cases on every run.
    std::mt19937 rng(30);
    std::vector<ModelCase> cases;
    for (int i = 0; i < 60; ++i) {
        // Ten of the sixty rounds may reach 20000 bytes, enough for results spanning several
        // pieces; the rest stay at 40 or less, where edge cases are more frequent.
        size_t longest = i % 6 == 0 ? 20000 : 40;
        std::string s = random_text(rng, longest);
        // from with repeated characters and either side the longer one
        std::string from = random_text(rng, 12), to = random_text(rng, 12);
        cases.push_back({"map", {s, from, to}, "map(s, a, b)"});
        cases.push_back({"trim", {s}, "trim(s)"});
        cases.push_back({"trim", {s, from}, "trim(s, a)"});
        cases.push_back({"lcase", {s}, "lcase(s)"});
        cases.push_back({"ucase", {s}, "ucase(s)"});
        // Positions count from 1 and the end is exclusive, so both may be as large as size + 1.
        // For an empty text both are 1, which is an empty range.
        size_t lo = 1 + rng() % (s.size() + 1), hi = 1 + rng() % (s.size() + 1);
        // The model slices from lo to hi and needs them in order. Bounds given in reverse are
        // covered by the fixed cases in CaseRangesOfStringsAndLists.
        if (hi < lo) std::swap(lo, hi);
        std::string range = "(s, " + std::to_string(lo) + ", " + std::to_string(hi) + ")";
        cases.push_back({"ucase", {s, std::to_string(lo), std::to_string(hi)}, "ucase" + range});
        cases.push_back({"lcase", {s, std::to_string(lo), std::to_string(hi)}, "lcase" + range});
        cases.push_back({"reverse", {s}, "reverse(s)"});
    }
    return cases;
}

TEST_F(SyStringBuiltins, MapTrimCaseAndReverseAgreeWithPythonBytes) {
    std::string python = vorl::test::find_program("python3");
    VORL_REQUIRE_PEER(!python.empty(), "python3");
    std::vector<ModelCase> cases = model_cases();
    vorl::test::TempDir dir;
    std::string input;
    // One line per case, such as "trim x6120 x20", so a single Python process answers all of them
    // in order.
    for (const ModelCase &k : cases) {
        input += k.op;
        for (const std::string &a : k.args) input += " " + to_hex(a);
        input += "\n";
    }
    std::string script = dir.write("model.py", kModelScript);
    std::string lines_path = dir.write("cases.txt", input);
    int status = -1;
    std::string output = vorl::test::run_command(python + " " + script + " < " + lines_path, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    // A separate generator for the splits keeps them from affecting which cases are made.
    std::mt19937 rng(31);
    for (const ModelCase &k : cases) {
        std::string line;
        // Stops if the model produced fewer lines than cases, since every later comparison would
        // lack an expected value.
        ASSERT_TRUE(std::getline(lines, line)) << k.expression;
        std::string want = unhex(line);
        // The subject carries '+' in every case because all of these functions must hand its
        // attribute on to the result.
        put_string("s", random_pieces(k.args[0], rng), '+');
        // Range cases land here as well, since they also have three arguments; their a and b are
        // set but not read, because the expression spells out the bounds.
        if (k.args.size() >= 3) {
            put_string("a", random_pieces(k.args[1], rng));
            put_string("b", random_pieces(k.args[2], rng));
        } else if (k.args.size() == 2) {
            put_string("a", {k.args[1]});
        }
        // Kept so that the pieces themselves can be inspected below; this test then has to dispose
        // of the value.
        Outcome got = run(k.expression, true);
        EXPECT_EQ(got.code, 1) << k.expression << ": " << got.value;
        sy_value expected;
        sy_set_string(&expected, want);
        expected.un.sattr = '+';
        // Both sides go through show, so text, attribute and recorded length are compared at once.
        EXPECT_EQ(got.value, show(expected)) << k.expression << " over " << to_hex(k.args[0]);
        sy_dispose_value(&expected);
        // pieces stay within their capacity
        for (const bigvstringl *p = got.raw.un.svalue; p != nullptr; p = p->link)
            EXPECT_LE(p->val.length, BIGVSTRING_CAPACITY);
        sy_dispose_value(&got.raw);
    }
}

// The same models element by element over a list: each element keeps its
// attribute, the count stays.
TEST_F(SyStringBuiltins, ListSubjectsChangeEachElement) {
    // The third element holds only blanks: trim empties it but must leave it in the list with its
    // attribute, so the count stays at four.
    put_list("l", {"Ab \t^*", "", "  ^!", "x\xe9Y"}, '+');
    expect_cases({
        {"map(l, \"Ax\", \"zq\")", "(zb \t^*,,  ^!,q\xe9Y)^+"},
        {"trim(l)", "(Ab^*,,^!,x\xe9Y)^+"},
        {"lcase(l)", "(ab \t^*,,  ^!,x\xe9y)^+"},
        {"ucase(l)", "(AB \t^*,,  ^!,X\xe9Y)^+"},
        {"reverse(l)", "(x\xe9Y,  ^!,,Ab \t^*)^+"},
    });
}

// ---- center, left and right ----

TEST_F(SyStringBuiltins, AlignmentOfStrings) {
    // Fill restarts from its first character and is cut to fit: "abc" to 8 with "xy" needs five
    // characters, "xyxyx". When center shortens, it drops half the excess, rounded down, from the
    // front: 6 to 3 skips one character, 6 to 5 skips none. An empty fill counts as blanks, and a
    // length of zero or less gives an empty string.
    expect_cases({
        {"left(\"abc\", 5)", "\"abc  \""},
        {"left(\"abc\", 5, \"xy\")", "\"abcxy\""},
        {"left(\"abc\", 8, \"xy\")", "\"abcxyxyx\""},
        {"left(\"abc\", 2)", "\"ab\""},
        {"left(\"abc\", 0)", "\"\""},
        {"left(\"abc\", -3)", "\"\""},
        {"left(\"abc\", 3, tick(1))", "\"abc\""},
        {"right(\"abc\", 5, \"xy\")", "\"xyabc\""},
        {"right(\"abc\", 8, \"xy\")", "\"xyxyxabc\""},
        {"right(\"abc\", 2)", "\"bc\""},
        {"center(\"abcdef\", 3)", "\"bcd\""},
        {"center(\"abcdef\", 2)", "\"cd\""},
        {"center(\"abcdef\", 5)", "\"abcde\""},
        // all fill goes on the left
        {"center(\"abc\", 5)", "\"  abc\""},
        {"center(\"abc\", 7, \"-=\")", "\"-=-=abc\""},
        {"left(\"ab\", 4, \"\")", "\"ab  \""},
        {"right(12, 4, 0)", "\"0012\""},
        {"left(\"\", 3, \"ab\")", "\"aba\""},
    });
}

TEST_F(SyStringBuiltins, AlignmentTakesTheFillAttributeAndEvaluatesFillOnlyWhenNeeded) {
    // A subject with a blank attribute takes that of the fill, while one with its own keeps it, as
    // bang does. A set used as fill is first turned into its members, so three characters from
    // "12" are "121".
    put_string("star", {"xy"}, '*');
    put_string("plain", {"ab"});
    put_string("bang", {"ab"}, '!');
    put_set("digits", "12");
    expect_cases({
        {"left(plain, 4, star)", "\"abxy\"^*"},
        {"right(plain, 3, star)", "\"xab\"^*"},
        {"center(bang, 4, star)", "\"xyab\"^!"},
        {"left(bang, 1)", "\"a\"^!"},
        {"left(bang, 0)", "\"\"^!"},
        {"left(plain, 5, digits)", "\"ab121\""},
    });
    // The subject is already long enough, so the third argument must not be evaluated at all.
    EXPECT_EQ(value_of("left(\"abc\", 2, tick(7))"), "\"ab\"");
    EXPECT_TRUE(ticks.empty());
    EXPECT_EQ(value_of("left(\"abc\", tick(4), tick(7))"), "\"abc7\"");
    // The length is evaluated before the fill, and each exactly once.
    EXPECT_EQ(ticks, (std::vector<int32_t>{4, 7}));
}

TEST_F(SyStringBuiltins, AlignmentOfLists) {
    // List fill cycles by element, attributes included: two to 5 needs x^!, y, x^!. With no fill,
    // or an empty fill list, the added elements are empty. Only left passes the fill list's own
    // attribute to the result here; right and center do not. Shortening three to 1 with center
    // leaves the last element.
    put_list("two", {"a^*", "b"});
    put_list("three", {"a", "b", "c^!"}, '+');
    put_list("fill", {"x^!", "y"}, '*');
    put_list("empty", {}, '*');
    expect_cases({
        {"left(two, 4)", "(a^*,b,,)"},
        {"left(two, 5, fill)", "(a^*,b,x^!,y,x^!)^*"},
        {"right(two, 5, fill)", "(x^!,y,x^!,a^*,b)"},
        {"center(two, 3, fill)", "(x^!,a^*,b)"},
        {"left(two, 3, empty)", "(a^*,b,)^*"},
        {"left(three, 1)", "(a)^+"},
        {"center(three, 1)", "(c^!)^+"},
        {"right(three, 2)", "(b,c^!)^+"},
        {"right(three, 0)", "()^+"},
        {"left(three, 3, \"never\")", "(a,b,c^!)^+"},
    });
}

TEST_F(SyStringBuiltins, AlignmentFailuresKeepTheirTexts) {
    put_list("two", {"a", "b"});
    // Small limits put the boundary within reach: a length of 100 passes for a string and 101
    // fails. The subject's type picks the limit, so 11 is already too long for a list. The
    // messages are compared word for word, including "Left" where center or right gets a wrong
    // fill for a list.
    sy_set_limits(1, 100);
    sy_set_limits(2, 10);
    expect_cases({
        {"center(\"a\", \"3\")", "!Center length value must be an integer"},
        {"left(\"a\", \"3\")", "!Left length value must be an integer"},
        {"right(\"a\", \"3\")", "!Right length argument must be an integer"},
        {"center(\"a\", 101)", "!Center length exceeds maximum string size"},
        {"left(\"a\", 101)", "!Left length exceeds maximum string size"},
        {"right(\"a\", 101)", "!Right length exceeds maximum string size"},
        {"left(\"a\", 100)", "\"a" + std::string(99, ' ') + "\""},
        {"center(two, 11)", "!Center length exceeds maximum list size"},
        {"left(two, 11)", "!Left length exceeds maximum list size"},
        {"right(two, 11)", "!Right length exceeds maximum list size"},
        {"center(\"a\", 3, two)", "!Center fill value must be a string"},
        {"left(\"a\", 3, two)", "!Left fill value must be a string"},
        {"right(\"a\", 3, two)", "!Right fill value must be a string"},
        {"center(two, 3, \"x\")", "!Left fill value must be a list"},
        {"left(two, 3, \"x\")", "!Left fill value must be a list"},
        {"right(two, 3, \"x\")", "!Left fill value must be a list"},
    });
}

// ---- repl and reverse ----

TEST_F(SyStringBuiltins, ReplRepeatsWithinTheLimits) {
    put_list("two", {"a^*", "b"}, '+');
    put_string("star", {"ab"}, '*');
    // Six elements are allowed, so two elements three times just fit and four times do not. The
    // string cases use the default 65535: "ab" 32768 times is one character over. "abc" 1431655766
    // times is 4294967298, which would wrap to 2 in 32 bits, so the check must not rely on a
    // 32-bit product.
    sy_set_limits(2, 6);
    expect_cases({
        {"repl(\"ab\", 3)", "\"ababab\""},
        {"repl(\"ab\", 0)", "\"\""},
        {"repl(\"ab\", -2)", "\"\""},
        {"repl(star, 1)", "\"ab\"^*"},
        {"repl(star, 2)", "\"abab\"^*"},
        {"repl(\"\", 2147483647)", "\"\""},
        {"repl(7, 3)", "\"777\""},
        {"repl(two, 3)", "(a^*,b,a^*,b,a^*,b)^+"},
        {"repl(two, 0)", "()^+"},
        {"repl(two, 4)", "!Repl would exceed maximum list size"},
        {"repl(\"ab\", \"2\")", "!Repl count argument must be an integer"},
        {"repl(\"ab\", 32768)", "!Repl would exceed maximum string size"},
        {"repl(\"a\", 65536)", "!Repl would exceed maximum string size"},
        {"repl(\"a\", 65535)", "\"" + std::string(65535, 'a') + "\""},
        {"repl(\"abc\", 1431655766)", "!Repl would exceed maximum string size"},
    });
    // 65,536 x 65,536 is 2 to the 32nd, zero in 32 bits, and the count
    // alone is within the limit
    put_string("wide", std::vector<std::string>(8, std::string(8192, 'w')));
    sy_set_limits(1, 10000000);
    EXPECT_EQ(value_of("repl(wide, 65536)"), "!Repl would exceed maximum string size");
    // 65536 times 150 is 9,830,400, just within the raised limit, so a large result made from a
    // subject of eight full pieces has to succeed.
    Outcome big = run("repl(wide, 150)", true);
    EXPECT_EQ(big.code, 1);
    EXPECT_EQ(big.raw.un.slength, 65536 * 150);
    EXPECT_EQ(sy_value_text(big.raw), std::string(65536 * 150, 'w'));
    sy_dispose_value(&big.raw);
}

TEST_F(SyStringBuiltins, ReverseEvaluatesOnlyItsSubject) {
    // For a list it is the order of the elements that turns round; their texts stay as they are
    // and each attribute moves with its element.
    put_list("three", {"a^*", "", "c"}, '!');
    expect_cases({
        {"reverse(\"abc\")", "\"cba\""},
        {"reverse(three)", "(c,,a^*)^!"},
        {"reverse(123)", "\"321\""},
        {"reverse(\"\")", "\"\""},
    });
    // The integer 12 is converted to text before reversing, giving "21". The extra arguments are
    // accepted but not evaluated.
    EXPECT_EQ(value_of("reverse(tick(12), tick(1), tick(2))"), "\"21\"");
    EXPECT_EQ(ticks, (std::vector<int32_t>{12}));
}

// ---- trim ----

TEST_F(SyStringBuiltins, TrimRemovesTrailingMembersOnly) {
    put_set("xs", "x");
    // The elements of a list are pooled into one set of characters, here a, b and c. "zcbabc"
    // loses everything after the z, while "cbabcz" ends in a non-member and stays whole. A number
    // as second argument works through its digits, but a number as subject is refused.
    put_list("sets", {"ab", "c"});
    put_set("set", "ab");
    put_string("star", {"ab  "}, '*');
    expect_cases({
        {"trim(\"a \t\")", "\"a\""},
        {"trim(\"   \")", "\"\""},
        {"trim(\" a b \")", "\" a b\""},
        {"trim(star)", "\"ab\"^*"},
        {"trim(\"axxx\", xs)", "\"a\""},
        {"trim(\"cbabcz\", sets)", "\"cbabcz\""},
        {"trim(\"zcbabc\", sets)", "\"z\""},
        {"trim(\"a1221\", 12)", "\"a\""},
        {"trim({\"a \", \"  \", \"b\"})", "(a,,b)"},
        {"trim(set)", "!Set values cannot be trimmed"},
        {"trim(12)", "!Numeric values cannot be trimmed"},
    });
}

// ---- lcase and ucase ----

TEST_F(SyStringBuiltins, CaseRangesOfStringsAndLists) {
    // For strings the end position is exclusive and swapped bounds are put in order: 2, 4 and 4, 2
    // both change "bc". A start of -1 is the last character, an end of 0 means through to the end,
    // and size + 1 is still a valid, empty range. Beyond that the call fails.
    put_list("three", {"ab", "cd^*", "ef"});
    expect_cases({
        {"ucase(\"abcdef\", 2, 4)", "\"aBCdef\""},
        {"ucase(\"abcdef\", 4, 2)", "\"aBCdef\""},
        {"ucase(\"abcdef\", -1)", "\"abcdeF\""},
        {"ucase(\"abcdef\", 3, 0)", "\"abCDEF\""},
        {"ucase(\"abcdef\", 7)", "\"abcdef\""},
        {"lcase(\"A\xc9Z\")", "\"a\xc9z\""},
        {"ucase(\"a\xe9z\")", "\"A\xe9Z\""},
        // the list range includes the element at its end position
        {"ucase(three, 1, 2)", "(AB,CD^*,ef)"},
        {"ucase(three, 2, 2)", "(ab,CD^*,ef)"},
        {"ucase(three, 3)", "(ab,cd^*,EF)"},
        {"ucase(three)", "(AB,CD^*,EF)"},
        {"ucase(\"abc\", 5)", "!Attempt to access nonexistant subrange"},
        {"ucase(\"abc\", 1, 6)", "!Attempt to access nonexistant subrange"},
        {"ucase(three, -4)", "!Attempt to access nonexistant subrange"},
        {"ucase(\"abc\", \"1\")", "!Starting position must be an integer"},
        {"lcase(\"abc\", 1, \"2\")", "!Length in find must be an integer"},
    });
}

// ---- map ----

TEST_F(SyStringBuiltins, MapPairsCharactersAndTheLastPairingWins) {
    // Pairs stop at the shorter argument, so "abc" with "x" maps only a. A set supplies its
    // members in character order, pairing a with A and e with E. Each character is mapped once
    // from the original text, so 12 to 21 swaps the digits: 1234 becomes 2134.
    put_set("vowels", "ae");
    put_string("star", {"hello"}, '*');
    expect_cases({
        {"map(\"hello\", \"el\", \"ip\")", "\"hippo\""},
        {"map(\"banana\", \"aa\", \"xy\")", "\"bynyny\""},
        {"map(\"abc\", \"abc\", \"x\")", "\"xbc\""},
        {"map(\"abc\", \"a\", \"xyz\")", "\"xbc\""},
        {"map(star, vowels, \"AE\")", "\"hEllo\"^*"},
        {"map(1234, 12, 21)", "\"2134\""},
        {"map(\"a\", {\"a\"}, \"b\")", "!List argument given to map"},
        {"map(\"a\", \"a\", {\"b\"})", "!List argument given to map"},
    });
}

// ---- string ----

TEST_F(SyStringBuiltins, StringJoinsListsAndConvertsTheRest) {
    // The pad goes only between elements. The result takes the list's attribute, and the one on
    // the element "a" is dropped. A set gives its members in character order, so "ca" comes back
    // as "ac".
    put_list("three", {"a^*", "b", "c"}, '!');
    put_list("none", {}, '+');
    put_set("set", "ca");
    expect_cases({
        {"string(three, \", \")", "\"a, b, c\"^!"},
        {"string(three)", "\"abc\"^!"},
        {"string({\"a\"}, \"-\")", "\"a\""},
        {"string(-12)", "\"-12\""},
        {"string(set)", "\"ac\""},
        {"string(\"x\", tick(1))", "\"x\""},
        {"string(three, {\"a\"})", "!String pad argument cannot be a list"},
        {"string(three, 7)", "\"a7b7c\"^!"},
    });
    // With no elements there is nothing to separate, so the pad is not evaluated; the list's
    // attribute still reaches the empty string.
    EXPECT_EQ(value_of("string(none, tick(1))"), "\"\"^+");
    EXPECT_TRUE(ticks.empty());
    // "a--b--c" is exactly 7 characters and passes; with "---" it would be 9, so the pads must be
    // counted against the limit.
    sy_set_limits(1, 7);
    EXPECT_EQ(value_of("string(three, \"--\")"), "\"a--b--c\"^!");
    EXPECT_EQ(value_of("string(three, \"---\")"), "!Resultant string is too long in string");
}

// ---- check8 ----

TEST_F(SyStringBuiltins, Check8TestsAndRewrites) {
    // Without a second argument, or with 0, the answer is 1 or 0. A positive code such as 61
    // writes that character and two hex digits, "=E9". Of the negative codes, -2 deletes, -1
    // clears the high bit (233 - 128 = 105, 'i') and -42 substitutes character 42, '*'. Both 127
    // and -127 leave the text alone. The split literals keep the b from being read as part of the
    // hex escape.
    put_list("mixed", {"a\xe9^*", "b", "\x80\xff"});
    put_list("plain", {"ab", "c"});
    expect_cases({
        {"check8(\"a\" + chr(233))", "1"},
        {"check8(\"\")", "0"},
        {"check8(\"abc\", 0)", "0"},
        {"check8(mixed)", "1"},
        {"check8(plain)", "0"},
        {"check8(\"a\" + chr(233) + \"b\", 61)", "\"a=E9b\""},
        {"check8(\"a\" + chr(233) + \"b\", 63)", "\"a?E9b\""},
        {"check8(\"a\" + chr(233) + \"b\", -2)", "\"ab\""},
        {"check8(\"a\" + chr(233) + \"b\", -1)", "\"aib\""},
        {"check8(\"a\" + chr(233) + \"b\", -42)", "\"a*b\""},
        {"check8(\"a\" + chr(233) + \"b\", 127)", "\"a\xe9" "b\""},
        {"check8(\"a\" + chr(233) + \"b\", -127)", "\"a\xe9" "b\""},
        {"check8(\"\", -2)", "\"\""},
        {"check8(mixed, 61)", "(a=E9^*,b,=80=FF)"},
        {"check8(mixed, -2)", "(a^*,b,)"},
        {"check8(\"a\", \"61\")", "!Center length value must be an integer"},
    });
    // Asks for the length inside the language, so the recorded length of the rewritten string is
    // tested and not just its characters.
    EXPECT_EQ(value_of("length(check8(\"a\" + chr(233), -2))"), "1");
    EXPECT_EQ(value_of("length(check8(\"a\" + chr(233), 63))"), "4");
}

// The three-character form keeps every character, however many pieces the
// string then needs; beyond the string limit, or beyond what a list
// element holds, it fails instead of cutting.
TEST_F(SyStringBuiltins, Check8KeepsEveryCharacterOfTheThreeCharacterForm) {
    std::string text;
    std::string want;
    // Every third character is 8-bit: 3000 of them grow to three characters each and 6000 stay
    // single, so the result is 15000 characters and cannot fit in one piece.
    for (int i = 0; i < 9000; ++i) {
        char c = static_cast<char>(i % 3 == 0 ? 0xE9 : 'a' + i % 26);
        text += c;
        want += i % 3 == 0 ? std::string("=E9") : std::string(1, c);
    }
    std::mt19937 rng(8);
    put_string("s", random_pieces(text, rng), '!');
    Outcome got = run("check8(s, 61)", true);
    ASSERT_EQ(got.code, 1) << got.value;
    EXPECT_EQ(sy_value_text(got.raw), want);
    EXPECT_EQ(got.raw.un.slength, static_cast<int32_t>(want.size()));
    EXPECT_EQ(got.raw.un.sattr, '!');
    for (const bigvstringl *p = got.raw.un.svalue; p != nullptr; p = p->link)
        EXPECT_LE(p->val.length, BIGVSTRING_CAPACITY);
    sy_dispose_value(&got.raw);

    // One below the needed 15000, so the rewrite must fail outright. Deleting the 8-bit characters
    // leaves 6000 and still works under the same limit.
    sy_set_limits(1, static_cast<int32_t>(want.size()) - 1);
    EXPECT_EQ(value_of("check8(s, 61)"), "!Resultant string is too long");
    EXPECT_EQ(value_of("length(check8(s, -2))"), "6000");

    // An element holds at most one piece of 8192 characters: 2730 times 3 is 8190 and fits, 2731
    // times 3 is 8193 and does not.
    put_list("fits", {std::string(2730, '\xe9')});
    put_list("long", {std::string(2731, '\xe9')});
    EXPECT_EQ(value_of("length(string(check8(fits, 61)))"), "8190");
    // Raises the string limit far out of the way, so the failure that follows can only come from
    // the capacity of a list element.
    sy_set_limits(1, 10000000);
    EXPECT_EQ(value_of("check8(long, 61)"), "!Resultant string is too long");
}

TEST_F(SyStringBuiltins, ArgumentFailuresPassThroughAndFreeTheSubject) {
    // An undefined name reads as an empty string, which is why it fails as a length. The division
    // is reached because 5 exceeds the subject's length and the fill is needed; its own message
    // must come through unchanged.
    expect_cases({
        {"left(\"abc\", nothing)", "!Left length value must be an integer"},
        {"left(\"abc\", 5, 1 / 0)", "!Attempt to divide by zero"},
        {"map(\"abc\", \"a\", 1 / 0)", "!Attempt to divide by zero"},
        {"trim(\"abc\", 1 / 0)", "!Attempt to divide by zero"},
        {"ucase(\"abc\", 1, 1 / 0)", "!Attempt to divide by zero"},
        {"string({\"a\"}, 1 / 0)", "!Attempt to divide by zero"},
    });
    // an undefined argument reads as the empty string and marks the result
    for (const char *text : {"left(nothing, 2, \"x\")", "map(\"ab\", nothing, \"x\")", "check8(nothing)"}) {
        Outcome got = run(text);
        // A result of -1 is not a failure: the value is computed as usual, and the code only
        // records that an undefined name took part.
        EXPECT_EQ(got.code, -1) << text << ": " << got.value;
    }
}

}  // namespace
