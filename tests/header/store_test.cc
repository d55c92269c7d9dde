// store_test.cc - the line cache, freeing headers, the woven list and the
// operations that add lines and append to them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "header/header_dump.h"
#include "support/testkit.h"
#include "vorl/header/model.h"
#include "vorl/os/environment.h"

namespace {

using vorl::test::big;
using vorl::test::str;
using vorl::test::vs;

he_line_buffer *take() {
    he_line_buffer *b = nullptr;
    he_new_line_cache(&b);
    return b;
}

// Fills the buffer handed out next with garbage, since buffers are not
// cleared: whatever a new line needs must be set by the operation.
void dirty_next_buffer() {
    // The buffer given back last is handed out first, so the next line is built in this one. Call
    // it right before the operation under test; any other take in between would pick up the
    // garbage instead.
    he_line_buffer *b = take();
    std::memset(static_cast<void *>(b), 0xA5, sizeof *b);
    he_dispose_line_cache(b);
}

// top has to be the first buffer the block handed out, as the block is used downwards: top itself
// and the HE_LINE_CACHE_SIZE - 1 buffers below it count as inside.
bool inside(const he_line_buffer *b, const he_line_buffer *top) {
    return b <= top && b > top - HE_LINE_CACHE_SIZE;
}

// he_other as resent stands for "same as regular", so a resent type of he_other cannot be asked
// for through this helper.
void add(he_line_buffer **h, const std::string &text, he_line_types regular, he_line_types resent = he_other,
         int flags = 0) {
    vstring v = vs(text);
    he_add_vstring_header(&v, regular, resent == he_other ? regular : resent, flags, h);
}

std::string lines(std::initializer_list<const char *> each) {
    std::string s;
    for (const char *l : each) s += std::string(l) + "\n";
    return s;
}

// ---- the line cache ----

TEST(LineCache, HandsOutTheBlockTopDownThenTheHeap) {
    std::vector<he_line_buffer *> got;
    for (int i = 0; i < HE_LINE_CACHE_SIZE; ++i) got.push_back(take());
    // The block is handed out from its upper end, so buffer 1 lies directly below buffer 0.
    for (int i = 0; i < HE_LINE_CACHE_SIZE; ++i) ASSERT_EQ(got[i], got[0] - i) << i;
    // The block is used up now, so this one has to come from the heap.
    he_line_buffer *heap = take();
    EXPECT_FALSE(inside(heap, got[0]));

    // The heap buffer goes back last: had it entered the cache, it would be
    // the next one handed out.
    std::strcpy(got[0]->ltext.body, "kept");
    // Returned from the last to the first, so got[0] ends on top of the free chain and the loop
    // below gets the buffers in the first order again.
    for (int i = HE_LINE_CACHE_SIZE - 1; i >= 0; --i) he_dispose_line_cache(got[i]);
    he_dispose_line_cache(heap);
    for (int i = 0; i < HE_LINE_CACHE_SIZE; ++i) EXPECT_EQ(take(), got[i]) << i;
    EXPECT_STREQ(got[0]->ltext.body, "kept");  // not cleared
    he_line_buffer *again = take();
    EXPECT_FALSE(inside(again, got[0]));
    he_dispose_line_cache(again);
    for (he_line_buffer *b : got) he_dispose_line_cache(b);
}

TEST(LineCache, HeapCheckBitBypassesTheBlock) {
    he_line_buffer *top = take();  // made before the bit was set
    // The bit is in a global that other tests share, so it has to be cleared again before the end.
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    he_line_buffer *a = take(), *b = take();
    EXPECT_FALSE(inside(a, top));
    EXPECT_FALSE(inside(b, top));
    // The block's buffer is returned between the two heap ones, with the bit still set, so each
    // dispose has to judge by the buffer's address and not by the bit.
    he_dispose_line_cache(a);
    he_dispose_line_cache(top);  // a block buffer goes back to the block, not to free()
    he_dispose_line_cache(b);
    os_environment.malloc_check &= ~OS_MALLOC_BYPASS_CACHES;
    // Neither heap buffer is on the free chain: the block comes out in order.
    he_line_buffer *first = take(), *second = take();
    EXPECT_EQ(first, top);
    EXPECT_EQ(second, top - 1);
    // Given back in reverse order, so that first is again the next buffer to be handed out.
    he_dispose_line_cache(second);
    he_dispose_line_cache(first);
}

TEST(LineCache, DisposeHeaderFreesEveryLineAndEmptiesEverySlot) {
    he_header h;
    he_init_header(h);
    add(h, "first", he_subject);
    // Kept for its address only: after the header is disposed it marks the upper end of the block
    // and is not followed any more.
    he_line_buffer *top = h[he_subject];
    add(h, "a\nb\nc", he_to, he_to, HE_ADD_SPLIT);
    add(h, "X-Odd: line", he_xother);
    bigvstringl *chain = nullptr;
    new_bigvstringl_cache(&chain);
    // The node's link is set by hand, since the header's disposal walks the chain to its end.
    chain->link = nullptr;
    chain->val = big("more");
    bigvstring text = big("long");
    // Without a split the line takes over the chain, so he_dispose_header has to release it and
    // the test does not.
    he_add_bigvstring_header(&text, he_received, he_received, FALSE, chain, h);
    he_add_integer_header(3, he_priority, h);
    ASSERT_EQ(check_links(h), "");

    he_dispose_header(h);
    for (int slot = 0; slot < HE_HEADER_SLOTS; ++slot) EXPECT_EQ(h[slot], nullptr) << slot;
    // Every buffer is back: the whole block can be had again.
    std::vector<he_line_buffer *> got;
    // Had one line not come back, the block would run out before the loop ends and a heap buffer
    // would fail the inside check.
    for (int i = 0; i < HE_LINE_CACHE_SIZE; ++i) got.push_back(take());
    for (he_line_buffer *b : got) EXPECT_TRUE(inside(b, top));
    for (he_line_buffer *b : got) he_dispose_line_cache(b);
}

// ---- the woven list ----

TEST(WovenList, WeaveAndUnweaveMoveHeadAndTail) {
    TestHeader h;
    add(h, "a", he_to);
    add(h, "b", he_cc);
    he_line_buffer *a = h.h[he_to], *b = h.h[he_cc];
    // Added without HE_ADD_APPEND, each line goes to the front of the woven list, so the later Cc
    // comes first.
    EXPECT_EQ(dump_woven(h), lines({"Cc:-1:b", "To:-1:a"}));

    he_unweave_line(b, h);  // the head
    EXPECT_EQ(h.h[he_weave_first], a);
    EXPECT_EQ(b->lwnex, a);  // its own links stay
    // The last argument chooses the end: FALSE weaves the line in at the tail, TRUE at the head.
    he_weave_line(b, h, FALSE);
    EXPECT_EQ(dump_woven(h), lines({"To:-1:a", "Cc:-1:b"}));
    EXPECT_EQ(h.h[he_weave_last], b);
    he_unweave_line(b, h);  // the tail
    EXPECT_EQ(h.h[he_weave_last], a);
    he_weave_line(b, h, TRUE);
    EXPECT_EQ(dump_woven(h), lines({"Cc:-1:b", "To:-1:a"}));
    EXPECT_EQ(check_links(h), "");

    // Both lines leave the woven list but stay in their type lists; with none left, head and tail
    // must both be null.
    he_unweave_line(a, h);
    he_unweave_line(b, h);
    EXPECT_EQ(h.h[he_weave_first], nullptr);
    EXPECT_EQ(h.h[he_weave_last], nullptr);
    // A null line is accepted and changes nothing, so the list is still empty for the next call.
    he_weave_line(nullptr, h, TRUE);
    he_weave_line(a, h, FALSE);  // into the empty list: head and tail
    EXPECT_EQ(h.h[he_weave_first], a);
    EXPECT_EQ(h.h[he_weave_last], a);
    he_weave_line(b, h, FALSE);
    EXPECT_EQ(check_links(h), "");
}

TEST(WovenList, WholeTypeLists) {
    TestHeader h;
    add(h, "x", he_subject);
    for (const char *t : {"1", "2", "3"}) add(h, t, he_cc, he_cc, HE_ADD_APPEND);
    add(h, "y", he_to);
    EXPECT_EQ(dump_woven(h), lines({"To:-1:y", "Subject:-1:x", "Cc:-1:1", "Cc:-1:2", "Cc:-1:3"}));

    // Follows the type's own list and leaves that list as it is, which is why the same lines can
    // be woven in again from h.h[he_cc].
    he_unweave_lines(h.h[he_cc], h);
    EXPECT_EQ(dump_woven(h), lines({"To:-1:y", "Subject:-1:x"}));
    // Each line is put in front of the one before it, so 1, 2, 3 comes out as 3, 2, 1. At the back
    // the order stays.
    he_weave_lines(h.h[he_cc], h, TRUE);  // at the front, reversed
    EXPECT_EQ(dump_woven(h), lines({"Cc:-1:3", "Cc:-1:2", "Cc:-1:1", "To:-1:y", "Subject:-1:x"}));
    he_unweave_lines(h.h[he_cc], h);
    he_weave_lines(h.h[he_cc], h, FALSE);
    EXPECT_EQ(dump_woven(h), lines({"To:-1:y", "Subject:-1:x", "Cc:-1:1", "Cc:-1:2", "Cc:-1:3"}));

    // Unlike he_unweave_lines, this also empties the type's slot.
    he_unweave_header(he_cc, h);
    EXPECT_EQ(h.h[he_cc], nullptr);
    EXPECT_EQ(dump_woven(h), lines({"To:-1:y", "Subject:-1:x"}));
    he_unweave_header(he_to, h);
    he_unweave_header(he_subject, h);
    EXPECT_EQ(h.h[he_weave_first], nullptr);
    EXPECT_EQ(h.h[he_weave_last], nullptr);
}

// ---- adding lines ----

TEST(AddLines, RegularAndResentTypes) {
    TestHeader h;
    add(h, "one", he_date);
    add(h, "two", he_date);
    EXPECT_EQ(dump_type(h, he_date), lines({"Date:-1:two", "Date:-1:one"}));
    add(h, "three", he_date, he_date, HE_ADD_APPEND);
    EXPECT_EQ(dump_type(h, he_date), lines({"Date:-1:two", "Date:-1:one", "Date:-1:three"}));
    // With a single type present, both lists hold the same lines in the same order, because front
    // and back mean the same for each.
    EXPECT_EQ(dump_woven(h), dump_type(h, he_date));

    // The first line takes the regular type while that slot is empty. Later ones go to the resent
    // type, each in front of the last, so r3 stands before r2.
    add(h, "r1", he_from, he_resent_from);  // From: is still free
    add(h, "r2", he_from, he_resent_from);
    add(h, "r3", he_from, he_resent_from);
    EXPECT_EQ(dump_type(h, he_from), lines({"From:-1:r1"}));
    EXPECT_EQ(dump_type(h, he_resent_from), lines({"Resent-from:-1:r3", "Resent-from:-1:r2"}));
    EXPECT_EQ(check_links(h), "");
}

TEST(AddLines, SplitAtLineBreaks) {
    // A run of CR and LF counts as one break, and breaks at either end make no piece, but a text
    // of breaks alone still gives one empty line. Pieces keep their order in the type list and are
    // reversed in the woven list, since each goes to its front. Without the split flag, CR and LF
    // each become a blank, so "a\r\nb" turns into "a  b".
    const struct {
        const char *text;
        int flags;
        std::string typed, woven;
    } cases[] = {
        {"a\r\nb", HE_ADD_SPLIT, lines({"To:-1:a", "To:-1:b"}), lines({"To:-1:b", "To:-1:a", "Cc:-1:x"})},
        {"\r\na\n\n\rb\r\n", HE_ADD_SPLIT, lines({"To:-1:a", "To:-1:b"}),
         lines({"To:-1:b", "To:-1:a", "Cc:-1:x"})},
        {"a\nb\nc", HE_ADD_SPLIT, lines({"To:-1:a", "To:-1:b", "To:-1:c"}),
         lines({"To:-1:c", "To:-1:b", "To:-1:a", "Cc:-1:x"})},
        {"\r\n", HE_ADD_SPLIT, lines({"To:-1:"}), lines({"To:-1:", "Cc:-1:x"})},
        {"a\r\nb", 0, lines({"To:-1:a  b"}), lines({"To:-1:a  b", "Cc:-1:x"})},
        {"a", HE_ADD_APPEND, lines({"To:-1:a"}), lines({"Cc:-1:x", "To:-1:a"})},
    };
    for (const auto &c : cases) {
        TestHeader h;
        // A line already present shows whether the new ones are woven in before or behind it.
        add(h, "x", he_cc);
        add(h, c.text, he_to, he_to, c.flags);
        EXPECT_EQ(dump_type(h, he_to), c.typed) << c.text;
        EXPECT_EQ(dump_woven(h), c.woven) << c.text;
        EXPECT_EQ(check_links(h), "");
    }
}

TEST(AddLines, ControlBytesAndFlags) {
    // Control bytes and DEL become blanks; tab and escape stay, and an escape sets lesc. Bytes
    // with the high bit stay and set l8bit. The first literal is in two parts because the b would
    // otherwise be read as another hex digit of \x01.
    const struct {
        std::string in, stored;
        bool eight, esc;
    } cases[] = {
        {"a\x01" "b\x1f\x7f", "a b  ", false, false},
        {std::string("nul\0x", 5), "nul x", false, false},
        {"tab\there\r\n", "tab\there  ", false, false},
        {"\x1b$B", "\x1b$B", false, true},
        {"caf\xe9", "caf\xe9", true, false},
    };
    for (const auto &c : cases) {
        TestHeader h;
        dirty_next_buffer();
        add(h, c.in, he_comments);
        const he_line_buffer *l = h.h[he_comments];
        EXPECT_EQ(str(l->ltext), c.stored);
        // The text is closed by a NUL that length does not count; in the dirtied buffer it can
        // only come from the add.
        EXPECT_EQ(l->ltext.body[l->ltext.length], '\0');
        EXPECT_EQ(l->l8bit != 0, c.eight) << c.stored;
        EXPECT_EQ(l->lesc != 0, c.esc) << c.stored;
        EXPECT_FALSE(l->ldone);
        EXPECT_EQ(l->lpref, -1);
        EXPECT_EQ(l->lvalu, -1);
        EXPECT_EQ(l->lover, nullptr);
        EXPECT_EQ(l->ltype, he_comments);
    }
    // Flags belong to the piece that holds the byte.
    TestHeader h;
    // Three pieces: the first holds an 8-bit byte, the second an escape, the third neither.
    add(h, "caf\xe9\n\x1b(B\nplain", he_comments, he_comments, HE_ADD_SPLIT);
    const he_line_buffer *l = h.h[he_comments];
    EXPECT_TRUE(l->l8bit && !l->lesc);
    EXPECT_TRUE(!l->lnext->l8bit && l->lnext->lesc);
    EXPECT_TRUE(!l->lnext->lnext->l8bit && !l->lnext->lnext->lesc);
}

TEST(AddLines, LongTextTakesOverTheOverflowChain) {
    bigvstringl *chain = nullptr, *second = nullptr;
    new_bigvstringl_cache(&chain);
    new_bigvstringl_cache(&second);
    chain->link = second;
    chain->val = big("one\x01\x1b\x7f\xe9");
    second->link = nullptr;
    second->val = big("\ttwo\r\n");
    // The text fills the line's own buffer completely, so whatever follows can only be in the
    // chain. The line break at 100 has to become a blank.
    std::string text(BIGVSTRING_CAPACITY, 'v');
    text[100] = '\n';
    bigvstring data = big(text);

    TestHeader h;
    add(h, "older", he_received);
    dirty_next_buffer();
    he_add_bigvstring_header(&data, he_received, he_received, FALSE, chain, h);
    const he_line_buffer *l = h.h[he_received];
    // The nodes themselves are taken over, not copied: the line now owns them and the caller's
    // pointer must not be disposed.
    EXPECT_EQ(l->lover, chain);
    // In the chain the escape becomes a blank too, while in a line's own text it is kept. Three
    // bytes give the three blanks; the 8-bit byte stays.
    EXPECT_EQ(str(chain->val), "one   \xe9");
    EXPECT_EQ(str(second->val), "\ttwo  ");
    text[100] = ' ';
    EXPECT_EQ(str(l->ltext), text);
    EXPECT_FALSE(l->l8bit || l->lesc);  // the chain's bytes set no flag
    EXPECT_EQ(str(l->lnext->ltext), "older");
    EXPECT_EQ(h.h[he_weave_first], l);

    // Split: the chain is not taken; the pieces go in front, woven reversed.
    bigvstringl *ignored = nullptr;
    new_bigvstringl_cache(&ignored);
    ignored->link = nullptr;
    ignored->val = big("\x01");
    bigvstring two = big("p\r\nq");
    he_add_bigvstring_header(&two, he_received, he_received, TRUE, ignored, h);
    EXPECT_EQ(dump_type(h, he_received), lines({"Received:-1:p", "Received:-1:q"}) + "Received:-1:" + text +
                                             "one   \xe9\ttwo  \n" + lines({"Received:-1:older"}));
    EXPECT_EQ(h.h[he_received]->lover, nullptr);
    // A chain that is not taken is not changed either: its control byte is still there, and the
    // test has to dispose of the node itself.
    EXPECT_EQ(str(ignored->val), "\x01");
    EXPECT_EQ(str(h.h[he_weave_first]->ltext), "q");
    EXPECT_EQ(check_links(h), "");
    dispose_bigvstringl_list(&ignored);
}

TEST(AddLines, IntegerAndTimeLines) {
    TestHeader h;
    add(h, "x", he_priority);
    // With garbage in the buffer, the zero length, null chain and clear flags checked below can
    // only have been set by the operation.
    dirty_next_buffer();
    he_line_buffer *n = he_add_integer_header(5, he_priority, h);
    EXPECT_EQ(n, h.h[he_priority]);
    EXPECT_EQ(n, h.h[he_weave_first]);
    EXPECT_EQ(n->lvalu, 5);
    EXPECT_EQ(n->lpref, -1);
    EXPECT_EQ(n->ltext.length, 0);
    EXPECT_EQ(n->lover, nullptr);
    EXPECT_FALSE(n->l8bit || n->ldone || n->lesc);
    EXPECT_EQ(n->ltype, he_priority);

    time_vector tv{};
    tv.year = 2024;
    tv.month = 2;
    tv.day = 29;
    tv.zone = -300;
    tv.valid = TRUE;
    he_line_buffer *t = he_add_time_header(&tv, he_date, h);
    EXPECT_EQ(t, h.h[he_date]);
    // A time line has lvalu 1, where a text line has -1; the time itself is in ltime, compared
    // here byte by byte.
    EXPECT_EQ(t->lvalu, 1);
    EXPECT_EQ(std::memcmp(&t->ltime, &tv, sizeof tv), 0);
    EXPECT_EQ(t->ltext.length, 0);
    // The dump shows prefix and text but not the value, so the integer and time lines look empty.
    EXPECT_EQ(dump_woven(h), lines({"Date:-1:", "Priority:-1:", "Priority:-1:x"}));
    EXPECT_EQ(check_links(h), "");
}

// ---- appending ----

TEST(AppendLines, ToTheFirstLineWithCommaAndComment) {
    TestHeader h;
    auto append = [&](const std::string &data, const std::string &comment, bool comma) {
        vstring d = vs(data), c = vs(comment);
        he_append_vstring_header(&d, &c, comma, he_to, h);
    };
    // The text grows from "a" to "a, b", then "a, b c" without the comma. The last call adds ", d"
    // and the comment in parentheses, with a backslash put before each parenthesis and backslash
    // inside it.
    append("a", "", TRUE);  // no line yet: one is added
    append("b", "", TRUE);
    append("c", "", FALSE);
    append("d", "x(y)z\\", TRUE);
    EXPECT_EQ(dump_type(h, he_to), lines({"To:-1:a, b c, d (x\\(y\\)z\\\\)"}));

    add(h, "front", he_to);  // appending goes to the first line
    // Both line-break bytes become blanks, and the 8-bit byte flags only the line it is appended
    // to.
    append("e\r\n\xe9", "", TRUE);
    EXPECT_EQ(dump_type(h, he_to), lines({"To:-1:front, e  \xe9", "To:-1:a, b c, d (x\\(y\\)z\\\\)"}));
    EXPECT_TRUE(h.h[he_to]->l8bit);
    EXPECT_FALSE(h.h[he_to]->lnext->l8bit);

    // With neither old text nor data before it, the comment stands alone without a leading blank.
    vstring empty = vs(""), note = vs("note");
    he_append_vstring_header(&empty, &note, TRUE, he_cc, h);
    EXPECT_EQ(dump_type(h, he_cc), lines({"Cc:-1:(note)"}));
    EXPECT_EQ(check_links(h), "");
}

TEST(AppendLines, LongTextsGrowTheChainAndCommentsStayClosed) {
    TestHeader h;
    bigvstring start = big(std::string(8000, 's')), more = big(std::string(500, 'm'));
    vstring none = vs("");
    he_append_bigvstring_header(&start, &none, TRUE, he_keywords, h);
    // The value is 8000 + 2 + 500 = 8502 bytes, more than one segment holds: the first is filled
    // to its capacity and the rest goes to a new node.
    he_append_bigvstring_header(&more, &none, TRUE, he_keywords, h);
    const he_line_buffer *l = h.h[he_keywords];
    EXPECT_EQ(l->ltext.length, BIGVSTRING_CAPACITY);
    ASSERT_NE(l->lover, nullptr);
    EXPECT_EQ(line_text(l), std::string(8000, 's') + ", " + std::string(500, 'm'));

    // The comment is cut to fit 252 characters with its closing parenthesis,
    // never between a backslash and what it escapes.
    std::string escaped_parens = "(";
    // 125 escaped pairs make 250 characters, and the two outer parentheses bring them to 252;
    // another pair would need 254.
    for (int i = 0; i < 125; ++i) escaped_parens += "\\(";
    escaped_parens += ")";
    // In the third case the opening parenthesis and 249 letters make 250; an escaped parenthesis
    // takes two more and leaves no room to close, so it is dropped whole. In the fourth a plain b
    // takes one, and the closing parenthesis still fits as character 252.
    const struct {
        std::string comment, appended;
    } cases[] = {
        {std::string(300, '('), escaped_parens},
        {std::string(250, 'a') + "\\b", "(" + std::string(250, 'a') + ")"},
        {std::string(249, 'a') + ")", "(" + std::string(249, 'a') + ")"},
        {std::string(249, 'a') + "b", "(" + std::string(249, 'a') + "b)"},
    };
    for (const auto &c : cases) {
        TestHeader t;
        vstring data = vs("v"), comment = vs(c.comment);
        he_append_vstring_header(&data, &comment, FALSE, he_comments, t);
        EXPECT_EQ(str(t.h[he_comments]->ltext), "v " + c.appended);
        EXPECT_LE(c.appended.size(), size_t{VSTRING_CAPACITY});
    }
}

}  // namespace
