// operators_test.cc - the operators of the expression language: every
// operator over every pair of value types, applied directly on a stack;
// edge cases compiled from source text and run through the interpreter;
// and a randomized run of the integer operators against a 64-bit model.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_operators.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

using vorl::sieve::sy_list_append;
using vorl::sieve::sy_set_integer;
using vorl::sieve::sy_set_string;
using vorl::sieve::sy_stack_entry;
using vorl::sieve::sy_stack_release;
using vorl::sieve::sy_stack_reserve;
using vorl::sieve::sy_value_text;

// ---- values ----

sy_value I(int32_t n) {
    sy_value v;
    sy_set_integer(&v, n);
    return v;
}
sy_value S(const std::string &text) {
    sy_value v;
    sy_set_string(&v, text);
    return v;
}
sy_value L(const std::vector<std::string> &elements) {
    // The value starts zeroed and is marked as an empty list by hand, because sy_list_append
    // extends a list that must already be well formed. With no elements the loop does not run and
    // the null lvalue with length 0 is the finished empty list.
    sy_value v{};
    v.tvalue = sy_list_type;
    v.un.lvalue = nullptr;
    v.un.llength = 0;
    v.un.lattr = ' ';
    for (const std::string &e : elements) sy_list_append(&v, e);
    return v;
}
sy_value C(const std::string &members) {
    sy_value v{};
    v.tvalue = sy_charset_type;
    // Eight words of 32 bits give one bit to each of the 256 character codes.
    v.un.scvalue.count = 8;
    // Word c / 32 and bit c % 32 hold character c, so 'a' (97) sets bit 1 of word 3. The loop
    // variable is unsigned so that codes from 128 up index words 4 to 7 and not below the array.
    // Order and repeats are lost, which is why C("dc") reads back as "cd" in the tables.
    for (unsigned char c : members) v.un.scvalue.bits[c / 32] |= 1u << (c % 32);
    return v;
}
sy_value R(double d) {
    sy_value v{};
    v.tvalue = sy_real_type;
    v.un.rvalue = d;
    return v;
}

// "i:5", "s:text", "l:a,b" or "!reason".
std::string show(const sy_value &v) {
    // The prefixes are indexed by tvalue, so their order must follow the numbering of the value
    // types; reordering either alone mislabels the results.
    static const char *const kinds[] = {"i:", "s:", "l:", "c:", "r:"};
    // A tvalue outside 0 to 4 takes the last prefix, which keeps the index inside the array.
    int32_t t = v.tvalue >= 0 && v.tvalue <= 4 ? v.tvalue : 4;
    return kinds[t] + sy_value_text(v);
}

// Applies the operator of token to the operands (pushed in order) on a
// stack of their own; the result, or "!" and the failure text.  A failure
// must leave every operand on the stack.
std::string apply(int32_t token, std::vector<sy_value> operands, int32_t comparator = 0) {
    sy_stack stack{0, nullptr, 0};
    EXPECT_TRUE(sy_stack_reserve(&stack, static_cast<int32_t>(operands.size())));
    // Entries are numbered from 1, so the length is raised before the slot is taken: the first
    // operand lands in entry 1 and the last one is the top of the stack, at entry stack.length.
    for (sy_value &v : operands) *sy_stack_entry(&stack, ++stack.length) = v;
    sy_element e{};
    e.token = token;
    // The element carries the comparator for the match tests. A zero leaves the choice to the
    // operator: the match table expects contains to fall back to octet and contains_phrase to
    // casemap.
    e.cval = comparator;
    vstring reason = vs("");
    vorl::sieve::sy_operator_routine op = vorl::sieve::sy_operator_for(token);
    // This is an EXPECT because ASSERT macros return without a value and cannot be used in a
    // function returning a string. Execution goes on after a failure, so the null routine has to
    // be caught again before the call below.
    EXPECT_NE(op, nullptr) << token;
    std::string out;
    if (op == nullptr) {
        out = "!no operator";
    } else if (op(&stack, &e, &reason)) {
        // A binary operator replaces its two operands with one result, so 2 becomes 1; a unary
        // operator overwrites its operand and the length stays 1.
        EXPECT_EQ(stack.length, static_cast<int32_t>(operands.size()) - (operands.size() > 1 ? 1 : 0));
        out = stack.length > 0 ? show(*sy_stack_entry(&stack, stack.length)) : "!empty";
    } else {
        // The failure text alone would not show an operator that popped an operand before refusing
        // it, so the depth is checked too.
        EXPECT_EQ(stack.length, static_cast<int32_t>(operands.size())) << token;
        out = "!" + str(reason);
    }
    // The release comes after the result has been turned into text, since show reads the entry on
    // the stack.
    sy_stack_release(&stack);
    return out;
}

