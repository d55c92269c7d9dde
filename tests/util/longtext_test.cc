// longtext_test.cc - appending to long texts and copying overflow chains.

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;

// The first characters sit inside the object in head, and overflow hangs off chain as separate
// nodes that the destructor gives back. Do not copy an instance: both copies would dispose the
// same chain.
struct LongText {
    bigvstring head;
    bigvstringl *chain = nullptr;

    explicit LongText(const std::string &text = "") { biginitstring(&head, text.data(), static_cast<int32_t>(text.size())); }
    ~LongText() { dispose_bigvstringl_list(&chain); }

    // Lengths, not terminators, bound each piece, and a null chain simply adds nothing to the
    // head.
    std::string text() const {
        std::string s(head.body, static_cast<size_t>(head.length));
        for (const bigvstringl *n = chain; n != nullptr; n = n->link)
            s.append(n->val.body, static_cast<size_t>(n->val.length));
        return s;
    }
    std::vector<int32_t> node_lengths() const {
        std::vector<int32_t> lengths;
        for (const bigvstringl *n = chain; n != nullptr; n = n->link) lengths.push_back(n->val.length);
        return lengths;
    }
};

// The separator rule, on a plain string.
void model_append(std::string &text, const std::string &piece, bool comma) {
    // An empty text gets no separator. The comma form ignores what the text ends with, so "a "
    // plus "b" gives "a , b"; the other form adds a blank unless one or a tab is already last. The
    // piece is not looked at, so appending "" to "a" still yields "a ".
    if (!text.empty()) {
        if (comma) text += ", ";
        else if (text.back() != ' ' && text.back() != '\t') text += ' ';
    }
    text += piece;
}

TEST(LongTextAppend, SeparatorRules) {
    struct Case {
        const char *before, *piece;
        bool comma;
        const char *after;
    } cases[] = {
        {"", "b", false, "b"},     {"a", "b", false, "a b"},  {"a ", "b", false, "a b"},
        {"a\t", "b", false, "a\tb"}, {"a", "b", true, "a, b"}, {"a ", "b", true, "a , b"},
        {"", "b", true, "b"},      {"a", "", false, "a "},
    };
    for (const Case &c : cases) {
        LongText t(c.before);
        vstring piece = vs(c.piece);
        append_vstring(&piece, &t.head, &t.chain, c.comma);
        EXPECT_EQ(t.text(), c.after) << "before \"" << c.before << "\" piece \"" << c.piece << "\"";
        // These texts fit in the head, so no node may be created for them.
        EXPECT_EQ(t.chain, nullptr);
    }
}

TEST(LongTextAppend, OverflowGoesIntoOneNewNode) {
    LongText t(std::string(8149, 'x') + " ");  // ends with a blank: no separator
    vstring piece = vs(std::string(100, 'y'));
    append_vstring(&piece, &t.head, &t.chain, false);
    // The head starts with 8149 + 1 = 8150 characters, so 42 of the 100 fill it up to 8192 and the
    // other 58 go into the node.
    EXPECT_EQ(t.head.length, 8192);
    EXPECT_EQ(std::string(t.head.body + 8150, 42), std::string(42, 'y'));
    // An assertion rather than an expectation, because the next lines dereference the chain.
    ASSERT_EQ(t.node_lengths(), std::vector<int32_t>{58});
    EXPECT_EQ(t.chain->link, nullptr);
    EXPECT_EQ(t.chain->index, nullptr);

    // A full last piece: the separator itself opens the next node.
    LongText full(std::string(8192, 'z'));
    bigvstring big;
    biginitstring(&big, std::string(8192, 'w').data(), 8192);
    append_bigvstring(&big, &full.head, &full.chain, true);
    // The two characters of ", " leave room for 8190 of the 8192 in the first node, so 2 spill
    // into a second.
    EXPECT_EQ(full.node_lengths(), (std::vector<int32_t>{8192, 2}));
    EXPECT_EQ(full.text(), std::string(8192, 'z') + ", " + std::string(8192, 'w'));
}

// Random appends of both widths against the string model; the last
// character of the last non-empty piece decides the separator even when
// empty pieces follow it.
TEST(LongTextAppend, MatchesModelOverRandomAppends) {
    // The fixed seed repeats the same appends on every run, so a failing round can be reproduced.
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        LongText t;
        std::string model;
        for (int step = 0; step < 30; ++step) {
            bool comma = rng() % 3 == 0;
            bool wide = rng() % 4 == 0;
            // Wide pieces have 0 to 8192 characters and narrow ones 0 to 252, so empty pieces
            // occur in both forms.
            size_t len = wide ? rng() % 8193 : rng() % 253;
            std::string piece(len, 'a');
            // Half of the four choices are a blank or a tab, so both outcomes of the separator
            // test come up often.
            for (char &c : piece) c = " \tab"[rng() % 4];
            if (wide) {
                bigvstring b;
                biginitstring(&b, piece.data(), static_cast<int32_t>(len));
                append_bigvstring(&b, &t.head, &t.chain, comma);
            } else {
                vstring v = vs(piece);
                append_vstring(&v, &t.head, &t.chain, comma);
            }
            model_append(model, piece, comma);
        }
        ASSERT_EQ(t.text(), model) << "round " << round;
        for (int32_t n : t.node_lengths()) EXPECT_LE(n, 8192);
    }
}

// A chain built by hand: one node per text, in order.
bigvstringl *make_chain(const std::vector<std::string> &texts) {
    // tail addresses the pointer to fill next, first head and then the link of the newest node,
    // which keeps the order without walking the chain. No texts give null; otherwise the caller
    // must dispose the list.
    bigvstringl *head = nullptr, **tail = &head;
    for (const std::string &t : texts) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        // The links are set by hand, and prev stays null in each node, so the chain can only be
        // followed forward.
        node->link = node->prev = nullptr;
        node->index = nullptr;
        biginitstring(&node->val, t.data(), static_cast<int32_t>(t.size()));
        *tail = node;
        tail = &node->link;
    }
    return head;
}

std::vector<std::string> chain_texts(const bigvstringl *n) {
    std::vector<std::string> texts;
    for (; n != nullptr; n = n->link) texts.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
    return texts;
}

TEST(LongTextCopyOver, CopiesEveryNodeAndFoldsCase) {
    bigvstringl *src = make_chain({"ABC", "DEF"});
    int marker;
    // Only the address of marker matters; its value is never set.
    src->index = &marker;

    for (bool lower : {true, false}) {
        bigvstringl *copy = nullptr;
        // The result is the total number of characters copied, here 3 + 3.
        EXPECT_EQ(copy_over(&copy, src, lower), 6);
        EXPECT_EQ(chain_texts(copy), lower ? (std::vector<std::string>{"abc", "def"})
                                           : (std::vector<std::string>{"ABC", "DEF"}));
        ASSERT_NE(copy, nullptr);
        // The copy needs nodes of its own: it is disposed in each pass, while src is read again
        // afterwards.
        EXPECT_NE(copy, src);
        EXPECT_EQ(copy->index, &marker);
        dispose_bigvstringl_list(&copy);
    }
    EXPECT_EQ(chain_texts(src), (std::vector<std::string>{"ABC", "DEF"}));

    // Starting from a non-null target shows that a null source resets it. The old nodes must
    // survive the call, since src still owns them and disposes them below.
    bigvstringl *copy = src;
    EXPECT_EQ(copy_over(&copy, nullptr, true), 0);
    EXPECT_EQ(copy, nullptr);
    dispose_bigvstringl_list(&src);
}

}  // namespace
