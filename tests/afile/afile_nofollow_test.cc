// afile_nofollow_test.cc - handles opened with AF_NOFOLLOW: no symbolic
// link at the name is followed, only a regular file is accepted, on the
// first open, on a reopen and for the update copy.
//
// Oracles: lstat and the file's bytes read directly.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/afile.h"

namespace {

using vorl::test::read_file;
using vorl::test::TempDir;

struct KindCase {
    const char *what;
    int expected_errno;
    int flags;
};

TEST(AfileNoFollow, ALinkOrAnythingButARegularFileIsRefused) {
    const KindCase cases[] = {
        {"link to a file", ELOOP, AF_READ},
        {"link to a file, created", ELOOP, AF_READ | AF_WRITE | AF_CREATE},
        {"dangling link, created", ELOOP, AF_READ | AF_CREATE},
        {"pipe, read", EPERM, AF_READ},
        {"pipe, written", ENXIO, AF_WRITE}, // no reader: the non-blocking open fails
        {"directory", EPERM, AF_READ},
        {"directory, created", EISDIR, AF_READ | AF_CREATE},
        {"device", EPERM, AF_READ | AF_WRITE},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string target = dir.write("target", "content\n");
        std::string name = dir.file("name");
        const std::string what = c.what;
        if (what.rfind("link to", 0) == 0)
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        else if (what.rfind("dangling", 0) == 0)
            ASSERT_EQ(symlink(dir.file("nowhere").c_str(), name.c_str()), 0);
        else if (what.rfind("pipe", 0) == 0)
            ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        else if (what.rfind("directory", 0) == 0)
            ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        else
            name = "/dev/null";
        AFILE *af = nullptr;
        // A pipe without a writer would block a plain open: this one returns.
        EXPECT_EQ(afopen(name.c_str(), 0, c.flags | AF_NOFOLLOW, &af), -1);
        EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
        EXPECT_EQ(af, nullptr);
        EXPECT_EQ(read_file(target), "content\n");
        struct stat st;
        EXPECT_NE(lstat(dir.file("nowhere").c_str(), &st), 0);
    }
}

TEST(AfileNoFollow, ARegularFileOpensAndIsCreatedAsUsual) {
    TempDir dir;
    const std::string name = dir.file("plain");
    AFILE *af = nullptr;
    ASSERT_EQ(afopen(name.c_str(), 0, AF_READ | AF_WRITE | AF_CREATE | AF_NOFOLLOW, &af), 0) << strerror(errno);
    EXPECT_EQ(afwrite(af, "abc", 3), 3);
    // The descriptor blocks as usual: the non-blocking open is not kept.
    EXPECT_EQ(fcntl(af->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(afclose(&af), 0);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(name), "abc");
}

TEST(AfileNoFollow, AReopenOntoALinkFailsAndTheUpdateCopyIsAPlainFile) {
    TempDir dir;
    const std::string name = dir.write("file", "old\n");
    const std::string target = dir.write("target", "target\n");
    const int flags = AF_READ | AF_WRITE | AF_REOPEN | AF_NOFOLLOW;
    AFILE *af = nullptr;
    ASSERT_EQ(afopen(name.c_str(), 0, flags, &af), 0);
    ASSERT_EQ(aflock(af, AF_EXLOCK, 0, 0), 0);
    // The update by rename works through a no-follow handle.
    AFILE *newaf = nullptr;
    ASSERT_EQ(afupdateBegin(af, &newaf), 0) << strerror(errno);
    EXPECT_EQ(afwrite(newaf, "new\n", 4), 4);
    ASSERT_EQ(afupdateEnd(&af, &newaf, 0), 0) << strerror(errno);
    EXPECT_EQ(read_file(name), "new\n");
    // Someone puts a link where the file was: the handle will not move there.
    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    int did = 0;
    EXPECT_EQ(afreopen(newaf, &did), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_file(target), "target\n");
    afclose(&newaf);
}

}  // namespace
