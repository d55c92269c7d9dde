// text_file_test.cc - text, block and byte-stream files.
//
// File contents are read back with the test kit, sizes in blocks checked
// against du(1), and locks against a second process: a forked child asks
// fcntl(F_GETLK) about ours, or tries the library's own open.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/textfile.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::read_file;
using vorl::test::run_command;

// Builds a vstring for the length of one call: a temporary VS lives until the end of the full
// expression, so the callee must not keep the pointer.
struct VS {
    vstring v;
    explicit VS(const std::string &text) { initstring(&v, text.data(), static_cast<int32_t>(text.size())); }
    operator vstring *() { return &v; }
};

using vorl::test::in_child;

// The lock type another process sees on the file.
int lock_seen_by_other(const std::string &path) {
    // F_GETLK does not report the caller's own locks, so the question is asked from a child. l_len
    // stays 0, which covers the file to its end. The call overwrites probe with the lock in the
    // way, or sets l_type to F_UNLCK when there is none; 99 marks a failed probe.
    return in_child([&] {
        int fd = open(path.c_str(), O_RDONLY);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_GETLK, &probe) != 0) return 99;
        return static_cast<int>(probe.l_type);
    });
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class TextFileTest : public ::testing::Test {
  protected:
    // With umask 0 a new file gets exactly the mode the library asked for, so the tests can
    // compare 0600, 0700 and 0744. The mask belongs to the process, hence the way back in
    // TearDown.
    void SetUp() override { saved_mask_ = umask(0); }
    void TearDown() override { umask(saved_mask_); }
    std::string put(const std::string &name, const std::string &contents) { return dir_.write(name, contents); }
    vorl::test::TempDir dir_;
    mode_t saved_mask_ = 0;
};

TEST_F(TextFileTest, ReadsLinesWithoutTheirEndsAndAppends) {
    std::string path = put("log", "one\r\ntwo\n\nthree");
    FILE *stream = nullptr;
    int32_t err = -1;
    ASSERT_EQ(os_open_text(&stream, VS(path), &err, TRUE), 0);
    EXPECT_EQ(err, 0);
    char buffer[64];
    int32_t length = -1;
    for (const char *line : {"one", "two", "", "three"}) {
        ASSERT_EQ(os_read_text(stream, sizeof buffer, &length, &err, buffer), 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), line);
        EXPECT_EQ(buffer[length], '\0');
    }
    // End of file and an error both give -1; err 0 is what marks the end.
    EXPECT_EQ(os_read_text(stream, sizeof buffer, &length, &err, buffer), -1);
    EXPECT_EQ(err, 0);
    // The file's last line has no newline, so the append joins it: "three" becomes "threefour" and
    // a newline follows. A write of length 0 is refused and leaves the file alone.
    EXPECT_EQ(os_write_text(stream, 4, &err, "four"), 0);
    EXPECT_EQ(os_write_text(stream, 0, &err, "ignored"), -1);
    // Read back before the close, so the text must have left the stream's buffer by then.
    EXPECT_EQ(read_file(path), "one\r\ntwo\n\nthreefour\n");
    EXPECT_EQ(os_close_text(&stream, &err), 0);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(os_close_text(&stream, &err), -1);

    std::string fresh = dir_.file("fresh.log");
    ASSERT_EQ(os_open_text(&stream, VS(fresh), &err, FALSE), 0);
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(os_close_text(&stream, &err), 0);
    EXPECT_EQ(os_open_text(&stream, VS(dir_.file("no/such/dir")), &err, TRUE), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(TextFileTest, LongLineComesInPiecesAndKeepsItsNul) {
    // The length of 16 is spelled out because the text holds a NUL, at which a C string would
    // stop.
    std::string path = put("long", std::string("abcdefghij\na\0b\r\n", 16));
    FILE *stream = nullptr;
    int32_t err = 0, length = 0;
    ASSERT_EQ(os_open_text(&stream, VS(path), &err, TRUE), 0);
    // Four bytes hold three characters and the closing NUL, so the first line comes as abc, def,
    // ghi and j. The second line, "a\0b", fills the buffer exactly; its end is still unread and
    // comes as an empty piece.
    char buffer[4];
    std::vector<std::string> pieces;
    while (os_read_text(stream, sizeof buffer, &length, &err, buffer) == 0)
        pieces.emplace_back(buffer, static_cast<size_t>(length));
    EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "ghi", "j", std::string("a\0b", 3), ""}));
    // A size of 1 has room for the closing NUL alone, so no text could ever be returned.
    EXPECT_EQ(os_read_text(stream, 1, &length, &err, buffer), -1);
    EXPECT_EQ(err, EINVAL);
    os_close_text(&stream, &err);
}