// The five operand kinds used across each type-pair table.
sy_value operand(int kind) {
    // The values are chosen so that their texts differ and can be told apart inside a
    // concatenation: "12", "ab", the elements x and y, the set read as "cd" and the real read as
    // "2". The table cells are written from these values, so changing one means rewriting its row
    // and column in each table. They are built anew for each cell, so no cell sees a value that an
    // earlier operator has changed.
    switch (kind) {
    case 0: return I(12);
    case 1: return S("ab");
    case 2: return L({"x", "y"});
    case 3: return C("dc");
    default: return R(2.0);
    }
}

// One operator's expected results for all 25 pairs of operand kinds. The refusal text is kept
// without the leading "!", which check_table puts in front when it expands an "F" cell.
struct pair_table {
    int32_t token;
    const char *incompatible;
    // Rows: left integer, string, list, set, real; columns the same for
    // the right operand.  "F" is the incompatible text.
    const char *cells[5][5];
};

void check_table(const pair_table &t) {
    static const char *const names[] = {"integer", "string", "list", "set", "real"};
    for (int l = 0; l < 5; ++l)
        for (int r = 0; r < 5; ++r) {
            // The cell is copied into a string first, so the comparison with "F" is by content and
            // not by pointer.
            std::string want = t.cells[l][r];
            if (want == "F") want = std::string("!") + t.incompatible;
            // The left operand is pushed first and so lies below the right one. A mismatch does
            // not stop the loops, so one run reports each wrong cell with its operator and operand
            // kinds.
            EXPECT_EQ(apply(t.token, {operand(l), operand(r)}), want)
                << vorl::sieve::sy_token_text(t.token) << " " << names[l] << ", " << names[r];
        }
}

TEST(Operators, ConcatenatingOperatorsOverEveryTypePair) {
    // Two integers are computed as numbers, while an integer beside a string joins as text, 12 and
    // "ab" giving "12ab". A scalar beside a list is joined to each element under add, multiply and
    // xor, but becomes an element of its own under or: 12 | [x, y] is 12,x,y. Two lists show the
    // difference most clearly: add and xor pair them up (xx,yy), multiply crosses them
    // (xx,xy,yx,yy) and or appends them. Xor is not symmetric: 12 ^ "ab" joins, "ab" ^ 12 is
    // refused.
    const pair_table tables[] = {
        {sy_addop,
         "Internal error: Attempt to add incompatible types",
         {{"i:24", "s:12ab", "l:12x,12y", "F", "F"},
          {"s:ab12", "s:abab", "l:abx,aby", "s:abcd", "s:ab2"},
          {"l:x12,y12", "l:xab,yab", "l:xx,yy", "F", "F"},
          {"F", "s:cdab", "F", "F", "F"},
          {"F", "s:2ab", "F", "F", "F"}}},
        {sy_mulop,
         "Internal error: Attempt to multiply incompatible types",
         {{"i:144", "s:12ab", "l:12x,12y", "F", "F"},
          {"s:ab12", "s:abab", "l:abx,aby", "s:abcd", "s:ab2"},
          {"l:x12,y12", "l:xab,yab", "l:xx,xy,yx,yy", "F", "F"},
          {"F", "s:cdab", "F", "F", "F"},
          {"F", "s:2ab", "F", "F", "F"}}},
        {sy_borop,
         "Attempt to bitwise-or non-numeric values",
         {{"i:12", "s:12ab", "l:12,x,y", "F", "F"},
          {"s:ab12", "s:abab", "l:ab,x,y", "s:abcd", "s:ab2"},
          {"l:x,y,12", "l:x,y,ab", "l:x,y,x,y", "F", "F"},
          {"F", "s:cdab", "F", "F", "F"},
          {"F", "s:2ab", "F", "F", "F"}}},
        {sy_bxorop,
         "Internal error: Attempt to bitwise-xor incompatible types",
         {{"i:0", "s:12ab", "l:12x,12y", "F", "F"},
          {"F", "F", "l:abx,aby", "F", "F"},
          {"l:x12,y12", "l:xab,yab", "l:xx,yy", "F", "F"},
          {"F", "F", "F", "F", "F"},
          {"F", "F", "F", "F", "F"}}},
    };
    for (const pair_table &t : tables) check_table(t);
}

