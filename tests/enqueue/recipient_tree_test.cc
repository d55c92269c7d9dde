// recipient_tree_test.cc - the per-channel recipient trees: every key of
// the order as a pair of records, random insertions checked against a
// model (a std::multiset over the order written again here) with the
// red-black rules after each one, keep-order mode, the copy counts by
// multiplicity and the debug output of an insertion.
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enqueue/recipient_fixture.h"
#include "support/debug_capture.h"
#include "vorl/address/alias.h"
#include "vorl/sieve/filter_file.h"

namespace vorl::test {
namespace {

// ---- the order, written again ----

int sgn(long d) { return (d > 0) - (d < 0); }
// Folds the ASCII letters alone, whatever the locale: A, 65, becomes a, 97, and bytes above 127
// stay as they are.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// A missing node and an empty text both give an empty string here, so a caller that must tell them
// apart has to test the pointer first, as model_shared does.
std::string str(const vstringl *n) {
    return n == nullptr ? std::string() : std::string(n->val.body, static_cast<size_t>(n->val.length));
}
std::string str(const segstring &s) {
    return s.link == nullptr ? std::string() : std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

// Character by character from the start or the end; on a common part the
// shorter text first.  Direction -3 folds until an at sign was passed.
int model_text(const std::string &a, const std::string &b, int direction) {
    const bool backward = direction < 0;
    // Directions 2 and -2 are left out, so they compare exactly.
    bool folded = direction == 1 || direction == -1 || direction == -3;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The bytes are taken as unsigned, so that those above 127 sort after ASCII even where
        // char is signed.
        unsigned char x = a[backward ? a.size() - 1 - i : i], y = b[backward ? b.size() - 1 - i : i];
        const bool at = x == '@';
        if (folded) x = fold(x), y = fold(y);
        if (x != y) return x < y ? -1 : 1;
        if (direction == -3 && at) folded = false;
    }
    return sgn(static_cast<long>(a.size()) - static_cast<long>(b.size()));
}

// A missing node comes before any present one, even one with an empty text. Two nodes with the
// same text are equal, and the comparison is forward and folded whatever the channel's direction
// is.
int model_shared(const vstringl *a, const vstringl *b) {
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return a == nullptr ? -1 : 1;
    return model_text(str(a), str(b), 1);
}

// Only the last character counts, so x@a* and y@b* fall into the same class 1 although their
// addresses differ. A missing node, an empty text and a text without a mark share class 0.
int model_class(const vstringl *v) {
    const std::string t = str(v);
    if (t.empty()) return 0;
    switch (t.back()) {
    case '*': return 1;
    case '&': return 2;
    case '^': return 3;
    case '\\': return 4;
    default: return 0;
    }
}

// std::less is used because it orders pointers to unrelated objects consistently, which a plain <
// does not promise. Which of two objects comes first can differ between runs.
template <typename T>
int model_identity(const T *a, const T *b) {
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return a == nullptr ? -1 : 1;
    return std::less<const T *>()(a, b) ? -1 : 1;
}

// The loop ends when both chains reach null together or run into the same link, from where on they
// are identical. Filters are compared by the address of exp, not by content, and a chain that ends
// early comes first.
int model_sieve(const mm_sieve *a, const mm_sieve *b) {
    for (; a != b; a = a->next, b = b->next) {
        if (a == nullptr || b == nullptr) return a == nullptr ? -1 : 1;
        if (a->exp != b->exp) return model_identity(a->exp, b->exp);
    }
    return 0;
}

// The position in this array is the rank of the key: the first that differs decides. Receipts
// count by bit 1 alone, so 276 and 278 are equal and 277 comes after both. The host is compared
// forward and folded, and only the address itself follows the direction.
int model_rank(const mm_address *a, const mm_address *b, int direction) {
    const int keys[] = {
        model_shared(a->envelope_from, b->envelope_from),
        model_shared(a->username, b->username),
        sgn(model_class(a->errors_to) - model_class(b->errors_to)),
        sgn(model_class(a->warnings_to) - model_class(b->warnings_to)),
        sgn((a->delivery_receipt & 1) - (b->delivery_receipt & 1)),
        sgn(model_class(a->reply_to) - model_class(b->reply_to)),
        model_shared(a->comments, b->comments),
        model_shared(a->priority, b->priority),
        model_shared(a->sensitivity, b->sensitivity),
        model_shared(a->importance, b->importance),
        model_shared(a->precedence, b->precedence),
        model_shared(a->deferred, b->deferred),
        model_shared(a->expiry, b->expiry),
        model_shared(a->conversion_tag, b->conversion_tag),
        model_identity(a->header_addition, b->header_addition),
        sgn(static_cast<long>(a->sequence_number) - b->sequence_number),
        model_text(str(a->host), str(b->host), 1),
        model_text(str(a->val), str(b->val), direction),
        model_sieve(a->sieve, b->sieve),
    };
    for (int k : keys)
        if (k != 0) return k;
    return 0;
}

// ---- the keys as pairs ----

class ChannelTree : public RecipientFixture {
  protected:
    // In-order walk below the head.
    std::vector<mm_address *> walk(const mm_address *h) {
        // The head is no record itself; its right link leads to the root. A missing head gives an
        // empty list, and the walk ends at the sentinel, not at null.
        std::vector<mm_address *> out;
        // A std::function, because the lambda has to name itself to recurse.
        std::function<void(mm_address *)> go = [&](mm_address *x) {
            if (x == c_->mm_zero_address) return;
            go(x->left);
            out.push_back(x);
            go(x->right);
        };
        if (h != nullptr) go(h->right);
        return out;
    }
    // The black height below x, or -1 when a red rule breaks.
    int black_height(const mm_address *x) {
        // The sentinel counts as one black node and must never be red. A black root with two red
        // leaves gives 1 for each leaf and 2 for the root.
        if (x == c_->mm_zero_address) return x->red ? -1 : 1;
        if (x->red && (x->left->red || x->right->red)) return -1;
        // Both sides must have the same black height, and a -1 from either is passed up to the
        // root, so one call checks the whole tree.
        const int l = black_height(x->left), r = black_height(x->right);
        if (l < 0 || l != r) return -1;
        return l + (x->red ? 0 : 1);
    }
    // Deques, because adding at the end leaves the earlier elements where they are, so the
    // pointers handed out stay good for the whole test.
    std::deque<mm_header_addition_record> additions_;
    std::deque<mm_expression> expressions_;
    std::deque<mm_sieve> sieves_;