// The two exclusive openers of this module, each as a child would call it.
struct Opener {
    const char *name;
    // The wrappers bring differing results to one form; the byte-stream calls, for instance,
    // return 1 for success. They leave the stream or descriptor open, since closing it would drop
    // the lock that the test goes on to inspect.
    std::function<int32_t(const std::string &, boolean, int32_t *)> open;  // 0 opened
};

const Opener openers[] = {
    {"text",
     [](const std::string &path, boolean share, int32_t *err) {
         FILE *stream = nullptr;
         return os_open_text(&stream, VS(path), err, share);
     }},
    {"block",
     [](const std::string &path, boolean share, int32_t *err) {
         int32_t fd = -1;
         return os_open_block(&fd, VS(path), err, share);
     }},
    {"byte stream read",
     [](const std::string &path, boolean share, int32_t *err) {
         int32_t fd = -1, size = 0;
         return os_open_file_read(VS(path), &fd, err, share, &size) == 1 ? 0 : -1;
     }},
    {"byte stream write",
     [](const std::string &path, boolean share, int32_t *err) {
         int32_t fd = -1;
         return os_open_file_write(VS(path), &fd, err, 0, share) == 1 ? 0 : -1;
     }},
};

TEST_F(TextFileTest, ExclusiveOpenHoldsTheWholeFileLock) {
    for (const auto &opener : openers) {
        std::string path = put(std::string("locked-") + opener.name, "data\n");
        int32_t err = -1;
        ASSERT_EQ(opener.open(path, FALSE, &err), 0) << opener.name;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(lock_seen_by_other(path), F_WRLCK) << opener.name;
        // The child gives 1 when the open was not refused, 2 when it was refused with another
        // error and 0 for EAGAIN. It has to be another process, as record locks do not conflict
        // within one.
        int refused = in_child([&] {
            int32_t e = 0;
            if (opener.open(path, FALSE, &e) != -1) return 1;
            return e == EAGAIN ? 0 : 2;
        });
        EXPECT_EQ(refused, 0) << opener.name;
        // With share TRUE the open succeeds against the same lock: record locks are advisory and
        // do not stop an open by themselves.
        EXPECT_EQ(in_child([&] {
                      int32_t e = 0;
                      return static_cast<int>(opener.open(path, TRUE, &e));
                  }),
                  0)
            << opener.name;
    }
}

