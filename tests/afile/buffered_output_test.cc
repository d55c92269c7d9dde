// buffered_output_test.cc - the buffered writer, afprintf and afcopyfile.
//
// What reached the file is watched through the file itself (its size and
// content after each call); /dev/full gives a real write failure; the
// system's snprintf is the oracle for the number directives.

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/afile.h"
#include "vorl/util/types.h"

namespace {

using vorl::test::read_file;
using vorl::test::TempDir;
namespace fs = std::filesystem;

// Holds a buffered writer's output file in a fresh temporary directory. Tests put text in through
// the writer and read the file by name after each step, so bytes still in the buffer do not show
// up in written(). `path` is built from `dir` and must stay declared after it, since members are
// initialized in that order.
class AfileBuffer : public ::testing::Test {
  protected:
    // A buffered writer of the given size on a new file.
    AFILEBUF *open_buffer(size_t size, int extra_flags = 0) {
        // A failed open is only recorded, and the caller gets null. The caller ends the writer
        // with afbclose.
        AFILEBUF *b = nullptr;
        EXPECT_EQ(afbopen(path.c_str(), 0, AF_WRITE | AF_CREATE | AF_TRUNCATE | extra_flags, size, &b), 0);
        return b;
    }
    std::string written() const { return read_file(path); }
    TempDir dir;
    std::string path = dir.file("out");
};

TEST_F(AfileBuffer, PutsWritesFullBuffersOnlyAndDirectWritesBypass) {
    AFILEBUF *b = open_buffer(16);
    const std::string text(40, 'a');
    ASSERT_EQ(afputs(b, text.c_str()), 0);
    EXPECT_EQ(written().size(), 32u);  // two full buffers, 8 bytes kept
    EXPECT_EQ(b->pos - b->buf, 8);
    ASSERT_EQ(afbufwrite(b, "0123456789abcdef", 16), 0);  // as large as the buffer: flush, then direct
    EXPECT_EQ(written(), text + "0123456789abcdef");
    EXPECT_EQ(b->pos, b->buf);
    ASSERT_EQ(afbufwrite(b, "xyz", 3), 0);
    EXPECT_EQ(written().size(), 56u);
    // Close writes out the three bytes still held, closes the writer and clears the pointer.
    ASSERT_EQ(afbclose(&b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(written(), text + "0123456789abcdefxyz");
}

TEST_F(AfileBuffer, BufWriteFillsTheBufferAndContinuesWithTheRest) {
    AFILEBUF *b = open_buffer(16);
    ASSERT_EQ(afbufwrite(b, "0123456789", 10), 0);
    // Ten bytes are held, so "ABCDEF" completes the 16 and "GHIJ" stays behind. The next 12 bytes
    // bring those 4 to exactly 16.
    ASSERT_EQ(afbufwrite(b, "ABCDEFGHIJ", 10), 0);  // 6 fill the buffer, which goes out whole
    EXPECT_EQ(written(), "0123456789ABCDEF");
    ASSERT_EQ(afbufwrite(b, "KLMNOPQRSTUV", 12), 0);  // ends exactly full: flushed
    EXPECT_EQ(written(), "0123456789ABCDEFGHIJKLMNOPQRSTUV");
    ASSERT_EQ(afbclose(&b), 0);
}

TEST_F(AfileBuffer, LineModeFlushesAfterLineFeedsExceptInPuts) {
    // At 64 bytes the buffer never fills in this test, so every write seen in the file was caused
    // by a line feed.
    AFILEBUF *b = open_buffer(64, AF_LINEBUF);
    ASSERT_EQ(afputc(b, 'x'), 0);
    EXPECT_EQ(written(), "");
    ASSERT_EQ(afputc(b, '\n'), 0);
    EXPECT_EQ(written(), "x\n");
    // Text up to the last line feed goes out, and "two" waits for the next one.
    ASSERT_EQ(afbufwrite(b, "one\ntwo", 7), 0);
    EXPECT_EQ(written(), "x\none\n");
    ASSERT_EQ(afbufwrite(b, "\n", 1), 0);
    EXPECT_EQ(written(), "x\none\ntwo\n");
    ASSERT_EQ(afputs(b, "three\nfour\n"), 0);
    EXPECT_EQ(written(), "x\none\ntwo\n");
    // The flush takes everything held, so the lines that afputs left in the buffer appear together
    // with the "5".
    ASSERT_EQ(afprintf(b, "%d\n", 5), 0);  // afprintf's text goes through afbufwrite
    EXPECT_EQ(written(), "x\none\ntwo\nthree\nfour\n5\n");
    ASSERT_EQ(afbclose(&b), 0);
}

TEST_F(AfileBuffer, FirstWriteErrorSticksUntilTheRecordIsFreed) {
    AFILEBUF *b = nullptr;
    ASSERT_EQ(afbopen("/dev/full", 0, AF_WRITE, 8, &b), 0);
    ASSERT_EQ(afputs(b, "1234567"), 0);
    // Seven of eight bytes are in use, so this text cannot fit and the flush it needs meets the
    // full device.
    EXPECT_EQ(afputs(b, "89"), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(b->write_errno, ENOSPC);
    // The calls run in the order listed while the array is initialized, each of them after the
    // first error has been stored.
    struct {
        const char *what;
        int rc;
    } calls[] = {{"putc", afputc(b, 'x')},
                 {"puts", afputs(b, "x")},
                 {"bufwrite", afbufwrite(b, "x", 1)},
                 {"printf", afprintf(b, "x")},
                 {"flush", afflush(b)}};
    for (const auto &c : calls) EXPECT_EQ(c.rc, -1) << c.what;
    // Clearing errno shows that the flush sets it again from the stored error instead of leaving
    // an old value in place.
    errno = 0;
    EXPECT_EQ(afflush(b), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(b->pos, b->end);  // what could not be written is still there
    // Close reports the stored error too, so a caller that checks nothing but the close still
    // learns that output was lost.
    EXPECT_EQ(afbclose(&b), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(AfileBuffer, PrintfDirectives) {
    AFILEBUF *b = open_buffer(32);
    vstring v;
    // memcpy and a set length are needed because the text holds null bytes, at which string
    // functions would stop.
    memcpy(v.body, "a\0b\0c", 5);
    v.length = 5;
    ASSERT_EQ(afprintf(b, "[%v][%.*s][%s][%c][%%]", &v, 3, "abcdef", "text", 'Z'), 0);
    v.length = -7;  // a broken length word is cut, never trusted
    // A negative precision prints nothing here, whereas the C library's printf would ignore it and
    // print all of "abc".
    ASSERT_EQ(afprintf(b, "[%v][%.*s]", &v, -2, "abc"), 0);
    ASSERT_EQ(afbclose(&b), 0);
    // The length of 7 keeps the embedded null bytes, since the literal would otherwise end after
    // "[a".
    EXPECT_EQ(written(), std::string("[a\0b\0c]", 7) + "[abc][text][Z][%][][]");
}

TEST_F(AfileBuffer, PrintfNumbersMatchTheSystemFormatter) {
    // The smallest int is written as a subtraction because 2147483648 does not fit an int.
    const int values[] = {0, 1, -1, 42, -2147483647 - 1, 2147483647, 0x7fff, -255};
    const char *formats[] = {"%d", "%u", "%x", "%X", "%o"};
    std::string expected;
    // Seven bytes are fewer than the longest numbers take ("-2147483648" has 11 characters), so
    // digits are split across flushes.
    AFILEBUF *b = open_buffer(7);
    for (const char *f : formats) {
        for (int v : values) {
            char oracle[32];
            snprintf(oracle, sizeof oracle, f, v);
            expected += oracle;
            expected += ';';
            ASSERT_EQ(afprintf(b, f, v), 0);
            ASSERT_EQ(afputc(b, ';'), 0);
        }
    }
    ASSERT_EQ(afbclose(&b), 0);
    EXPECT_EQ(written(), expected);
}

TEST_F(AfileBuffer, PrintfRefusesUnknownDirectives) {
    AFILEBUF *b = open_buffer(32);
    // A field width is refused although the system formatter knows it. The process stops in a
    // child, so the writer here is untouched.
    EXPECT_DEATH(afprintf(b, "%5d", 1), "programming error");
    EXPECT_DEATH(afprintf(b, "%f", 1.0), "programming error");
    EXPECT_DEATH(afprintf(b, "trailing %"), "programming error");
    afbclose(&b);
}

TEST_F(AfileBuffer, CallerMemoryIsNotFreedAndNewRecordsAre) {
    AFILE *af = nullptr;
    ASSERT_EQ(afopen(path.c_str(), 0, AF_WRITE | AF_CREATE, &af), 0);
    struct {
        AFILEBUF record;
        char memory[8];
    } caller;
    // The writer is set up over memory that the caller supplies, here a buffer of 8 bytes next to
    // the record.
    afset(&caller.record, af, caller.memory, sizeof caller.memory);
    AFILEBUF *set = &caller.record;
    ASSERT_EQ(afputs(set, "abc"), 0);
    ASSERT_EQ(afflush(set), 0);
    affree(&set);  // memory of the caller: left alone, pointer kept
    EXPECT_EQ(set, &caller.record);
    AFILEBUF *made = nullptr;
    // Both writers use the same handle and so the same file position, which is why "def" lands
    // after "abc". affree leaves the handle open, and the test closes it once at the end.
    ASSERT_EQ(afnew(af, 4, &made), 0);
    EXPECT_EQ(made->end - made->buf, 4);
    ASSERT_EQ(afputs(made, "def"), 0);
    ASSERT_EQ(afflush(made), 0);
    affree(&made);
    EXPECT_EQ(made, nullptr);
    afclose(&af);
    EXPECT_EQ(written(), "abcdef");
}

// `src` exists with known content, while `dst` is only a name and is not created, so a copy to it
// meets no existing file.
class AfileCopy : public ::testing::Test {
  protected:
    TempDir dir;
    std::string src = dir.write("src", "source content\n");
    std::string dst = dir.file("dst");
};

TEST_F(AfileCopy, LinksWhenItCan) {
    ASSERT_EQ(afcopyfile(src.c_str(), dst.c_str(), 0), 0);
    // Equivalent paths share device and inode, which proves a link, as a copy would have an inode
    // of its own.
    EXPECT_TRUE(fs::equivalent(src, dst));
}

// Copies across file systems cannot link; /dev/shm is one where present.
TEST_F(AfileCopy, CopiesWhenItCannotLinkAndReplacesOnlyWhenAsked) {
    // The process id keeps test processes that run at the same time off each other's file.
    std::string target = "/dev/shm/vorl-copy-" + std::to_string(getpid());
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(src.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to copy to";
    ASSERT_EQ(afcopyfile(src.c_str(), target.c_str(), 0), 0);
    EXPECT_EQ(read_file(target), "source content\n");
    fs::remove(target);
    // Onto an existing destination: refused without replace, done with it.
    { std::FILE *f = fopen(target.c_str(), "w"); fputs("a much longer destination text\n", f); fclose(f); }
    EXPECT_EQ(afcopyfile(src.c_str(), target.c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(target), "a much longer destination text\n");
    // The old text has 31 bytes and the new one 15, so a destination that was not cut would show
    // leftover text.
    ASSERT_EQ(afcopyfile(src.c_str(), target.c_str(), 1), 0);
    EXPECT_EQ(read_file(target), "source content\n");
    // An empty source gives an empty destination.
    std::string empty = dir.write("empty", "");
    ASSERT_EQ(afcopyfile(empty.c_str(), target.c_str(), 1), 0);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    // A symbolic link as destination is never written through.
    std::string victim = dir.write("victim", "precious\n");
    fs::remove(target);
    fs::create_symlink(victim, target);
    // Even with replace requested the link is refused, and the file it points to keeps its
    // content.
    EXPECT_EQ(afcopyfile(src.c_str(), target.c_str(), 1), -1);
    EXPECT_EQ(read_file(victim), "precious\n");
    fs::remove(target);
}

TEST_F(AfileCopy, MissingSourceOrSelfCopyLeaveTheDestinationAlone) {
    std::string existing = dir.write("existing", "keep\n");
    EXPECT_EQ(afcopyfile(dir.file("missing").c_str(), existing.c_str(), 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_file(existing), "keep\n");
    // Emptying the destination first would destroy the source here, because they are one file.
    EXPECT_EQ(afcopyfile(existing.c_str(), existing.c_str(), 1), -1);
    EXPECT_EQ(read_file(existing), "keep\n");
    // A hard link gives the same file a second name, so comparing the two path strings would not
    // detect this case.
    fs::create_hard_link(existing, dir.file("alias"));
    EXPECT_EQ(afcopyfile(existing.c_str(), dir.file("alias").c_str(), 1), -1);
    EXPECT_EQ(read_file(existing), "keep\n");
}

}  // namespace
