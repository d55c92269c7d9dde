// inline_options_test.cc - parsing inline NAME=value text into option lists.
//
// Fixed texts check the quoting, comment and separator rules; a generated
// run of items, written here with quotes, escapes and comments from known
// names and values, must parse back to exactly those items, with values
// long enough to cross storage nodes and chains.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "option_value.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;

using Item = std::pair<std::string, std::string>;

using vorl::test::value_of;

std::vector<Item> items_of(const option *list) {
    std::vector<Item> out;
    for (const option *o = list; o != nullptr; o = o->link) {
        EXPECT_FALSE(o->groupname);
        EXPECT_EQ(o->optpart, -1);
        EXPECT_EQ(o->charvallen, 0);
        out.emplace_back(vorl::test::str(o->optname), value_of(o));
    }
    return out;
}

// Parses the lines, the first starting afresh.
std::vector<Item> parse(const std::vector<std::string> &lines, option **list) {
    vstring_option_state state;
    *list = reinterpret_cast<option *>(0x1);  // a stale head is replaced
    bool first = true;
    for (const std::string &l : lines) {
        vstring line = vs(l);
        vstring_options(&line, first ? TRUE : FALSE, list, &state);
        first = false;
    }
    return items_of(*list);
}

struct Case {
    std::vector<std::string> lines;
    std::vector<Item> want;
};

TEST(InlineOptions, QuotingCommentsAndSeparators) {
    const std::string long_name(85, 'n');
    const Case cases[] = {
        {{"in-type=text; in-subtype=plain"}, {{"in-type", "text"}, {"in-subtype", "plain"}}},
        {{"a = b c"}, {{"a", "bc"}}},
        {{"a=\"b c\""}, {{"a", "b c"}}},
        {{"a=\"x;y\""}, {{"a", "x;y"}}},
        {{"a=x\\;y"}, {{"a", "x;y"}}},
        {{"a=1 (comment (nested) here) ;b=2"}, {{"a", "1"}, {"b", "2"}}},
        {{"a=\"first ", "second\""}, {{"a", "first second"}}},
        {{"a=1 (open", " comment) ;b=2"}, {{"a", "1"}, {"b", "2"}}},
        {{"=x"}, {{"", "x"}}},
        {{"a=1;;b=2"}, {{"a", "1"}, {"b", "2"}}},
        {{long_name + "=v"}, {{std::string(80, 'n'), "v"}}},
        {{"a=b=c"}, {{"a", "b=c"}}},
        {{"a=<x,y:z>)"}, {{"a", "xyz"}}},
        {{"a=(\\) still comment)b"}, {{"a", "b"}}},
        {{"\"odd name\"=\\\"q"}, {{"odd name", "\"q"}}},
        {{"flag"}, {{"flag", ""}}},
        {{"a=", ""}, {{"a", ""}}},
    };
    for (const Case &k : cases) {
        option *list = nullptr;
        EXPECT_EQ(parse(k.lines, &list), k.want) << k.lines[0];
        dispose_options(&list);
    }
}

TEST(InlineOptions, LookupsSkipTheNamelessRecord) {
    option *list = nullptr;
    parse({"=hidden; a=1; A=2"}, &list);
    vstring val, name = vs("a");
    ASSERT_TRUE(get_option_string(&list, &name, &val));
    EXPECT_EQ(vorl::test::str(val), "1");
    hash_options(list);
    ASSERT_TRUE(get_option_string(&list, &name, &val));
    EXPECT_EQ(vorl::test::str(val), "1");
    dispose_options(&list);
}

// A node holding more than 8,172 characters when an item ends is left: the
// next value starts a new chain of its own.
TEST(InlineOptions, FullNodeStartsANewChain) {
    for (int first_len : {8172, 8173}) {
        option *list = nullptr;
        vstring_option_state state;
        bigvstring line;
        const std::string text = "a=" + std::string(static_cast<size_t>(first_len), 'x') + ";b=1";
        biginitstring(&line, text.data(), static_cast<int32_t>(text.size()));
        bigvstring_options(&line, TRUE, &list, &state);
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list->link, nullptr);
        const option *b = list->link;
        EXPECT_EQ(value_of(b), "1");
        if (first_len == 8172) {
            EXPECT_EQ(b->optvalptr, list->optvalptr);
            EXPECT_EQ(b->optvalbase, 8172);
        } else {
            EXPECT_NE(b->optvalptr, list->optvalptr);
            EXPECT_EQ(b->optvalbase, 0);
            EXPECT_EQ(b->optvalptr->prev, nullptr);  // b owns the new chain
        }
        dispose_options(&list);
    }
}

// Writes one item as inline text that must read back as the item.
std::string encode(const Item &item, std::mt19937 &rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto put = [&](const std::string &s) {
        std::string out;
        for (char c : s) {
            const bool special = std::string("\\\"();= \t),:<>").find(c) != std::string::npos;
            if (special || pick(10) == 0)
                out += std::string("\\") + c;
            else
                out += c;
            if (pick(40) == 0) out += pick(2) ? " " : "(a (nested) comment)";
        }
        return out;
    };
    std::string text = put(item.first) + (pick(2) ? " = " : "=");
    if (pick(3) == 0) {
        std::string quoted = "\"";
        for (char c : item.second) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        text += quoted + "\"";
    } else {
        text += put(item.second);
    }
    return text + (pick(2) ? " ; " : ";");
}

TEST(InlineOptions, GeneratedItemsReadBackAcrossLinesAndNodes) {
    std::mt19937 rng(1118);
    const std::string alphabet = "abcXYZ019-_.;=\"\\() ,:<>\t!#";
    std::vector<Item> items;
    for (int i = 0; i < 300; ++i) {
        std::string name = "n" + std::to_string(i), value;
        const int len = i % 50 == 7 ? 9000 : static_cast<int>(rng() % 400);  // some values span nodes
        for (int k = 0; k < len; ++k) value += alphabet[rng() % alphabet.size()];
        items.emplace_back(name, value);
    }
    std::string all;
    for (const Item &item : items) all += encode(item, rng);
    // Fed in pieces of random lengths, so quotes, escapes and comments run
    // across the line ends.
    std::vector<std::string> pieces;
    for (size_t at = 0; at < all.size();) {
        const size_t n = 1 + rng() % 252;
        pieces.push_back(all.substr(at, n));
        at += n;
    }
    option *list = nullptr;
    EXPECT_EQ(parse(pieces, &list), items);
    int crossing = 0;
    for (const option *o = list; o != nullptr; o = o->link)
        crossing += o->optvallen > 0 && o->optvalbase + o->optvallen > o->optvalptr->val.length;
    EXPECT_GE(crossing, 1);  // values ran on into linked nodes
    dispose_options(&list);

    // The same text through the long-string form.
    vstring_option_state state;
    bool first = true;
    for (size_t at = 0; at < all.size(); at += BIGVSTRING_CAPACITY) {
        bigvstring line;
        const std::string piece = all.substr(at, BIGVSTRING_CAPACITY);
        biginitstring(&line, piece.data(), static_cast<int32_t>(piece.size()));
        bigvstring_options(&line, first ? TRUE : FALSE, &list, &state);
        first = false;
    }
    EXPECT_EQ(items_of(list), items);
    dispose_options(&list);
}

}  // namespace
