// file_locks_test.cc - the store's record locks between processes and
// between threads, their time-out, the exclusive open that survives a
// rename, and the shared exclusive-create lock.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "files_fixture.h"

namespace vorl::test {
namespace {

using Clock = std::chrono::steady_clock;
using FileLocks = StoreFiles;

// Uses the steady clock, so a change of the system time cannot bend the measured waits.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A store file opened for writing with a lock block on its descriptor.
struct Opened {
    // The lock block is set up before the open, which stores the descriptor in it. A failure is
    // kept in status and not reported here, so each test can decide what it means.
    explicit Opened(const std::string &path) {
        MAILCRIB_init_lock(&lock, path.data(), static_cast<int32_t>(path.size()));
        status = MAILCRIB_open_file_write(&lock.fd, path.data(), static_cast<int32_t>(path.size()), 0, 0, 0, 0);
    }
    ~Opened() {
        // Closing with the lock block also gives up the lock, so leaving the scope is enough to
        // let others in.
        if (lock.fd >= 0) MAILCRIB_close_file(lock.fd, &lock);
    }
    // Offset 0 with length 0 covers the whole file. Wait 0 returns at once, 1 waits up to the set
    // time-out and 2 waits without limit.
    int32_t lock_whole(int32_t mode, int32_t wait) { return MAILCRIB_lock(&lock, mode, 0, 0, wait); }
    lock_block lock;
    int32_t status;
};

// The state in the lock block follows the outcome: 0 after a refused first try, 2 while a lock is
// held. A shared lock joins the shared holder where an exclusive one fails.
TEST_F(FileLocks, NonWaitingLockAgainstASharedHolder) {
    std::string path = write("profile", "head");
    Holder holder(path, F_RDLCK);
    ASSERT_TRUE(holder.held());
    Opened mine(path);
    ASSERT_EQ(mine.status, MAILCRIB_OK);
    auto start = Clock::now();
    EXPECT_EQ(mine.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 0), MAILCRIB_ERR_LOCK);
    // The bound shows that the call failed at once and did not wait.
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(mine.lock.state, 0);
    EXPECT_EQ(mine.lock_whole(MAILCRIB_LOCK_SHARED, 0), MAILCRIB_OK);
    EXPECT_EQ(mine.lock.state, 2);
    // A byte range beside a holder's range is free.
    holder.release();
    // Our shared lock covers the whole file, so it must go before the holder can take byte 2
    // exclusively.
    EXPECT_EQ(MAILCRIB_unlock(&mine.lock, 0, 0, 0), MAILCRIB_OK);
    Holder byte(path, F_WRLCK, 2, 1);
    ASSERT_TRUE(byte.held());
    // Bytes 0 and 1 end just before the held byte 2, so this range is free, while the next call
    // asks for byte 2 itself and fails.
    EXPECT_EQ(MAILCRIB_lock(&mine.lock, MAILCRIB_LOCK_EXCLUSIVE, 0, 2, 0), MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_lock(&mine.lock, MAILCRIB_LOCK_EXCLUSIVE, 2, 1, 0), MAILCRIB_ERR_LOCK);
}

// Setting the time-out returns the previous one: 0 at first, then 2. With 0 a wait of kind 1 has
// no limit.
TEST_F(FileLocks, TimeOutCutsAWaitAndZeroWaitsUntilReleased) {
    std::string path = write("profile", "head");
    {
        // The block ends the first holder and closes our file before the second half takes the
        // lock anew.
        Holder holder(path, F_WRLCK);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(MAILCRIB_lock_set_timeout(2), 0);
        Opened mine(path);
        auto start = Clock::now();
        EXPECT_EQ(mine.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 1), MAILCRIB_ERR_LOCKTIMEOUT);
        double took = seconds_since(start);
        // The lower bound shows that the limit was waited out, the upper one leaves room for a
        // slow machine.
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 4.0);
        EXPECT_NE(mine.lock.state, 2);
        EXPECT_EQ(MAILCRIB_lock_set_timeout(0), 2);
    }
    Holder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.held());
    // The holder lets go only once our wait shows in the kernel's list.
    std::thread releaser([&] {
        EXPECT_TRUE(wait_for_waiters(path, 1));
        holder.release();
    });
    Opened mine(path);
    EXPECT_EQ(mine.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 1), MAILCRIB_OK);
    releaser.join();
    EXPECT_EQ(mine.lock.state, 2);
    // Even a shared lock is refused elsewhere, so the lock we got is exclusive.
    EXPECT_FALSE(lockable_elsewhere(path, F_RDLCK));
}

