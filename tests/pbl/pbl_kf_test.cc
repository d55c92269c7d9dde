// pbl_kf_test.cc - creating, opening and closing key files, finding,
// moving, reading and transactions.
//
// The new file's bytes are compared with the layout written out by hand
// from the format; files are passed through the independent checker.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pbl/pbl_internal.h"
#include "pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/pbl.h"

namespace {

using namespace pbltest;

// The fixture only picks a path; each test creates the file itself, since one of them needs the
// path to be taken already. dir stands before path because path is initialised from it.
class PblKf : public ::testing::Test {
  protected:
    vorl::test::TempDir dir;
    std::string path = dir.file("t.idx");
};

// The bytes are spelled out so that a change of the layout on disk shows here, even one that the
// library itself can read back.
TEST_F(PblKf, NewFileHoldsRootLeafAndFirstDataBlock) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr) << pbl_errno;
    ASSERT_EQ(pblKfClose(kf), 0);
    std::string file = vorl::test::read_file(path);
    ASSERT_EQ(file.size(), 2u * PBLDATASIZE);
    // Block 0: leaf, nblock 1, pblock 0, one item, free 13 + 23; the header
    // item (keylen 0, common 0, datalen 20, the text and its NUL) at 13.
    std::string header("\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x00\x24", 13);
    // By offset: level at 0, nblock at 1, pblock at 5, the item count at 9 and the free offset at
    // 11, 0x24 or 36 here, each high byte first. The length 13 is given because the text holds
    // NULs.
    EXPECT_EQ(file.substr(0, 13), header);
    EXPECT_EQ(file.substr(13, 3), std::string("\x00\x00\x14", 3));
    EXPECT_EQ(file.substr(16, 20), std::string("1.00 Dovek's B Tree\0", 20));
    EXPECT_EQ(file.substr(4094, 2), std::string("\x00\x0d", 2));
    // From the free offset on, all is zero up to the low byte of item 0's slot at 4095.
    EXPECT_EQ(file.find_first_not_of('\0', 36), 4095u);
    // Block 1: an empty data block.
    EXPECT_EQ(file.substr(4096, 13), std::string("\xff\0\0\0\0\0\0\0\0\0\0\x00\x0d", 13));
    EXPECT_EQ(file.find_first_not_of('\0', 4096 + 13), std::string::npos);
    EXPECT_TRUE(FileIsSound(path));
}

