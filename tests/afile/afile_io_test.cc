// afile_io_test.cc - afile handles: opening, reading and writing, vectors,
// mappings, paths and directories, traces and programming errors.
//
// Oracles: stat for sizes and modes, std::filesystem for directory
// listings, sysconf for the system's vector limit, strerror for the texts
// of trace lines.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "afile/afile_internal.h"
#include "support/testkit.h"
#include "vorl/os/afile.h"

namespace {

using vorl::test::read_file;
using vorl::test::TempDir;
namespace fs = std::filesystem;

// Each test gets a fixture object of its own, so `dir` is a new temporary directory every time and
// names such as "file" cannot meet between tests. Tests open handles through open_file or call
// afopen directly where a failure is expected, then compare the result with what the system itself
// reports.
class AfileIo : public ::testing::Test {
  protected:
    // A failed open is recorded but does not end the test, and null comes back. The caller owns
    // the handle and closes it with afclose.
    AFILE *open_file(const std::string &name, int flags) {
        AFILE *af = nullptr;
        EXPECT_EQ(afopen(name.c_str(), 0, flags, &af), 0) << name << ": " << strerror(errno);
        return af;
    }
    TempDir dir;
};

// Creation modes follow the permission flags (umask cleared for the check).
TEST_F(AfileIo, NewFilesAndDirectoriesGetTheirPermissionBits) {
    // A directory gets the search bit for each class of user that has a read or write bit: 0640
    // for a file becomes 0750, and 0622 becomes 0733.
    const struct {
        int flags;
        mode_t file, directory;
    } cases[] = {{0, 0600, 0700},
                 {AF_ALL_READ, 0644, 0755},
                 {AF_ALL_WRITE, 0622, 0733},
                 {AF_GROUP_READ, 0640, 0750},
                 {AF_GROUP_WRITE, 0620, 0730},
                 {AF_GROUP_READ | AF_GROUP_WRITE, 0660, 0770}};
    // The umask belongs to the whole process and would hide bits: under 022, a file created with
    // 0622 would end up as 0600. It is put back after the loop.
    mode_t saved = umask(0);
    int i = 0;
    for (const auto &c : cases) {
        std::string file = dir.file("f" + std::to_string(i)), sub = dir.file("d" + std::to_string(i));
        ++i;
        AFILE *af = open_file(file, AF_WRITE | AF_CREATE | c.flags);
        afclose(&af);
        ASSERT_EQ(afmkpath(sub.c_str(), c.flags), 0);
        EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(c.file)) << c.flags;
        EXPECT_EQ(fs::status(sub).permissions(), static_cast<fs::perms>(c.directory)) << c.flags;
    }
    umask(saved);
}

