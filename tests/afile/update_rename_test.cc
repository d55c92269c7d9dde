// update_rename_test.cc - replacing a shared file whole by update by rename,
// and what a crash of the writer leaves behind.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "afile/afile_internal.h"
#include "afile_probe.h"
#include "support/testkit.h"
#include "vorl/os/afile.h"

namespace {

using afile_test::probe_lock;
using vorl::test::read_file;
using vorl::test::TempDir;
namespace fs = std::filesystem;

// AF_REOPEN lets an open that waited for its lock end on the file the name means by then, which
// ExclusiveReopenableOpenLandsOnTheCurrentFile checks. Tests add the lock kind with |, or leave it
// out to start without a lock.
constexpr int kWriter = AF_READ | AF_WRITE | AF_REOPEN;

// Opens, locks and reopens as a writer does, then writes content through an
// update; returns afupdateEnd's result.
int replace_file(const std::string &path, const std::string &content) {
    AFILE *old = nullptr, *neu = nullptr;
    if (afopen(path.c_str(), 0, kWriter | AF_EXLOCK, &old) < 0) return -1;
    // A failed begin is still followed by a cancel, with neu null, so that old gets back the lock
    // kind it had.
    if (afupdateBegin(old, &neu) < 0) {
        afupdateCancel(old, &neu);
        afclose(&old);
        return -1;
    }
    // A short write counts as a failure too: ending the update after it would put a cut file under
    // the shared name.
    if (afwrite(neu, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        afupdateCancel(old, &neu);
        afclose(&old);
        return -1;
    }
    // With 0 as the last argument, success leaves old null and neu open, while a failed rename
    // leaves neu null and old open. Both are closed below, so one of the two closes gets a null
    // handle.
    int rc = afupdateEnd(&old, &neu, 0);
    afclose(&neu);
    afclose(&old);
    return rc;
}

class AfileUpdate : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each starts with its own directory and
    // this 9-byte file.
    void SetUp() override { path = dir.write("shared", "old list\n"); }
    // The name the update gives its copy while it is being written. The four added characters also
    // count against the length limit in NamesAtTheLengthLimit.
    std::string copy() const { return path + ".NEW"; }
    TempDir dir;
    std::string path;
};

// A reader waits for its shared lock while a writer of the process updates
// the file; it gets the lock on the old file once the writer is done, sees
// the change and moves over with its lock.
TEST_F(AfileUpdate, ReaderNoticesTheNewFileAndMovesOverWithItsSharedLock) {
    AFILE *reader = nullptr, *old = nullptr, *neu = nullptr;
    // Opened before the update and without a lock, so this handle stays on the old file when the
    // name moves to the new one.
    ASSERT_EQ(afopen(path.c_str(), 0, AF_READ | AF_REOPEN, &reader), 0);
    ino_t before = afile_test::inode_of(path);
    ASSERT_EQ(afopen(path.c_str(), 0, kWriter | AF_EXLOCK, &old), 0);
    ASSERT_EQ(afupdateBegin(old, &neu), 0);
    ASSERT_EQ(afwrite(neu, "new list\n", 9), 9);
    std::atomic<pid_t> waiter_id{0};
    std::thread waiting([&] {
        waiter_id = gettid();
        EXPECT_EQ(aflock(reader, AF_SHLOCK, 0, 0), 0);
    });
    // The update may end only once the reader is blocked; otherwise the reader could ask late and
    // never wait. The expected call is futex, not fcntl, because POSIX locks do not conflict
    // within one process.
    EXPECT_TRUE(afile_test::wait_until_blocked(waiter_id, SYS_futex)) << "the reader waits for the writer";
    ASSERT_EQ(afupdateEnd(&old, &neu, 0), 0);
    // neu took over the exclusive lock, now on the new file, so it is closed before the reader
    // moves there with a shared lock.
    afclose(&neu);
    waiting.join();
    EXPECT_EQ(read_file(path), "new list\n");
    EXPECT_FALSE(fs::exists(copy()));
    // Starts at -1, so a call that left it unset could not pass for either answer.
    int changed = -1;
    os_system_time mtime = 0;
    ASSERT_EQ(afchanged(reader, &changed, &mtime), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_NE(mtime, 0u);
    char buf[32] = {};
    // The rename took only the name from the old file; its content lives on while the reader's
    // descriptor is open.
    EXPECT_EQ(afread(reader, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "old list\n");  // the old version, whole
    int did = 0;
    ASSERT_EQ(afreopen(reader, &did), 0);
    EXPECT_EQ(did, 1);
    // The old file was still open while the new one was created, so the two cannot have the same
    // inode number.
    EXPECT_NE(reader->st.st_ino, before);
    EXPECT_EQ(reader->flags & (AF_EXLOCK | AF_SHLOCK), AF_SHLOCK);
    EXPECT_EQ(probe_lock(path).type, F_RDLCK);
    // Both versions are 9 bytes long, so without clearing, a read that delivered nothing would
    // leave the old text in place. The full 9 bytes also show that the reopened handle reads from
    // the start.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(afread(reader, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "new list\n");
    ASSERT_EQ(afchanged(reader, &changed, nullptr), 0);
    EXPECT_EQ(changed, 0);
    afclose(&reader);
}

// A writer that waited for the exclusive lock while the file was replaced
// ends up holding the new file.
TEST_F(AfileUpdate, ExclusiveReopenableOpenLandsOnTheCurrentFile) {
    afile_test::LockHolder other(path, F_WRLCK);
    ASSERT_TRUE(other.ready());
    AFILE *af = nullptr;
    std::atomic<pid_t> opener_id{0};
    std::thread opener([&] {
        opener_id = gettid();
        EXPECT_EQ(afopen(path.c_str(), 0, kWriter | AF_EXLOCK, &af), 0);
    });
    // Blocked in fcntl means the opener already has the old file open. Only then does the rename
    // below put another file under the name, with the lock still held.
    EXPECT_TRUE(afile_test::wait_until_blocked(opener_id, SYS_fcntl)) << "the opener waits for the lock";
    const std::string replacement = dir.write("replacement", "replaced\n");
    fs::rename(replacement, path);
    other.release();
    opener.join();
    ASSERT_NE(af, nullptr);
    EXPECT_EQ(af->st.st_ino, afile_test::inode_of(path));
    char buf[16] = {};
    EXPECT_EQ(afread(af, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "replaced\n");
    EXPECT_EQ(probe_lock(path).type, F_WRLCK);
    afclose(&af);
}

// The new handle takes the lock kind the old one held before the update.
TEST_F(AfileUpdate, NewHandleTakesTheLockKindHeldBefore) {
    // The first row starts without a lock: begin takes the exclusive lock all the same, and the
    // new handle must end with none.
    const struct {
        int before;
        int after;
    } cases[] = {{0, 0}, {AF_SHLOCK, AF_SHLOCK}, {AF_EXLOCK, AF_EXLOCK}};
    for (const auto &c : cases) {
        AFILE *old = nullptr, *neu = nullptr;
        ASSERT_EQ(afopen(path.c_str(), 0, kWriter | c.before, &old), 0);
        ASSERT_EQ(afupdateBegin(old, &neu), 0);
        EXPECT_EQ(old->flags & AF_EXLOCK, AF_EXLOCK);
        ASSERT_EQ(afwrite(neu, "v\n", 2), 2);
        ASSERT_EQ(afupdateEnd(&old, &neu, 0), 0);
        EXPECT_EQ(old, nullptr);
        ASSERT_NE(neu, nullptr);
        // While the copy was written its handle carried the .NEW name; after the rename it must
        // carry the final one.
        EXPECT_STREQ(neu->fname, path.c_str());
        EXPECT_EQ(neu->flags & (AF_EXLOCK | AF_SHLOCK), c.after) << c.before;
        EXPECT_EQ(probe_lock(path).type, c.after == AF_EXLOCK ? F_WRLCK : c.after ? F_RDLCK : F_UNLCK);
        afclose(&neu);
    }
}

// With 1 as the last argument the caller keeps the old handle. It still refers to the replaced
// file, so afchanged reports a change at once.
TEST_F(AfileUpdate, KeepOldClosesTheNewHandleInstead) {
    AFILE *old = nullptr, *neu = nullptr;
    ASSERT_EQ(afopen(path.c_str(), 0, kWriter | AF_EXLOCK, &old), 0);
    ASSERT_EQ(afupdateBegin(old, &neu), 0);
    ASSERT_EQ(afwrite(neu, "kept\n", 5), 5);
    ASSERT_EQ(afupdateEnd(&old, &neu, 1), 0);
    EXPECT_EQ(neu, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(read_file(path), "kept\n");
    int changed = 0;
    ASSERT_EQ(afchanged(old, &changed, nullptr), 0);
    EXPECT_EQ(changed, 1);
    afclose(&old);
}

// A rename that fails (the name became a directory meanwhile) cancels the
// update: the copy is deleted and the old handle's lock kind restored.
TEST_F(AfileUpdate, FailedRenameCancelsAndRestoresTheLockKind) {
    AFILE *old = nullptr, *neu = nullptr;
    ASSERT_EQ(afopen(path.c_str(), 0, kWriter | AF_SHLOCK, &old), 0);
    ASSERT_EQ(afupdateBegin(old, &neu), 0);
    ASSERT_EQ(afwrite(neu, "lost\n", 5), 5);
    // The old file keeps its inode under the other name, so the old handle stays valid. The file
    // put inside the directory later shows that the directory was left as it was.
    fs::rename(path, path + ".aside");
    fs::create_directory(path);
    dir.write("shared/inside", "x");
    EXPECT_EQ(afupdateEnd(&old, &neu, 0), -1);
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << strerror(errno);
    EXPECT_EQ(neu, nullptr);
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(read_file(path + "/inside"), "x");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->flags & (AF_EXLOCK | AF_SHLOCK), AF_SHLOCK);
    afclose(&old);
}

// The handle starts without a lock, so cancel must drop the exclusive lock taken by begin, not
// merely weaken it.
TEST_F(AfileUpdate, CancelDeletesTheCopyAndGivesBackTheLock) {
    AFILE *old = nullptr, *neu = nullptr;
    ASSERT_EQ(afopen(path.c_str(), 0, kWriter, &old), 0);
    ASSERT_EQ(afupdateBegin(old, &neu), 0);
    EXPECT_TRUE(fs::exists(copy()));
    afupdateCancel(old, &neu);
    EXPECT_EQ(neu, nullptr);
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_EQ(old->flags & (AF_EXLOCK | AF_SHLOCK), 0);
    EXPECT_EQ(probe_lock(path).type, F_UNLCK);
    EXPECT_EQ(read_file(path), "old list\n");
    afclose(&old);
}

TEST_F(AfileUpdate, CreateMakesANewFileAndNeverReplacesOne) {
    const std::string fresh = dir.file("fresh");
    AFILE *neu = nullptr;
    ASSERT_EQ(afupdateCreate(fresh.c_str(), 0, AF_WRITE, &neu), 0);
    EXPECT_STREQ(neu->fname, (fresh + ".NEW").c_str());
    ASSERT_EQ(afwrite(neu, "first\n", 6), 6);
    // There is no old handle when a file is created, hence the null. In this form the end must
    // refuse an existing name, as the raced case below shows, where a plain rename would replace
    // it.
    ASSERT_EQ(afupdateEnd(nullptr, &neu, 0), 0);
    EXPECT_EQ(read_file(fresh), "first\n");
    afclose(&neu);

    // On an existing name: EEXIST, no copy left.
    EXPECT_EQ(afupdateCreate(path.c_str(), 0, AF_WRITE, &neu), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(neu, nullptr);
    EXPECT_FALSE(fs::exists(copy()));

    // A file that appears before the rename is not replaced.
    const std::string raced = dir.file("raced");
    ASSERT_EQ(afupdateCreate(raced.c_str(), 0, AF_WRITE, &neu), 0);
    ASSERT_EQ(afwrite(neu, "late\n", 5), 5);
    dir.write("raced", "early\n");
    EXPECT_EQ(afupdateEnd(nullptr, &neu, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(neu, nullptr);
    EXPECT_EQ(read_file(raced), "early\n");
    EXPECT_FALSE(fs::exists(raced + ".NEW"));
}

// No process holds a lock on the leftover, which marks it as stale;
// CopyLockedByALiveWriterIsLeftAlone has the opposite case.
TEST_F(AfileUpdate, StaleCopyIsRemovedAndALinkIsNeverFollowed) {
    dir.write("shared.NEW", "half of a crashed wri");
    ASSERT_EQ(replace_file(path, "after crash\n"), 0);
    EXPECT_EQ(read_file(path), "after crash\n");

    const std::string victim = dir.write("victim", "precious\n");
    fs::create_symlink(victim, copy());
    ASSERT_EQ(replace_file(path, "not through the link\n"), 0);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_EQ(read_file(path), "not through the link\n");
    EXPECT_FALSE(fs::is_symlink(path));
    // symlink_status looks at the link itself, whereas exists would follow it and report on its
    // target.
    EXPECT_EQ(fs::symlink_status(copy()).type(), fs::file_type::not_found);
}

TEST_F(AfileUpdate, CopyLockedByALiveWriterIsLeftAlone) {
    const std::string live = dir.write("shared.NEW", "in progress");
    afile_test::LockHolder writer(live, F_WRLCK);
    ASSERT_TRUE(writer.ready());
    AFILE *old = nullptr, *neu = nullptr;
    ASSERT_EQ(afopen(path.c_str(), 0, kWriter, &old), 0);
    EXPECT_EQ(afupdateBegin(old, &neu), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(neu, nullptr);
    // The cancel gives back the lock but must not delete the copy, which belongs to the other
    // process.
    afupdateCancel(old, &neu);
    EXPECT_EQ(read_file(live), "in progress");
    EXPECT_EQ(old->flags & (AF_EXLOCK | AF_SHLOCK), 0);
    afclose(&old);
}

// A path of exactly n characters in real directories (components of at
// most 200 characters).
std::string path_of_length(const std::string &base, size_t n) {
    // For a base of 30 characters and n = 1023, four directories of 201 characters with their
    // slash make 834, and a slash and 188 letters fill the rest. The last component stays below
    // 250 characters. The base must be shorter than n, since the subtraction is unsigned.
    // Directories left by an earlier length are reused without error.
    std::string p = base;
    while (n - p.size() > 250) {
        p += "/" + std::string(200, 'd');
        fs::create_directory(p);
    }
    return p + "/" + std::string(n - p.size() - 1, 'f');
}

TEST_F(AfileUpdate, NamesAtTheLengthLimit) {
    // 1023 characters open; 1024 do not; the update copy needs 4 more.
    const struct {
        size_t length;
        int flags;
        int result;
    } cases[] = {{1023, AF_READ | AF_CREATE, 0},
                 {1024, AF_READ | AF_CREATE, -1},
                 {1019, AF_UPDATE_NEW | AF_WRITE | AF_CREATE, 0},
                 {1020, AF_UPDATE_NEW | AF_WRITE | AF_CREATE, -1}};
    for (const auto &c : cases) {
        std::string name = path_of_length(dir.path(), c.length);
        ASSERT_EQ(name.size(), c.length);
        AFILE *af = nullptr;
        errno = 0;
        EXPECT_EQ(afopen(name.c_str(), 0, c.flags, &af), c.result) << c.length << " " << strerror(errno);
        if (c.result < 0) {
            EXPECT_EQ(errno, EINVAL) << c.length;
        } else {
            // flen counts the copy's suffix: 1019 + 4 = 1023 just fits, while 1020 + 4 = 1024 is
            // refused.
            EXPECT_EQ(static_cast<size_t>(af->flen), c.length + ((c.flags & AF_UPDATE_NEW) ? 4 : 0));
        }
        afclose(&af);
    }
    // A length word shorter than the text takes only that many characters.
    AFILE *af = nullptr;
    // The file shared-ignored does not exist, so the open succeeds only if the text is cut to the
    // given length. A length of 0, as in the other calls, takes the whole text.
    ASSERT_EQ(afopen((path + "-ignored").c_str(), static_cast<int>(path.size()), AF_READ, &af), 0);
    EXPECT_STREQ(af->fname, path.c_str());
    afclose(&af);
}

TEST_F(AfileUpdate, UpdateDeleteAndCloseDelete) {
    ASSERT_EQ(afupdateDelete(path.c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(afupdateDelete(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    AFILE *af = nullptr;
    const std::string other = dir.write("other", "x");
    ASSERT_EQ(afopen(other.c_str(), 0, AF_READ, &af), 0);
    EXPECT_EQ(afcloseDelete(&af), 0);
    EXPECT_EQ(af, nullptr);
    EXPECT_FALSE(fs::exists(other));
}

// A writer killed at random points inside the update leaves the old version
// or the new one, whole; the next writer recovers its stale copy.
TEST_F(AfileUpdate, KilledWriterLeavesOneWholeVersion) {
    auto version = [](int n) {
        std::string body;
        // The number of lines depends on n, 64 for version 0 and 69 for version 5, so a text cut
        // at a line end is noticed as well.
        for (int i = 0; i < 64 + n % 200; ++i) body += "version " + std::to_string(n) + "\n";
        return body;
    };
    // Reads the number after the 8 characters of "version ", then builds that version anew and
    // compares the whole text, so a mix of two versions fails.
    auto whole = [&](const std::string &text) {
        if (text.empty() || text.back() != '\n') return false;
        size_t first_nl = text.find('\n');
        int n = atoi(text.c_str() + 8);
        return text.compare(0, first_nl, "version " + std::to_string(n)) == 0 && text == version(n);
    };
    ASSERT_EQ(replace_file(path, version(0)), 0);
    // The fixed seed repeats the same delays in each run; where in the update the kill lands still
    // depends on scheduling.
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        pid_t child = fork();
        if (child == 0) {
            // The loop has no end, so the child never returns into the test code it shares with
            // its parent.
            for (int n = 1;; ++n) replace_file(path, version(n));
        }
        usleep(std::uniform_int_distribution<int>(0, 3000)(random));
        kill(child, SIGKILL);
        // Once the child is reaped, the kernel has dropped its locks, so the parent's own update
        // below cannot wait for a dead writer and finds any leftover copy unlocked.
        waitpid(child, nullptr, 0);
        ASSERT_TRUE(whole(read_file(path))) << "round " << round;
        ASSERT_EQ(replace_file(path, version(round)), 0) << strerror(errno);
        ASSERT_EQ(read_file(path), version(round));
    }
}

}  // namespace
