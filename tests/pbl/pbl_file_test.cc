// pbl_file_test.cc - part files, block I/O, the handle pool and the cache
// allowance.
//
// Part files are made sparse with ftruncate, so files of 70,000 blocks
// cost no disk; their sizes are read back with stat.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pbl/pbl_internal.h"
#include "pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/pbl.h"

namespace {

using namespace vorl::pbl;

// Bytes in a full part: 65,535 blocks of 4,096 bytes, or 268,431,360.
constexpr off_t kPart = off_t(PBLBLOCKSPERPART) * PBLDATASIZE;

// Gives -1 for a part that is absent, as against 0 for an empty one.
off_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Creates the file when it is absent and grows it without writing data. A failed ASSERT returns
// from this helper alone; the calling test runs on.
void setSize(const std::string &path, off_t size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// The suffix is the part number plus one in four hex digits: 0x1233 gives 1234, and 65535 wraps to
// 0000. Parts 0 and -1 keep the plain name. The suffix goes before the last dot of the file name;
// a dot that a slash or backslash follows belongs to a directory and does not count.
TEST(PblFile, PartNames) {
    struct Case {
        const char *path;
        long part;
        const char *name;
    } cases[] = {
        {"db.idx", 0, "db.idx"},          {"db.idx", 1, "db_0002.idx"},       {"dir.x/name", 1, "dir.x/name_0002"},
        {"name", 1, "name_0002"},         {"a.b.c", 2, "a.b_0003.c"},         {"dir\\x.y\\n", 1, "dir\\x.y\\n_0002"},
        {"db.idx", 0x1233, "db_1234.idx"}, {"db.idx", 65535, "db_0000.idx"},   {"db.idx", -1, "db.idx"},
    };
    std::string script = "import sys; sys.path.insert(0, '" + std::string(VORL_SOURCE_DIR) +
                         "/tools'); import kfcheck\n";
    for (const auto &c : cases) {
        char *name = pbf_fh_path(c.path, c.part);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name) << c.path << " " << c.part;
        free(name);
        std::string quoted;
        // A backslash is doubled because the path is pasted into a Python string literal, where
        // the \n in one of the cases would otherwise turn into a newline.
        for (const char *p = c.path; *p; ++p) quoted += *p == '\\' ? std::string("\\\\") : std::string(1, *p);
        script += "print(kfcheck.part_name('" + quoted + "', " + std::to_string(c.part) + "))\n";
    }
    // The checker names the parts the same way.
    vorl::test::TempDir dir;
    std::string file = dir.write("names.py", script);
    int status = -1;
    std::string out = vorl::test::run_command("python3 '" + file + "'", &status);
    ASSERT_EQ(status, 0) << out;
    std::string want;
    for (const auto &c : cases) want += std::string(c.name) + "\n";
    EXPECT_EQ(out, want);
}

TEST(PblFile, BlocksCrossIntoTheNextPart) {
    vorl::test::TempDir dir;
    std::string path = dir.file("p.idx");
    int slot = pbf_slot_setup(path.c_str(), 1);
    ASSERT_GE(slot, 0);
    unsigned char image[PBLDATASIZE], back[PBLDATASIZE];
    for (int64_t n : {int64_t(65534), int64_t(65535)}) {
        memset(image, int(n & 0xFF), sizeof image);
        ASSERT_EQ(pbf_blockio(slot, 1, n, image), 0) << n;
    }
    EXPECT_EQ(sizeOf(path), kPart);                      // 65534 is part 0's last
    EXPECT_EQ(sizeOf(dir.file("p_0002.idx")), PBLDATASIZE);  // 65535 is part 1's first
    ASSERT_EQ(pbf_blockio(slot, 0, 65535, back), 0);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(back[4095], 0xFF);
    // Beyond the end of a part: a short read.
    EXPECT_EQ(pbf_blockio(slot, 0, 65536, back), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE);
    // A part that is not there is not created by a read.
    EXPECT_EQ(pbf_blockio(slot, 0, 2 * 65535, back), -1);
    // Block 131070 would be the first of part 2, whose file is absent; that gives another error
    // than a short read.
    EXPECT_EQ(pbl_errno, PBL_ERROR_READ);
    EXPECT_EQ(sizeOf(dir.file("p_0003.idx")), -1);
    EXPECT_EQ(pbf_blockio(999, 0, 0, back), -1);
    EXPECT_EQ(pbl_errno, PBL_ERROR_BAD_FILE);
    pbf_slot_release(slot);
}

TEST(PblFile, AllocationAtTheEndOfASecondPart) {
    vorl::test::TempDir dir;
    std::string path = dir.file("big.idx");
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(pblKfClose(kf), 0);
    // The parts are resized while the file is closed, so the open below meets 65535 + 4465 = 70000
    // blocks, numbered 0 to 69999. Part 0 must be full, since part 1 starts at block 65535
    // whatever part 0 holds.
    setSize(path, kPart);
    setSize(dir.file("big_0002.idx"), off_t(70000 - 65535) * PBLDATASIZE);
    kf = pblKfOpen(path.c_str(), 1, nullptr);
    ASSERT_NE(kf, nullptr);
    pblKfStartTransaction(kf);
    EXPECT_EQ(pblBlockAppend(kf, 0, 0, 0), 70000);
    EXPECT_EQ(sizeOf(dir.file("big_0002.idx")), off_t(4466) * PBLDATASIZE);  // at block 4465 of part 1
    EXPECT_EQ(pblKfCommit(kf, 1), 1);
    ASSERT_EQ(pblKfClose(kf), 0);
}

TEST(PblFile, FreedBlockIsAllocatedAgain) {
    vorl::test::TempDir dir;
    std::string path = dir.file("f.idx");
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    pblKfStartTransaction(kf);
    int n = pblBlockAppend(kf, 0, 0, 0);
    // A new file has blocks 0 and 1, so the first append gives 2.
    EXPECT_EQ(n, 2);
    ASSERT_EQ(pblBlockFree(kf, n), 0);
    EXPECT_EQ(pblBlockAppend(kf, 0, 0, 0), n);
    EXPECT_EQ(pblKfCommit(kf, 0), 0);
    ASSERT_EQ(pblKfClose(kf), 0);
    // Blocks 0 to 2 only: the second append took the freed block and did not grow the file.
    EXPECT_EQ(sizeOf(path), 3 * PBLDATASIZE);
}

TEST(PblFile, CacheAllowance) {
    // A request of 3 is raised to 8; a request of 0 returns the current number of buffers. The
    // last call sets the 2048 per file that the counts below rest on.
    EXPECT_EQ(pblKfInit(3), 8);
    EXPECT_EQ(pblKfInit(100), 100);
    EXPECT_EQ(pblKfInit(0), pblnblocks);
    EXPECT_EQ(pblKfInit(2048), 2048);
    // Two open files: 2 x 2048 + 8 buffers, however many blocks are read.
    vorl::test::TempDir dir;
    std::string path = dir.file("c.idx");
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(pblKfClose(kf), 0);
    std::string free_image(PBLDATASIZE, '\0');
    free_image[0] = char(PBL_LEVEL_FREE);
    // The free offset takes bytes 11 and 12, high byte first; 13 fits in the low one and marks a
    // block with no items.
    free_image[12] = PBLHEADERSIZE;
    std::string tail;
    for (int i = 0; i < 5000; ++i) tail += free_image;
    {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
        close(fd);
    }
    pblKeyFile *a = pblKfOpen(path.c_str(), 0, nullptr);
    pblKeyFile *b = pblKfOpen(path.c_str(), 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Reading 2 + 5000 blocks through one handle passes the allowance of 4104, so buffers must be
    // reused. b adds its share to the allowance without being read.
    for (int32_t n = 0; n < 5002; ++n) ASSERT_NE(pblBlockGet(a, n), nullptr) << n;
    EXPECT_EQ(pblnblocks, 4104);
    EXPECT_EQ(pblKfClose(a), 0);
    EXPECT_EQ(pblKfClose(b), 0);
    EXPECT_LT(pblnblocks, 2056);
}

TEST(PblFile, DescriptorLimitClosesTheLeastRecentlyUsedHandle) {
    vorl::test::TempDir dir;
    std::string pa = dir.file("a.idx"), pb = dir.file("b.idx");
    // (A create closes the least recently used handle first.)
    pblKeyFile *b = pblKfCreate(pb.c_str(), nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(pblKfClose(b), 0);
    pblKeyFile *a = pblKfCreate(pa.c_str(), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(pbltest::insert(a, "ka", "va"), 0);
    // The flush puts the record on disk, so that it can be read again after a's cached blocks are
    // dropped.
    ASSERT_EQ(pblKfFlush(a), 0);
    ASSERT_NE(pbf_ft_head, nullptr);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Use up every descriptor below a small limit.
    struct rlimit tight = saved;
    // Only the soft limit is lowered, since a process may raise it back up to the hard limit
    // without privilege.
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fds;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // No descriptor is left, so this open works only if a pooled handle is closed first.
    b = pblKfOpen(pb.c_str(), 0, nullptr);
    EXPECT_NE(b, nullptr) << pbl_errno;
    // a lost its handle; its next block read takes b's.
    pblBlockDropSlot(int(a->slot));
    EXPECT_EQ(pbltest::find(a, 1, "ka"), 2) << pbl_errno;
    for (int fd : fds) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (b != nullptr) {
        EXPECT_EQ(pblKfClose(b), 0);
    }
    EXPECT_EQ(pblKfClose(a), 0);
}

}  // namespace
