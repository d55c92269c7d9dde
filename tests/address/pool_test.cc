// pool_test.cc - the parse tree's node pool: the first-use decision, the
// order cells go out and come back in, the heap beyond the 200 cells, the
// debug lines, null give-backs, and new texts stored into a tree's chain.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "address/tree_dump.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"
#include "vorl/os/environment.h"

namespace {

using vorl::test::free_cells;
using vorl::test::seg_text;
using vorl::test::vs;

// Getting and giving back one node kind, whatever its type.
struct KindOps {
    const char *name;
    // The typed pointers are erased to void *, so the tests can keep nodes of all kinds in one
    // vector and compare them with cells.
    void *(*get)();
    void (*give)(void *);
};

// Get and Give are template arguments, not function arguments, so the lambdas capture nothing and
// convert to the plain function pointers of KindOps.
template <class T, void (*Get)(T **), void (*Give)(T *)>
constexpr KindOps kind(const char *name) {
    return {name,
            [] {
                T *p = nullptr;
                Get(&p);
                return static_cast<void *>(p);
            },
            [](void *p) { Give(static_cast<T *>(p)); }};
}

// The tests pick kinds by position and use "% 10", so the table must keep its ten entries. The
// debug test also needs address_list at index 0, since it looks for that routine's name.
const KindOps kKinds[] = {
    kind<ap_address_list, ap_new_address_list_cache, ap_dispose_address_list_cache>("address_list"),
    kind<ap_address, ap_new_address_cache, ap_dispose_address_cache>("address"),
    kind<ap_mailbox, ap_new_mailbox_cache, ap_dispose_mailbox_cache>("mailbox"),
    kind<ap_mailbox_list, ap_new_mailbox_list_cache, ap_dispose_mailbox_list_cache>("mailbox_list"),
    kind<ap_group, ap_new_group_cache, ap_dispose_group_cache>("group"),
    kind<ap_route_addr, ap_new_route_addr_cache, ap_dispose_route_addr_cache>("route_addr"),
    kind<ap_route_list, ap_new_route_list_cache, ap_dispose_route_list_cache>("route_list"),
    kind<ap_local, ap_new_local_cache, ap_dispose_local_cache>("local"),
    kind<ap_domain, ap_new_domain_cache, ap_dispose_domain_cache>("domain"),
    kind<ap_addr_spec, ap_new_addr_spec_cache, ap_dispose_addr_spec_cache>("addr_spec"),
};

// Cells are numbered from 1, as in the debug lines, while the array starts at 0. The pool must
// exist: before the first node, or with the heap chosen, ap_cache_pointer is null.
void *cell(int n) { return ap_cache_pointer->cache[n - 1]; }

void pool_on() { os_environment.malloc_check = OS_MALLOC_BYPASS_CACHES; }

TEST(AddressPool, WithTheCheckBitClearEveryNodeUsesTheHeap) {
    os_environment.malloc_check = OS_MALLOC_FILL;  // other bits do not matter
    // A thousand nodes are taken and given back, and after each one the pool must still not exist.
    for (int round = 0; round < 100; ++round)
        for (const KindOps &k : kKinds) {
            void *p = k.get();
            ASSERT_NE(p, nullptr) << k.name;
            k.give(p);
            EXPECT_EQ(ap_cache_pointer, nullptr) << k.name;
        }
}

// The free cells form a chain whose top is the cell given back last, so the next node reuses it at
// once.
TEST(AddressPool, EveryKindTakesTheTopCellAndGivesItBackFirst) {
    pool_on();
    for (const KindOps &k : kKinds) {
        void *a = k.get();
        ASSERT_NE(ap_cache_pointer, nullptr);
        EXPECT_EQ(a, cell(200)) << k.name;
        void *b = k.get();
        EXPECT_EQ(b, cell(199)) << k.name;
        k.give(a);
        // The field free holds the number of the top free cell, not a count: cell 199 is still out
        // here, yet free is 200.
        EXPECT_EQ(ap_cache_pointer->free, 200) << k.name;
        void *c = k.get();
        EXPECT_EQ(c, a) << k.name;
        // Giving back 199 first and 200 second restores the starting order, which the next kind in
        // the loop relies on when it expects cell 200 again.
        k.give(b);
        k.give(c);
        EXPECT_EQ(ap_cache_pointer->free, 200) << k.name;
        EXPECT_EQ(free_cells(), 200) << k.name;
    }
}

TEST(AddressPool, NodesBeyondTheCellsComeFromAndGoBackToTheHeap) {
    pool_on();
    std::vector<void *> held;
    // Empties the pool from the top down, so held[i] is cell 200 - i. Any kind can use any cell,
    // because all kinds share one pool.
    for (int n = 200; n >= 1; --n) {
        held.push_back(kKinds[n % 10].get());
        EXPECT_EQ(held.back(), cell(n));
    }
    // 0 means that there is no free cell left, since numbering starts at 1.
    EXPECT_EQ(ap_cache_pointer->free, 0);
    void *extra = kKinds[1].get();
    void *extra2 = kKinds[8].get();
    for (void *p : {extra, extra2}) {
        ASSERT_NE(p, nullptr);
        // A node outside the address range of the cells can only have come from the heap.
        EXPECT_TRUE(p < cell(1) || p > cell(200));
    }
    kKinds[0].give(held[5]);  // cell 195 free again
    // The top is cell 195 although it is the only free cell; free_cells below gives the real count
    // of 1. It also shows that the two heap nodes did not enter the pool.
    EXPECT_EQ(ap_cache_pointer->free, 195);
    kKinds[1].give(extra);    // to the heap, though a cell is free
    kKinds[8].give(extra2);
    EXPECT_EQ(free_cells(), 1);
    for (size_t i = 0; i < held.size(); ++i)
        if (i != 5) kKinds[i % 10].give(held[i]);
    EXPECT_EQ(free_cells(), 200);
}

TEST(AddressPool, TheFirstNodeDecidesOnceForTheProcess) {
    os_environment.malloc_check = 0;
    // This one get and give with the bit clear settles the choice. Setting the bit afterwards has
    // no effect on later nodes.
    kKinds[7].give(kKinds[7].get());
    pool_on();  // too late: the decision stands
    void *p = kKinds[7].get();
    EXPECT_EQ(ap_cache_pointer, nullptr);
    kKinds[7].give(p);
}

// The reverse of the test above: clearing the bit later must not send nodes to the heap, since
// cells already handed out have to find their pool again.
TEST(AddressPool, ThePoolStaysOnWhenTheBitIsClearedLater) {
    pool_on();
    kKinds[3].give(kKinds[3].get());
    os_environment.malloc_check = 0;
    void *p = kKinds[3].get();
    EXPECT_EQ(p, cell(200));
    kKinds[3].give(p);
    EXPECT_EQ(free_cells(), 200);
}

TEST(AddressPool, NullNodesAndTreesAreIgnored) {
    // The order matters: the round with the bit clear comes first and makes the decision, so the
    // second round runs with the bit set but still without a pool.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        if (on) pool_on();
        for (const KindOps &k : kKinds) k.give(nullptr);
        ap_dispose_local(nullptr);
        ap_dispose_domain(nullptr);
        ap_dispose_addr_spec(nullptr);
        ap_dispose_route_list(nullptr);
        ap_dispose_route_addr(nullptr);
        ap_dispose_mailbox(nullptr);
        ap_dispose_mailbox_list(nullptr);
        ap_dispose_group(nullptr);
        ap_dispose_address(nullptr);
        ap_dispose_address_list(nullptr);
    }
    EXPECT_EQ(ap_cache_pointer, nullptr);  // the first decision was made with the bit clear
}

