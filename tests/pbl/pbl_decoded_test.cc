// pbl_decoded_test.cc - the decoded items a block keeps in memory.
//
// Splits hand decoded items on to the blocks they fill, a sorted insert
// keeps the decoded form of the item it writes again, and a private copy
// takes over the decoded items of its block; every such item must equal
// what a fresh decode of the block image gives, and its key head must be
// the first 8 bytes of its key.  Blocks are taken from the cache and the
// private list as the library left them, in and after a transaction, with
// blocks of few and of many items (the table of decoded items grows past
// the record's own entries).

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "pbl/pbl_internal.h"
#include "pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/pbl.h"

namespace {

using namespace pbltest;
using namespace vorl::pbl;

uint64_t headOf(const pblCachedItem *ci) {
    unsigned char b[8] = {0};
    if (ci->keylen > 0) memcpy(b, ci->key, ci->keylen < 8 ? ci->keylen : 8);
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

// Every decoded item of b equals the fresh decode of b's image.
::testing::AssertionResult DecodedItemsMatchImage(pblBlock *b) {
    auto *fresh = static_cast<pblBlock *>(calloc(1, sizeof(pblBlock)));
    memcpy(fresh->data, b->data, sizeof b->data);
    fresh->level = b->level;
    fresh->nentries = b->nentries;
    fresh->free = b->free;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (int i = 0; i < int(b->nentries) && i < int(b->itemsCapacity) && result; ++i) {
        const pblCachedItem *kept = b->items[i].item;
        if (kept == nullptr) continue;
        const pblCachedItem *got = pblBufToCachedItem(fresh, i);
        std::string where = "block " + std::to_string(b->blockno) + " item " + std::to_string(i);
        if (got == nullptr)
            result = ::testing::AssertionFailure() << where << ": the image does not decode";
        else if (kept->keylen != got->keylen || kept->common != got->common || kept->datalen != got->datalen ||
                 kept->datablock != got->datablock || kept->dataoffset != got->dataoffset ||
                 (kept->keylen > 0 && memcmp(kept->key, got->key, kept->keylen) != 0))
            result = ::testing::AssertionFailure()
                     << where << ": kept common " << int(kept->common) << " offset " << kept->dataoffset
                     << ", image common " << int(got->common) << " offset " << got->dataoffset;
        else if (b->items[i].head != headOf(kept))
            result = ::testing::AssertionFailure() << where << ": key head differs from the key";
    }
    if (result && b->items != nullptr && b->maxCached >= b->itemsCapacity)
        result = ::testing::AssertionFailure() << "block " << b->blockno << ": maxCached past the table";
    pblBlockReleaseItems(fresh);
    free(fresh);
    return result;
}

class PblDecoded : public NewKeyFileTest {
  protected:
    PblDecoded() : NewKeyFileTest("d.idx") {}

    // Inserts count records with keys sharing prefixes of several lengths
    // (so that inserts change the common values of their followers), data
    // of up to maxData bytes; every 7th record also looked up.
    void fill(int count, size_t maxData, uint32_t seed) {
        std::mt19937 rng(seed);
        const char *prefixes[] = {"", "a", "ab", "abcdefgh", "abcdefghij", "abcdefgz", "b"};
        for (int i = 0; i < count; ++i) {
            std::string key = prefixes[rng() % 7];
            for (size_t n = 1 + rng() % 12; n > 0; --n) key += char('a' + rng() % 4);
            std::string data = dataFor(rng() % (maxData + 1), uint32_t(i));
            ASSERT_EQ(insert(kf, key, data), 0) << pbl_errno;
            model.emplace(key, data);
            if (i % 7 == 0) {
                ASSERT_GE(find(kf, 1, key), 0);
            }
        }
    }

    // Checks every tree block the library holds, private ones first.
    void checkAllBlocks() {
        int64_t n = pbf_nblocks(int(kf->slot));
        ASSERT_GT(n, 2);
        for (int32_t k = 0; k < n; ++k) {
            pblBlock *b = pblBlockGet(kf, k);
            ASSERT_NE(b, nullptr) << k;
            if (b->level > PBL_LEVEL_MAXINDEX) continue;
            EXPECT_TRUE(DecodedItemsMatchImage(b));
        }
    }

    Model model;
};

TEST_F(PblDecoded, KeptItemsMatchTheImageInAndAfterATransaction) {
    struct Case {
        const char *name;
        int count;
        size_t maxData;  // small data: many items a block
    } cases[] = {{"few items a block", 1500, 300}, {"many items a block", 6000, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pblKfStartTransaction(kf), 0);
        fill(c.count, c.maxData, uint32_t(c.count));
        checkAllBlocks();  // the private blocks of the open transaction
        ASSERT_EQ(pblKfCommit(kf, 0), 0);
        checkAllBlocks();  // the same blocks, now cached
        fill(c.count / 3, c.maxData, uint32_t(c.count + 1));  // one transaction each
        checkAllBlocks();
        EXPECT_TRUE(SameRecords(scan(kf), records(model)));
    }
    bool large = false;
    for (int32_t k = 0; k < int32_t(pbf_nblocks(int(kf->slot))); ++k) {
        pblBlock *b = pblBlockGet(kf, k);
        ASSERT_NE(b, nullptr);
        large = large || (b->level <= PBL_LEVEL_MAXINDEX && b->itemsCapacity > PBLINLINEITEMS);
    }
    EXPECT_TRUE(large) << "no block needed more than the record's own table entries";
}

}  // namespace
