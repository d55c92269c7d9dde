// hash_test.cc - the key-file library's hash tables and string hashes.
//
// The three hashes are checked against a python3 rendering of the
// published algorithms (and the one-at-a-time hash against its published
// vectors); the table against a std::unordered_map plus a std::list that
// holds the insertion order, under random inserts, lookups, removes and
// iterations that remove the item they stand on.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <list>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/pbl_hash.h"

namespace {

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

int len(const std::string &s) { return int(s.size()); }

// Turns a small number into a data pointer that the tests compare but do not dereference. Numbers
// start at 1 where a hit must differ from the null pointer of a miss.
void *tag(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Owns a table; removes whatever is left so that delete succeeds.
struct Table {
    pblHashTable *h = pblHtCreate();
    // pblHtFirst makes the oldest item current and the remove with a null key takes the current
    // item. A null result with pbl_errno 0 is an item whose data is null, so the loop goes on
    // until null comes with an error code.
    ~Table() {
        while (pblHtFirst(h) != nullptr || pbl_errno == 0) pblHtRemove(h, nullptr, 0);
        EXPECT_EQ(pblHtDelete(h), 0);
    }
};

// Keys travel to the script as command-line words, so the bytes 80 81 become "8081". An empty key
// would vanish between two blanks and shift the later results by one, hence the "-".
std::string hexOf(const std::string &s) {
    std::string out;
    char buf[3];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out.empty() ? "-" : out;
}

// The published algorithms, written independently in python3: one line of
// "zobel oat superfast" per key given in hex ("-" is the empty key).
const char kOracle[] = R"PY(
import sys
M = 0xffffffff
def s32(x):
    x &= M
    return x - (1 << 32) if x & 0x80000000 else x
def zobel(b):
    h = 104729
    for c in b:
        h = s32(h ^ s32((h << 5) + c + (h >> 2)))
    return h & 0x7fffffff
def oat(b):
    h = 0
    for c in b:
        h = (h + c) & M; h = (h + (h << 10)) & M; h ^= h >> 6
    h = (h + (h << 3)) & M; h ^= h >> 11; h = (h + (h << 15)) & M
    return h
def sfh(b):
    n = len(b)
    if n == 0: return 0
    g = lambda i: b[i] | (b[i + 1] << 8)
    h = n; i = 0
    for _ in range(n // 4):
        h = (h + g(i)) & M
        t = ((g(i + 2) << 11) ^ h) & M
        h = ((h << 16) ^ t) & M
        h = (h + (h >> 11)) & M
        i += 4
    r = n & 3
    if r == 3:
        h = (h + g(i)) & M; h ^= (h << 16) & M; h ^= (b[i + 2] << 18) & M; h = (h + (h >> 11)) & M
    elif r == 2:
        h = (h + g(i)) & M; h ^= (h << 11) & M; h = (h + (h >> 17)) & M
    elif r == 1:
        h = (h + b[i]) & M; h ^= (h << 10) & M; h = (h + (h >> 1)) & M
    h ^= (h << 3) & M; h = (h + (h >> 5)) & M; h ^= (h << 4) & M
    h = (h + (h >> 17)) & M; h ^= (h << 25) & M; h = (h + (h >> 6)) & M
    return h
for a in sys.argv[1:]:
    b = b"" if a == "-" else bytes.fromhex(a)
    print(zobel(b), oat(b), sfh(b))
)PY";

TEST(PblHashFunctions, AgreeWithThePublishedAlgorithms) {
    std::vector<std::string> keys = {"", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg",
                                     "abcdefgh", "abcdefghi", std::string(1, '\xff'),
                                     "\x80\x81\x82", std::string("\0\0", 2), "key-file block 42"};
    // The fixed seed makes a failure repeatable. Lengths run from 0 to 299, and the random bytes
    // include zeros and values above 7f, where signed and unsigned characters would hash
    // differently.
    std::mt19937 rng(7);
    for (int n = 0; n < 40; ++n) {
        std::string k(rng() % 300, '\0');
        for (char &c : k) c = char(rng());
        keys.push_back(k);
    }
    // The script is passed inside single quotes, so its text must not contain one. All keys go
    // into one command, which starts the interpreter once and prints one line of results per key,
    // in key order.
    std::string cmd = "python3 -c '";
    cmd += kOracle;
    cmd += "'";
    for (const auto &k : keys) cmd += " " + hexOf(k);
    int status = -1;
    std::istringstream out(vorl::test::run_command(cmd, &status));
    ASSERT_EQ(status, 0);
    for (const auto &k : keys) {
        // long long holds both the 31-bit value of the first hash and the full unsigned 32-bit
        // range of the other two. Reading those straight into an int would fail for values above
        // 7fffffff.
        long long zobel = -1, oat = -1, sfh = -1;
        ASSERT_TRUE(out >> zobel >> oat >> sfh);
        SCOPED_TRACE(hexOf(k));
        EXPECT_EQ(pblHtHashValue(bytes(k), k.size()), zobel);
        EXPECT_EQ(pblHt_J_Zobel_Hash(bytes(k), k.size()), zobel);
        EXPECT_EQ(pblHt_jenkins_one_at_a_time_hash(bytes(k), k.size()), uint32_t(oat));
        EXPECT_EQ(pblHt_SuperFastHash(bytes(k), k.size()), uint32_t(sfh));
        // The string variant takes no length, so it can match the counted hash only when the key
        // has no zero byte before its terminator.
        if (k.find('\0') == std::string::npos) {
            EXPECT_EQ(pblHtHashValueOfString(bytes(k)), zobel);
        }
    }
}

TEST(PblHashFunctions, PublishedVectorsAndNullKeys) {
    std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(pblHt_jenkins_one_at_a_time_hash(bytes("a"), 1), 0xca2e9442u);
    EXPECT_EQ(pblHt_jenkins_one_at_a_time_hash(bytes(fox), fox.size()), 0x519e91f5u);
    // A null key hashes as the empty key; SuperFastHash gives 0.
    EXPECT_EQ(pblHt_SuperFastHash(nullptr, 5), 0u);
    EXPECT_EQ(pblHt_SuperFastHash(bytes("abc"), 0), 0u);
    EXPECT_EQ(pblHtHashValue(nullptr, 5), 104729);
    EXPECT_EQ(pblHtHashValueOfString(nullptr), 104729);
    EXPECT_EQ(pblHt_jenkins_one_at_a_time_hash(nullptr, 5), 0u);
}

// Looking up "b" before the walk reorders its bucket, as the next test shows, yet First still
// gives "a". Stepping past the end returns null with PBL_ERROR_NOT_FOUND and does not move the
// current item off "b".
TEST(PblHashTable, IterationKeepsInsertionOrderAcrossLookups) {
    Table t;
    ASSERT_EQ(pblHtInsert(t.h, "a", 1, tag(1)), 0);
    ASSERT_EQ(pblHtInsert(t.h, "b", 1, tag(2)), 0);
    EXPECT_EQ(pblHtLookup(t.h, "b", 1), tag(2));
    EXPECT_EQ(pblHtFirst(t.h), tag(1));
    EXPECT_EQ(pblHtNext(t.h), tag(2));
    EXPECT_EQ(pblHtNext(t.h), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtCurrent(t.h), tag(2));  // the end leaves the current item
}

// Two keys of one bucket: the newer and the last found sit at its front.
TEST(PblHashTable, BucketsPutNewAndFoundItemsFirst) {
    std::string a = "k0", b;
    int bucket = pblHtHashValue(bytes(a), 2) % PBL_HASHTABLE_SIZE;
    // Tries "k1", "k2" and so on until one falls into the bucket of "k0"; b stays empty, and the
    // loop runs, until then. Searching keeps the test independent of the hash values and of the
    // table size.
    for (int i = 1; b.empty(); ++i) {
        std::string k = "k" + std::to_string(i);
        if (pblHtHashValue(bytes(k), k.size()) % PBL_HASHTABLE_SIZE == bucket) b = k;
    }
    Table t;
    ASSERT_EQ(pblHtInsert(t.h, a.data(), len(a), tag(1)), 0);
    ASSERT_EQ(pblHtInsert(t.h, b.data(), len(b), tag(2)), 0);
    // This is a reference into the live table, so the checks after the lookup see the reordered
    // bucket and not a copy taken before it.
    const pblHashBucket &bk = t.h->buckets[bucket];
    ASSERT_NE(bk.head, nullptr);
    EXPECT_EQ(bk.head->data, tag(2));
    EXPECT_EQ(bk.tail->data, tag(1));
    EXPECT_EQ(pblHtLookup(t.h, a.data(), len(a)), tag(1));
    EXPECT_EQ(bk.head->data, tag(1));
    EXPECT_EQ(bk.tail->data, tag(2));
    EXPECT_EQ(bk.head->bucketPrev, nullptr);
    EXPECT_EQ(bk.tail->bucketNext, nullptr);
    EXPECT_EQ(bk.head->bucketNext, bk.tail);
    EXPECT_EQ(bk.tail->bucketPrev, bk.head);
}

// Removing the current item moves current to its follower, and the next pblHtNext returns that
// follower instead of stepping over it. With items 1 to 4 and item2 removed, Next gives 3, not 4,
// so a loop may remove as it walks without missing an item.
TEST(PblHashTable, RemovingTheCurrentItemContinuesWithItsFollower) {
    Table t;
    for (uintptr_t i = 1; i <= 4; ++i) {
        std::string k = "item" + std::to_string(i);
        ASSERT_EQ(pblHtInsert(t.h, k.data(), len(k), tag(i)), 0);
    }
    EXPECT_EQ(pblHtFirst(t.h), tag(1));
    EXPECT_EQ(pblHtNext(t.h), tag(2));
    EXPECT_EQ(pblHtRemove(t.h, nullptr, 0), 0);     // removes item2
    EXPECT_EQ(pblHtCurrent(t.h), tag(3));           // current names the follower
    EXPECT_EQ(pblHtNext(t.h), tag(3));
    EXPECT_EQ(pblHtRemove(t.h, "item3", 5), 0);     // by key, while standing on it
    EXPECT_EQ(pblHtNext(t.h), tag(4));
    // Item4 has no follower, so current becomes empty: Next and a remove without a key both fail.
    // First still works and restarts at item1, the one item left.
    EXPECT_EQ(pblHtRemove(t.h, nullptr, 0), 0);     // the newest: nothing follows
    EXPECT_EQ(pblHtNext(t.h), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtRemove(t.h, nullptr, 0), -1);    // no current item left
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtFirst(t.h), tag(1));
    EXPECT_EQ(pblHtNext(t.h), nullptr);
}

TEST(PblHashTable, DuplicateInsertFailsAndKeepsTheFirst) {
    Table t;
    // The key is a writable array so that it can be altered after the insert. If the table kept
    // the caller's pointer, the second insert of "dup" would not be seen as a duplicate.
    char key[] = "dup";
    ASSERT_EQ(pblHtInsert(t.h, key, 3, tag(1)), 0);
    key[0] = 'x';  // the table holds its own copy
    ASSERT_EQ(pblHtInsert(t.h, "dup", 3, tag(2)), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_EXISTS);
    EXPECT_STREQ(pbl_errstr, "insert of duplicate item in hashtable\n");
    EXPECT_EQ(pblHtLookup(t.h, "dup", 3), tag(1));
    EXPECT_EQ(pblHtFirst(t.h), tag(1));
    EXPECT_EQ(pblHtNext(t.h), nullptr);
    int n = -1;
    EXPECT_EQ(memcmp(pblHtCurrentKey(t.h, &n), "dup", 3), 0);
    EXPECT_EQ(n, 3);
}

// The length is part of the key, so "ab", "ab" with one zero byte and "ab" with two are three
// different keys. As a stored null pointer and a miss both return null, pbl_errno is what tells
// them apart: 0 for the hit, PBL_ERROR_NOT_FOUND for the miss.
TEST(PblHashTable, KeysDifferByLengthAndNullDataIsFound) {
    Table t;
    ASSERT_EQ(pblHtInsert(t.h, "ab\0", 3, nullptr), 0);
    EXPECT_EQ(pblHtLookup(t.h, "ab", 2), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtLookup(t.h, "ab\0\0", 4), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtLookup(t.h, "ab\0", 3), nullptr);
    EXPECT_EQ(pbl_errno, 0);  // a hit on a null data pointer
    ASSERT_EQ(pblHtInsert(t.h, "ab", 2, tag(2)), 0);
    EXPECT_EQ(pblHtLookup(t.h, "ab", 2), tag(2));
}

TEST(PblHashTable, DeleteRefusesATableWithItems) {
    pblHashTable *h = pblHtCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pblHtInsert(h, "x", 1, tag(1)), 0);
    EXPECT_EQ(pblHtDelete(h), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_EXISTS);
    EXPECT_EQ(pblHtRemove(h, "x", 1), 0);
    EXPECT_EQ(pblHtDelete(h), 0);
}