std::string read_stream(FILE *f) {
    // The stream was last written, so it has to be flushed and repositioned before it can be read.
    fflush(f);
    rewind(f);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

TEST(AddressPool, DebugLinesAboveLevelFiveNameTheRoutineAndTheCells) {
    pool_on();
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    os_environment.output_file = f;
    ap_debug_control(5);
    // Takes cell 200 and puts it back, so the pool exists and is in its starting order when the
    // lines begin.
    kKinds[2].give(kKinds[2].get());  // decides; level 5 writes nothing
    ap_debug_control(6);
    ap_address *a = nullptr;
    ap_local *l = nullptr;
    // The address gets cell 200 (0xc8) and the local cell 199 (0xc7). Giving back the local first
    // and the address second puts 200 on top again, with 199 below it.
    ap_new_address_cache(&a);
    ap_new_local_cache(&l);
    ap_dispose_local_cache(l);
    ap_dispose_address_cache(a);
    std::vector<void *> held;
    // The first 200 nodes use up the cells from 200 down to 1, one line each, which with the four
    // lines above makes 204.
    for (int i = 0; i < 201; ++i) held.push_back(kKinds[0].get());
    // Debugging goes off before the nodes are given back, so these returns add no lines to the
    // count.
    ap_debug_control(0);
    for (void *p : held) kKinds[0].give(p);
    const std::string text = read_stream(f);
    os_environment.output_file = nullptr;
    fclose(f);

    const std::regex stamp(R"([ \d]\d-\w\w\w-\d{4} \d\d:\d\d:\d\d\.\d\d: )");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 4u + 200u) << text;  // the 201st node comes from the heap: no line
    const std::string expected[] = {
        "ap_new_address_cache returning cache entry #0x000000c8 next entry #0x000000c7.",
        "ap_new_local_cache returning cache entry #0x000000c7 next entry #0x000000c6.",
        "ap_dispose_local_cache returning cache entry #199 previous top entry #0x000000c6",
        "ap_dispose_address_cache returning cache entry #200 previous top entry #0x000000c7",
    };
    for (int i = 0; i < 4; ++i) {
        const std::string &line = lines[i];
        // Stops before the subtraction below, where a line that is too short would wrap the
        // unsigned length around.
        ASSERT_GE(line.size(), expected[i].size());
        // Splits each line from its end: the tail must be the expected message and all of the rest
        // must match the stamp, so nothing can hide between them.
        const size_t cut = line.size() - expected[i].size();
        EXPECT_EQ(line.substr(cut), expected[i]);
        EXPECT_TRUE(std::regex_match(line.substr(0, cut), stamp)) << line;
    }
    // The last cell handed out is number 1, and a next entry of 0 says that the pool is now empty.
    EXPECT_NE(lines.back().find("ap_new_address_list_cache returning cache entry #0x00000001 next entry #0x00000000."),
              std::string::npos);
}

