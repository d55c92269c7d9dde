// values_test.cc - contexts, limits, value copies, slices of a text list,
// the code cursor and the growable stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

using namespace vorl::sieve;
using vorl::test::vs;

namespace {

// A string value made of exactly these pieces (empty ones included).
sy_value pieces(const std::vector<std::string> &texts) {
    // Zero-initialising matters here: slength is summed up below from 0, and with no pieces the
    // chain stays null.
    sy_value v{};
    v.tvalue = sy_string_type;
    v.un.sattr = 'q';
    // place is the address of the link to fill next, first the head and then each node's link, so
    // pieces keep their order and the first needs no special case.
    bigvstringl **place = &v.un.svalue;
    for (const std::string &t : texts) {
        new_bigvstringl_cache(place);
        (*place)->link = nullptr;
        // An empty piece still gets a node but adds nothing to slength, so the node count and the
        // text length can differ: six pieces may hold five characters.
        biginitstring(&(*place)->val, t.data(), static_cast<int32_t>(t.size()));
        v.un.slength += static_cast<int32_t>(t.size());
        place = &(*place)->link;
    }
    return v;
}

// Counts nodes, not characters, so empty pieces show up here although the text of the value hides
// them.
int chain_length(const bigvstringl *p) {
    int n = 0;
    for (; p != nullptr; p = p->link) ++n;
    return n;
}

// Both cursors must start at 0 for sy_get to begin at the first name. It moves them on with each
// call and returns false when no name is left.
int names_in(const sy_eval_context *c) {
    int32_t next1 = 0, next2 = 0, n = 0;
    vstring name;
    while (sy_get(c->vars, c->vars_size, &next1, &next2, &name)) ++n;
    return n;
}

}  // namespace

TEST(SyContext, SizeIsCappedAndFieldsStartEmpty) {
    // Only the upper end is bounded: 100000 becomes 32767, while -5 and 0 come back unchanged
    // because they ask for a context without a table.
    struct Case { int32_t asked, got; } cases[] = {{100000, 32767}, {32767, 32767}, {10, 10}, {-5, -5}, {0, 0}};
    for (const Case &k : cases) {
        sy_eval_context *c = sy_init_eval_context(k.asked, 3, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->vars_size, k.got) << k.asked;
        EXPECT_EQ(c->vars, nullptr);
        EXPECT_EQ(c->vars_values, nullptr);
        EXPECT_EQ(c->undef_vars, 3);
        EXPECT_EQ(c->vars_offset, 0);
        EXPECT_EQ(c->iter, 0);
        // The address is passed so that the caller's pointer can be nulled.
        sy_dispose_eval_context(&c);
        EXPECT_EQ(c, nullptr);
    }
    // A null address and the address of a null pointer are different cases, and both must be
    // accepted, as must a wipe of null.
    sy_dispose_eval_context(nullptr);
    sy_eval_context *none = nullptr;
    sy_dispose_eval_context(&none);
    sy_wipe_eval_context(nullptr);
}

TEST(SyContext, NegativeSizeResolvesNamesAtRunTime) {
    sy_eval_context *c = sy_init_eval_context(-1, 2, nullptr);
    vstring name = vs("x"), reason = vs("");
    // Starting at -7 shows that the 0 checked below was written by the call.
    int32_t ref = -7;
    // With a negative size the name is accepted without being entered: reference 0 leaves the
    // lookup to run time, and no table is allocated.
    EXPECT_TRUE(sy_check_function(c, &name, 0, &ref, &reason));
    EXPECT_EQ(ref, 0);
    EXPECT_EQ(c->vars, nullptr);
    sy_dispose_eval_context(&c);
}

TEST(SyContext, WipeEmptiesNamesAndStringsKeepsScalars) {
    sy_eval_context *c = sy_init_eval_context(10, 2, nullptr);
    vstring a = vs("a"), b = vs("b"), reason = vs("");
    int32_t ra = 0, rb = 0;
    ASSERT_TRUE(sy_check_function(c, &a, 0, &ra, &reason));
    ASSERT_TRUE(sy_check_function(c, &b, 0, &rb, &reason));
    // Numbers of known names start at 1, since 0 means not resolved, and they index vars_values
    // directly.
    ASSERT_GT(ra, 0);
    ASSERT_NE(ra, rb);
    // Eleven entries cover indexes 0 to 10. The zero fill lets a wipe or dispose pass over entries
    // that were never set, and the context takes the array over, so the test does not free it.
    c->vars_values = static_cast<sy_value *>(calloc(11, sizeof(sy_value)));
    sy_set_string(&c->vars_values[ra], "some text");
    sy_set_integer(&c->vars_values[rb], 42);
    EXPECT_EQ(names_in(c), 2);

    sy_wipe_eval_context(c);
    EXPECT_EQ(c->iter, 1);
    EXPECT_EQ(names_in(c), 0);
    // The string chain is freed and nulled, but the integer next to it keeps its 42. After a wipe
    // a leftover value proves nothing about whether its name is still defined.
    EXPECT_EQ(c->vars_values[ra].un.svalue, nullptr);
    EXPECT_EQ(sy_value_text(c->vars_values[ra]), "");
    EXPECT_EQ(c->vars_values[rb].un.nvalue, 42);
    // The table still works after the wipe, and is sized as before.
    int32_t again = 0;
    // Only b is entered again, hence one name, and its new number need not equal rb.
    ASSERT_TRUE(sy_check_function(c, &b, 0, &again, &reason));
    EXPECT_GT(again, 0);
    EXPECT_EQ(names_in(c), 1);
    sy_set_string(&c->vars_values[again], "left for dispose");
    sy_dispose_eval_context(&c); // frees the string too (the sanitizer build sees a leak otherwise)
}