    // Makes new links at each call, so two chains over the same expressions share no link and can
    // be equal only through exp. An empty list gives null.
    mm_sieve *chain(std::initializer_list<mm_expression *> exps) {
        mm_sieve *first = nullptr, **next = &first;
        for (mm_expression *e : exps) {
            mm_sieve &s = sieves_.emplace_back();
            s = mm_sieve{};
            s.exp = e;
            *next = &s;
            // next points at the link to be filled, first the local start and then the last
            // element's next, so the chain keeps the order of the list.
            next = &s.next;
        }
        return first;
    }
};

constexpr int kEither = 9;  // ordered by identity: some order, the same both ways round

TEST_F(ChannelTree, EachKeyDecidesInItsTurn) {
    mm_header_addition_record *h1 = &additions_.emplace_back(), *h2 = &additions_.emplace_back();
    mm_expression *e1 = &expressions_.emplace_back(), *e2 = &expressions_.emplace_back();
    // One node set on both records reaches the case of equal pointers, which text_pair cannot,
    // since it makes a separate node for each side.
    vstringl *shared = node("list-owner@example.com");
    using Set = std::function<void(mm_address *, mm_address *)>;
    struct Case {
        const char *what;
        Set set;
        int direction;
        int expected;
    };
    // Takes a pointer to the member to be set, so one helper serves every text key; a null text
    // leaves the key absent.
    auto text_pair = [this](vstringl *mm_address::*f, const char *x, const char *y) -> Set {
        return [=, this](mm_address *a, mm_address *b) {
            a->*f = x ? node(x) : nullptr;
            b->*f = y ? node(y) : nullptr;
        };
    };
    // Most rows differ in a single key. In the row on envelope from and user name the two keys
    // disagree: a before b gives -1 although z comes after y, so the earlier key must win. Private
    // against personal gives 1 because the texts are folded: p equals p, and r comes after e.
    const Case cases[] = {
        {"envelope from, folded", text_pair(&mm_address::envelope_from, "a@x", "B@x"), 2, -1},
        {"envelope from, none first", text_pair(&mm_address::envelope_from, nullptr, "a@x"), 2, -1},
        {"envelope from, same text in two nodes", text_pair(&mm_address::envelope_from, "A@x", "a@x"), 2, 0},
        {"envelope from, one node", [&](mm_address *a, mm_address *b) { a->envelope_from = b->envelope_from = shared; }, 2, 0},
        {"envelope from before user name",
         [&](mm_address *a, mm_address *b) {
             a->envelope_from = node("a"), b->envelope_from = node("b");
             a->username = node("z"), b->username = node("y");
         }, 2, -1},
        {"user name", text_pair(&mm_address::username, "joe", "jim"), 2, 1},
        {"errors-to, both *", text_pair(&mm_address::errors_to, "x@a*", "y@b*"), 2, 0},
        {"errors-to, * before &", text_pair(&mm_address::errors_to, "x@a*", "x@a&"), 2, -1},
        {"errors-to, none is class 0", text_pair(&mm_address::errors_to, nullptr, "x@a"), 2, 0},
        {"warnings-to, \\ after ^", text_pair(&mm_address::warnings_to, "w\\", "w^"), 2, 1},
        {"warnings-to, \\ after none", text_pair(&mm_address::warnings_to, "w\\", nullptr), 2, 1},
        {"receipt 276 and 277", [](mm_address *a, mm_address *b) { a->delivery_receipt = 276, b->delivery_receipt = 277; }, 2, -1},
        {"receipt 276 and 278", [](mm_address *a, mm_address *b) { a->delivery_receipt = 276, b->delivery_receipt = 278; }, 2, 0},
        {"reply-to", text_pair(&mm_address::reply_to, "r^", "r&"), 2, 1},
        {"comments", text_pair(&mm_address::comments, "abc", "ab"), 2, 1},
        {"priority", text_pair(&mm_address::priority, "Normal", "urgent"), 2, -1},
        {"sensitivity", text_pair(&mm_address::sensitivity, "Private", "personal"), 2, 1},
        {"importance", text_pair(&mm_address::importance, "high", "low"), 2, -1},
        {"precedence", text_pair(&mm_address::precedence, "list", "bulk"), 2, 1},
        {"deferred", text_pair(&mm_address::deferred, nullptr, "1 Jan 2030"), 2, -1},
        {"expiry", text_pair(&mm_address::expiry, "2 Jan 2030", "1 Jan 2030"), 2, 1},
        {"conversion tag", text_pair(&mm_address::conversion_tag, "a", "b"), 2, -1},
        {"header addition, none first", [&](mm_address *, mm_address *b) { b->header_addition = h1; }, 2, -1},
        {"header addition, by identity", [&](mm_address *a, mm_address *b) { a->header_addition = h1, b->header_addition = h2; }, 2, kEither},
        {"sequence number", [](mm_address *a, mm_address *b) { a->sequence_number = 2, b->sequence_number = 1; }, 2, 1},
        {"filter chain, none first", [&](mm_address *, mm_address *b) { b->sieve = chain({e1}); }, 2, -1},
        {"filter chain, same filters", [&](mm_address *a, mm_address *b) { a->sieve = chain({e1, e2}), b->sieve = chain({e1, e2}); }, 2, 0},
        {"filter chain, shorter first", [&](mm_address *a, mm_address *b) { a->sieve = chain({e1}), b->sieve = chain({e1, e2}); }, 2, -1},
        {"filter chain, by identity", [&](mm_address *a, mm_address *b) { a->sieve = chain({e1, e1}), b->sieve = chain({e1, e2}); }, 2, kEither},
    };
    for (const Case &k : cases) {
        // Both records have the same host and address, so they rank equal until set changes one of
        // the keys.
        mm_address *a = record("u@x.example", "x.example"), *b = record("u@x.example", "x.example");
        k.set(a, b);
        // Ranked both ways round, because a tree needs an order in which swapping the two sides
        // just turns the sign.
        const int got = rank_(nullptr, a, b, k.direction), back = rank_(nullptr, b, a, k.direction);
        // For keys ordered by identity the sign depends on where the objects lie in memory, so it
        // can only be required not to be 0; the comparison with the model below then fixes it.
        if (k.expected == kEither) EXPECT_NE(got, 0) << k.what;
        else EXPECT_EQ(got, k.expected) << k.what;
        EXPECT_EQ(back, -got) << k.what;
        EXPECT_EQ(got, model_rank(a, b, k.direction)) << k.what;
        // Neither record entered a tree, so the test frees them; their texts belong to the
        // fixture.
        free(a), free(b);
    }
}

TEST_F(ChannelTree, HostAndAddressInTheFiveDirections) {
    struct Case {
        const char *a_host, *b_host, *a, *b;
        int direction, expected;
    } cases[] = {
        {"X.Example", "x.example", "u@x", "u@x", -2, 0},  // the host is always forward and folded
        {"a.example", "b.example", "z@x", "a@x", 1, -1},  // the host decides before the address
        {"", "", "User@X", "user@x", 1, 0},
        {"", "", "User@X", "user@x", 2, -1},
        {"", "", "a@z", "b@y", -1, 1},
        {"", "", "b@Y", "a@y", -1, 1},
        {"", "", "a@X", "a@x", -2, -1},
        {"", "", "user@X.example", "user@x.example", -3, 0},
        {"", "", "User@x.example", "user@X.example", -3, -1},
        {"", "", "x.example", "a@x.example", -3, -1},  // a proper suffix first
    };
    // The expected values are written by hand and the model is held to them too, so that the
    // random test below rests on a checked model.
    for (const Case &k : cases) {
        mm_address *a = record(k.a, k.a_host), *b = record(k.b, k.b_host);
        EXPECT_EQ(rank_(nullptr, a, b, k.direction), k.expected) << k.a << " " << k.b << " " << k.direction;
        EXPECT_EQ(model_rank(a, b, k.direction), k.expected) << k.a << " " << k.b << " " << k.direction;
        free(a), free(b);
    }
    // An empty record plays the head. Passed as the first argument, it must come before any record
    // and after none, whatever its keys hold.
    mm_address *h = record(""), *a = record("a@x");
    EXPECT_EQ(rank_(h, h, a, 1), -1);
    EXPECT_EQ(rank_(h, a, h, 1), 1);
    EXPECT_EQ(rank_(h, a, a, 1), 0);
    free(h), free(a);
}

// ---- random insertions against the model ----

TEST_F(ChannelTree, RandomInsertionsMatchTheModelAndKeepTheColourRules) {
    // A fixed seed makes the run repeat, so a failure at step i can be met again.
    std::mt19937 rng(4242);
    vstringl *froms[] = {nullptr, node("owner@lists.example"), node("bounce@example.com")};
    // e1 and e2 carry the same closing mark, so they rank equal and give duplicates whose texts
    // differ.
    vstringl *errors[] = {nullptr, node("e1@example.com*"), node("e2@example.com*"), node("e3@example.com^")};
    mm_expression *e1 = &expressions_.emplace_back(), *e2 = &expressions_.emplace_back();
    mm_sieve *chains[] = {nullptr, chain({e1}), chain({e2}), chain({e1, e2})};
    const char *hosts[] = {"", "relay.example", "Relay.Example"};
    const int receipts[] = {276, 277, 278};
    for (int direction : {1, 2, -1, -2, -3}) {
        // Gives each direction a channel of its own: 1, 2, -1, -2 and -3 go to 5, 6, 3, 2 and 1. A
        // tree built under one direction would be out of order under another.
        const int index = 1 + (direction + 3) % kChannels;
        // Set before the first insertion, since the order must stay the same as long as the tree
        // holds records.
        channel(index)->sortdirection = direction;
        auto less = [direction](const mm_address *a, const mm_address *b) { return model_rank(a, b, direction) < 0; };
        std::multiset<mm_address *, decltype(less)> model(less);
        std::vector<mm_address *> loose;  // records found equal stay with the test
        for (int i = 0; i < 600; ++i) {
            // Each key leaves its usual value one time in four, so that
            // duplicates are met and every key gets to decide.
            auto pick = [&rng](int n) { return rng() % 4 == 0 ? 1 + static_cast<int>(rng() % (n - 1)) : 0; };
            std::string address = "user" + std::to_string(rng() % 12) + "@Host" + std::to_string(pick(3)) + ".example";
            // About one letter in 32 turns to upper case, so some addresses differ by case alone:
            // equal under direction 1, different under direction 2.
            for (char &ch : address)
                if (rng() % 32 == 0) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
            mm_address *r = record(address, hosts[pick(3)]);
            r->envelope_from = froms[pick(3)];
            r->errors_to = errors[pick(4)];
            r->delivery_receipt = receipts[pick(3)];
            r->sequence_number = pick(2);
            r->sieve = chains[pick(4)];
            // Looked up before the insertion, so that r cannot be found as its own equal. The
            // model holds at most one record of a rank, because equal ones are not added to it.
            auto equal = model.find(r);
            mm_address *got = insert_(c_, &head(index), r, channel(index));
            if (equal != model.end()) {
                EXPECT_EQ(got, *equal) << "the record already there is returned";
                loose.push_back(r);
            } else {
                // Ends the test on a mismatch, since the tree and the model would hold different
                // records from here on.
                ASSERT_EQ(got, nullptr);
                model.insert(r);
            }
            // Compares the pointers themselves, so it catches a lost or doubled record as well as
            // a wrong order; running after each insertion, it names the step that broke the tree.
            ASSERT_EQ(walk(head(index)), std::vector<mm_address *>(model.begin(), model.end())) << i;
            const mm_address *root = head(index)->right;
            ASSERT_FALSE(root->red) << i;
            // Any broken colour rule gives -1, so a value above 0 means that the whole tree keeps
            // them.
            ASSERT_GT(black_height(root), 0) << i;
            // A record just inserted must find itself, and a duplicate must find the record that
            // was there before it.
            EXPECT_EQ(find(c_, head(index), r, channel(index)), got == nullptr ? r : got);
        }
        EXPECT_GT(loose.size(), 10u) << "duplicates were met";
        // Fewer than 500 duplicates among 600 means that at least 101 records went into the tree,
        // enough for the colour rules to be put to work.
        EXPECT_LT(loose.size(), 500u);
        for (mm_address *r : loose) free(r);
        // The sentinel is shared by every tree of the context, so a colour or link left on it by
        // one insertion would spoil the others.
        EXPECT_FALSE(c_->mm_zero_address->red);
        EXPECT_EQ(c_->mm_zero_address->left, c_->mm_zero_address);
    }
}

TEST_F(ChannelTree, SortedAndReversedArrivalsStayBalanced) {
    for (bool reversed : {false, true}) {
        const int index = reversed ? 2 : 1;
        // Arrivals in order are the worst case for a tree without balancing, which would become a
        // chain 1024 deep.
        for (int i = 0; i < 1024; ++i) {
            char a[32];
            // The zeros in front make the text order follow the numbers: u00009 comes before
            // u00010, while u9 would come after u10.
            snprintf(a, sizeof a, "u%05d@x", reversed ? 1023 - i : i);
            ASSERT_EQ(insert_(c_, &head(index), record(a), channel(index)), nullptr);
        }
        ASSERT_EQ(walk(head(index)).size(), 1024u);
        // Depth of a red-black tree of n nodes is at most 2 log2(n + 1).
        std::function<int(const mm_address *)> depth = [&](const mm_address *x) {
            return x == c_->mm_zero_address ? 0 : 1 + std::max(depth(x->left), depth(x->right));
        };
        // 2 log2(1025) is just over 20, so 20 is the largest whole depth allowed.
        EXPECT_LE(depth(head(index)->right), 20);
        EXPECT_GT(black_height(head(index)->right), 0);
    }
}

// ---- keep-order mode, copy counts, debug output ----

TEST_F(ChannelTree, KeepOrderListsEveryRecordInArrival) {
    c_->mm_keep_order = TRUE;
    // a and d have the same address; in a tree d would be returned as a duplicate, but here it
    // must be listed as well.
    mm_address *a = record("same@x"), *b = record("other@x"), *d = record("same@x");
    for (mm_address *r : {a, b, d}) ASSERT_EQ(insert_(c_, &head(1), r, channel(1)), nullptr);
    EXPECT_EQ(head(1)->right, a);
    EXPECT_EQ(a->right, b);
    EXPECT_EQ(b->right, d);
    EXPECT_EQ(d->right, c_->mm_zero_address);
    EXPECT_EQ(head(1)->left, d) << "the head keeps the last record";
    // a is in the list, yet a lookup in this mode finds nothing, so every arrival is taken as new.
    EXPECT_EQ(find(c_, head(1), a, channel(1)), nullptr);
    EXPECT_EQ(find(c_, head(2), a, channel(2)), nullptr) << "no head yet";
}

TEST_F(ChannelTree, KeepOrderSwitchedOnLateAppendsAfterTheTree) {
    // b, a and d go in while the tree is still ordered; c@x and a0@x arrive after the switch and
    // must not be sorted in among them.
    mm_address *b = record("b@x"), *a = record("a@x"), *d = record("d@x"), *z = record("c@x"), *y = record("a0@x");
    for (mm_address *r : {b, a, d}) ASSERT_EQ(insert_(c_, &head(1), r, channel(1)), nullptr);
    c_->mm_keep_order = TRUE;
    for (mm_address *r : {z, y}) ASSERT_EQ(insert_(c_, &head(1), r, channel(1)), nullptr);
    EXPECT_EQ(walk(head(1)), (std::vector<mm_address *>{a, b, d, z, y}))
        << "the tree in its order, then the later records in arrival";
    EXPECT_EQ(head(1)->left, y);
    // The rightmost record ends at the sentinel, so the appended record has to be linked to that
    // record; linked to the sentinel, it would appear at the end of every tree.
    EXPECT_EQ(c_->mm_zero_address->right, c_->mm_zero_address) << "the sentinel is left alone";
}

TEST_F(ChannelTree, CopyCountsFollowTheMultiplicity) {
    struct Case {
        int32_t multiplicity;
        bool alternate_queue;
        int32_t copies;
    } cases[] = {{single_, false, 3}, {multiple, false, 1}, {single_system, false, 1}, {single_, true, 3}};
    // total runs on over the cases because the context is not reset: it stands at 3, 4, 5 and 8.
    int32_t index = 1, total = 0;
    for (const Case &k : cases) {
        mm_channel *ch = channel(index);
        ch->multiplicity = k.multiplicity;
        ch->alt_queue_dir = k.alternate_queue ? 1 : -1;
        // Taken before the insertions, so that the difference below shows the share of this
        // channel alone.
        const int32_t standard = c_->mm_std_copy_estimate;
        for (const char *a : {"a@x", "b@x", "c@x"}) ASSERT_EQ(insert_(c_, &head(index), record(a), ch), nullptr);
        mm_address *again = record("b@x");
        EXPECT_NE(insert_(c_, &head(index), again, ch), nullptr);
        free(again);  // an equal record counts nothing
        total += k.copies;
        EXPECT_EQ(c_->mm_copy_estimate, total) << index;
        // Copies for an alternate queue still count in the overall estimate, but they move from
        // the standard estimate to the channel's own.
        EXPECT_EQ(c_->mm_std_copy_estimate - standard, k.alternate_queue ? 0 : k.copies) << index;
        EXPECT_EQ(c_->mm_chan_copy_estimate[index], k.alternate_queue ? k.copies : 0) << index;
        ++index;
    }
}

TEST_F(ChannelTree, DebugAboveFivePrintsTheTreeAroundAnInsertion) {
    debug_capture capture;
    // 5 is the highest level that must stay silent. The record filed here also gives the later
    // printout a tree that is not empty.
    c_->mm_context_debug = 5;
    ASSERT_EQ(insert_(c_, &head(1), record("quiet@x"), channel(1)), nullptr);
    EXPECT_EQ(capture.text(), "");
    c_->mm_context_debug = 6;
    ASSERT_EQ(insert_(c_, &head(1), record("loud@x"), channel(1)), nullptr);
    const std::string out = capture.text();
    const size_t before = out.find("mm_wadr2 address tree prior to insert:\n");
    const size_t record_ = out.find("mm_wadr2 address new address prior to insert:\n");
    const size_t after = out.find("mm_wadr2 address tree after insert:\n");
    // A text that is not found gives npos, the largest value, which could pass one of the order
    // checks below, so the test ends here instead.
    ASSERT_NE(before, std::string::npos) << out;
    ASSERT_NE(record_, std::string::npos) << out;
    ASSERT_NE(after, std::string::npos) << out;
    EXPECT_LT(before, record_);
    EXPECT_LT(record_, after);
    // The search starts at the heading of the new record, so a match in the tree printed before it
    // would not count.
    EXPECT_NE(out.find(" loud@x\n", record_), std::string::npos) << out;
    EXPECT_NE(out.find(" quiet@x\n", after), std::string::npos) << out;
}

}  // namespace
}  // namespace vorl::test