TEST_F(TextFileTest, ByteStreamReadResults) {
    std::string held = put("held", "x");
    int32_t fd = -1, err = 0, size = 0;
    EXPECT_EQ(os_open_file_read(VS(dir_.file("missing")), &fd, &err, TRUE, &size), OS_BSFILE_NOT_FOUND);
    EXPECT_EQ(err, ENOENT);

    // The name "-" means standard input. It comes back as a new descriptor for the same inode, so
    // closing it leaves descriptor 0 open, and the size is given as -1.
    ASSERT_EQ(os_open_file_read(VS("-"), &fd, &err, FALSE, &size), OS_BSFILE_OPENED);
    struct stat in {}, got {};
    fstat(STDIN_FILENO, &in);
    fstat(fd, &got);
    EXPECT_NE(fd, STDIN_FILENO);
    EXPECT_EQ(got.st_ino, in.st_ino);
    EXPECT_EQ(size, -1);
    close(fd);

    int status = in_child([&] {
        int hold = open(held.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(hold, F_SETLK, &lock) != 0) return 90;
        int32_t e = 0, f = -1, s = 0;
        pid_t inner = fork();  // the lock holder's own child asks, so the lock is another process's
        if (inner == 0) _exit(os_open_file_read(VS(held), &f, &e, FALSE, &s) == OS_BSFILE_NOT_LOCKED && e == EAGAIN ? 0 : 1);
        int inner_status = 0;
        waitpid(inner, &inner_status, 0);
        return WEXITSTATUS(inner_status);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(TextFileTest, SizesInBlocksAsDuCountsThem) {
    // The sizes lie on both sides of block boundaries: 512 bytes make 1 block, 513 make 2 and 0
    // make none, so a part of a block counts as a whole one.
    for (size_t bytes : {0, 1, 511, 512, 513, 1024, 1025, 100000}) {
        std::string path = put("sized", std::string(bytes, 's'));
        int32_t fd = -1, err = 0, size = -2;
        ASSERT_EQ(os_open_file_read(VS(path), &fd, &err, TRUE, &size), OS_BSFILE_OPENED);
        close(fd);
        int du_status = -1;
        std::string du = run_command("du --apparent-size --block-size=512 " + path, &du_status);
        ASSERT_EQ(du_status, 0);
        // stoi takes the leading number of du's output and stops at the blank space before the
        // path.
        EXPECT_EQ(size, std::stoi(du)) << bytes << " bytes";
    }
}

TEST_F(TextFileTest, ByteStreamWriteModes) {
    // An append of 1 adds at the end or creates the file, -1 demands a new file, and 0 opens from
    // the start without truncating, so "abcd" overwritten with "xy" becomes "xycd".
    struct Case {
        const char *before;  // null: no file
        int32_t append;
        int32_t result;
        const char *after;  // after writing "xy"
    } cases[] = {
        {nullptr, 1, 1, "xy"},      // append to a missing file creates it
        {"abc", 1, 1, "abcxy"},     // append
        {nullptr, -1, 1, "xy"},     // a new file
        {"abc", -1, 0, "abc"},      // a new file that already exists
        {nullptr, 0, 1, "xy"},      // created
        {"abcd", 0, 1, "xycd"},     // opened as it is, from the start
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = dir_.file("out" + std::to_string(n++));
        if (c.before != nullptr) put("out" + std::to_string(n - 1), c.before);
        int32_t fd = -1, err = -1;
        ASSERT_EQ(os_open_file_write(VS(path), &fd, &err, c.append, TRUE), c.result) << path;
        if (c.result == 1) {
            EXPECT_EQ(err, 0);
            // Offset 1 and count 2 pick "xy" out of "-xy-".
            EXPECT_TRUE(os_write_file(fd, 1, 2, &err, "-xy-"));
            EXPECT_TRUE(os_close_bsfile(fd, VS(path), &err, FALSE));
            if (c.before == nullptr) {
                EXPECT_EQ(mode_of(path), 0700u);
            }
        } else {
            EXPECT_EQ(err, EEXIST);
        }
        EXPECT_EQ(read_file(path), c.after) << path;
    }
}

TEST_F(TextFileTest, ReadsAndWritesAtBufferOffsets) {
    std::string path = put("bytes", "23456");
    int32_t fd = -1, err = -1, size = 0, got = -1;
    ASSERT_EQ(os_open_file_read(VS(path), &fd, &err, TRUE, &size), 1);
    char buffer[16] = "..........";
    // The 2 is a place in the buffer, not in the file: "234" lands behind two dots, and the next
    // call goes on in the file with "56".
    EXPECT_TRUE(os_read_file(fd, 2, 3, &got, &err, buffer));
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::string(buffer, 6), "..234.");
    EXPECT_TRUE(os_read_file(fd, 0, 16, &got, &err, buffer));
    EXPECT_EQ(got, 2);
    // At the end of the file the call returns false with err 0, which tells it apart from a failed
    // read.
    EXPECT_FALSE(os_read_file(fd, 0, 16, &got, &err, buffer));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(os_write_file(fd, 0, 1, &err, "z"));  // opened for reading
    EXPECT_EQ(err, EBADF);
    EXPECT_TRUE(os_close_bsfile(fd, VS(path), &err, FALSE));
    EXPECT_EQ(read_file(path), "23456");
}

TEST_F(TextFileTest, CloseWithDeleteRemovesTheFileEvenWhenTheCloseFails) {
    // A process-wide setting, put back to FALSE at the end of the test.
    os_environment.mm_fsync = TRUE;
    struct Case {
        bool valid_fd;
        boolean closed;
    } cases[] = {{true, TRUE}, {false, FALSE}};
    for (const auto &c : cases) {
        std::string path = put("doomed", "x");
        // Descriptor -1 makes the close fail with EBADF; the file must be gone in that row as
        // well.
        int fd = c.valid_fd ? open(path.c_str(), O_RDONLY) : -1;
        int32_t err = -1;
        EXPECT_EQ(os_close_bsfile(fd, VS(path), &err, TRUE), c.closed);
        EXPECT_EQ(err, c.valid_fd ? 0 : EBADF);
        EXPECT_FALSE(exists(path));
    }
    std::string kept = put("kept", "x");
    int fd = open(kept.c_str(), O_RDONLY);
    int32_t err = -1;
    EXPECT_TRUE(os_close_bsfile(fd, VS(kept), &err, FALSE));
    EXPECT_TRUE(exists(kept));
    os_environment.mm_fsync = FALSE;
}

TEST_F(TextFileTest, BlockFileIsCreatedAndClosed) {
    std::string path = dir_.file("block");
    int32_t fd = -1, err = -1;
    ASSERT_EQ(os_open_block(&fd, VS(path), &err, TRUE), 0);
    EXPECT_EQ(mode_of(path), 0744u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(os_close_block(fd, &err), 0);
    // The number no longer belongs to an open file here, so closing it again gives EBADF.
    EXPECT_EQ(os_close_block(fd, &err), -1);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(os_open_block(&fd, VS(dir_.file("no/such/block")), &err, TRUE), -1);
    EXPECT_EQ(err, ENOENT);
    // A failed open overwrites fd with -1, so the caller is not left with the number of the file
    // closed before.
    EXPECT_EQ(fd, -1);
}

}  // namespace
