// lists_test.cc - list combination: the four modes, the empty cases, the
// pairing of elements by attribute character, the size limit and the
// attribute rule of append.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_operators.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

using vorl::sieve::listcat;
using vorl::sieve::sy_node_attr;
using vorl::sieve::SY_LIST_APPEND;
using vorl::sieve::SY_LIST_CROSS;
using vorl::sieve::SY_LIST_CYCLE;
using vorl::sieve::SY_LIST_PAIRWISE;

// A list written "attr:text text ..." where each element may carry its own
// attribute as "text/attr"; the list attribute is blank when the prefix is
// absent.
sy_value make(const std::string &spec) {
    sy_value v{};
    v.tvalue = sy_list_type;
    v.un.lvalue = nullptr;
    v.un.llength = 0;
    v.un.lattr = ' ';
    std::string rest = spec;
    if (rest.size() >= 2 && rest[1] == ':') {
        v.un.lattr = rest[0];
        rest = rest.substr(2);
    }
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find(' ', at);
        if (end == std::string::npos) end = rest.size();
        std::string element = rest.substr(at, end - at);
        char attr = ' ';
        if (element.size() >= 2 && element[element.size() - 2] == '/') {
            attr = element.back();
            element.resize(element.size() - 2);
        }
        if (element == "-") element.clear();
        vorl::sieve::sy_list_append(&v, element, attr);
        at = end + 1;
    }
    return v;
}

// The elements as "text/attr" joined by spaces, then "#count", then the
// list attribute in brackets when not blank.
std::string describe(const sy_value &v) {
    std::string out;
    for (const bigvstringl *n = v.un.lvalue; n != nullptr; n = n->link) {
        if (!out.empty()) out += ' ';
        out += std::string(n->val.body, static_cast<size_t>(n->val.length));
        if (sy_node_attr(n) != ' ') out += std::string("/") + sy_node_attr(n);
    }
    out += " #" + std::to_string(v.un.llength);
    if (v.un.lattr != ' ') out += std::string(" [") + v.un.lattr + "]";
    return out;
}

struct Outcome {
    bool ok;
    std::string result;
    std::string reason;
};

Outcome combine(sy_value left, sy_value right, int32_t mode) {
    vstring reason = vs("");
    bool ok = listcat(&left.un.lvalue, &left.un.lattr, &left.un.llength, &right.un.lvalue, right.un.lattr,
                      right.un.llength, mode, &reason);
    EXPECT_EQ(right.un.lvalue, nullptr) << "the right list is always consumed";
    Outcome out{ok, describe(left), ok ? "" : str(reason)};
    sy_dispose_value(&left);
    return out;
}

TEST(Lists, ModesAndTheirPairing) {
    const struct {
        const char *left, *right;
        int32_t mode;
        const char *want;
    } cases[] = {
        {"a b", "x y", SY_LIST_PAIRWISE, "ax by #2"},
        {"a b", "x y", SY_LIST_CROSS, "ax ay bx by #4"},
        {"a b", "x y", SY_LIST_CYCLE, "ax by #2"},
        {"a b", "x y", SY_LIST_APPEND, "a b x y #4"},
        {"a b c", "x", SY_LIST_CYCLE, "ax bx cx #3"},
        {"a b", "x y z", SY_LIST_CYCLE, "ax by az #3"},
        {"a b c", "1 2 3 4 5", SY_LIST_PAIRWISE, "a1 b2 c3 #3"},
        {"a b c", "1 2 3 4 5", SY_LIST_CROSS, "a1 a2 a3 a4 a5 b1 b2 b3 b4 b5 c1 c2 c3 c4 c5 #15"},
        // the empty cases, in every mode
        {"a b", "", SY_LIST_APPEND, "a b #2"},
        {"a b", "", SY_LIST_CROSS, "a b #2"},
        {"", "x y", SY_LIST_APPEND, "x y #2"},
        {"", "x y", SY_LIST_PAIRWISE, "x y #2"},
        {"", "", SY_LIST_CYCLE, " #0"},
        // an empty element pairs like any other
        {"- b", "x", SY_LIST_CROSS, "x bx #2"},
        // a blank list pairs all its elements as blank, whatever they carry
        {"a/! b/?", "x", SY_LIST_PAIRWISE, "ax #1"},
        {"a/! b/?", "x y", SY_LIST_CROSS, "ax ay bx by #4"},
    };
    for (const auto &c : cases) {
        Outcome out = combine(make(c.left), make(c.right), c.mode);
        EXPECT_TRUE(out.ok) << c.left << " | " << c.right << ": " << out.reason;
        EXPECT_EQ(out.result, c.want) << c.left << " | " << c.right << " mode " << c.mode;
    }
}