TEST(SyLimits, CodesAndCaps) {
    // The limits are globals, so their starting values have to be checked before the loop changes
    // them.
    EXPECT_EQ(sy_maxstringsize, 65535);
    EXPECT_EQ(sy_maxlistsize, 64);
    EXPECT_EQ(sy_maxtemplateline, 76);
    struct Case { int32_t code, value, str, list; } cases[] = {
        {1, 20000000, 10000000, 64}, {1, 1000, 1000, 64}, {2, 20000, 1000, 10000},
        {2, 100, 1000, 100},         {3, 5, 1000, 100},   {0, 5, 1000, 100},
    };
    // The rows depend on their order because each call changes at most one limit. Code 1 sets the
    // string size, capped at 10000000, and code 2 the list size, capped at 10000. The 1000 in the
    // third row is left from the second, and codes 3 and 0 change nothing.
    for (const Case &k : cases) {
        sy_set_limits(k.code, k.value);
        EXPECT_EQ(sy_maxstringsize, k.str) << k.code << " " << k.value;
        EXPECT_EQ(sy_maxlistsize, k.list) << k.code << " " << k.value;
    }
    EXPECT_EQ(sy_maxtemplateline, 76);
}

TEST(SyValue, StringCopyDropsEmptyPiecesAfterTheFirst) {
    sy_value src = pieces({"ab", "", "cd", "", "", "e"});
    // dst is not set before the copy, so sy_copy_value has to treat its target as raw memory.
    // Freeing an old chain there would follow a garbage pointer.
    sy_value dst;
    sy_copy_value(&dst, &src);
    EXPECT_EQ(dst.tvalue, sy_string_type);
    EXPECT_EQ(dst.un.sattr, 'q');
    EXPECT_EQ(dst.un.slength, 5);
    EXPECT_EQ(chain_length(dst.un.svalue), 3);
    EXPECT_EQ(sy_value_text(dst), "abcde");
    // The copy has nodes of its own, which is why source and copy are both disposed below.
    EXPECT_NE(dst.un.svalue, src.un.svalue);
    // An empty first piece is kept when text follows.
    sy_value lead = pieces({"", "x"}), lead_copy;
    sy_copy_value(&lead_copy, &lead);
    EXPECT_EQ(chain_length(lead_copy.un.svalue), 2);
    EXPECT_EQ(sy_value_text(lead_copy), "x");
    for (sy_value *v : {&src, &dst, &lead, &lead_copy}) sy_dispose_value(v);
}

TEST(SyValue, EmptyStringsCopyToANullChain) {
    // No piece, one empty piece and three empty pieces all end as a null chain with length 0,
    // while the attribute is still carried over. The copies own nothing, so src alone is disposed.
    for (const std::vector<std::string> &p : {std::vector<std::string>{}, {""}, {"", "", ""}}) {
        sy_value src = pieces(p), dst;
        sy_copy_value(&dst, &src);
        EXPECT_EQ(dst.un.svalue, nullptr) << p.size();
        EXPECT_EQ(dst.un.slength, 0);
        EXPECT_EQ(dst.un.sattr, 'q');
        sy_dispose_value(&src);
    }
}

