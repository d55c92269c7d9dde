// pbl_change_test.cc - insert, split, merge, delete, update and large data.
//
// Block contents are read back through the cache (the blocks the library
// itself would use) and the files through the independent checker.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pbl/pbl_internal.h"
#include "pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/pbl.h"

namespace {

using namespace pbltest;
using vorl::pbl::pblBlockGet;
using vorl::pbl::pblBufToCachedItem;

class PblChange : public NewKeyFileTest {
  protected:
    PblChange() : NewKeyFileTest("c.idx") {}
    pblBlock *block(int32_t n) { return pblBlockGet(kf, n); }
    pblCachedItem *itemOf(const std::string &key) {
        if (find(kf, 1, key) < 0) return nullptr;
        return pblBufToCachedItem(block(kf->curBlock), kf->curIndex);
    }
    std::string dataOf(const std::string &key) {
        long n = find(kf, 1, key);
        return n < 0 ? "<none>" : readCurrent(kf, n);
    }

};

TEST_F(PblChange, InlineAndLargeDataPlacement) {
    std::string d1024 = dataFor(1024, 1), d1025 = dataFor(1025, 2), d4083 = dataFor(4083, 3);
    ASSERT_EQ(insert(kf, "inline", d1024), 0);
    EXPECT_EQ(itemOf("inline")->datablock, 0);
    ASSERT_EQ(insert(kf, "large", d1025), 0);
    // A new file's block 1 receives the first large record at offset 13.
    EXPECT_EQ(itemOf("large")->datablock, 1);
    EXPECT_EQ(itemOf("large")->dataoffset, PBLHEADERSIZE);
    EXPECT_EQ(block(1)->free, PBLHEADERSIZE + 1025);
    // The next one starts a new data block though block 1 has room.
    ASSERT_EQ(insert(kf, "exact", d4083), 0);
    int32_t exact = itemOf("exact")->datablock;
    EXPECT_NE(exact, 1);
    EXPECT_EQ(int32_t(block(1)->nblock), exact);
    // 4083 bytes fill that block and leave a new empty current block.
    EXPECT_EQ(block(exact)->free, PBLDATASIZE);
    int32_t current = int32_t(block(0)->nblock);
    EXPECT_EQ(int32_t(block(exact)->nblock), current);
    EXPECT_EQ(block(current)->free, PBLHEADERSIZE);
    EXPECT_EQ(int32_t(block(current)->pblock), exact);
    EXPECT_EQ(dataOf("inline"), d1024);
    EXPECT_EQ(dataOf("large"), d1025);
    EXPECT_EQ(dataOf("exact"), d4083);
    // The parameters, in their order.
    struct Case {
        const void *key;
        int keylen;
        const void *data;
        long datalen;
        int code;
    } cases[] = {
        {"k", 0, "d", 1, PBL_ERROR_PARAM_KEYLEN},    {"k", 256, "d", 1, PBL_ERROR_PARAM_KEYLEN},
        {"k", 1, "d", -1, PBL_ERROR_PARAM_DATALEN},  {nullptr, 1, "d", 1, PBL_ERROR_PARAM_KEY},
        {"k", 1, nullptr, 1, PBL_ERROR_PARAM_DATA},  {nullptr, 0, nullptr, -1, PBL_ERROR_PARAM_KEYLEN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pblKfInsert(kf, c.key, c.keylen, c.data, c.datalen), -1);
        EXPECT_EQ(pbl_errno, c.code);
        EXPECT_EQ(kf->curBlock, -1);  // a failed insert clears the position
    }
    EXPECT_EQ(pblKfInsert(kf, "k", 1, nullptr, 0), 0);
}

TEST_F(PblChange, FullRootBecomesAnIndexBlock) {
    std::string d = dataFor(1000, 4);
    std::vector<std::string> keys;
    for (int i = 0; block(0)->level == 0; ++i) {
        keys.push_back("key" + std::to_string(10 + i));
        ASSERT_EQ(insert(kf, keys.back(), d), 0);
    }
    pblBlock *root = block(0);
    EXPECT_EQ(root->level, 1u);
    ASSERT_EQ(root->nentries, 2u);
    EXPECT_EQ(int32_t(root->nblock), 1);  // the anchors stay with block 0
    pblCachedItem *first = pblBufToCachedItem(root, 0), *second = pblBufToCachedItem(root, 1);
    int32_t left = first->datablock, right = second->datablock;
    std::string sep(reinterpret_cast<char *>(second->key), second->keylen);
    EXPECT_EQ(first->keylen, 0);
    // The left leaf holds the header item; the separator is the right
    // leaf's first key.
    EXPECT_EQ(pblBufToCachedItem(block(left), 0)->keylen, 0);
    EXPECT_EQ(pblBufToCachedItem(block(left), 0)->datalen, 20);
    pblCachedItem *rfirst = pblBufToCachedItem(block(right), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rfirst->key), rfirst->keylen), sep);
    EXPECT_EQ(int32_t(block(left)->nblock), right);
    EXPECT_EQ(int32_t(block(right)->pblock), left);
    for (const auto &k : keys) EXPECT_EQ(dataOf(k), d);
}

