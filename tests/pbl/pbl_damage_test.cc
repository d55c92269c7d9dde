// pbl_damage_test.cc - damaged, truncated and unfinished files, missing
// parts, and writes that fail.
//
// Each damaged file is made by patching bytes of a sound one; the library
// must report 1004 (or the I/O code) and never crash or loop, and the
// independent checker must reject the same file.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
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

std::string keyName(int i) { return "rec" + std::to_string(1000 + i); }

// A sound file of two levels with one large record.
void makeFile(const std::string &path) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(insert(kf, keyName(i), dataFor(200, i)), 0);
    ASSERT_EQ(insert(kf, "big", dataFor(5000, 99)), 0);
    ASSERT_EQ(pblKfClose(kf), 0);
}

void patch(const std::string &path, off_t at, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    close(fd);
}

std::string u16(unsigned v) { return std::string{char(v >> 8), char(v)}; }
std::string u32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The first failure other than "not found" that reading the whole file
// meets; 0 when everything reads.
int damageSeen(const std::string &path) {
    pblKeyFile *kf = pblKfOpen(path.c_str(), 0, nullptr);
    if (kf == nullptr) return pbl_errno;
    int code = 0;
    auto note = [&](long rc) {
        if (rc < 0 && pbl_errno != PBL_ERROR_NOT_FOUND && code == 0) code = pbl_errno;
        return rc;
    };
    std::string buf(5000, '\0');
    long steps = 0;
    for (long n = note(pblKfGetAbs(kf, 0, nullptr, nullptr)); n >= 0 && steps < 100000; ++steps) {
        note(pblKfRead(kf, buf.data(), 0));
        n = note(pblKfGetRel(kf, 1, nullptr, nullptr));
    }
    for (int i = 0; i < 60; ++i) note(find(kf, 1, keyName(i)));
    if (note(find(kf, 1, "big")) >= 0) note(pblKfRead(kf, buf.data(), 0));
    note(pblKfGetAbs(kf, -1, nullptr, nullptr));
    pblKfClose(kf);
    return code;
}

struct Layout {
    int32_t leaf;       // a leaf that is not the first
    int32_t leafItem0;  // offset of its item 0 in the block
    int32_t leafItem1;  // byte offset of its item 1 in the file
    int32_t data;       // the large record's second data block
};

Layout layoutOf(const std::string &path) {
    Layout l{};
    pblKeyFile *kf = pblKfOpen(path.c_str(), 0, nullptr);
    EXPECT_NE(kf, nullptr);
    if (kf == nullptr) return l;
    l.leaf = pblBufToCachedItem(pblBlockGet(kf, 0), 1)->datablock;
    pblBlock *leaf = pblBlockGet(kf, l.leaf);
    l.leafItem0 = int32_t(pbl_BufToShort(leaf->data + PBLDATASIZE - 2));
    l.leafItem1 = l.leaf * PBLDATASIZE + int32_t(pbl_BufToShort(leaf->data + PBLDATASIZE - 4));
    EXPECT_GE(find(kf, 1, "big"), 0);
    l.data = int32_t(pblBlockGet(kf, pblBufToCachedItem(pblBlockGet(kf, kf->curBlock), kf->curIndex)->datablock)->nblock);
    pblKfClose(kf);
    return l;
}

class PblDamage : public ::testing::Test {
  protected:
    vorl::test::TempDir dir;
    std::string path = dir.file("d.idx");
};

TEST_F(PblDamage, SoundFileReadsCleanly) {
    makeFile(path);
    EXPECT_TRUE(FileIsSound(path));
    EXPECT_EQ(damageSeen(path), 0);
    EXPECT_EQ(pblnfiles, 0);
}