TEST(SyValue, ListCopyKeepsEmptyElementsAndAttributes) {
    sy_value src{};
    src.tvalue = sy_list_type;
    src.un.lattr = 'L';
    sy_list_append(&src, "one", 'a');
    sy_list_append(&src, "", 'b');
    // Without an attribute argument the node gets a space, which is the last character of "ab "
    // below.
    sy_list_append(&src, "three");
    src.un.llength = 99; // the copy counts its nodes
    sy_value dst;
    sy_copy_value(&dst, &src);
    EXPECT_EQ(dst.un.llength, 3);
    EXPECT_EQ(dst.un.lattr, 'L');
    std::string attrs;
    for (const bigvstringl *e = dst.un.lvalue; e != nullptr; e = e->link) attrs += sy_node_attr(e);
    EXPECT_EQ(attrs, "ab ");
    // In a list each node is an element, so the empty one must survive and shows as nothing
    // between two commas. Dropping it, as a string copy drops empty pieces, would renumber
    // "three".
    EXPECT_EQ(sy_value_text(dst), "one,,three");
    sy_dispose_value(&src);
    sy_dispose_value(&dst);

    sy_value empty{}, empty_copy;
    empty.tvalue = sy_list_type;
    // A length of 4 with a null chain checks that the count comes from the nodes found.
    empty.un.llength = 4;
    sy_copy_value(&empty_copy, &empty);
    EXPECT_EQ(empty_copy.un.lvalue, nullptr);
    EXPECT_EQ(empty_copy.un.llength, 0);
}

TEST(SyValue, ScalarCopiesAndDispose) {
    sy_value n, r, s, copy;
    sy_set_integer(&n, -17);
    // copy is reused as a target several times without a dispose, which leaks nothing because
    // these types own no memory.
    sy_copy_value(&copy, &n);
    EXPECT_EQ(copy.tvalue, sy_integer_type);
    EXPECT_EQ(copy.un.nvalue, -17);
    r.tvalue = sy_real_type;
    r.un.rvalue = 2.5;
    sy_copy_value(&copy, &r);
    EXPECT_EQ(copy.un.rvalue, 2.5);
    s.tvalue = sy_charset_type;
    s.un.scvalue = charset{8, {1, 2, 3, 4, 5, 6, 7, 0x80000000u}};
    sy_copy_value(&copy, &s);
    EXPECT_EQ(copy.un.scvalue.count, 8);
    // The last word, with its top bit set, shows that the whole array is copied.
    EXPECT_EQ(copy.un.scvalue.bits[7], 0x80000000u);

    sy_value str;
    sy_set_string(&str, std::string(9000, 'z')); // two pieces
    EXPECT_EQ(chain_length(str.un.svalue), 2);
    EXPECT_EQ(str.un.slength, 9000);
    sy_dispose_value(&str);
    EXPECT_EQ(str.tvalue, sy_string_type);
    // Disposing keeps the type and nulls the chain, so the value can still be read as an empty
    // string.
    EXPECT_EQ(str.un.svalue, nullptr);
    sy_value odd{};
    // Type 7 must be left alone. If the union were read as a chain, the 5 would be followed as a
    // pointer.
    odd.tvalue = 7;
    odd.un.nvalue = 5;
    sy_dispose_value(&odd);
    EXPECT_EQ(odd.un.nvalue, 5);
}

TEST(SySlices, StoringTwoHundredThenOneHundredStartsASecondNode) {
    for (bool store_mode : {false, true}) {
        vstringl *list = nullptr;
        // The counter selects the mode: -1 puts real node pointers into the slices, while 0 or
        // more puts byte offsets there and advances the counter.
        int32_t counter = store_mode ? 0 : -1;
        segstring a, b, none;
        vstring t200 = vs(std::string(200, 'a')), t100 = vs(std::string(100, 'b')), empty = vs("");
        // Empty text allocates no node, so the list stays null and the slice has no link.
        sy_copysegstring(&none, &list, &empty, &counter);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(none.link, nullptr);
        EXPECT_EQ(none.length, 0);
        sy_copysegstring(&a, &list, &t200, &counter);
        // 200 and 100 characters do not fit together in one node, so the second text is not split
        // but starts a new node at base 0.
        sy_copysegstring(&b, &list, &t100, &counter);
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list->link, nullptr);
        EXPECT_EQ(list->link->link, nullptr);
        EXPECT_EQ(a.base, 0);
        EXPECT_EQ(b.base, 0);
        EXPECT_EQ(b.length, 100);
        if (store_mode) {
            // In this mode link holds an offset in a pointer field and must not be dereferenced,
            // so the text is read back in the other branch alone.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a.link), 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.link), 512u);
            EXPECT_EQ(counter, 512);
        } else {
            // New nodes go to the front: list is the newest node and list->link the first one.
            EXPECT_EQ(a.link, list->link);
            EXPECT_EQ(b.link, list);
            vstring out;
            sy_segcopystring(&out, &b, nullptr);
            EXPECT_EQ(vorl::test::str(out), std::string(100, 'b'));
        }
        dispose_vstringl_list(&list);
    }
}