TEST_F(PblChange, EqualKeysKeepInsertionOrderAndUpdateMovesThem) {
    for (const char *d : {"one", "two", "three"}) ASSERT_EQ(insert(kf, "dup", d), 0);
    ASSERT_EQ(find(kf, 2, "dup"), 3);
    ASSERT_EQ(pblKfUpdate(kf, "ONE!", 4), 0);  // a new length: after the others
    Records want = {{"dup", "two"}, {"dup", "three"}, {"dup", "ONE!"}};
    EXPECT_EQ(scan(kf), want);
    // The same length: in place, the position stays.
    ASSERT_EQ(find(kf, 2, "dup"), 3);
    int32_t blockno = kf->curBlock, index = kf->curIndex;
    ASSERT_EQ(pblKfUpdate(kf, "TWO", 3), 0);
    EXPECT_EQ(kf->curBlock, blockno);
    EXPECT_EQ(kf->curIndex, index);
    want[0].second = "TWO";
    EXPECT_EQ(scan(kf), want);
}

TEST_F(PblChange, SameLengthUpdateOfLargeDataKeepsTheTree) {
    std::string big = dataFor(9000, 5), other = dataFor(9000, 6);
    ASSERT_EQ(insert(kf, "a", "x"), 0);
    ASSERT_EQ(insert(kf, "big", big), 0);
    ASSERT_EQ(pblKfFlush(kf), 0);
    std::string before = vorl::test::read_file(path);
    ASSERT_EQ(find(kf, 1, "big"), 9000);
    ASSERT_EQ(pblKfUpdate(kf, other.data(), long(other.size())), 0);
    ASSERT_EQ(pblKfFlush(kf), 0);
    std::string after = vorl::test::read_file(path);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, PBLDATASIZE), before.substr(0, PBLDATASIZE));  // the leaf
    EXPECT_EQ(readCurrent(kf, 9000), other);
}