TEST_F(PblKf, CreateRefusesAnExistingFile) {
    dir.write("t.idx", "keep me");
    pbl_errno = 0;
    EXPECT_EQ(pblKfCreate(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_CREATE);
    EXPECT_EQ(vorl::test::read_file(path), "keep me");
}

TEST_F(PblKf, EmptyFileFindsNothing) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    // The leaf is not bare: it holds the header item with its empty key. No mode may return that
    // item as a record, not even 6 and 7, which look for smaller keys.
    for (int mode = 1; mode <= 7; ++mode) {
        EXPECT_EQ(find(kf, mode, "k"), -1) << mode;
        EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND) << mode;
    }
    EXPECT_EQ(pblKfGetAbs(kf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblKfGetAbs(kf, -1, nullptr, nullptr), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(pblKfRead(kf, nullptr, 0), -1);  // the failed move left no position
    EXPECT_EQ(pbl_errno, PBL_ERROR_POSITION);
    EXPECT_EQ(pblKfClose(kf), 0);
}

TEST_F(PblKf, LastEqualFindsKeysLeftOfAnEmptiedChild) {
    // Three large records of b1 and one of b fill a leaf; the split leaves
    // the separator b1 over a right leaf whose only b1 is then deleted: the
    // two b1 left of the separator are still the last equal keys.
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    // Equal keys keep their insertion order, so the b1 of 952 bytes is the last of the three. b
    // and c go in after the longer keys but sort before them.
    for (auto [k, n] : {std::pair{"b1", 1024}, {"b1", 1024}, {"b1", 952}, {"b", 4}, {"c1", 1024}, {"c1", 1024},
                        {"c1", 952}, {"c", 4}})
        ASSERT_EQ(insert(kf, k, std::string(size_t(n), k[0])), 0) << k;
    // Mode 3 stands on the last b1, the one of 952 bytes, and the delete removes the current
    // record. Both b1 that remain hold 1024 bytes, the length that the finds for an equal key
    // return below.
    ASSERT_GE(find(kf, 3, "b1"), 0);
    ASSERT_EQ(pblKfDelete(kf), 0);
    std::string found;
    EXPECT_EQ(find(kf, 3, "b1", &found), 1024) << pbl_errno;
    EXPECT_EQ(found, "b1");
    EXPECT_EQ(find(kf, 4, "b1", &found), 1024) << pbl_errno;
    EXPECT_EQ(found, "b1");
    EXPECT_EQ(find(kf, 2, "b1", &found), 1024);
    // Mode 5 wants the first greater key, which is c with 4 bytes, not c1.
    EXPECT_EQ(find(kf, 5, "b1", &found), 4);
    EXPECT_EQ(found, "c");
    EXPECT_EQ(pblKfClose(kf), 0);
    EXPECT_TRUE(FileIsSound(path));
}

// As the table shows, mode 1 takes any equal key, 2 the first and 3 the last; 4 takes the last
// equal or else the next greater, 6 the first equal or else the last smaller; 5 and 7 take
// strictly greater and smaller keys.
TEST_F(PblKf, FindModesOverDuplicates) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    for (auto [k, d] : {std::pair{"a", "a"}, {"b", "b1"}, {"b", "b2"}, {"c", "c"}}) ASSERT_EQ(insert(kf, k, d), 0);
    struct Case {
        int mode;
        std::string key, data;  // empty data: not found
    } cases[] = {
        {1, "b", "b1|b2"}, {2, "b", "b1"}, {3, "b", "b2"}, {4, "b", "b2"}, {4, "bb", "c"}, {6, "bb", "b2"},
        {6, "b", "b1"},    {7, "a", ""},   {5, "c", ""},   {5, "b", "c"},  {7, "b", "a"},  {1, "bb", ""},
        {6, "0", ""},      {4, "d", ""},   {2, "a", "a"},  {3, "c", "c"},
    };
    for (const auto &c : cases) {
        std::string found;
        long n = find(kf, c.mode, c.key, &found);
        if (c.data.empty()) {
            EXPECT_EQ(n, -1) << c.mode << " " << c.key;
            EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
            continue;
        }
        ASSERT_GE(n, 0) << c.mode << " " << c.key << " " << pbl_errno;
        std::string data = readCurrent(kf, n);
        // The wanted text may name two records: for b1|b2 either b1 or b2 passes, since mode 1 may
        // stop at any equal key.
        EXPECT_NE(c.data.find(data), std::string::npos) << c.mode << " " << c.key << " got " << data;
        EXPECT_EQ(found, data.substr(0, 1));
    }
    // Parameter checks, in their order.
    EXPECT_EQ(pblKfFind(kf, 1, "k", 0, nullptr, nullptr), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEYLEN);
    EXPECT_EQ(pblKfFind(kf, 1, "k", 256, nullptr, nullptr), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEYLEN);
    EXPECT_EQ(pblKfFind(kf, 1, nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_KEY);
    EXPECT_EQ(pblKfFind(kf, 8, "k", 1, nullptr, nullptr), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_MODE);
    EXPECT_EQ(pblKfClose(kf), 0);
}

TEST_F(PblKf, MovesStopAtBothEnds) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    for (const char *k : {"k1", "k2", "k3"}) ASSERT_EQ(insert(kf, k, k), 0);
    unsigned char key[PBLKEYLENGTH];
    int keylen = 0;
    ASSERT_EQ(pblKfGetAbs(kf, 0, key, &keylen), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key), size_t(keylen)), "k1");
    // In the leaf the header item stands before k1; the move must not land on it.
    EXPECT_EQ(pblKfGetRel(kf, -1, nullptr, nullptr), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    EXPECT_EQ(readCurrent(kf, 2), "k1");  // the position stayed on the first record
    struct Case {
        long abs;
        const char *key;
    } cases[] = {{0, "k1"}, {1, "k2"}, {2, "k3"}, {-1, "k3"}, {-2, "k2"}, {-3, "k1"}, {3, nullptr}, {-4, nullptr}};
    // Numbers from 0 count from the front and negative ones from the back, -1 being the last. With
    // three records, 3 and -4 are the first to miss on either side.
    for (const auto &c : cases) {
        long n = pblKfGetAbs(kf, c.abs, key, &keylen);
        if (c.key == nullptr) {
            EXPECT_EQ(n, -1) << c.abs;
            EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(key), size_t(keylen)), c.key) << c.abs;
        }
    }
    ASSERT_EQ(pblKfGetAbs(kf, -1, nullptr, nullptr), 2);
    EXPECT_EQ(pblKfGetRel(kf, 1, nullptr, nullptr), -1);
    // A step of 0 rereads the current record; it is still k3, as a failed relative move keeps the
    // position.
    EXPECT_EQ(pblKfGetRel(kf, 0, key, &keylen), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key), size_t(keylen)), "k3");
    // Saved positions come back.
    pblKfSavePosition(kf);
    ASSERT_EQ(pblKfGetAbs(kf, 0, nullptr, nullptr), 2);
    pblKfRestorePosition(kf);
    EXPECT_EQ(readCurrent(kf, 2), "k3");
    EXPECT_EQ(pblKfClose(kf), 0);
}

