// store_test.cc - the stored form of a text list: slots laid out here from
// the layout alone, compared with the library's, and code compiled for a
// store run over that buffer after the list itself is gone.
#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::str;
using vorl::test::vs;

namespace {

// Slot n (creation order; the list's last node is 0) at n x 512: link (the
// next older node's slot offset, all ones for none), prev (all ones),
// index (0), length, as 32-bit little-endian words, then the text.
std::vector<char> lay_by_hand(const vstringl *list) {
    // The head is the newest node, so following link visits slots from the highest number down to
    // 0; the nodes are gathered first because the count must be known before any can be numbered.
    std::vector<const vstringl *> newest_first;
    for (const vstringl *n = list; n != nullptr; n = n->link) newest_first.push_back(n);
    size_t count = newest_first.size();
    std::vector<char> out(count * 512, 0);
    for (size_t k = 0; k < count; ++k) {
        // With three nodes, k = 0 lands in slot 2 at byte 1024 with link word 512, and k = 2 lands
        // in slot 0 with a link of all ones.
        size_t number = count - 1 - k;
        uint32_t words[4] = {number == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>((number - 1) * 512), 0xFFFFFFFFu, 0,
                             static_cast<uint32_t>(newest_first[k]->val.length)};
        // The layout is little-endian whatever the host, so each word is converted before its
        // bytes are copied.
        for (uint32_t &w : words) w = htole32(w);
        std::memcpy(&out[number * 512], words, sizeof words);
        // Text starts right after the four words, at byte 16. The rest of the slot keeps the
        // vector's zeros, so comparing whole buffers also requires zeros there from the library.
        std::memcpy(&out[number * 512 + 16], newest_first[k]->val.body, newest_first[k]->val.length);
    }
    return out;
}

// Keeps what the last join call received, so a test can check the arguments separately from the
// value the evaluator returned.
std::string join_seen;

// "join" concatenates its arguments; anything else fails.
int32_t join(void *, int32_t, const vstring *fname, int32_t, int32_t argc, sy_fparams *fp, const char *,
             sy_value *fresult, vstring *freason) {
    // Code 0 reports failure. The result is still set to an integer so that it holds a defined
    // value.
    if (str(*fname) != "join") {
        initstrings(freason, "unexpected call");
        sy_set_integer(fresult, 0);
        return 0;
    }
    std::string all;
    for (int32_t k = 1; k <= argc; ++k) {
        sy_value v;
        // Arguments are evaluated on request, numbered from 1. Each value belongs to this function
        // once the call succeeds, hence the dispose after its text has been copied.
        if (sy_eval_arg(nullptr, k, &v, freason, fp) == 0) return 0;
        all += sy_value_text(v) + "|";
        sy_dispose_value(&v);
    }
    join_seen = all;
    sy_set_string(fresult, all);
    return 1;
}

}  // namespace

TEST(SyStore, SlotsFollowTheLayout) {
    vstringl *list = nullptr;
    // A counter starting at 0 makes the slices refer to slot offsets; the kit's text_slice passes
    // -1 to get node addresses instead.
    int32_t counter = 0;
    std::vector<segstring> slices;
    // Lengths run from 60 to 240 in steps of 30, 1050 bytes in all, which cannot fit in two
    // 512-byte slots. Each text has its own letter, so a slice read from the wrong place shows.
    for (int k = 0; k < 7; ++k) {
        vstring t = vs(std::string(60 + 30 * k, static_cast<char>('a' + k)));
        segstring s;
        sy_copysegstring(&s, &list, &t, &counter);
        slices.push_back(s);
    }
    std::vector<char> mine, theirs = lay_by_hand(list);
    sy_lay_store(list, mine);
    ASSERT_GE(mine.size(), 3u * 512);
    EXPECT_EQ(mine, theirs);
    for (size_t k = 0; k < slices.size(); ++k) {
        vstring out;
        sy_segcopystring(&out, &slices[k], mine.data());
        EXPECT_EQ(str(out), std::string(60 + 30 * k, static_cast<char>('a' + k))) << k;
        // In store mode link carries a byte offset rather than a pointer, so it must fall on a
        // slot boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(slices[k].link) % 512, 0u);
    }
    dispose_vstringl_list(&list);

    // The buffer starts with a byte in it to show that laying an empty list clears old contents.
    std::vector<char> none{'x'};
    sy_lay_store(nullptr, none);
    EXPECT_TRUE(none.empty());
}

