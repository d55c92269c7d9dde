// pbl_item_test.cc - the items of one block: encoding, prefix compression,
// sorted insert, delete and remove.
//
// Random sorted inserts and removes on one block are compared with a
// std::multimap (equal keys in insertion order); after every step the
// decoded items must equal a fresh decode of the image (so shifted and
// corrected decoded items stay true) and the image must pass the load
// check.  Single encodings are compared with bytes written out by hand
// from the format.

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "pbl/pbl_internal.h"
#include "vorl/pbl.h"

namespace {

using namespace vorl::pbl;

struct BlockDeleter {
    void operator()(pblBlock *b) const {
        pblBlockReleaseItems(b);
        free(b);
    }
};
using BlockPtr = std::unique_ptr<pblBlock, BlockDeleter>;

BlockPtr newBlock(uint32_t level) {
    BlockPtr b(static_cast<pblBlock *>(calloc(1, sizeof(pblBlock))));
    b->level = level;
    b->free = PBLHEADERSIZE;
    b->writeable = 1;
    b->slot = -1;
    return b;
}

// The item points into the strings, which must outlive it.
pblItem leafItem(const std::string &key, const std::string &data) {
    pblItem it{};
    it.keylen = int(key.size());
    it.key = reinterpret_cast<unsigned char *>(const_cast<char *>(key.data()));
    it.datalen = int32_t(data.size());
    if (data.size() <= PBLDATALENGTH) {
        it.data = reinterpret_cast<unsigned char *>(const_cast<char *>(data.data()));
    } else {
        it.datablock = 7;
        it.dataoffset = 13;
    }
    return it;
}

std::string keyOf(pblCachedItem *ci) { return std::string(reinterpret_cast<char *>(ci->key), ci->keylen); }

std::string dataOf(pblBlock *b, pblCachedItem *ci) {
    if (ci->datalen > PBLDATALENGTH) return "large@" + std::to_string(ci->datablock);
    return std::string(reinterpret_cast<char *>(b->data) + ci->dataoffset, size_t(ci->datalen));
}

// The block's items, from the decoded cache and from a fresh decode.
std::multimap<std::string, std::string> contents(pblBlock *b, bool fresh) {
    if (fresh) pblBlockReleaseItems(b);
    std::multimap<std::string, std::string> out;
    for (int i = 0; i < int(b->nentries); ++i) {
        pblCachedItem *ci = pblBufToCachedItem(b, i);
        EXPECT_NE(ci, nullptr) << i;
        if (ci == nullptr) break;
        out.emplace_hint(out.end(), keyOf(ci), dataOf(b, ci));
    }
    return out;
}

TEST(PblItem, RandomInsertsAndRemovesAgreeWithModel) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        BlockPtr b = newBlock(0);
        std::multimap<std::string, std::string> model;
        for (int step = 0; step < 300; ++step) {
            if (model.empty() || rng() % 3 != 0) {
                std::string key(1 + rng() % (rng() % 4 == 0 ? 255 : 6), 'a');
                for (char &c : key) c = "abc"[rng() % 3];
                std::string data(rng() % 5 == 0 ? 1025 : rng() % 40, char('0' + step % 10));
                pblItem it = leafItem(key, data);
                int idx = pblItemAdd(nullptr, b.get(), &it);
                if (idx < 0) {
                    ASSERT_EQ(pbl_errno, PBL_ERROR_NOFIT);
                    continue;
                }
                auto pos = model.emplace(key, data.size() > PBLDATALENGTH ? "large@7" : data);
                ASSERT_EQ(idx, std::distance(model.begin(), pos));
            } else {
                int i = int(rng() % model.size());
                ASSERT_EQ(pblItemRemove(b.get(), i), 0);
                model.erase(std::next(model.begin(), i));
            }
            ASSERT_EQ(int(b->nentries), int(model.size()));
            ASSERT_EQ(contents(b.get(), false), model) << "round " << round << " step " << step;
            ASSERT_EQ(contents(b.get(), true), model);
            ASSERT_EQ(pblBlockCheck(b.get()), 0);
        }
    }
}

TEST(PblItem, EncodingsFollowTheFormat) {
    BlockPtr b = newBlock(0);
    std::string k255(255, 'k'), xy = "xy", d1024(1024, 'd'), d1025(1025, 'e');
    pblItem first = leafItem(k255, xy);
    ASSERT_EQ(pblItemAdd(nullptr, b.get(), &first), 0);
    pblItem same = leafItem(k255, d1024);
    ASSERT_EQ(pblItemAdd(nullptr, b.get(), &same), 1);  // after the equal key
    pblItem large = leafItem(k255, d1025);
    ASSERT_EQ(pblItemAdd(nullptr, b.get(), &large), 2);
    // Item 0: keylen 255, common 0, datalen 2, the key, the data.
    std::string image(reinterpret_cast<char *>(b->data), PBLDATASIZE);
    EXPECT_EQ(image.substr(13, 3), std::string("\xff\x00\x02", 3));
    EXPECT_EQ(image.substr(16, 255), k255);
    EXPECT_EQ(image.substr(271, 2), "xy");
    // Item 1: common 255 and no suffix; 1024 bytes are stored inline
    // behind a 2-byte length (10 000100 00000000).
    EXPECT_EQ(image.substr(273, 4), std::string("\xff\xff\x84\x00", 4));
    EXPECT_EQ(image.substr(277, 1024), std::string(1024, 'd'));
    // Item 2: 1025 is two numbers, the data block and the offset.
    EXPECT_EQ(image.substr(1301, 6), std::string("\xff\xff\x84\x01\x07\x0d", 6));
    EXPECT_EQ(b->free, 1307);
    // The slots, from the block's end, in key order.
    EXPECT_EQ(image.substr(4090, 6), std::string("\x05\x15\x01\x11\x00\x0d", 6));
    EXPECT_EQ(pblBlockCheck(b.get()), 0);
}