TEST_F(PblChange, NoCurrentRecordChangesNothing) {
    ASSERT_EQ(insert(kf, "a", "x"), 0);
    ASSERT_EQ(pblKfFlush(kf), 0);
    std::string before = vorl::test::read_file(path);
    kf->curBlock = kf->curIndex = -1;
    EXPECT_EQ(pblKfDelete(kf), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(pblKfUpdate(kf, "y", 1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(pblKfUpdate(kf, nullptr, 1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATA);
    EXPECT_EQ(pblKfUpdate(kf, "y", -1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATALEN);
    EXPECT_EQ(kf->txDepth, 0);
    ASSERT_EQ(pblKfFlush(kf), 0);
    EXPECT_EQ(vorl::test::read_file(path), before);
}

TEST_F(PblChange, NeighbouringLeavesMergeAndTheFreedBlockIsReused) {
    std::string d = dataFor(900, 7);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back("m" + std::to_string(100 + i));
        ASSERT_EQ(insert(kf, keys.back(), d), 0);
    }
    int leaves = int(block(0)->nentries);
    ASSERT_GE(leaves, 3);
    // Delete from the first two leaves until they merge.
    int32_t right = pblBufToCachedItem(block(0), 1)->datablock;
    size_t next = 0;
    while (int(block(0)->nentries) == leaves) {
        ASSERT_LT(next, keys.size());
        ASSERT_GE(find(kf, 1, keys[next]), 0);
        ASSERT_EQ(pblKfDelete(kf), 0);
        ++next;
    }
    EXPECT_EQ(int(block(0)->nentries), leaves - 1);
    EXPECT_EQ(int32_t(block(0)->pblock), right);  // the right leaf heads the free list
    EXPECT_EQ(block(right)->level, uint32_t(PBL_LEVEL_FREE));
    ASSERT_EQ(pblKfFlush(kf), 0);
    EXPECT_TRUE(FileIsSound(path));
    size_t size = vorl::test::read_file(path).size();
    // The next allocation (the second data block of a large record, the
    // first being the empty block 1) takes it without growing the file.
    ASSERT_EQ(insert(kf, "zlarge", dataFor(5000, 8)), 0);
    EXPECT_EQ(itemOf("zlarge")->datablock, 1);
    EXPECT_EQ(int32_t(block(1)->nblock), right);
    EXPECT_EQ(int32_t(block(0)->pblock), 0);
    ASSERT_EQ(pblKfFlush(kf), 0);
    EXPECT_EQ(vorl::test::read_file(path).size(), size);
    for (size_t i = next; i < keys.size(); ++i) EXPECT_EQ(dataOf(keys[i]), d);
}

TEST_F(PblChange, DeletingLargeDataFreesItsChain) {
    std::string older = dataFor(5000, 9), newer = dataFor(9000, 10);
    ASSERT_EQ(insert(kf, "older", older), 0);
    ASSERT_EQ(insert(kf, "newer", newer), 0);
    int32_t olderLast = int32_t(block(1)->nblock);  // 5000 bytes: blocks 1 and the next
    int32_t chain = itemOf("newer")->datablock;
    EXPECT_EQ(int32_t(block(chain)->pblock), olderLast);
    ASSERT_GE(find(kf, 1, "newer"), 0);
    ASSERT_EQ(pblKfDelete(kf), 0);
    // The data block before the freed chain is the current one again.
    EXPECT_EQ(int32_t(block(0)->nblock), olderLast);
    EXPECT_EQ(int32_t(block(olderLast)->nblock), 0);
    int32_t head = int32_t(block(0)->pblock);
    EXPECT_NE(head, 0);
    int freed = 0;
    for (int32_t n = head; n != 0; n = int32_t(block(n)->nblock), ++freed)
        EXPECT_EQ(block(n)->level, uint32_t(PBL_LEVEL_FREE));
    EXPECT_EQ(freed, 3);  // 9000 bytes took three blocks
    EXPECT_EQ(dataOf("older"), older);
}

TEST_F(PblChange, BlockOneStaysTheFirstDataBlock) {
    // The only large record lives in block 1 and the next one; deleting it
    // must not free block 1, or a later allocation would reuse it and the
    // file could no longer be opened.
    ASSERT_EQ(insert(kf, "only", dataFor(5000, 11)), 0);
    ASSERT_GE(find(kf, 1, "only"), 0);
    ASSERT_EQ(pblKfDelete(kf), 0);
    EXPECT_EQ(block(1)->level, uint32_t(PBL_LEVEL_DATA));
    EXPECT_EQ(block(1)->free, PBLHEADERSIZE);
    EXPECT_EQ(int32_t(block(0)->nblock), 1);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(insert(kf, "k" + std::to_string(i), dataFor(800, i)), 0);
    ASSERT_EQ(pblKfClose(kf), 0);
    kf = pblKfOpen(path.c_str(), 1, nullptr);
    ASSERT_NE(kf, nullptr) << pbl_errno;
    ASSERT_EQ(insert(kf, "again", dataFor(3000, 12)), 0);
    EXPECT_EQ(itemOf("again")->datablock, 1);
}

}  // namespace