TEST(Operators, IntegerOnlyOperatorsRefuseEveryOtherPair) {
    // Only the integer pair succeeds here, so a single number per operator is enough. With 12 on
    // both sides the left shift gives 12 << 12 = 49152 and the right shift moves all the set bits
    // out, giving 0.
    const struct {
        int32_t token;
        int32_t result; // of 12 op 12
        const char *text;
    } ops[] = {
        {sy_subop, 0, "Attempt to subtract incompatible types"},
        {sy_divop, 1, "Attempt to divide a noninteger value"},
        {sy_modop, 0, "Attempt to take the modulus of a noninteger value"},
        {sy_bandop, 12, "Attempt to bitwise-and a noninteger value"},
        {sy_lshiftop, 12 << 12, "Attempt to left shift a noninteger value"},
        {sy_rshiftop, 0, "Attempt to right shift a noninteger value"},
    };
    for (const auto &op : ops) {
        pair_table t{op.token, op.text, {}};
        // The cells start as null pointers, and check_table builds a std::string from each one, so
        // all 25 must be filled before the one success is written over the first.
        for (auto &row : t.cells)
            for (auto &cell : row) cell = "F";
        // The table keeps only the pointer from c_str(), so this string has to live until
        // check_table has returned.
        std::string ok = "i:" + std::to_string(op.result);
        t.cells[0][0] = ok.c_str();
        check_table(t);
    }
}

TEST(Operators, ComparisonsOverEveryTypePair) {
    // Where a pair can be compared, less-than and greater-or-equal give opposite answers; where it
    // cannot, both refuse with this same text. An integer beside a string is compared as text, so
    // 12 < "ab" holds because '1' sorts before 'a'. The contains cells hold a position and not
    // just a truth value, and in this table each match is found at position 1.
    const char *const cmp = "Attempt to compare incompatible types";
    const pair_table tables[] = {
        // "12" < "ab"; [12] < [x, y]; "ab" < [x, y]
        {sy_ltop,
         cmp,
         {{"i:0", "i:1", "i:1", "F", "F"},
          {"i:0", "i:0", "i:1", "F", "F"},
          {"i:0", "i:0", "i:0", "F", "F"},
          {"F", "F", "F", "F", "F"},
          {"F", "F", "F", "F", "F"}}},
        {sy_geop,
         cmp,
         {{"i:1", "i:0", "i:0", "F", "F"},
          {"i:1", "i:1", "i:0", "F", "F"},
          {"i:1", "i:1", "i:1", "F", "F"},
          {"F", "F", "F", "F", "F"},
          {"F", "F", "F", "F", "F"}}},
        // a string turns a set or real on its right into text, never on its left
        {sy_neop,
         cmp,
         {{"i:0", "i:1", "i:1", "F", "F"},
          {"i:1", "i:0", "i:1", "i:1", "i:1"},
          {"i:1", "i:1", "i:0", "F", "F"},
          {"F", "F", "F", "F", "F"},
          {"F", "F", "F", "F", "F"}}},
        {sy_containsop,
         cmp,
         {{"i:1", "i:0", "i:0", "F", "F"},
          {"i:0", "i:1", "i:0", "F", "F"},
          {"i:0", "i:0", "i:1", "F", "F"},
          {"F", "F", "F", "F", "F"},
          {"F", "F", "F", "F", "F"}}},
    };
    for (const pair_table &t : tables) check_table(t);
}