TEST_F(PblDamage, PatchedBlocksAreReportedNotFollowed) {
    struct Case {
        const char *what;
        std::function<void(const std::string &, const Layout &)> damage;
        int code;
    } cases[] = {
        {"leaf level 7", [](auto &p, auto &l) { patch(p, off_t(l.leaf) * PBLDATASIZE, "\x07"); }, PBL_ERROR_BAD_FILE},
        {"leaf marked data", [](auto &p, auto &l) { patch(p, off_t(l.leaf) * PBLDATASIZE, "\xff"); }, PBL_ERROR_BAD_FILE},
        {"overlapping items",
         [](auto &p, auto &l) { patch(p, off_t(l.leaf) * PBLDATASIZE + 4092, u16(unsigned(l.leafItem0) + 1)); },
         PBL_ERROR_BAD_FILE},
        {"free past the slots", [](auto &p, auto &l) { patch(p, off_t(l.leaf) * PBLDATASIZE + 11, u16(4095)); },
         PBL_ERROR_BAD_FILE},
        {"too many items", [](auto &p, auto &l) { patch(p, off_t(l.leaf) * PBLDATASIZE + 9, u16(817)); },
         PBL_ERROR_BAD_FILE},
        {"common beyond the previous key", [](auto &p, auto &l) { patch(p, l.leafItem1 + 1, "\xfa"); },
         PBL_ERROR_BAD_FILE},
        {"leaf is its own next", [](auto &p, auto &l) { patch(p, off_t(l.leaf) * PBLDATASIZE + 1, u32(uint32_t(l.leaf))); },
         PBL_ERROR_BAD_FILE},
        {"child names the root", [](auto &p, auto &) { patch(p, 13 + 2, std::string(1, '\0')); }, PBL_ERROR_BAD_FILE},
        {"data chain hits a free block", [](auto &p, auto &l) { patch(p, off_t(l.data) * PBLDATASIZE, "\xfe"); },
         PBL_ERROR_BAD_FILE},
        {"block 1 not a data block", [](auto &p, auto &) { patch(p, PBLDATASIZE, std::string(1, '\0')); }, PBL_ERROR_BAD_FILE},
        {"truncated inside the tree", [](auto &p, auto &) { ASSERT_EQ(truncate(p.c_str(), 3 * PBLDATASIZE), 0); },
         PBL_ERROR_BAD_FILE},
        {"a torn last block",
         [](auto &p, auto &) {
             struct stat st;
             ASSERT_EQ(stat(p.c_str(), &st), 0);
             ASSERT_EQ(truncate(p.c_str(), st.st_size - 100), 0);
         },
         PBL_ERROR_BAD_FILE},
        {"one block only", [](auto &p, auto &) { ASSERT_EQ(truncate(p.c_str(), PBLDATASIZE), 0); }, PBL_ERROR_BAD_FILE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        makeFile(path);
        Layout l = layoutOf(path);
        c.damage(path, l);
        EXPECT_EQ(damageSeen(path), c.code);
        std::string message;
        EXPECT_TRUE(checkerRejects(path, &message)) << message;
        EXPECT_EQ(pblnfiles, 0);
    }
}

// A leaf copied over the root: the root is then the first leaf, and its
// item 0, a record's item in the copied leaf, stands where the header item
// belongs.  Walks both ways pass over it, and every record a move reports
// is the one that a read then reads.
TEST_F(PblDamage, FirstItemOfTheFirstLeafIsNeverARecord) {
    makeFile(path);
    Layout l = layoutOf(path);
    const std::string leaf = rawBlock(path, l.leaf);
    ASSERT_EQ(leaf.size(), size_t(PBLDATASIZE));
    patch(path, 0, leaf);
    std::string message;
    EXPECT_TRUE(checkerRejects(path, &message)) << message;
    pblKeyFile *kf = pblKfOpen(path.c_str(), 0, nullptr);
    ASSERT_NE(kf, nullptr);
    std::string buf(5000, '\0');
    auto walk = [&](bool forward) {
        std::vector<std::string> keys;
        unsigned char key[PBLKEYLENGTH];
        int keylen = 0;
        for (long n = pblKfGetAbs(kf, forward ? 0 : -1, key, &keylen); n >= 0 && keys.size() < 1000;
             n = pblKfGetRel(kf, forward ? 1 : -1, key, &keylen)) {
            keys.emplace_back(reinterpret_cast<char *>(key), size_t(keylen));
            EXPECT_EQ(pblKfRead(kf, buf.data(), long(buf.size())), n) << keys.back();
        }
        EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
        return keys;
    };
    std::vector<std::string> forward = walk(true), backward = walk(false);
    EXPECT_EQ(std::vector<std::string>(backward.rbegin(), backward.rend()), forward);
    EXPECT_EQ(forward.size(), size_t(pbl_BufToShort(reinterpret_cast<const unsigned char *>(leaf.data()) + 9)) - 1);
    EXPECT_EQ(pblKfClose(kf), 0);
}

TEST_F(PblDamage, EmptyAndUnfinishedFilesAreNewForUpdate) {
    std::string free_image(PBLDATASIZE, '\0');
    free_image[0] = char(PBL_LEVEL_FREE);
    free_image[12] = PBLHEADERSIZE;
    struct Case {
        const char *what;
        bool exists;
        std::string contents;
    } cases[] = {{"0 bytes", true, ""}, {"missing", false, ""}, {"two free-marked blocks", true, free_image + free_image}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (c.exists) dir.write("d.idx", c.contents);
        if (c.exists) {
            EXPECT_EQ(pblKfOpen(path.c_str(), 0, nullptr), nullptr);  // read-only: not a key file
            EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE);
        }
        pblKeyFile *kf = pblKfOpen(path.c_str(), 1, nullptr);
        ASSERT_NE(kf, nullptr) << pbl_errno;
        EXPECT_EQ(insert(kf, "k", "v"), 0);
        EXPECT_EQ(pblKfClose(kf), 0);
        EXPECT_TRUE(FileIsSound(path));
    }
    // A file with records is never taken for an unfinished one.
    dir.write("d.idx", free_image + free_image + free_image);
    EXPECT_EQ(pblKfOpen(path.c_str(), 1, nullptr), nullptr);
    EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE);
}