TEST(SyStore, StoreModeCodeRunsOverTheBufferAlone) {
    sy_expression *code = sy_new_block();
    vstringl *list = nullptr;
    int32_t counter = 0;
    // Every slice goes through the same list and counter, so the name and the texts share one slot
    // numbering.
    auto slice = [&](const std::string &t) {
        vstring v = vs(t);
        segstring s;
        sy_copysegstring(&s, &list, &v, &counter);
        return s;
    };
    auto add = [&](int32_t token) -> sy_element & {
        sy_element &e = code->body[code->length++];
        e = sy_element{};
        e.token = token;
        return e;
    };
    // join("<200 x>", "<200 y>", "<250 z>"): texts in three nodes.
    const std::string texts[] = {std::string(200, 'x'), std::string(200, 'y'), std::string(250, 'z')};
    // The call is the name, then the argument count, then for each argument a number element of 1
    // followed by its single string element.
    add(sy_funcop).fval = slice("join");
    add(sy_numbop).nval = 3;
    for (const std::string &t : texts) {
        add(sy_numbop).nval = 1;
        add(sy_stringop).sval = slice(t);
    }
    std::vector<char> store;
    sy_lay_store(list, store);
    dispose_vstringl_list(&list); // the code now reaches its texts only through the store
    // The name shares a node with the 200 x's; the other two texts each need a node of their own,
    // so the code has to reach three slots.
    EXPECT_EQ(store.size(), 3u * 512);

    sy_value result;
    vstring reason = vs("");
    ASSERT_TRUE(sy_eval_expression(nullptr, code, join, store.data(), &result, &reason)) << str(reason);
    std::string expect = texts[0] + "|" + texts[1] + "|" + texts[2] + "|";
    EXPECT_EQ(sy_value_text(result), expect);
    EXPECT_EQ(join_seen, expect);
    sy_dispose_value(&result);
    sy_dispose_expression(&code);
}

TEST(SyStore, CompiledForAStoreAndRunOverIt) {
    const std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
    // Both conditions are 0, so only the else branch runs and its stop yields the c text.
    std::string text = "if 0 { stop \"" + a + "\"; } elsif 0 { stop \"" + b + "\"; } else { stop \"" + c + "\"; }";
    bigvstring source;
    biginitstring(&source, text.data(), static_cast<int32_t>(text.size()));
    sy_expression *code = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    // SY_PARSE_STORE makes the compiled slices refer to the store, which is what allows the list
    // to be disposed of before the run.
    ASSERT_TRUE(sy_parse_expression(nullptr, &source, nullptr, true, SY_PARSE_STATEMENTS | SY_PARSE_STORE, &code,
                                    &list, &reason, sy_check_function))
        << str(reason);
    std::vector<char> store;
    sy_lay_store(list, store);
    EXPECT_EQ(store.size(), 3u * 512);
    dispose_vstringl_list(&list);

    sy_value result;
    reason = vs("");
    ASSERT_TRUE(sy_eval_expression(nullptr, code, sy_eval_function, store.data(), &result, &reason)) << str(reason);
    // The three texts differ only in their letter, so a slice resolved to the wrong slot would
    // give a's or b's here.
    EXPECT_EQ(sy_value_text(result), c);
    sy_dispose_value(&result);
    sy_dispose_expression(&code);
}