// One limit is set for the process, but each waiting thread must be timed by itself. Two limited
// threads and one unlimited thread wait on the same file together.
TEST_F(FileLocks, WaitingThreadsEachGetTheirOwnLimit) {
    std::string path = write("profile", "head");
    Holder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.held());
    MAILCRIB_lock_set_timeout(2);
    double took[2] = {0, 0};
    int32_t status[2] = {-1, -1};
    std::thread limited[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value, because the loop moves on while the thread runs.
        limited[i] = std::thread([&, i] {
            // The second thread has the timer's signal blocked, as a
            // program's worker thread may.
            if (i == 1) {
                sigset_t alarm;
                sigemptyset(&alarm);
                sigaddset(&alarm, SIGALRM);
                // The mask applies to the calling thread alone, so the other threads keep the
                // signal open.
                pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            }
            Opened mine(path);
            auto start = Clock::now();
            status[i] = mine.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 1);
            took[i] = seconds_since(start);
        });
    }
    // wait 2 is not limited: the others' timers must not cut it.
    std::atomic<int32_t> unlimited{-1};
    std::thread patient([&] {
        Opened mine(path);
        unlimited = mine.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 2);
    });
    for (auto &t : limited) t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status[i], MAILCRIB_ERR_LOCKTIMEOUT) << i;
        EXPECT_GE(took[i], 1.9) << i;
        EXPECT_LT(took[i], 4.0) << i;
    }
    // Both limited threads have given up by now, yet this one has no result, so it is still
    // waiting.
    EXPECT_EQ(unlimited.load(), -1);
    EXPECT_TRUE(wait_for_waiters(path, 1));
    holder.release();
    patient.join();
    EXPECT_EQ(unlimited.load(), MAILCRIB_OK);
}

// Plain POSIX record locks belong to the process: a second thread would be granted the lock, and
// closing any descriptor of the file would drop it. The store's locks must belong to the single
// open, which this case checks in both respects.
TEST_F(FileLocks, ThreadsOfOneProcessExcludeEachOther) {
    std::string path = write("profile", "head");
    Opened first(path);
    ASSERT_EQ(first.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 0), MAILCRIB_OK);
    std::atomic<bool> released{false};
    std::atomic<int32_t> at_once{-1}, waited{-1};
    std::atomic<bool> saw_release{false};
    std::thread other([&] {
        Opened second(path);
        at_once = second.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 0);
        waited = second.lock_whole(MAILCRIB_LOCK_EXCLUSIVE, 2);
        saw_release = released.load();
    });
    // Once the wait is visible, the thread's non-waiting try is over, so at_once can be read.
    EXPECT_TRUE(wait_for_waiters(path, 1));
    EXPECT_EQ(at_once.load(), MAILCRIB_ERR_LOCK);
    // Another descriptor of the file, opened and closed, releases nothing.
    int stray = -1;
    ASSERT_EQ(MAILCRIB_open_file_read(&stray, path.data(), static_cast<int32_t>(path.size())), MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_close_file(stray, nullptr), MAILCRIB_OK);
    EXPECT_FALSE(lockable_elsewhere(path, F_RDLCK));
    EXPECT_EQ(waiters_on(inode_of(path)), 1);
    // The flag is set before the unlock. A lock granted too early would let the thread read false.
    released = true;
    EXPECT_EQ(MAILCRIB_unlock(&first.lock, 0, 0, 0), MAILCRIB_OK);
    EXPECT_EQ(first.lock.state, 1);
    other.join();
    EXPECT_EQ(waited.load(), MAILCRIB_OK);
    EXPECT_TRUE(saw_release.load());
    // The thread's close released its lock.
    EXPECT_TRUE(lockable_elsewhere(path, F_WRLCK));
}

// The child waits on a file that loses its name meanwhile, so the lock it finally gets is on the
// old file. With wait 1 it opens the name again and gets the new one; with wait 2 it reports a
// lock error and leaves the descriptor at -1.
TEST_F(FileLocks, ExclusiveOpenRetriesOnceOntoARenamedFile) {
    struct Case {
        int32_t wait;
        int expected;  // the child's exit: 0 opened the new file, 1 got 60
    };
    for (Case c : {Case{1, 0}, Case{2, 1}}) {
        SCOPED_TRACE(c.wait);
        std::string path = write("profile", "old");
        Holder holder(path, F_WRLCK);
        ASSERT_TRUE(holder.held());
        pid_t child = fork();
        if (child == 0) {
            int fd = -1;
            lock_block lock;
            int32_t status = MAILCRIB_open_file_write_excl(&fd, &lock, path.data(), static_cast<int32_t>(path.size()),
                                                           c.wait, 0, 0, 0);
            if (status == MAILCRIB_ERR_LOCK && fd == -1) _exit(1);
            char text[8] = {};
            // Both files hold three characters, so the text and not the length tells which one was
            // opened. Any other outcome exits with 2.
            bool fresh = status == MAILCRIB_OK && lock.state == 2 && read(fd, text, sizeof text) == 3 &&
                         std::string(text) == "new";
            _exit(fresh ? 0 : 2);
        }
        // The rename must come after the child has opened the old file. Earlier, it would simply
        // open the new one and prove nothing.
        EXPECT_TRUE(wait_for_waiters(path, 1));
        std::string fresh = write("profile.new", "new");
        ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
        holder.release();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
    }
}