TEST(PblItem, IndexItemsHoldChildBlocks) {
    BlockPtr b = newBlock(1);
    pblItem first{};
    first.key = reinterpret_cast<unsigned char *>(const_cast<char *>(""));
    first.datablock = 0x4000;
    ASSERT_EQ(pblItemAppend(b.get(), nullptr, 0, &first), 0);
    pblItem sep{};
    sep.keylen = 2;
    sep.key = reinterpret_cast<unsigned char *>(const_cast<char *>("mk"));
    sep.datablock = 5;
    ASSERT_EQ(pblItemAdd(nullptr, b.get(), &sep), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data) + 13, 10), std::string("\0\0\xc0\x40\x00\x02\x00\x05mk", 10));
    pblCachedItem *ci = pblBufToCachedItem(b.get(), 1);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->datablock, 5);
    EXPECT_EQ(ci->datalen, 0);
    EXPECT_EQ(pblBufToCachedItem(b.get(), 0)->datablock, 0x4000);
}

TEST(PblItem, RemovingTheFirstItemReencodesTheNext) {
    BlockPtr b = newBlock(0);
    const std::string none;
    for (std::string k : {"abc", "abd", "abx"}) {
        pblItem it = leafItem(k, none);
        ASSERT_GE(pblItemAdd(nullptr, b.get(), &it), 0);
    }
    EXPECT_EQ(pblBufToCachedItem(b.get(), 1)->common, 2);
    ASSERT_EQ(pblItemRemove(b.get(), 0), 0);
    pblBlockReleaseItems(b.get());
    pblCachedItem *first = pblBufToCachedItem(b.get(), 0);
    EXPECT_EQ(first->common, 0);
    EXPECT_EQ(keyOf(first), "abd");
    EXPECT_EQ(keyOf(pblBufToCachedItem(b.get(), 1)), "abx");
    EXPECT_EQ(pblBlockCheck(b.get()), 0);
}

TEST(PblItem, FailuresLeaveTheBlockUnchanged) {
    BlockPtr b = newBlock(0);
    std::string big(1000, 'v');
    int n = 0;
    for (;; ++n) {
        std::string key = "key" + std::to_string(n);
        pblItem it = leafItem(key, big);
        if (pblItemAdd(nullptr, b.get(), &it) < 0) break;
    }
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOFIT);
    EXPECT_EQ(n, 4);
    std::string before(reinterpret_cast<char *>(b->data), PBLDATASIZE);
    const std::string between = "key0a";
    pblItem it = leafItem(between, big);
    EXPECT_EQ(pblItemAdd(nullptr, b.get(), &it), -1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), PBLDATASIZE), before);
    // Changes to a block that is not private are refused.
    b->writeable = 0;
    EXPECT_EQ(pblItemAdd(nullptr, b.get(), &it), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PROGRAM);
    EXPECT_EQ(pblItemRemove(b.get(), 0), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PROGRAM);
    // Index past the end; a slot holding 4096 or more.
    b->writeable = 1;
    EXPECT_EQ(pblItemRemove(b.get(), 4), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE);
    pblBlockReleaseItems(b.get());
    pbl_ShortToBuf(b->data + PBLDATASIZE - 2, 4096);
    EXPECT_EQ(pblBufToCachedItem(b.get(), 0), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE);
    EXPECT_EQ(pblBlockCheck(b.get()), -1);
}

// Orders by length first: the item after an insert can share less with
// the new key than with its old neighbour, and so grow.
int lengthFirst(const void *a, size_t alen, const void *b, size_t blen) {
    if (alen != blen) return alen < blen ? -1 : 1;
    return alen == 0 ? 0 : memcmp(a, b, alen);
}

TEST(PblItem, GrowthOfTheFollowingItemIsCoveredByTheRoomCheck) {
    pblKeyFile kf{};
    kf.compare = lengthFirst;
    BlockPtr b = newBlock(0);
    // "aaaa...a" (200) then "aaaa...ab" (201): the second stores one byte.
    std::string a200(200, 'a'), a201 = a200 + "b";
    const std::string none;
    pblItem x = leafItem(a200, none), y = leafItem(a201, none);
    ASSERT_EQ(pblItemAdd(&kf, b.get(), &x), 0);
    ASSERT_EQ(pblItemAdd(&kf, b.get(), &y), 1);
    // Fill until a 200-byte key "b..." (sorting between them) no longer fits
    // together with the growth of the 201-byte key to a full suffix.
    std::string filler(900, 'f');
    for (int i = 0; i < 3; ++i) {
        std::string k(1, char('0' + i));
        pblItem f = leafItem(k, filler);
        ASSERT_GE(pblItemAdd(&kf, b.get(), &f), 0);
    }
    std::string pad(size_t(pblBlockRoom(b.get()) - 2 - 2 - 1 - 1 - 200 - 100), 'p');
    const std::string nine = "9";
    pblItem p = leafItem(nine, pad);
    ASSERT_GE(pblItemAdd(&kf, b.get(), &p), 0) << pblBlockRoom(b.get());
    std::string b200(200, 'b');
    pblItem z = leafItem(b200, none);
    std::string before(reinterpret_cast<char *>(b->data), PBLDATASIZE);
    int room = pblBlockRoom(b.get());
    ASSERT_GE(room, pblItemSize(0, &z) + 2);  // the new item alone would fit
    EXPECT_EQ(pblItemAdd(&kf, b.get(), &z), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOFIT);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), PBLDATASIZE), before);
    EXPECT_EQ(pblBlockCheck(b.get()), 0);
}

}  // namespace