TEST(Lists, AttributesSelectTheRowsOfThePairTable) {
    const struct {
        const char *left, *right;
        int32_t mode;
        const char *want;
    } cases[] = {
        // results follow the table's rows ("!" before "+"), not the list order
        {"+:p/+ q/!", "x", SY_LIST_CYCLE, "qx/! px/+ #2 [+]"},
        {"+:a/! b/+", "x", SY_LIST_CROSS, "ax/! bx/+ #2 [+]"},
        // a foreign attribute in a non-blank list is dropped, in every mode
        {"!:a/? b/!", "x", SY_LIST_PAIRWISE, "bx/! #1 [!]"},
        {"!:a/? b/!", "x", SY_LIST_CROSS, "bx/! #1 [!]"},
        {"!:a/? b/!", "x", SY_LIST_CYCLE, "bx/! #1 [!]"},
        // a character of 128 or more counts as itself minus 128
        {"!:a/\xA1 b/?", "x", SY_LIST_CROSS, "ax/! #1 [!]"},
        // left blank, right not: the right element's class gives the result
        {"a", "!:x/! y/+ z w/*", SY_LIST_CROSS, "ax/! ay/+ az aw/* #4"},
        // neither blank: "*" pairs with "!" and "+", blank only with blank or "*"
        {"*:a/* b/!", "!:x/! y/*", SY_LIST_CROSS, "bx/! by/! ax/! ay/* #4 [*]"},
        {"+:a b/+", "+:x/* y", SY_LIST_CROSS, "bx/+ ay ax #3 [+]"},
        // no row pairs "!" with "+": nothing is made
        {"!:a/!", "+:x/+", SY_LIST_CROSS, " #0 [!]"},
    };
    for (const auto &c : cases) {
        Outcome out = combine(make(c.left), make(c.right), c.mode);
        EXPECT_TRUE(out.ok) << c.left << " | " << c.right << ": " << out.reason;
        EXPECT_EQ(out.result, c.want) << c.left << " | " << c.right << " mode " << c.mode;
    }
}

TEST(Lists, AppendTakesTheRightAttributeOnlyWhenTheLeftIsBlank) {
    EXPECT_EQ(combine(make("a"), make("!:x"), SY_LIST_APPEND).result, "a x #2 [!]");
    EXPECT_EQ(combine(make("+:a"), make("!:x"), SY_LIST_APPEND).result, "a x #2 [+]");
    EXPECT_EQ(combine(make("+:a"), make("x"), SY_LIST_APPEND).result, "a x #2 [+]");
    // append keeps every element, foreign attributes included
    EXPECT_EQ(combine(make("+:a/?"), make("x/%"), SY_LIST_APPEND).result, "a/? x/% #2 [+]");
}

TEST(Lists, CountsPastTheLimitThenFails) {
    auto many = [](int n, char c) {
        std::string s;
        for (int k = 0; k < n; ++k) s += std::string(k ? " " : "") + c;
        return s;
    };
    Outcome ok = combine(make(many(8, 'a')), make(many(8, 'b')), SY_LIST_CROSS);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.result.substr(ok.result.size() - 3), "#64");

    const struct {
        int left, right;
        int32_t mode;
        int32_t count;
    } over[] = {
        {9, 8, SY_LIST_CROSS, 72},
        {65, 1, SY_LIST_CYCLE, 65},
        {65, 70, SY_LIST_PAIRWISE, 65},
        {40, 25, SY_LIST_APPEND, 40}, // append leaves the left list as it was
    };
    for (const auto &c : over) {
        Outcome out = combine(make(many(c.left, 'a')), make(many(c.right, 'b')), c.mode);
        EXPECT_FALSE(out.ok) << c.left << " x " << c.right;
        EXPECT_EQ(out.reason, "List too large");
        EXPECT_NE(out.result.find("#" + std::to_string(c.count)), std::string::npos) << out.result;
    }
}

TEST(Lists, ElementTextsAreCutAt8192) {
    std::string big(8000, 'a');
    sy_value left = make("x"), right = make("y");
    sy_dispose_value(&left);
    left = make("");
    vorl::sieve::sy_list_append(&left, big);
    vorl::sieve::sy_list_append(&right, std::string(500, 'b'));
    Outcome out = combine(left, right, SY_LIST_CROSS);
    ASSERT_TRUE(out.ok) << out.reason;
    // 8000 a then y, and 8000 a then 192 b
    EXPECT_EQ(out.result, big + "y " + big + std::string(192, 'b') + " #2");
}

TEST(Lists, LargeCrossProductStaysWithinTheLimitCheaply) {
    // 1000 x 1000 pairs are counted, only 64 made; the run stays short.
    std::string a, b;
    for (int k = 0; k < 1000; ++k) {
        a += (k ? " " : "") + std::string("a");
        b += (k ? " " : "") + std::string("b");
    }
    Outcome out = combine(make(a), make(b), SY_LIST_CROSS);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.reason, "List too large");
    EXPECT_NE(out.result.find("#1000000"), std::string::npos);
}

}  // namespace
}  // namespace vorl::test