TEST(PblHashTable, BadArgumentsFailWithTheirCodes) {
    Table t;
    ASSERT_EQ(pblHtInsert(t.h, "k", 1, tag(1)), 0);
    // The start value 99 proves that asking a null table for its current key sets the length to 0
    // and does not leave it as it was.
    int n = 99;
    struct Case {
        const char *what;
        std::function<bool()> call;
        int code;
    } cases[] = {
        {"insert empty key", [&] { return pblHtInsert(t.h, "k", 0, tag(2)) == -1; }, 1002},
        {"insert negative length", [&] { return pblHtInsert(t.h, "k", -1, tag(2)) == -1; }, 1002},
        {"insert null key", [&] { return pblHtInsert(t.h, nullptr, 4, tag(2)) == -1; }, 1002},
        {"lookup miss", [&] { return pblHtLookup(t.h, "z", 1) == nullptr; }, 1003},
        {"lookup null key", [&] { return pblHtLookup(t.h, nullptr, 1) == nullptr; }, 1003},
        {"lookup empty key", [&] { return pblHtLookup(t.h, "k", 0) == nullptr; }, 1003},
        {"lookup negative", [&] { return pblHtLookup(t.h, "k", -5) == nullptr; }, 1003},
        {"remove absent", [&] { return pblHtRemove(t.h, "z", 1) == -1; }, 1003},
        {"remove negative", [&] { return pblHtRemove(t.h, "k", -1) == -1; }, 1003},
        {"null insert", [&] { return pblHtInsert(nullptr, "k", 1, tag(1)) == -1; }, 1003},
        {"null lookup", [&] { return pblHtLookup(nullptr, "k", 1) == nullptr; }, 1003},
        {"null first", [&] { return pblHtFirst(nullptr) == nullptr; }, 1003},
        {"null next", [&] { return pblHtNext(nullptr) == nullptr; }, 1003},
        {"null current", [&] { return pblHtCurrent(nullptr) == nullptr; }, 1003},
        {"null current key", [&] { return pblHtCurrentKey(nullptr, &n) == nullptr && n == 0; },
         1003},
        {"null remove", [&] { return pblHtRemove(nullptr, nullptr, 0) == -1; }, 1003},
        {"null delete", [&] { return pblHtDelete(nullptr) == -1; }, 1003},
    };
    for (const auto &c : cases) {
        // Cleared before each call, so that the code checked below must have been set by this call
        // and not by the row before it.
        pbl_errno = 0;
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(pbl_errno, c.code) << c.what;
    }
    // Nothing above changed the table or its current item.
    EXPECT_EQ(pblHtCurrent(t.h), tag(1));
    EXPECT_EQ(pblHtFirst(t.h), tag(1));
    EXPECT_EQ(pblHtNext(t.h), nullptr);
}