// The two sizes take the two storage paths: 5000 is over the 1024 bytes that can stay inline in
// the leaf and goes to data blocks, more than one of them, while 300 is read from the leaf.
TEST_F(PblKf, ReadLimitsAndParameters) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    std::string big = dataFor(5000, 1), small = dataFor(300, 2);
    ASSERT_EQ(insert(kf, "big", big), 0);
    ASSERT_EQ(insert(kf, "small", small), 0);
    std::string buf(5000, '\0');
    ASSERT_EQ(find(kf, 1, "big"), 5000);
    EXPECT_EQ(pblKfRead(kf, buf.data(), 100), 100);
    EXPECT_EQ(buf.substr(0, 100), big.substr(0, 100));
    // A length of 0 means no limit, so the buffer must hold the whole record.
    EXPECT_EQ(pblKfRead(kf, buf.data(), 0), 5000);
    EXPECT_EQ(buf, big);
    EXPECT_EQ(pblKfRead(kf, buf.data(), 9000), 5000);
    ASSERT_EQ(find(kf, 1, "small"), 300);
    EXPECT_EQ(pblKfRead(kf, buf.data(), 10), 10);
    EXPECT_EQ(buf.substr(0, 10), small.substr(0, 10));
    EXPECT_EQ(pblKfRead(kf, buf.data(), -1), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATALEN);
    EXPECT_EQ(pblKfRead(kf, nullptr, 5), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATA);
    // No buffer and no limit over data that is there: refused, not written
    // through a null pointer.
    EXPECT_EQ(pblKfRead(kf, nullptr, 0), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PARAM_DATA);
    EXPECT_EQ(pblKfClose(kf), 0);
}

TEST_F(PblKf, ReopenSeesClosedChangesAndReadOnlyRefusesChanges) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(insert(kf, "x", "1"), 0);
    ASSERT_EQ(pblKfClose(kf), 0);
    EXPECT_EQ(pblnfiles, 0);
    kf = pblKfOpen(path.c_str(), 0, nullptr);
    ASSERT_NE(kf, nullptr);
    EXPECT_EQ(pblnfiles, 1);
    EXPECT_EQ(find(kf, 1, "x"), 1);
    EXPECT_EQ(insert(kf, "y", "2"), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_ALLOWED);
    EXPECT_EQ(pblKfDelete(kf), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_ALLOWED);
    EXPECT_EQ(kf->txDepth, 0);
    EXPECT_EQ(pblKfClose(kf), 0);
    pbl_errno = 0;
    EXPECT_EQ(pblKfOpen(dir.file("missing").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_OPEN);
}