TEST_F(PblDamage, MissingPartIsAnErrorAndIsNotCreated) {
    // Part 0 made full (sparse), so that the tree grows into part 1.
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(pblKfClose(kf), 0);
    ASSERT_EQ(truncate(path.c_str(), off_t(PBLBLOCKSPERPART) * PBLDATASIZE), 0);
    kf = pblKfOpen(path.c_str(), 1, nullptr);
    ASSERT_NE(kf, nullptr);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(insert(kf, keyName(i), dataFor(200, i)), 0);
    ASSERT_EQ(pblKfClose(kf), 0);
    std::string part1 = dir.file("d_0002.idx");
    ASSERT_EQ(access(part1.c_str(), F_OK), 0);
    ASSERT_EQ(unlink(part1.c_str()), 0);
    EXPECT_EQ(damageSeen(path), PBL_ERROR_READ);
    kf = pblKfOpen(path.c_str(), 1, nullptr);
    ASSERT_NE(kf, nullptr);
    EXPECT_EQ(find(kf, 1, keyName(59)), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_READ);
    EXPECT_EQ(pblKfClose(kf), 0);
    EXPECT_NE(access(part1.c_str(), F_OK), 0);
}

// Swaps the descriptor of the file's part 0 for a read-only one, so that
// writes fail with EBADF; restore() puts the writable one back.
class WriteBlocker {
  public:
    WriteBlocker(const std::string &path) {
        for (auto *h = vorl::pbl::pbf_ft_head; h != nullptr; h = h->next)
            if (h->part == 0) fd_ = h->fd;
        saved_ = dup(fd_);
        int ro = open(path.c_str(), O_RDONLY);
        dup2(ro, fd_);
        close(ro);
    }
    ~WriteBlocker() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

  private:
    int fd_ = -1, saved_ = -1;
};

TEST_F(PblDamage, FailedWritesAreReportedAndKeepTheChanges) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(insert(kf, "kept", "before"), 0);
    ASSERT_EQ(pblKfFlush(kf), 0);
    ASSERT_EQ(insert(kf, "new", "record"), 0);
    {
        WriteBlocker block(path);
        EXPECT_EQ(pblKfFlush(kf), -1);
        EXPECT_EQ(pbl_errno, PBL_ERROR_WRITE);
        // An insert that must append a block at the end fails whole.
        EXPECT_EQ(insert(kf, "large", dataFor(6000, 1)), -1);
        EXPECT_EQ(pbl_errno, PBL_ERROR_WRITE);
        EXPECT_EQ(find(kf, 1, "large"), -1);
        EXPECT_EQ(find(kf, 1, "new"), 6);  // still there, still dirty
        block.restore();
        EXPECT_EQ(pblKfFlush(kf), 0);
    }
    ASSERT_EQ(insert(kf, "lost", "on close"), 0);
    {
        WriteBlocker block(path);
        EXPECT_EQ(pblKfClose(kf), -1);  // the handle is released all the same
        EXPECT_EQ(pbl_errno, PBL_ERROR_WRITE);
    }
    EXPECT_EQ(pblnfiles, 0);
    EXPECT_TRUE(FileIsSound(path));
    kf = pblKfOpen(path.c_str(), 0, nullptr);
    ASSERT_NE(kf, nullptr);
    Records want = {{"kept", "before"}, {"new", "record"}};
    EXPECT_EQ(scan(kf), want);
    EXPECT_EQ(pblKfClose(kf), 0);
}

}  // namespace
