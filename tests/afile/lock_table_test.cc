// lock_table_test.cc - whole-file locks of afile handles between threads
// of one process and between processes.
//
// The kernel is the oracle for what other processes see: a forked child
// asks F_GETLK, and lslocks lists the process's POSIX locks.  The lock
// table's counts are read through its diagnostic view.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "afile/afile_internal.h"
#include "afile_probe.h"
#include "support/testkit.h"
#include "vorl/os/afile.h"

namespace {

using afile_test::LockHolder;
using afile_test::probe_lock;
using vorl::test::TempDir;

class AfileLock : public ::testing::Test {
  protected:
    void SetUp() override { path = dir.write("locked", "content\n"); }
    AFILE *open_handle(int flags = AF_READ | AF_WRITE) {
        AFILE *af = nullptr;
        EXPECT_EQ(afopen(path.c_str(), 0, flags, &af), 0) << strerror(errno);
        return af;
    }
    vorl::afile::RecordView record() {
        struct stat st;
        stat(path.c_str(), &st);
        return vorl::afile::table_record(st.st_dev, st.st_ino);
    }
    static bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
    TempDir dir;
    std::string path;
};

TEST_F(AfileLock, ExclusiveAndSharedAreSeenByOtherProcessesAndLslocks) {
    AFILE *a = open_handle(AF_READ | AF_WRITE | AF_EXLOCK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->flags & (AF_EXLOCK | AF_SHLOCK), AF_EXLOCK);
    EXPECT_EQ(probe_lock(path).type, F_WRLCK);
    EXPECT_EQ(probe_lock(path).pid, getpid());
    const bool lslocks = !vorl::test::find_program("lslocks").empty();
    if (lslocks) {
        // The listing is read until it shows the lock: lslocks can miss a
        // lock on a loaded machine.
        std::string seen;
        EXPECT_TRUE(vorl::test::wait_until([&] {
            seen = afile_test::lslocks_modes(getpid(), afile_test::inode_of(path));
            return seen == "WRITE\n";
        })) << seen;
    }
    // A downgrade in place, then the release.
    ASSERT_EQ(aflock(a, AF_SHLOCK, 0, 0), 0);
    EXPECT_EQ(probe_lock(path).type, F_RDLCK);
    if (lslocks) {
        // The listing is read until it shows the lock: lslocks can miss a
        // lock on a loaded machine.
        std::string seen;
        EXPECT_TRUE(vorl::test::wait_until([&] {
            seen = afile_test::lslocks_modes(getpid(), afile_test::inode_of(path));
            return seen == "READ\n";
        })) << seen;
    }
    ASSERT_EQ(aflock(a, 0, 0, 0), 0);
    EXPECT_EQ(probe_lock(path).type, F_UNLCK);
    EXPECT_EQ(afclose(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_FALSE(record().found);
}

TEST_F(AfileLock, SecondThreadWaitsForTheExclusiveLockOrFailsWithoutWaiting) {
    AFILE *a = open_handle(), *b = open_handle();
    ASSERT_EQ(aflock(a, AF_EXLOCK, 0, 0), 0);
    EXPECT_EQ(aflock(b, AF_EXLOCK | AF_NOWAIT, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(aflock(b, AF_SHLOCK | AF_NOWAIT, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    std::atomic<bool> released{false}, granted_after_release{false};
    std::atomic<pid_t> waiter_id{0};
    std::thread waiter([&] {
        waiter_id = gettid();
        int rc = aflock(b, AF_EXLOCK, 0, 0);
        granted_after_release = rc == 0 && released.load();
    });
    EXPECT_TRUE(afile_test::wait_until_blocked(waiter_id, SYS_futex)) << "the waiter waits for the thread";
    released = true;
    ASSERT_EQ(aflock(a, 0, 0, 0), 0);
    waiter.join();
    EXPECT_TRUE(granted_after_release);
    EXPECT_EQ(probe_lock(path).type, F_WRLCK);
    // Closing the waiting thread's handle releases the process lock (A holds none).
    afclose(&b);
    EXPECT_EQ(probe_lock(path).type, F_UNLCK);
    afclose(&a);
}

TEST_F(AfileLock, SharedHoldersJoinAndTheLastOneReleasesAndClosesOrphans) {
    AFILE *a = open_handle(AF_READ | AF_SHLOCK), *b = open_handle(AF_READ), *c = open_handle(AF_READ);
    ASSERT_EQ(aflock(b, AF_SHLOCK | AF_NOWAIT, 0, 0), 0);  // joins: no conflict in the table
    EXPECT_EQ(record().shlock, 2);
    int cfd = c->fd;
    afclose(&c);  // no lock, but the process holds one: kept as an orphan
    EXPECT_EQ(record().orphan_count, 1);
    EXPECT_TRUE(fd_open(cfd));
    afclose(&a);  // B's lock survives
    EXPECT_EQ(record().shlock, 1);
    EXPECT_EQ(probe_lock(path).type, F_RDLCK);
    ASSERT_EQ(aflock(b, 0, 0, 0), 0);
    EXPECT_EQ(probe_lock(path).type, F_UNLCK);
    EXPECT_EQ(record().orphan_count, 0);
    EXPECT_FALSE(fd_open(cfd));
    afclose(&b);
}

TEST_F(AfileLock, HandlesClosedUnderAnExclusiveLockBecomeOrphansUntilTheUnlock) {
    AFILE *holder = open_handle(AF_READ | AF_WRITE | AF_EXLOCK);
    std::vector<int> fds;
    for (int i = 0; i < 9; ++i) {
        AFILE *h = open_handle(AF_READ);
        fds.push_back(h->fd);
        afclose(&h);
    }
    EXPECT_EQ(record().orphan_count, 9);  // 8 in place, 1 in the overflow array
    EXPECT_EQ(record().handles, 1);
    EXPECT_EQ(probe_lock(path).type, F_WRLCK);
    for (int fd : fds) EXPECT_TRUE(fd_open(fd));
    ASSERT_EQ(aflock(holder, 0, 0, 0), 0);
    for (int fd : fds) EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(record().orphan_count, 0);
    afclose(&holder);
}

TEST_F(AfileLock, MalformedRequestsAndUnlockWithoutALock) {
    AFILE *a = open_handle(), *p = open_handle(AF_READ | AF_WRITE | AF_PRIVATE);
    EXPECT_EQ(aflock(a, 0, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(aflock(p, 0, 0, 0), 0);  // a private handle unlocks through fcntl alone
    EXPECT_EQ(aflock(a, 0x4000, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    AFILE closed_handle = {};
    closed_handle.fd = -1;
    EXPECT_EQ(aflock(&closed_handle, AF_EXLOCK, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    afclose(&a);
    afclose(&p);
}

TEST_F(AfileLock, AnotherProcessBlocksOrRefusesUntilTheHolderLeaves) {
    LockHolder other(path, F_WRLCK);
    ASSERT_TRUE(other.ready());
    AFILE *a = open_handle();
    EXPECT_EQ(aflock(a, AF_SHLOCK | AF_NOWAIT, 0, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << strerror(errno);
    EXPECT_EQ(a->flags & (AF_EXLOCK | AF_SHLOCK), 0);
    std::atomic<bool> released{false}, granted_after_release{false};
    std::atomic<pid_t> waiter_id{0};
    std::thread waiter([&] {
        waiter_id = gettid();
        granted_after_release = aflock(a, AF_EXLOCK, 0, 0) == 0 && released.load();
    });
    EXPECT_TRUE(afile_test::wait_until_blocked(waiter_id, SYS_fcntl)) << "the waiter waits in the kernel";
    released = true;
    other.release();
    waiter.join();
    EXPECT_TRUE(granted_after_release);
    EXPECT_EQ(probe_lock(path).type, F_WRLCK);
    afclose(&a);
}

// While one thread upgrades its shared lock in place (blocked by another
// process's shared lock), no other handle may join the shared lock: the
// upgrade would turn the joiner's lock into the exclusive one.
TEST_F(AfileLock, NoHandleJoinsTheSharedLockDuringAnUpgrade) {
    AFILE *a = open_handle(AF_READ | AF_WRITE | AF_SHLOCK), *b = open_handle(AF_READ);
    LockHolder reader(path, F_RDLCK);
    ASSERT_TRUE(reader.ready());
    std::thread upgrader([&] { EXPECT_EQ(aflock(a, AF_EXLOCK, 0, 0), 0); });
    while (record().locking == 0) usleep(1000);
    EXPECT_EQ(aflock(b, AF_SHLOCK | AF_NOWAIT, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // A handle closed meanwhile is kept open, so the coming lock survives.
    AFILE *c = open_handle(AF_READ);
    int cfd = c->fd;
    afclose(&c);
    EXPECT_TRUE(fd_open(cfd));
    reader.release();
    upgrader.join();
    EXPECT_EQ(record().exlock, 1);
    EXPECT_EQ(record().shlock, 0);
    EXPECT_EQ(b->flags & (AF_EXLOCK | AF_SHLOCK), 0);
    EXPECT_EQ(probe_lock(path).type, F_WRLCK);
    ASSERT_EQ(aflock(a, 0, 0, 0), 0);
    EXPECT_FALSE(fd_open(cfd));
    afclose(&a);
    afclose(&b);
}

// Read-modify-write of a counter under the exclusive lock, from threads
// with their own handles and from processes: no increment may be lost.
TEST_F(AfileLock, ExclusiveLockSerialisesThreadsAndProcesses) {
    const std::string counter = dir.write("counter", "0");
    constexpr int kThreads = 4, kProcesses = 3, kRounds = 200;
    auto bump = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            AFILE *af = nullptr;
            if (afopen(counter.c_str(), 0, AF_READ | AF_WRITE | AF_EXLOCK, &af) < 0) return false;
            char buf[32] = {};
            afread(af, buf, sizeof buf - 1);
            std::string next = std::to_string(atoi(buf) + 1);
            afseek(af, 0, SEEK_SET, nullptr);
            afwrite(af, next.data(), next.size());
            afclose(&af);
        }
        return true;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) _exit(bump(kRounds) ? 0 : 1);
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { EXPECT_TRUE(bump(kRounds)); });
    for (auto &t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(vorl::test::read_file(counter), std::to_string((kThreads + kProcesses) * kRounds));
}

TEST_F(AfileLock, PrivateHandlesShareOneProcessLock) {
    AFILE *a = open_handle(AF_READ | AF_WRITE | AF_NOTABLE | AF_EXLOCK);
    AFILE *b = open_handle(AF_READ | AF_WRITE | AF_PRIVATE);
    ASSERT_EQ(aflock(b, AF_EXLOCK | AF_NOWAIT, 0, 0), 0);  // no conflict within the process
    EXPECT_FALSE(record().found);
    afclose(&b);  // drops the process lock, A's too
    EXPECT_EQ(probe_lock(path).type, F_UNLCK);
    afclose(&a);
}

TEST_F(AfileLock, DuplicateJoinsTheTableWithoutTheLock) {
    AFILE *a = open_handle(AF_READ | AF_WRITE | AF_EXLOCK), *d = nullptr;
    ASSERT_EQ(afdup2(a, &d), 0);
    EXPECT_NE(d->fd, a->fd);
    EXPECT_EQ(d->flags & (AF_EXLOCK | AF_SHLOCK), 0);
    EXPECT_EQ(record().handles, 2);
    EXPECT_STREQ(d->fname, a->fname);
    afclose(&d);
    EXPECT_EQ(probe_lock(path).type, F_WRLCK);
    // Into an existing handle: it is closed first and reused.
    AFILE *other = nullptr;
    const std::string second = dir.write("second", "x");
    ASSERT_EQ(afopen(second.c_str(), 0, AF_READ, &other), 0);
    AFILE *reused = other;
    ASSERT_EQ(afdup2(a, &other), 0);
    EXPECT_EQ(other, reused);
    EXPECT_STREQ(other->fname, path.c_str());
    afclose(&other);
    afclose(&a);
    EXPECT_FALSE(record().found);
}

}  // namespace