TEST(Operators, ComparisonResultsAndConversions) {
    // These cases fix which kind wins when the operands differ. S("10") < I(9) is 1 because the
    // comparison is by text, while I(10) < I(9) is 0 because two integers compare as numbers.
    // Lists compare element by element, and a longer list is greater than its own beginning: [a,
    // b] > [a]. A single value equals a list holding just that value, as [7] == 7 shows.
    const struct {
        int32_t token;
        sy_value left, right;
        const char *want;
    } cases[] = {
        {sy_ltop, S("10"), I(9), "i:1"}, // texts compared: "1" sorts before "9"
        {sy_ltop, I(10), I(9), "i:0"},
        {sy_leop, I(9), I(9), "i:1"},
        {sy_leop, I(10), I(9), "i:0"},
        {sy_gtop, S("b"), S("abc"), "i:1"},
        {sy_gtop, L({"a", "b"}), L({"a"}), "i:1"},
        {sy_ltop, L({"a", "b"}), L({"a", "c"}), "i:1"},
        {sy_eqop, S("cd"), C("dc"), "i:1"},
        {sy_eqop, C("dc"), S("cd"), "!Attempt to compare incompatible types"},
        {sy_eqop, S("7"), I(7), "i:1"},
        {sy_eqop, I(7), S("7"), "i:1"},
        {sy_eqop, S("2"), R(2.0), "i:1"},
        {sy_eqop, L({"7"}), I(7), "i:1"},
        {sy_eqop, S("a"), L({"a"}), "i:1"},
        {sy_eqop, L({"a", "b"}), L({"a", "b"}), "i:1"},
        {sy_neop, L({"a", "b"}), L({"a"}), "i:1"},
        {sy_eqop, I(-5), I(-5), "i:1"},
    };
    for (const auto &c : cases) EXPECT_EQ(apply(c.token, {c.left, c.right}), c.want) << c.token;
}