TEST_F(PblKf, TransactionsNestAndRollBack) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(insert(kf, "before", "0"), 0);
    EXPECT_EQ(pblKfStartTransaction(kf), 0);
    ASSERT_EQ(insert(kf, "outer", "1"), 0);
    EXPECT_EQ(pblKfStartTransaction(kf), 0);
    ASSERT_EQ(insert(kf, "inner", "2"), 0);
    // Commit returns 1 for a rollback and 0 for a commit that stands. One rollback at an inner
    // level dooms the whole nest, so the two commits with 0 that follow also return 1, and the
    // records vanish only at the outermost one.
    EXPECT_EQ(pblKfCommit(kf, 1), 1);       // the inner level rolls back
    EXPECT_EQ(pblKfStartTransaction(kf), 1);  // the transaction is doomed
    EXPECT_EQ(pblKfCommit(kf, 0), 1);
    EXPECT_EQ(find(kf, 1, "inner"), 1);     // still visible inside
    EXPECT_EQ(pblKfCommit(kf, 0), 1);       // the outer commit rolls back
    EXPECT_EQ(find(kf, 1, "outer"), -1);
    EXPECT_EQ(find(kf, 1, "inner"), -1);
    EXPECT_EQ(find(kf, 1, "before"), 1);
    // The doomed state ended with the outer level: a new transaction starts with 0 and commits.
    EXPECT_EQ(pblKfStartTransaction(kf), 0);
    EXPECT_EQ(pblKfCommit(kf, 0), 0);
    EXPECT_EQ(pblKfCommit(kf, 0), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_PROGRAM);
    EXPECT_EQ(pblKfClose(kf), 0);
    EXPECT_TRUE(FileIsSound(path));
}

TEST_F(PblKf, CommittedBlocksReachTheDiskOnFlush) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(insert(kf, "x", "data"), 0);
    // A commit writes nothing: the disk still holds the new file.
    EXPECT_EQ(pbltest::be(rawBlock(path, 0), 9, 2), 1u);
    ASSERT_EQ(pblKfFlush(kf), 0);
    // Bytes 9 and 10 hold the item count: first the header item alone, now x as well.
    EXPECT_EQ(pbltest::be(rawBlock(path, 0), 9, 2), 2u);
    EXPECT_TRUE(FileIsSound(path));
    EXPECT_EQ(pblKfClose(kf), 0);
}

TEST_F(PblKf, BlockPrintShowsItems) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(insert(kf, "abc", "1234"), 0);
    ASSERT_EQ(insert(kf, "abd", std::string(2000, 'z')), 0);
    ASSERT_EQ(pblKfClose(kf), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pblKfBlockPrint(path.c_str(), 0), 0);
    EXPECT_EQ(pblKfBlockPrint(path.c_str(), 1), 0);
    // The file has blocks 0 and 1, so 9 fails; the message still goes to standard output and is
    // part of the text compared.
    EXPECT_EQ(pblKfBlockPrint(path.c_str(), 9), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The free offset adds up: 36 after the header item, plus 10 for abc (3 bytes of lengths, 3 of
    // key, 4 of data) is 46, plus 7 for abd is 53. abd shares ab with its neighbour and stores 4
    // bytes of lengths, the d, and one byte each for data block and offset.
    std::string want = "FILE " + path + ", BLOCK 0\n" +
                       "level 0, pblock 0, nblock 1, nentries 3, free 53\n"
                       "000 0 , common 0, datalen 20, block 0, offset 16\n"
                       "001 3 abc, common 0, datalen 4, block 0, offset 42\n"
                       "002 3 abd, common 2, datalen 2000, block 1, offset 13\n"
                       "FILE " + path + ", BLOCK 1\n" +
                       "datablock\n"
                       "FILE " + path + ", BLOCK 9\n" +
                       "pblBlockGet failed, pbl_errno 1004\n";
    EXPECT_EQ(out, want);
    // Each print, even the failed one, has closed the file it opened.
    EXPECT_EQ(pblnfiles, 0);
}

}  // namespace