TEST(SySlices, SlicesShareANodeAndReadBack) {
    vstringl *list = nullptr;
    int32_t counter = -1;
    segstring s1, s2;
    vstring one = vs("hello"), two = vs("world!");
    sy_copysegstring(&s1, &list, &one, &counter);
    sy_copysegstring(&s2, &list, &two, &counter);
    EXPECT_EQ(s1.link, s2.link);
    // "hello" fills the first 5 characters of the node, so "world!" starts at base 5 and the node
    // ends up 5 + 6 = 11 long.
    EXPECT_EQ(s2.base, 5);
    EXPECT_EQ(list->val.length, 11);
    // The old "xx" has to vanish, which shows that sy_segcopystring replaces while sy_segcatstring
    // appends.
    vstring out = vs("xx");
    sy_segcopystring(&out, &s2, nullptr);
    EXPECT_EQ(vorl::test::str(out), "world!");
    sy_segcatstring(&out, &s1, nullptr);
    EXPECT_EQ(vorl::test::str(out), "world!hello");
    // Appending is cut at 252: 250 characters take only 2 of a 10-character slice.
    segstring ten;
    vstring t10 = vs("0123456789");
    sy_copysegstring(&ten, &list, &t10, &counter);
    vstring long_one = vs(std::string(250, '.'));
    sy_segcatstring(&long_one, &ten, nullptr);
    EXPECT_EQ(long_one.length, 252);
    EXPECT_EQ(vorl::test::str(long_one).substr(248), "..01");
    dispose_vstringl_list(&list);
}

TEST(SyCursor, StepsAcrossBlocksAndReportsTheEnd) {
    sy_expression *first = sy_new_block(), *second = sy_new_block();
    first->length = SY_BLOCK_ELEMENTS;
    first->link = second;
    second->length = 3;
    // Each value tells its block and position: 1 to 252 in the first block, 1001 to 1003 in the
    // second. Cursor positions count from 1, while body counts from 0.
    for (int32_t k = 0; k < SY_BLOCK_ELEMENTS; ++k) first->body[k].nval = k + 1;
    for (int32_t k = 0; k < 3; ++k) second->body[k].nval = 1000 + k + 1;

    sy_cursor c{first, 250};
    EXPECT_EQ(c.at()->nval, 250);
    // next moves first and then returns the element it reached.
    EXPECT_EQ(c.next()->nval, 251);
    EXPECT_EQ(c.next()->nval, 252);
    EXPECT_EQ(c.next()->nval, 1001);
    EXPECT_EQ(c.block, second);
    EXPECT_TRUE(c.skip(2));
    EXPECT_EQ(c.at()->nval, 1003);
    EXPECT_EQ(c.next(), nullptr);

    // Positions run on across the link. From 10, skipping 245 gives 255, and 255 - 252 = 3 lands
    // on 1003. From 1, skipping 255 gives 256, one past the end. A start at 253 is carried into
    // the second block even by a skip of 0.
    struct Case { int32_t from, n; int32_t lands; } cases[] = {
        {1, 0, 1}, {1, 251, 252}, {1, 252, 1001}, {10, 245, 1003}, {1, 254, 1003}, {1, 255, -1}, {253, 0, 1001},
    };
    for (const Case &k : cases) {
        sy_cursor d{first, k.from};
        bool ok = d.skip(k.n);
        if (k.lands < 0) {
            EXPECT_FALSE(ok) << k.from << "+" << k.n;
            EXPECT_EQ(d.at(), nullptr);
        } else {
            ASSERT_TRUE(ok) << k.from << "+" << k.n;
            EXPECT_EQ(d.at()->nval, k.lands) << k.from << "+" << k.n;
        }
    }
    // second hangs on first through link, so disposing the head releases both blocks.
    sy_dispose_expression(&first);
    EXPECT_EQ(first, nullptr);
}

TEST(SyStack, GrowsOnDemandUpToTheLimit) {
    sy_stack s{0, nullptr, 0};
    ASSERT_TRUE(sy_stack_reserve(&s, 1));
    EXPECT_GE(s.capacity, 1);
    EXPECT_LT(s.capacity, SY_STACK_ENTRIES); // starts small
    for (int32_t n = 1; n <= 100; ++n) {
        // Room must be reserved before the length is raised and the entry is written. Entries are
        // fetched by number after each reserve, since growing may move the body.
        ASSERT_TRUE(sy_stack_reserve(&s, n));
        s.length = n;
        sy_set_string(sy_stack_entry(&s, n), "v" + std::to_string(n));
    }
    EXPECT_EQ(sy_value_text(*sy_stack_entry(&s, 57)), "v57");
    EXPECT_TRUE(sy_stack_reserve(&s, SY_STACK_ENTRIES));
    EXPECT_EQ(s.capacity, SY_STACK_ENTRIES);
    // A refused reservation must leave the stack as it was, which the check of entry 100 confirms.
    EXPECT_FALSE(sy_stack_reserve(&s, SY_STACK_ENTRIES + 1));
    EXPECT_EQ(sy_value_text(*sy_stack_entry(&s, 100)), "v100");
    sy_stack_release(&s); // frees the 100 strings
    EXPECT_EQ(s.body, nullptr);
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(s.capacity, 0);
}
