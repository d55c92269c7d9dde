// segstring_test.cc - slices packed into a storage list of vstringl nodes.
//
// The layout cases check where text lands (which node, which base, what
// space is given back); a long random run checks every live slice against a
// std::string model and the storage invariants after each operation.

#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/util/strings.h"

namespace {

vstring vs(const std::string &text) {
    vstring v;
    v.length = static_cast<int32_t>(text.size());
    memcpy(v.body, text.data(), text.size());
    return v;
}

std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

std::string run(size_t n, char c) { return std::string(n, c); }

class SegstringStorage : public ::testing::Test {
  protected:
    void TearDown() override { dispose_vstringl_list(&storage_); }

    segstring copy(const std::string &source) {
        segstring seg;
        vstring v = vs(source);
        copysegstring(&seg, &storage_, &v);
        return seg;
    }
    void cat(segstring *seg, const std::string &suffix) {
        vstring v = vs(suffix);
        catsegstring(seg, &storage_, &v);
    }
    static std::string read(const segstring &seg) {
        vstring v;
        segcopystring(&v, &seg);
        return text(v);
    }
    int nodes() const {
        int n = 0;
        for (vstringl *node = storage_; node != nullptr; node = node->link) ++n;
        return n;
    }

    vstringl *storage_ = nullptr;
};

TEST_F(SegstringStorage, EmptyTextGivesTheEmptySlice) {
    segstring seg = copy("");
    EXPECT_EQ(seg.link, nullptr);
    EXPECT_EQ(seg.base, 0);
    EXPECT_EQ(seg.length, 0);
    EXPECT_EQ(storage_, nullptr);
    cat(&seg, "");
    EXPECT_EQ(seg.link, nullptr);
    EXPECT_EQ(storage_, nullptr);

    vstring dest = vs("old");
    segcopystring(&dest, &seg);
    EXPECT_EQ(dest.length, 0);
    dest = vs("kept");
    segcatstring(&dest, &seg);
    EXPECT_EQ(text(dest), "kept");

    // Appending to the empty slice makes it as a copy would.
    cat(&seg, "abc");
    EXPECT_EQ(read(seg), "abc");
    EXPECT_EQ(seg.link, storage_);
    EXPECT_EQ(seg.base, 0);
}

TEST_F(SegstringStorage, TextsPackIntoTheHeadNode) {
    segstring a = copy(run(100, 'a'));
    segstring b = copy(run(100, 'b'));
    EXPECT_EQ(a.link, b.link);
    EXPECT_EQ(b.base, 100);
    EXPECT_EQ(nodes(), 1);
    segstring c = copy(run(52, 'c'));  // exactly fills the node
    EXPECT_EQ(c.link, a.link);
    EXPECT_EQ(storage_->val.length, 252);
    segstring d = copy("d");
    EXPECT_EQ(nodes(), 2);
    EXPECT_EQ(d.link, storage_);
    EXPECT_EQ(d.base, 0);
    EXPECT_EQ(storage_->link, a.link);
    EXPECT_EQ(read(a) + read(b) + read(c) + read(d), run(100, 'a') + run(100, 'b') + run(52, 'c') + "d");
}

TEST_F(SegstringStorage, TwoLongTextsLieInTwoNodes) {
    segstring a = copy(run(200, 'a'));
    segstring b = copy(run(200, 'b'));
    EXPECT_NE(a.link, b.link);
    EXPECT_EQ(b.link, storage_);
    EXPECT_EQ(nodes(), 2);
    EXPECT_EQ(read(a), run(200, 'a'));
    EXPECT_EQ(read(b), run(200, 'b'));
}

TEST_F(SegstringStorage, DeletingTheLastSliceGivesItsSpaceBack) {
    segstring a = copy(run(50, 'a'));
    segstring b = copy(run(60, 'b'));
    delsegstring(&b);
    EXPECT_EQ(b.link, nullptr);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(storage_->val.length, 50);
    segstring c = copy(run(70, 'c'));
    EXPECT_EQ(c.link, a.link);
    EXPECT_EQ(c.base, 50);

    // A slice that is not the last one leaves its node as it is.
    delsegstring(&a);
    EXPECT_EQ(storage_->val.length, 120);
    EXPECT_EQ(read(c), run(70, 'c'));
}

TEST_F(SegstringStorage, AppendingAtTheEndGrowsInPlace) {
    segstring a = copy("abc");
    segstring b = copy("def");
    cat(&b, "gh");
    EXPECT_EQ(b.link, a.link);
    EXPECT_EQ(b.base, 3);
    EXPECT_EQ(read(b), "defgh");
    EXPECT_EQ(storage_->val.length, 8);
}

// A slice that is not the last of its node moves to the end of the head
// node; its old copy stays where it was.
TEST_F(SegstringStorage, AppendingElsewhereMovesTheSlice) {
    segstring a = copy("abc");
    segstring b = copy("def");
    cat(&a, "XY");
    EXPECT_EQ(a.link, storage_);
    EXPECT_EQ(a.base, 6);
    EXPECT_EQ(read(a), "abcXY");
    EXPECT_EQ(read(b), "def");
    EXPECT_EQ(storage_->val.length, 11);
}

// The last slice of a node that cannot grow there moves to a fresh node,
// and its old space is given back.
TEST_F(SegstringStorage, AppendingBeyondTheNodeMovesAndGivesBack) {
    segstring a = copy(run(100, 'a'));
    segstring b = copy(run(140, 'b'));
    vstringl *old = storage_;
    cat(&b, run(20, 'c'));
    EXPECT_EQ(nodes(), 2);
    EXPECT_EQ(b.link, storage_);
    EXPECT_NE(b.link, old);
    EXPECT_EQ(b.base, 0);
    EXPECT_EQ(read(b), run(140, 'b') + run(20, 'c'));
    EXPECT_EQ(old->val.length, 100);
    EXPECT_EQ(read(a), run(100, 'a'));
}

TEST_F(SegstringStorage, SlicesAreCutAt252) {
    segstring a = copy(run(250, 'a'));
    cat(&a, "0123456789");
    EXPECT_EQ(read(a), run(250, 'a') + "01");
    vstring dest = vs(run(240, 'd'));
    segcatstring(&dest, &a);
    EXPECT_EQ(text(dest), run(240, 'd') + run(12, 'a'));
}

// Random copies, appends and deletions: every live slice keeps its model
// text, and no slice leaves its node's text or the storage list.
TEST_F(SegstringStorage, RandomRunKeepsEverySliceIntact) {
    std::mt19937 random(20240611);
    std::vector<segstring> slices;
    std::vector<std::string> models;
    auto random_text = [&] {
        int len = std::uniform_int_distribution<int>(0, 260)(random) % 253;
        if (random() % 2) len %= 40;  // mostly short tokens
        std::string out;
        for (int i = 0; i < len; ++i) out += static_cast<char>('!' + random() % 90);
        return out;
    };
    auto check = [&](size_t i, int step) {
        ASSERT_EQ(read(slices[i]), models[i]) << "step " << step << " slice " << i;
    };
    for (int step = 0; step < 3000; ++step) {
        int op = static_cast<int>(random() % 4);
        size_t i = slices.size();
        if (op == 0 || slices.empty()) {
            std::string t = random_text();
            slices.push_back(copy(t));
            models.push_back(t);
        } else {
            i = random() % slices.size();
            if (op == 3) {
                delsegstring(&slices[i]);
                models[i].clear();
            } else {
                std::string t = random_text();
                cat(&slices[i], t);
                models[i] = (models[i] + t).substr(0, 252);
            }
        }
        check(i, step);
        if (step % 50 != 49) continue;
        std::set<const vstringl *> list;
        for (vstringl *node = storage_; node != nullptr; node = node->link) {
            ASSERT_GE(node->val.length, 0);
            ASSERT_LE(node->val.length, 252);
            list.insert(node);
        }
        for (size_t j = 0; j < slices.size(); ++j) {
            check(j, step);
            if (slices[j].link == nullptr) continue;
            ASSERT_TRUE(list.count(slices[j].link)) << "step " << step;
            ASSERT_LE(slices[j].base + slices[j].length, slices[j].link->val.length);
        }
    }
    EXPECT_LT(nodes(), 3000);
}

TEST_F(SegstringStorage, DamagedSlicesReadAsEmpty) {
    segstring a = copy("abc");
    for (segstring bad : {segstring{a.link, -1, 2}, segstring{a.link, 250, 10},
                          segstring{a.link, 0, -3}, segstring{a.link, 2147483647, 2}}) {
        vstring dest = vs("x");
        segcopystring(&dest, &bad);
        EXPECT_EQ(dest.length, 0);
        segcatstring(&dest, &bad);
        EXPECT_EQ(dest.length, 0);
        delsegstring(&bad);
        EXPECT_EQ(bad.link, nullptr);
    }
    EXPECT_EQ(storage_->val.length, 3);
}

}  // namespace