TEST_F(AfileIo, CreationFlagsActOnTheFirstOpenOnly) {
    std::string name = dir.file("a/b/c/file");
    AFILE *af = nullptr;
    // The parents a/b/c do not exist and AF_MKPATH is not given, so creation fails and the output
    // pointer stays null.
    EXPECT_EQ(afopen(name.c_str(), 0, AF_WRITE | AF_CREATE, &af), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(af, nullptr);
    af = open_file(name, AF_READ | AF_WRITE | AF_CREATE | AF_MKPATH | AF_TRUNCATE | AF_REOPEN);
    ASSERT_NE(af, nullptr);
    // The one-time flags must be gone from the handle: it carries AF_REOPEN, and a kept
    // AF_TRUNCATE could act again on a later reopen.
    EXPECT_EQ(af->flags & (AF_CREATE | AF_MKPATH | AF_TRUNCATE | AF_EXCL_CREATE), 0);
    EXPECT_EQ(afwrite(af, "abc", 3), 3);
    afclose(&af);
    // The refused exclusive create must also leave the content alone, hence the look at the bytes
    // afterwards.
    EXPECT_EQ(afopen(name.c_str(), 0, AF_WRITE | AF_CREATE | AF_EXCL_CREATE, &af), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(name), "abc");
    // Appending.
    af = open_file(name, AF_WRITE | AF_APPEND);
    // The seek to the start shows that append mode ignores the position: the result is "abcdef",
    // where a plain write would leave "def".
    ASSERT_EQ(afseek(af, 0, SEEK_SET, nullptr), 0);
    EXPECT_EQ(afwrite(af, "def", 3), 3);
    afclose(&af);
    EXPECT_EQ(read_file(name), "abcdef");
}

TEST_F(AfileIo, ReadWriteSeekTruncateQuery) {
    std::string name = dir.write("rw", "0123456789");
    AFILE *af = open_file(name, AF_READ | AF_WRITE);
    char buf[16] = {};
    EXPECT_EQ(afread(af, buf, 4), 4);
    EXPECT_STREQ(buf, "0123");
    off_t at = -1;
    // Two bytes before the end of ten is offset 8. The three bytes written there overwrite "89"
    // and add one, which gives the size of 11 below.
    ASSERT_EQ(afseek(af, -2, SEEK_END, &at), 0);
    EXPECT_EQ(at, 8);
    EXPECT_EQ(afwrite(af, "XYZ", 3), 3);
    off_t size = 0;
    os_system_time mtime = 0;
    ASSERT_EQ(afquery(af, &size, &mtime), 0);
    EXPECT_EQ(size, 11);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(mtime, static_cast<os_system_time>(st.st_mtime));
    ASSERT_EQ(aftruncate(af, 5), 0);
    EXPECT_EQ(afsync(af), 0);
    EXPECT_EQ(read_file(name), "01234");
    // This asks by name, while afquery above asked through the handle.
    ASSERT_EQ(afgetsize(name.c_str(), &size), 0);
    EXPECT_EQ(size, 5);
    afclose(&af);
    // Zero-byte transfers make no system call: they succeed even on a
    // handle without a descriptor.
    AFILE none = {};
    // The empty initializer leaves fd at 0, which is a valid descriptor number. Only -1 makes the
    // one-byte read below fail with EBADF.
    none.fd = -1;
    EXPECT_EQ(afread(&none, buf, 0), 0);
    EXPECT_EQ(afwrite(&none, buf, 0), 0);
    EXPECT_EQ(afread(&none, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(AfileIo, WritevSkipsEmptyEntriesAndSplitsLongVectors) {
    std::string name = dir.file("vector");
    AFILE *af = open_file(name, AF_WRITE | AF_CREATE);
    struct iovec empty[3] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(afwritev(af, empty, 3), 0);
    EXPECT_EQ(fs::file_size(name), 0u);

    // Far more entries than one writev call takes on common systems, so the vector has to be
    // split. Every seventh piece, beginning with the first, is empty: the text starts
    // "1,2,3,4,5,6,8,".
    constexpr int kEntries = 20000;
    std::string expected;
    std::vector<std::string> pieces;
    for (int i = 0; i < kEntries; ++i) pieces.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    std::vector<struct iovec> iov;
    // The entries point into the strings' own storage, so `pieces` must not grow or change once
    // this loop has run.
    for (auto &p : pieces) {
        iov.push_back({p.data(), p.size()});
        expected += p;
    }
    EXPECT_EQ(afwritev(af, iov.data(), kEntries), static_cast<ssize_t>(expected.size()));
    afclose(&af);
    EXPECT_EQ(read_file(name), expected);
    // The caller's array is used up by the call: every length is counted down to 0, so the same
    // vector cannot be written a second time.
    for (const auto &v : iov) EXPECT_EQ(v.iov_len, 0u);
    // The limit came down to what the system takes, and stays there.
    long system_limit = sysconf(_SC_IOV_MAX);
    EXPECT_LE(vorl::afile::writev_limit(), system_limit);
    // The lower bound catches a limit that fell too far. With a system limit of 1024, the accepted
    // values are 513 to 1024.
    EXPECT_GT(vorl::afile::writev_limit(), system_limit / 2);
}

TEST_F(AfileIo, MappingsLeaveRoomAndAreReused) {
    // With flags 0 the expected length is the size rounded up to a multiple of 8192, plus another
    // 8192: 8193 gives 16384 + 8192 = 24576. Flag 1 asks for the exact length, and a wanted length
    // of 0 stands for the file's size.
    const struct {
        size_t size;
        unsigned long wanted;
        int flags;
        unsigned long mapped;
    } cases[] = {{1, 0, 0, 16384}, {8192, 0, 0, 16384}, {8193, 0, 0, 24576}, {1, 0, 1, 1},
                 {100, 10, 0, 16384}, {100, 10, 1, 10}};
    int i = 0;
    for (const auto &c : cases) {
        std::string name = dir.write("map" + std::to_string(i++), std::string(c.size, 'm'));
        AFILE *af = open_file(name, AF_READ | AF_MAPPABLE);
        void *addr = nullptr;
        unsigned long len = 0;
        ASSERT_EQ(afmapread(af, c.wanted, c.flags, &addr, &len), 0);
        EXPECT_EQ(len, c.mapped) << c.size << " " << c.wanted << " " << c.flags;
        // Only the first byte is read, because the mapping may reach past the end of the file, and
        // touching a page wholly beyond it raises SIGBUS.
        EXPECT_EQ(static_cast<const char *>(addr)[0], 'm');
        void *again = nullptr;
        unsigned long len2 = 0;
        ASSERT_EQ(afmapread(af, len, 0, &again, &len2), 0);  // equal length: the same mapping
        EXPECT_EQ(again, addr);
        EXPECT_EQ(len2, len);
        ASSERT_EQ(afunmap(af), 0);
        EXPECT_EQ(af->mapaddr, nullptr);
        EXPECT_EQ(af->maplen, 0u);
        afclose(&af);
    }
}

TEST_F(AfileIo, MakePathAndItsErrors) {
    // Three missing levels are made in one call, and the trailing slashes do not count as a
    // further component.
    std::string deep = dir.file("x/y/z") + "///";
    ASSERT_EQ(afmkpath(deep.c_str(), 0), 0);
    EXPECT_TRUE(fs::is_directory(dir.file("x/y/z")));
    // Unlike mkdir -p, a directory that is already there is an error. A plain file in its place is
    // told apart by ENOTDIR.
    EXPECT_EQ(afmkpath(dir.file("x/y").c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    std::string file = dir.write("plain", "");
    EXPECT_EQ(afmkpath(file.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(afmkpath((file + "/below").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(afmkpath(std::string(1023, 'n').c_str(), 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Removing the new name succeeds once and then fails with ENOENT, which shows that the
    // directory really moved there.
    ASSERT_EQ(afmovedir(dir.file("x/y/z").c_str(), dir.file("x/moved").c_str()), 0);
    EXPECT_EQ(afrmdir(dir.file("x/moved").c_str()), 0);
    EXPECT_EQ(afrmdir(dir.file("x/moved").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // The result follows the 0 or -1 convention of the other calls, so 0 means that the file
    // exists.
    EXPECT_EQ(afexists(file.c_str()), 0);
    EXPECT_EQ(afdelete(file.c_str()), 0);
    EXPECT_EQ(afexists(file.c_str()), -1);
}

TEST_F(AfileIo, ReadDirListsEntriesWithoutDotsAndEndsAtOnceWhenEmpty) {
    AFDIR *d = nullptr;
    const char *name = nullptr;
    int len = -1;
    ASSERT_EQ(afopendir(dir.path().c_str(), &d), 0);
    // The first read of an empty directory already reports the end, so "." and ".." are never
    // handed out.
    EXPECT_EQ(afreaddir(d, &name, &len), -1);
    afclosedir(&d);
    EXPECT_EQ(d, nullptr);
    for (const char *n : {"one", "two", ".hidden", "a-much-longer-entry-name"}) dir.write(n, "");
    fs::create_directory(dir.file("sub"));
    // Sets are compared because neither listing promises an order. directory_iterator leaves out
    // the two dot entries as well, so both sides should match exactly.
    std::set<std::string> oracle, listed;
    for (const auto &e : fs::directory_iterator(dir.path())) oracle.insert(e.path().filename());
    ASSERT_EQ(afopendir(dir.path().c_str(), &d), 0);
    while (afreaddir(d, &name, &len) == 0) {
        EXPECT_EQ(static_cast<size_t>(len), strlen(name));
        listed.insert(name);
    }
    afclosedir(&d);
    EXPECT_EQ(listed, oracle);
    EXPECT_EQ(afopendir(dir.file("missing").c_str(), &d), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(d, nullptr);
}

// Trace lines go to the debug output stream; a child writes them into a
// file of its own (VORL_OUTPUT) so the test's output stays clean.
TEST_F(AfileIo, DebugBitsTraceFailuresAndOpens) {
    std::string missing = dir.file("missing"), present = dir.write("present", "");
    pid_t child = fork();
    if (child == 0) {
        setenv("VORL_OUTPUT", dir.file("trace").c_str(), 1);
        // The value 3 sets two bits, one for failures and one for opens and closes. Both the
        // environment variable and this setting change in the child alone.
        afsetdebug(3);
        AFILE *af = nullptr;
        afopen(missing.c_str(), 0, AF_READ, &af);
        afopen(present.c_str(), 0, AF_READ, &af);
        afclose(&af);
        // afsetdebug returns the previous value, so the exit status tells the parent whether 3 was
        // in force. _exit skips the exit handlers inherited from the test program.
        _exit(afsetdebug(0) == 3 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string trace;
    // The trace file's name has a suffix after "trace-", so it is found by its prefix.
    for (const auto &e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("trace-", 0) == 0) trace += read_file(e.path());
    EXPECT_NE(trace.find("): open " + missing + " failed, " + strerror(ENOENT) + "\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("open '" + present + "'\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("hash close '" + present + "'\n"), std::string::npos) << trace;
    // A failed open leaves just the failure line, which has no quotes around the name and so does
    // not match this search.
    EXPECT_EQ(trace.find("open '" + missing + "'"), std::string::npos) << trace;
}

TEST_F(AfileIo, ProgrammingErrorsStopTheProcess) {
    std::string name = dir.write("file", "x");
    // The flags are chosen for the calls below: AF_NOTRUNC is present, while AF_REOPEN and
    // AF_MAPPABLE are absent. EXPECT_DEATH runs each statement in a child process, so the handle
    // stays usable here.
    AFILE *af = open_file(name, AF_READ | AF_WRITE | AF_NOTRUNC);
    AFILE *out = nullptr;
    EXPECT_DEATH(afopen(name.c_str(), 0, AF_READ | AF_EXLOCK | AF_SHLOCK, &out), "both lock kinds");
    EXPECT_DEATH(afopen(name.c_str(), 0, AF_READ | AF_REOPEN | AF_NOTABLE, &out), "AF_NOTABLE");
    EXPECT_DEATH(afopen(nullptr, 0, AF_READ, &out), "null argument");
    EXPECT_DEATH(afreopen(af, nullptr), "without AF_REOPEN");
    EXPECT_DEATH(aftruncate(af, 0), "AF_NOTRUNC");
    EXPECT_DEATH(afmapread(af, 0, 0, nullptr, nullptr), "AF_MAPPABLE");
    ASSERT_EQ(aflock(af, AF_SHLOCK, 0, 0), 0);
    // The kernel would grant a process the same record lock twice, so the refusal has to come from
    // what the handle itself remembers.
    EXPECT_DEATH(aflock(af, AF_SHLOCK, 0, 0), "already held");
    EXPECT_DEATH(aflock(af, AF_EXLOCK, 10, 20), "range");
    afclose(&af);
}

}  // namespace