TEST(PblHashTable, AFreshTableHasNoCurrentItem) {
    Table t;
    int n = 99;
    EXPECT_EQ(pblHtFirst(t.h), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtNext(t.h), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtCurrent(t.h), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblHtCurrentKey(t.h, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pblHtRemove(t.h, nullptr, 0), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
}

// ---- randomized comparison with a model.

struct Model {
    // Maps each key to the number behind its data pointer, while the list keeps the age order that
    // the map lacks. Each insert or removal must change both, or expectConsistent fails.
    std::unordered_map<std::string, uintptr_t> map;
    std::list<std::string> order;  // oldest first
};

// Every item is in the bucket of its key, both kinds of links agree, and
// the insertion list equals the model's order.
void expectConsistent(const pblHashTable *h, const Model &m) {
    size_t inBuckets = 0;
    for (int i = 0; i < PBL_HASHTABLE_SIZE; ++i) {
        const pblHashItem *prev = nullptr;
        // prev trails the walk by one item: each item must point back to it, and at the end it
        // must equal the bucket's tail, which is null for an empty bucket. The total is then
        // compared with the model, which catches items lost from the chains or left behind.
        for (const pblHashItem *it = h->buckets[i].head; it != nullptr; it = it->bucketNext) {
            ASSERT_EQ(it->bucketPrev, prev);
            ASSERT_EQ(pblHtHashValue(it->key, size_t(it->keylen)) % PBL_HASHTABLE_SIZE, i);
            prev = it;
            ++inBuckets;
        }
        ASSERT_EQ(h->buckets[i].tail, prev);
    }
    ASSERT_EQ(inBuckets, m.map.size());
    const pblHashItem *prev = nullptr, *it = h->head;
    for (const auto &k : m.order) {
        ASSERT_NE(it, nullptr);
        ASSERT_EQ(it->prev, prev);
        ASSERT_EQ(std::string(reinterpret_cast<char *>(it->key), size_t(it->keylen)), k);
        ASSERT_EQ(it->data, tag(m.map.at(k)));
        prev = it;
        it = it->next;
    }
    ASSERT_EQ(it, nullptr);
    ASSERT_EQ(h->tail, prev);
}

std::string randomKey(std::mt19937 &rng) {
    // A small alphabet and short keys: repeats, prefixes and shared buckets.
    std::string k(1 + rng() % 3, 'a');
    // The index picks one of four bytes: a, b, zero or ff. One key in eight also gets a tail of up
    // to 299 x characters, which brings in long keys.
    for (char &c : k) c = char("ab\0\xff"[rng() % 4]);
    if (rng() % 8 == 0) k += std::string(rng() % 300, 'x');
    return k;
}

// Walks the table from First, removing items at random as it stands on
// them; returns the keys it saw.
std::vector<std::string> iterateRemoving(pblHashTable *h, Model &m, std::mt19937 &rng) {
    std::vector<std::string> seen;
    // Null data does not end the walk by itself; the loop stops when null comes with a nonzero
    // pbl_errno. The key is copied into k before any removal, because the pointer from
    // pblHtCurrentKey refers to memory of the item that may be removed.
    for (void *d = pblHtFirst(h); d != nullptr || pbl_errno == 0; d = pblHtNext(h)) {
        int n = 0;
        auto *key = static_cast<char *>(pblHtCurrentKey(h, &n));
        std::string k(key, size_t(n));
        EXPECT_EQ(d, tag(m.map.at(k)));
        seen.push_back(k);
        if (rng() % 4 == 0) {
            EXPECT_EQ(rng() % 2 ? pblHtRemove(h, nullptr, 0) : pblHtRemove(h, k.data(), len(k)), 0);
            m.map.erase(k);
            m.order.remove(k);
        }
    }
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    return seen;
}

// Of eight random choices three insert, two look up, two remove and one walks the table while
// removing. Each result is predicted from the model before the model is changed, so the first
// disagreement stops the test at its step number.
TEST(PblHashTable, RandomOperationsAgreeWithAModel) {
    std::mt19937 rng(20240611);
    Table t;
    Model m;
    uintptr_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        std::string k = randomKey(rng);
        bool present = m.map.count(k) > 0;
        switch (rng() % 8) {
        case 0: case 1: case 2: {
            int rc = pblHtInsert(t.h, k.data(), len(k), tag(next));
            ASSERT_EQ(rc, present ? -1 : 0) << step;
            if (!present) {
                m.map[k] = next++;
                m.order.push_back(k);
                // A successful insert makes the new item current, which is why the test can read
                // its data back without a lookup.
                ASSERT_EQ(pblHtCurrent(t.h), tag(m.map[k]));
            } else {
                ASSERT_EQ(pbl_errno, PBL_ERROR_EXISTS);
            }
            break;
        }
        case 3: case 4: {
            // Kept to show that a lookup that misses leaves the current item where it was. For a
            // hit only the returned data is compared.
            void *before = t.h->current;
            void *d = pblHtLookup(t.h, k.data(), len(k));
            ASSERT_EQ(d, present ? tag(m.map[k]) : nullptr) << step;
            if (!present) {
                ASSERT_EQ(t.h->current, before);
            }
            break;
        }
        case 5: case 6:
            ASSERT_EQ(pblHtRemove(t.h, k.data(), len(k)), present ? 0 : -1) << step;
            m.map.erase(k);
            m.order.remove(k);
            break;
        default: {
            // The walk erases from m, so the expected order needs a copy made first. The keys seen
            // must be the full old order, including those removed on the way: a removal may not
            // hide or repeat a neighbour.
            Model before = m;
            std::vector<std::string> seen = iterateRemoving(t.h, m, rng);
            ASSERT_EQ(seen, std::vector<std::string>(before.order.begin(), before.order.end()));
            break;
        }
        }
        // The check visits each bucket and each item, so it runs at every 500th step and once more
        // after the loop.
        if (step % 500 == 0) expectConsistent(t.h, m);
    }
    expectConsistent(t.h, m);
}

}  // namespace