// ---- new texts for segments ----

struct Chain {
    // Owns the nodes that the segments point into, so segments made by add must not be used after
    // the Chain is gone.
    vstringl *head = nullptr;
    ~Chain() { dispose_vstringl_list(&head); }
    segstring add(const std::string &s) {
        segstring seg;
        vstring v = vs(s);
        copysegstring(&seg, &head, &v);
        return seg;
    }
};

// Both texts share one node. "old" is not the last text in it, so its three places cannot be
// reclaimed and the new text is appended after "keep".
TEST(AddressStoreSegment, NewTextGoesIntoTheSegmentsOwnNode) {
    Chain c;
    segstring old = c.add("old");
    segstring keep = c.add("keep");
    vstringl *node = old.link;
    vstring text = vs("replacement");
    ap_store_segment(&old, &text);
    EXPECT_EQ(old.link, node);
    EXPECT_EQ(seg_text(old), "replacement");
    EXPECT_EQ(seg_text(keep), "keep");
    EXPECT_EQ(c.head, node);

    // An old text at its node's end gives its room back first.
    int32_t used = node->val.length;
    text = vs("r2");
    ap_store_segment(&old, &text);
    // Now the text being replaced is the last in its node: its 11 characters are taken off before
    // the 2 of "r2" are added, so repeated changes do not fill the node.
    EXPECT_EQ(node->val.length, used - 11 + 2);
    EXPECT_EQ(seg_text(old), "r2");
}

TEST(AddressStoreSegment, AFullNodeGetsAFreshNodeRightAfterIt) {
    Chain c;
    segstring first = c.add(std::string(100, 'a'));
    segstring second = c.add(std::string(150, 'b'));
    // The first node already holds 100 + 150 = 250 characters, and five more do not fit.
    // copysegstring puts its new node at the head, so the chain is newer, then node.
    segstring newer = c.add("zzzzz");  // a second node in front of the first
    vstringl *node = first.link;
    ASSERT_NE(newer.link, node);
    vstring text = vs("ccc");
    // ap_store_segment gets only the segment and never the chain's head, so it can add a node only
    // behind the segment's own. The chain becomes newer, node, fresh, and the head stays valid.
    ap_store_segment(&first, &text);
    ASSERT_NE(first.link, node);
    EXPECT_EQ(node->link, first.link);  // linked in after the segment's node
    EXPECT_EQ(first.link->link, nullptr);
    EXPECT_EQ(c.head, newer.link);
    EXPECT_EQ(seg_text(first), "ccc");
    EXPECT_EQ(seg_text(second), std::string(150, 'b'));
}

TEST(AddressStoreSegment, EmptyTextsAndNodelessSegmentsLeaveTheEmptySegment) {
    Chain c;
    segstring s = c.add("abc");
    vstring empty = vs("");
    // Storing an empty text detaches the segment from its node. After that there is no way from
    // the segment to the chain, so the second call has nowhere to put "x" and leaves the segment
    // empty.
    ap_store_segment(&s, &empty);
    EXPECT_EQ(s.link, nullptr);
    EXPECT_EQ(s.length, 0);
    vstring text = vs("x");
    ap_store_segment(&s, &text);
    EXPECT_EQ(s.link, nullptr);
    EXPECT_EQ(s.length, 0);
}

}  // namespace