TEST(Operators, MatchTestsWithComparators) {
    // A match test answers with a position counted from 1, and 0 means no match. For a string on
    // the left it is the place of the match: "ll" starts at character 3 of "hello", and 34 at
    // digit 3 of 12345. For a list on the left it is the number of the element that matched, so
    // [abc, xyz] contains "Y" gives 2 under the casemap comparator. With lists on both sides a
    // match with any right element counts: [x, y, z] is [q, y] gives 2, the place of y on the
    // left.
    const int32_t octet = sy_octet_comparator, ascii = sy_ascii_comparator;
    const struct {
        int32_t token;
        sy_value left, right;
        int32_t comparator;
        const char *want;
    } cases[] = {
        {sy_containsop, S("hello"), S("ll"), octet, "i:3"},
        {sy_containsop, S("hello"), S("LL"), octet, "i:0"},
        {sy_containsop, S("hello"), S("LL"), ascii, "i:3"},
        {sy_contains_phraseop, S("hello"), S("LL"), 0, "i:3"}, // default casemap
        {sy_containsop, S("hello"), S("LL"), 0, "i:0"},        // default octet
        {sy_containsop, I(12345), I(34), octet, "i:3"},
        {sy_containsop, L({"abc", "xyz"}), S("Y"), ascii, "i:2"},
        {sy_containsop, L({"abc", "xyz"}), S("Y"), octet, "i:0"},
        {sy_matchesop, S("abc"), S("a*"), octet, "i:1"},
        {sy_matchesop, S("abc"), S("b*"), octet, "i:0"},
        {sy_matchesop, S("ABC"), S("a?c"), ascii, "i:1"},
        {sy_matchesop, L({"x", "abc"}), S("a*"), octet, "i:2"},
        {sy_isop, S("abc"), S("abc"), ascii, "i:1"},
        {sy_isop, S("abc"), S("ABC"), ascii, "i:0"}, // exact whatever the comparator
        {sy_isop, L({"x", "y", "z"}), L({"q", "y"}), octet, "i:2"},
        {sy_isop, I(5), S("5"), octet, "i:1"},
        {sy_matchesop, R(1.0), S("1"), octet, "!Attempt to compare incompatible types"},
        {sy_isop, S("a"), C("a"), octet, "!Attempt to compare incompatible types"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(apply(c.token, {c.left, c.right}, c.comparator), c.want) << c.token << " " << c.comparator;
}

TEST(Operators, UnaryAndLogicalOperators) {
    // The operand list is a vector so that a case can push none, one or two values; the short ones
    // reach the underflow checks. The expected strings show how text turns into a boolean: not
    // "Off" is 0, so "Off" counts as true, and not "yes" is 1, so "yes" counts as false. Lists
    // have no boolean value and are refused on either side.
    const struct {
        int32_t token;
        std::vector<sy_value> operands;
        const char *want;
    } cases[] = {
        {sy_bnotop, {I(0)}, "i:-1"},
        {sy_bnotop, {I(-2147483647 - 1)}, "i:2147483647"},
        {sy_bnotop, {S("1")}, "!Attempt to bitwise-not a noninteger value"},
        {sy_bnotop, {}, "!Interpreter stack underflow in bitwise-not"},
        {sy_notop, {S("Off")}, "i:0"},
        {sy_notop, {S("yes")}, "i:1"},
        {sy_notop, {L({"a"})}, "!Cannot convert list into boolean value"},
        {sy_boolop, {R(0.5)}, "i:1"},
        {sy_xorop, {I(3), S("t")}, "i:0"},
        {sy_xorop, {I(0), S("t")}, "i:1"},
        {sy_xorop, {C(""), R(0.0)}, "i:0"},
        {sy_xorop, {I(1), L({})}, "!Cannot convert list into boolean value"},
        {sy_addop, {I(1)}, "!Internal error: Interpreter stack underflow"},
        {sy_ltop, {}, "!Internal error: Interpreter stack underflow"},
        {sy_commaop, {L({"a"}), L({"b", "c"})}, "l:a,b,c"},
        {sy_commaop, {L({"a"}), S("b")}, "!Attempt to list-concatenate a nonlist value"},
        {sy_commaop, {I(1), L({"b"})}, "!Attempt to list-concatenate a nonlist value"},
    };
    for (const auto &c : cases) EXPECT_EQ(apply(c.token, c.operands), c.want) << c.token;
}

TEST(Operators, StringAndListLimits) {
    // 40000 + 25535 = 65535 characters is the longest result accepted, and one character more is
    // refused. The accepted case compares only the size, whose extra 2 is the "s:" prefix.
    std::string half(40000, 'a');
    EXPECT_EQ(apply(sy_addop, {S(half), S(std::string(25535, 'b'))}).size(), 2u + 65535u);
    EXPECT_EQ(apply(sy_addop, {S(half), S(std::string(25536, 'b'))}), "!Resultant string is too long");
    EXPECT_EQ(apply(sy_addop, {L({"a"}), S(std::string(8193, 'b'))}), "!String too long to convert to list");
    // Multiplying crosses the lists, so 9 and 8 elements would make 72, although neither operand
    // is large by itself. The or case below steps just past the limit with 64 + 1 = 65 elements.
    std::vector<std::string> nine(9, "e"), eight(8, "f");
    EXPECT_EQ(apply(sy_mulop, {L(nine), L(eight)}), "!List too large");
    EXPECT_EQ(apply(sy_borop, {L(std::vector<std::string>(64, "e")), I(1)}), "!List too large");
}

// ---- through the interpreter, on compiled text ----

boolean accept_no_name(void *, const vstring *, int32_t, int32_t *, vstring *reason) {
    // The texts given to eval hold only literals and operators, so neither this resolver nor
    // no_function should be reached. If one is, its reason shows up in the comparison and points
    // at the cause.
    initstrings(reason, "no names here");
    return false;
}
int32_t no_function(void *, int32_t, const vstring *, int32_t, int32_t, sy_fparams *, const char *, sy_value *,
                    vstring *reason) {
    initstrings(reason, "no functions here");
    return 0;
}

std::string eval(const std::string &text) {
    bigvstring source;
    biginitstring(&source, text.data(), static_cast<int32_t>(text.size()));
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason = vs("");
    // A compile error gets the prefix "parse: " and not "!", so it cannot pass for an evaluation
    // failure with the same text. Nothing is disposed on this path; the compile helper in
    // parser_test.cc checks that a failed parse leaves both pointers null.
    if (!sy_parse_expression(nullptr, &source, nullptr, true, 0, &exp, &list, &reason, accept_no_name))
        return "parse: " + str(reason);
    sy_value result;
    // The result is made a valid integer before the evaluation, so the dispose call below is given
    // an initialized value even when the evaluation stops early.
    sy_set_integer(&result, 0);
    // The text is built before the result and the expression are disposed, since show still reads
    // the value.
    std::string out = sy_eval_expression(nullptr, exp, no_function, nullptr, &result, &reason)
                          ? show(result)
                          : "!" + str(reason);
    sy_dispose_value(&result);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    return out;
}

TEST(Operators, CompiledExpressions) {
    // Addition and subtraction report a result outside 32 bits, while multiplication wraps: 65536
    // * 65536 is 2^32, whose low 32 bits are 0. Division rounds toward zero (7 / -2 is -3) and the
    // remainder takes the sign of the left operand. Shift counts use their low five bits, so 1 <<
    // 33 shifts by 1, and a right shift brings in zeros, so -1 >> 28 is 15. When paired lists
    // differ in length the shorter one starts again: {a, b} ^ {x, y, z} gives ax,by,az.
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"2147483647 + 1", "!Integer overflow"},
        {"-2147483647 - 2", "!Integer underflow"},
        {"0 + 0", "i:0"},
        {"-1 + -1", "i:-2"},
        {"5 - 0", "i:5"},
        {"5 - (-3)", "i:8"},
        {"65536 * 65536", "i:0"},
        {"7 / -2", "i:-3"},
        {"-7 % 2", "i:-1"},
        {"1 << 33", "i:2"},
        {"-1 >> 28", "i:15"},
        {"5 / 0", "!Attempt to divide by zero"},
        {"5 % 0", "!Attempt to divide by zero"},
        {"1 + \"a\"", "s:1a"},
        {"\"a\" * \"b\"", "s:ab"},
        {"1 ^ \"a\"", "s:1a"},
        {"\"a\" ^ \"a\"", "!Internal error: Attempt to bitwise-xor incompatible types"},
        {"\"10\" < 9", "i:1"},
        {"!\"Off\"", "i:0"},
        {"!\"yes\"", "i:1"},
        {"1 ^^ 0", "i:1"},
        {"\"t\" ^^ 1", "i:0"},
        {"{\"a\", \"b\"} + {\"x\", \"y\"}", "l:ax,by"},
        {"{\"a\", \"b\"} * {\"x\", \"y\"}", "l:ax,ay,bx,by"},
        {"{\"a\", \"b\"} ^ {\"x\", \"y\", \"z\"}", "l:ax,by,az"},
        {"{\"a\", \"b\"} | {\"x\", \"y\"}", "l:a,b,x,y"},
        {"{\"a\", \"b\"} + \"!\"", "l:a!,b!"},
        {"\"hello\" contains \"LL\"", "i:0"},
        {"\"hello\" contains :comparator \"i;ascii-casemap\" \"LL\"", "i:3"},
        {"\"hello\" contains_phrase \"LL\"", "i:3"},
        {"\"abc\" matches \"a?c\"", "i:1"},
        {"\"abc\" is \"abc\"", "i:1"},
        {"~0", "i:-1"},
        {"12 & 10 | 1", "i:9"},
        {"12 ^ 10", "i:6"},
    };
    for (const auto &c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
}

// ---- integers against a 64-bit model ----

// The model: exact arithmetic in 64 bits, wrapped or range-checked as the
// language defines; "" for the failures.
std::string model(int32_t token, int64_t a, int64_t b) {
    // Keeps the low 32 bits and reads them as a signed number: 2147483648 becomes -2147483648 and
    // 4294967296 becomes 0.
    auto wrap = [](int64_t x) { return "i:" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(x & 0xFFFFFFFF))); };
    auto ranged = [](int64_t x) {
        if (x > INT32_MAX) return std::string("!Integer overflow");
        if (x < INT32_MIN) return std::string("!Integer underflow");
        return "i:" + std::to_string(x);
    };
    switch (token) {
    // Both operands come from 32-bit values, so sums, differences and products (at most 2^62 in
    // size) are exact in 64 bits before they are checked or wrapped.
    case sy_addop: return ranged(a + b);
    case sy_subop: return ranged(a - b);
    case sy_mulop: return wrap(a * b);
    // The zero test must come first, since the division would otherwise be undefined in the model
    // itself.
    case sy_divop: return b == 0 ? "!Attempt to divide by zero" : wrap(a / b);
    case sy_modop: return b == 0 ? "!Attempt to divide by zero" : wrap(a % b);
    case sy_bandop: return wrap(a & b);
    case sy_borop: return wrap(a | b);
    case sy_bxorop: return wrap(a ^ b);
    // Only the low five bits of the count matter, for negative counts too: 33 shifts by 1, 32 by 0
    // and -1 by 31.
    case sy_lshiftop: return wrap(a << (b & 31));
    // The mask drops the sign extension to 64 bits, so zeros come in from the left: -1 becomes
    // 0xFFFFFFFF, and shifted by 28 it leaves 15.
    case sy_rshiftop: return wrap((a & 0xFFFFFFFF) >> (b & 31));
    case sy_ltop: return "i:" + std::to_string(a < b ? 1 : 0);
    case sy_geop: return "i:" + std::to_string(a >= b ? 1 : 0);
    case sy_eqop: return "i:" + std::to_string(a == b ? 1 : 0);
    // No result of apply reads "?", so a token added to the test without a case here fails at
    // once.
    default: return "?";
    }
}