// Each lock number is one byte of a single shared lock file: number 7 is the byte at offset 7.
// Different numbers therefore do not hinder each other.
TEST_F(FileLocks, ExclusiveCreateLockOrdersTwoProcesses) {
    ASSERT_EQ(MAILCRIB_excl_open_lock(7), MAILCRIB_OK);
    // The lock file: mode 0666 in a directory only its owner may write.
    struct stat st {};
    ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    struct stat dir {};
    ASSERT_EQ(stat(lock_dir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    uid_t product;
    // The owner is compared only where the fixture says it can be.
    if (owner_checkable(&product)) {
        EXPECT_EQ(st.st_uid, product);
        EXPECT_EQ(dir.st_uid, product);
    }
    EXPECT_FALSE(lockable_elsewhere(lock_file(), F_WRLCK, 7, 1));
    EXPECT_TRUE(lockable_elsewhere(lock_file(), F_WRLCK, 8, 1));
    std::string marker = root() + "/marker";
    pid_t child = fork();
    if (child == 0) {
        // The parent's byte is not the child's to release; another byte is
        // free at once; the held one waits for the release.
        if (MAILCRIB_excl_open_unlock(7) != MAILCRIB_OK) _exit(4);
        if (MAILCRIB_excl_open_lock(8) != MAILCRIB_OK) _exit(3);
        if (MAILCRIB_excl_open_lock(7) != MAILCRIB_OK) _exit(2);
        _exit(read_file(marker) == "released" ? 0 : 1);
    }
    EXPECT_TRUE(wait_for_waiters(lock_file(), 1));
    // The marker is written before the release, so a child that finds it has waited for the lock.
    write("marker", "released");
    EXPECT_EQ(MAILCRIB_excl_open_unlock(7), MAILCRIB_OK);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Released again (the child's exit let go of its bytes): free to all.
    EXPECT_TRUE(lockable_elsewhere(lock_file(), F_WRLCK, 7, 1));
    // Releasing a byte that is no longer held is accepted.
    EXPECT_EQ(MAILCRIB_excl_open_unlock(7), MAILCRIB_OK);
}

TEST_F(FileLocks, ExclusiveCreateLockOrdersThreads) {
    ASSERT_EQ(MAILCRIB_excl_open_lock(7), MAILCRIB_OK);
    std::atomic<bool> released{false}, saw_release{false};
    std::atomic<int32_t> status{-1};
    std::thread other([&] {
        status = MAILCRIB_excl_open_lock(7);
        saw_release = released.load();
        MAILCRIB_excl_open_unlock(7);
    });
    EXPECT_TRUE(wait_for_waiters(lock_file(), 1));
    // Set before the unlock, so the thread reads true if it waited for the release.
    released = true;
    EXPECT_EQ(MAILCRIB_excl_open_unlock(7), MAILCRIB_OK);
    other.join();
    EXPECT_EQ(status.load(), MAILCRIB_OK);
    EXPECT_TRUE(saw_release.load());
    EXPECT_TRUE(lockable_elsewhere(lock_file(), F_WRLCK, 7, 1));
}

// A lock file gets mode 0666, so following a planted link would show as a changed mode on the
// target, which is kept at 0600. Each plant must end in a lock error with the target's mode and
// text as they were.
TEST_F(FileLocks, PlantedLockFileNamesAreNotFollowed) {
    struct Plant {
        const char *what;
        int (*make)(const char *target, const char *name);
    };
    const Plant plants[] = {
        {"symlink", [](const char *t, const char *n) { return symlink(t, n); }},
        {"hard link", [](const char *t, const char *n) { return link(t, n); }},
        {"fifo", [](const char *, const char *n) { return mkfifo(n, 0600); }},
    };
    // No lock has been taken yet in this case, so the directory is made here for the plants to go
    // into.
    ASSERT_EQ(mkdir(lock_dir().c_str(), 0755), 0);
    std::string target = write("secret", "secret");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.what);
        ASSERT_EQ(p.make(target.c_str(), lock_file().c_str()), 0);
        EXPECT_EQ(MAILCRIB_excl_open_lock(3), MAILCRIB_ERR_LOCK);
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(target), "secret");
        // The name must be free again, as all three ways of planting fail on an existing name.
        ASSERT_EQ(unlink(lock_file().c_str()), 0);
    }
    // A lock directory others may write is not used.
    ASSERT_EQ(chmod(lock_dir().c_str(), 0777), 0);
    EXPECT_EQ(MAILCRIB_excl_open_lock(3), MAILCRIB_ERR_LOCK);
    struct stat st {};
    // The refusal comes before anything is created: lstat finds no entry of any kind under the
    // name.
    EXPECT_NE(lstat(lock_file().c_str(), &st), 0);
    ASSERT_EQ(chmod(lock_dir().c_str(), 0755), 0);
    // The same call succeeds once the mode is back to 0755, so the directory's mode was the cause
    // of the refusal.
    EXPECT_EQ(MAILCRIB_excl_open_lock(3), MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_excl_open_unlock(3), MAILCRIB_OK);
}

}  // namespace
}  // namespace vorl::test