TEST(Operators, IntegersAgreeWithA64BitModel) {
    const int32_t tokens[] = {sy_addop,  sy_subop,  sy_mulop,    sy_divop,    sy_modop, sy_bandop, sy_borop,
                              sy_bxorop, sy_lshiftop, sy_rshiftop, sy_ltop, sy_geop,  sy_eqop};
    // Uniform draws would hardly ever hit these values: the ends of the range, the divisors 0 and
    // -1, shift counts on both sides of 32, and 65536, whose square is exactly 2^32.
    const int32_t edges[] = {0, 1, -1, 2, -2, 31, 32, 33, INT32_MAX, INT32_MIN, INT32_MIN + 1, 65536, -65536};
    // The seed is fixed so that a failing pair comes up again on the next run with the same
    // library.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> small(-70, 70);
    std::uniform_int_distribution<int> pick(0, 3);
    auto draw = [&]() -> int32_t {
        // A quarter of the draws are edge values, a quarter lie between -70 and 70, and picks 2
        // and 3 both fall to the default, so half cover the full range.
        switch (pick(rng)) {
        case 0: return edges[static_cast<size_t>(rng() % std::size(edges))];
        case 1: return small(rng);
        default: return any(rng);
        }
    };
    for (int k = 0; k < 4000; ++k) {
        int32_t a = draw(), b = draw();
        for (int32_t token : tokens) {
            // The first mismatch ends the test, because a single wrong operator could otherwise
            // report thousands of pairs. The token and both operands in the message are enough to
            // repeat the case by hand.
            ASSERT_EQ(apply(token, {I(a), I(b)}), model(token, a, b))
                << vorl::sieve::sy_token_text(token) << " " << a << " " << b;
        }
    }
}

TEST(Operators, SmallestIntegerDividedByMinusOneDoesNotTrap) {
    // The true quotient, 2147483648, does not fit in 32 bits, and a plain 32-bit division of these
    // operands is undefined in C++ and faults on x86. The language wraps the quotient back to the
    // smallest integer and gives remainder 0.
    EXPECT_EQ(apply(sy_divop, {I(INT32_MIN), I(-1)}), "i:-2147483648");
    EXPECT_EQ(apply(sy_modop, {I(INT32_MIN), I(-1)}), "i:0");
    // 0 - INT32_MIN is 2147483648, one above the largest integer, and subtraction reports this
    // where division wraps.
    EXPECT_EQ(apply(sy_subop, {I(0), I(INT32_MIN)}), "!Integer overflow");
}

}  // namespace
}  // namespace vorl::test
