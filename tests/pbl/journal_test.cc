// journal_test.cc - crash safety of key files: kill -9 at any moment, then
// reopen.
//
// A child process runs a reproducible stream of inserts, updates and
// deletes (keys of 1 to 255 bytes, data up to 5000 bytes, a small cache so
// that evictions write during work), flushes after each change and reports
// the number of the change through a pipe.  The parent kills it with
// SIGKILL, either after a random delay or from the journal's step hook at a
// random step inside a write-out or sync point, then reopens the file: the
// independent checker must pass it and its records must equal the model
// (a std::multimap replaying the same stream) after the last reported
// change, or after the one that followed it when the kill landed between
// the flush and the report.  Further cases: files split into parts, a torn
// last journal record, a journal replayed over files that were already
// rolled back, a read-only open of a file with a hot journal, a file set
// whose second file is opened alone, and failing fsyncs.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pbl/pbl_internal.h"
#include "pbl/pbl_journal.h"
#include "pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/pbl.h"

namespace {

using namespace pbltest;

// ---- the reproducible stream of changes

struct Op {
    enum Kind { kInsert, kUpdate, kDelete } kind;
    std::string key;
    std::string data;
};

class Stream {
  public:
    explicit Stream(uint32_t seed) : rng_(seed) {
        static const char *stems[] = {"", "k", "key/", "shared-prefix-of-many-keys/", "zz"};
        for (int i = 0; i < 300; ++i) {
            std::string k = stems[rng_() % 5];
            size_t len = 1 + rng_() % 255;
            if (rng_() % 6 == 0) len = 255;
            while (k.size() < len) k += char('a' + rng_() % 26);
            k.resize(len);
            pool_.push_back(k);
        }
    }

    Op next(const Model &m) {
        static const size_t sizes[] = {0, 1, 40, 300, 1024, 1025, 3000, 4083, 5000};
        uint32_t r = rng_() % 100;
        Op op;
        op.kind = m.size() < 30 || (m.size() < 220 && r < 50) ? Op::kInsert : r < 75 ? Op::kUpdate : Op::kDelete;
        if (op.kind == Op::kInsert) {
            op.key = pool_[rng_() % pool_.size()];
        } else {
            auto it = m.begin();
            std::advance(it, long(rng_() % m.size()));
            op.key = it->first;
        }
        if (op.kind != Op::kDelete) op.data = dataFor(sizes[rng_() % 9], rng_());
        return op;
    }

    // The change on the model, as the key file makes it: a new record goes
    // after its equal keys, the first equal record is changed or removed, and
    // an update of another length moves the record after its equal keys.
    static void apply(Model &m, const Op &op) {
        if (op.kind == Op::kInsert) {
            m.emplace(op.key, op.data);
            return;
        }
        auto it = m.lower_bound(op.key);
        if (op.kind == Op::kDelete) {
            m.erase(it);
        } else if (it->second.size() == op.data.size()) {
            it->second = op.data;
        } else {
            m.erase(it);
            m.emplace(op.key, op.data);
        }
    }

  private:
    std::mt19937 rng_;
    std::vector<std::string> pool_;
};

// The model after changes 0 .. count - 1 of the stream.
Model modelAfter(uint32_t seed, long count) {
    Model m;
    Stream s(seed);
    for (long i = 0; i < count; ++i) Stream::apply(m, s.next(m));
    return m;
}

// Runs one change on the key file; false on failure.
bool runOp(pblKeyFile *kf, const Op &op) {
    if (op.kind == Op::kInsert) return insert(kf, op.key, op.data) == 0;
    if (find(kf, 2, op.key) < 0) return false;
    if (op.kind == Op::kDelete) return pblKfDelete(kf) == 0;
    return pblKfUpdate(kf, op.data.data(), long(op.data.size())) == 0;
}

// ---- the child and its killer

long hookCountdown = -1;
int hookKind = 0;
const char *hookFile = nullptr;
void killAtStep(int step) {
    if (hookKind != 0 && step != hookKind) return;
    if (hookFile != nullptr && access(hookFile, F_OK) != 0) return;
    if (hookCountdown > 0 && --hookCountdown == 0) raise(SIGKILL);
}

struct ChildPlan {
    std::string path;
    uint32_t seed = 1;
    long start = 0;              // changes already on the file
    long stop = 100000;          // the child ends before this change
    long hookSteps = -1;         // killed by itself at this journal step, -1 none
    int hookKind = 0;            // the steps counted: one kind, 0 every step
    std::string hookWhenExists;  // counted only while this file exists
    long hookFromChange = 0;     // the countdown starts with this change
    long cacheBlocks = 8;        // blocks per file in the cache
};

// The child: replays the stream to start on its model, then changes the
// file, flushing and reporting each change.  Exit codes tell failures.
[[noreturn]] void childRun(const ChildPlan &plan, int report) {
    pblKfInit(plan.cacheBlocks);
    Model m;
    Stream s(plan.seed);
    for (long i = 0; i < plan.start; ++i) Stream::apply(m, s.next(m));
    pblKeyFile *kf = pblKfOpen(plan.path.c_str(), 1, nullptr);
    if (kf == nullptr) _exit(10);
    vorl::pbl::pblJournalStepHook = killAtStep;
    hookKind = plan.hookKind;
    if (!plan.hookWhenExists.empty()) hookFile = plan.hookWhenExists.c_str();
    for (long i = plan.start; i < plan.stop; ++i) {
        if (i == plan.hookFromChange) hookCountdown = plan.hookSteps;
        Op op = s.next(m);
        if (!runOp(kf, op)) _exit(11);
        Stream::apply(m, op);
        if (pblKfFlush(kf) != 0) _exit(12);
        int32_t n = int32_t(i);
        if (write(report, &n, sizeof n) != sizeof n) _exit(13);
    }
    _exit(pblKfClose(kf) == 0 ? 0 : 14);
}

struct ChildResult {
    long lastReported = -1;  // -1: none
    bool killed = false;
    int exitCode = -1;
};

// Forks a child running body (which reports on the descriptor it is given
// and never returns); with delayMs >= 0 kills it that many milliseconds
// after its first report.  The delay is counted from the first report, not
// from the fork, because starting a child costs more than the longest delay
// on a loaded machine (more still under a sanitizer), and a kill before the
// first change would test nothing and stall the stream.  lastReported
// starts at first - 1.
ChildResult runChildBody(const std::function<void(int)> &body, long first, int delayMs) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(20);
    }
    close(fds[1]);
    ChildResult r;
    r.lastReported = first - 1;
    if (delayMs >= 0) {
        if (int32_t n; read(fds[0], &n, sizeof n) == sizeof n) r.lastReported = n;
        usleep(useconds_t(delayMs) * 1000);
        kill(pid, SIGKILL);
    }
    for (int32_t n; read(fds[0], &n, sizeof n) == sizeof n;) r.lastReported = n;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ChildResult runChild(const ChildPlan &plan, int delayMs) {
    return runChildBody([&](int report) { childRun(plan, report); }, plan.start, delayMs);
}

std::string journalOf(const std::string &path) { return path + "-journal"; }

off_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The journal of path holds records: its header is in place and more
// follows (an emptied journal starts with zeros).
bool hotJournal(const std::string &path) {
    std::string j = exists(journalOf(path)) ? vorl::test::read_file(journalOf(path)) : "";
    return j.size() > 32 && j.compare(0, 8, "VKFJRNL1") == 0;
}

void makeFile(const std::string &path) {
    pblKeyFile *kf = pblKfCreate(path.c_str(), nullptr);
    ASSERT_NE(kf, nullptr) << pbl_errno;
    ASSERT_EQ(pblKfClose(kf), 0);
}

// Opens the file (which rolls a hot journal back), reads every record and
// closes it again.
Records reopenAndScan(const std::string &path, int update) {
    pblKeyFile *kf = pblKfOpen(path.c_str(), update, nullptr);
    EXPECT_NE(kf, nullptr) << pbl_errno;
    if (kf == nullptr) return {};
    Records got = scan(kf);
    EXPECT_EQ(pblKfClose(kf), 0) << pbl_errno;
    return got;
}

// The number of the first change not on the file after a kill: the file
// must equal the model after the last reported change or the one after.
long settle(const std::string &path, uint32_t seed, const ChildResult &r, int update) {
    Records got = reopenAndScan(path, update);
    EXPECT_FALSE(exists(journalOf(path))) << "the journal outlived the rollback";
    EXPECT_TRUE(FileIsSound(path));
    long done = r.lastReported + 1;
    if (got == records(modelAfter(seed, done))) return done;
    EXPECT_TRUE(SameRecords(got, records(modelAfter(seed, done + 1)))) << "after change " << r.lastReported;
    return done + 1;
}

class JournalCrash : public ::testing::Test {
  protected:
    vorl::test::TempDir dir;
    std::string path = dir.file("crash.idx");
};

// Kills after random delays: the kill lands anywhere, in changes, evictions,
// write-outs and sync points.  Every round makes at least one change, so the
// stream moves on however slow the machine is.
TEST_F(JournalCrash, RandomKillsLoseNoReportedChange) {
    makeFile(path);
    std::mt19937 rng(20240601);
    const uint32_t seed = 7;
    long start = 0;
    int kills = 0, hot = 0;
    for (int round = 0; round < 36; ++round) {
        ChildPlan plan;
        plan.path = path;
        plan.seed = seed;
        plan.start = start;
        ChildResult r = runChild(plan, 5 + int(rng() % 60));
        ASSERT_TRUE(r.killed) << "exit " << r.exitCode;
        ++kills;
        if (hotJournal(path)) ++hot;
        start = settle(path, seed, r, round % 2);
        if (HasFailure()) return;
    }
    EXPECT_GE(kills, 30);
    EXPECT_GT(start, 30) << "too few changes reached the file";
    EXPECT_GT(hot, 0) << "no kill found a hot journal";
}

// Kills from the journal's step hook, at a random step of the write-outs
// and sync points: right after records were appended, after the journal
// sync, between two block writes, after the data sync.  Before the reopen
// the raw file is often a mixed tree; after it never.
TEST_F(JournalCrash, KillsInsideFlushesAreRolledBack) {
    makeFile(path);
    std::mt19937 rng(99);
    const uint32_t seed = 11;
    long start = 0;
    int mixed = 0;
    for (int round = 0; round < 36; ++round) {
        ChildPlan plan;
        plan.path = path;
        plan.seed = seed;
        plan.start = start;
        plan.hookFromChange = start + long(rng() % 8);
        plan.hookSteps = 1 + long(rng() % 60);
        ChildResult r = runChild(plan, -1);
        ASSERT_TRUE(r.killed) << "exit " << r.exitCode;
        if (hotJournal(path) && !FileIsSound(path)) ++mixed;
        start = settle(path, seed, r, round % 2);
        if (HasFailure()) return;
    }
    EXPECT_GT(mixed, 0) << "no kill left a mixed file to roll back";
}

// A file whose part 0 is full grows into part 1: a rollback removes part 1
// when it did not exist at the last sync point, and otherwise cuts it back.
TEST_F(JournalCrash, PartFilesAreCutBackOrRemoved) {
    std::string part1 = dir.file("crash_0002.idx");
    makeFile(path);
    // Part 0 made full (sparse), so that new blocks go to part 1.
    ASSERT_EQ(truncate(path.c_str(), off_t(PBLBLOCKSPERPART) * PBLDATASIZE), 0);
    const uint32_t seed = 3;
    ChildPlan plan;
    plan.path = path;
    plan.seed = seed;
    plan.cacheBlocks = 2048;
    plan.hookKind = vorl::pbl::kJournalDataSynced;  // data durable, journal not yet emptied
    plan.hookWhenExists = part1;
    struct Case {
        const char *what;
        long steps;  // data syncs with part 1 present before the kill
        bool removed;
    } cases[] = {{"part 1 made in the killed interval", 1, true}, {"part 1 grown in the killed interval", 12, false}};
    long start = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plan.start = plan.hookFromChange = start;
        plan.hookSteps = c.steps;
        ChildResult r = runChild(plan, -1);
        ASSERT_TRUE(r.killed) << "exit " << r.exitCode;
        off_t killed = sizeOf(part1);
        ASSERT_GE(killed, PBLDATASIZE);
        pblKeyFile *kf = pblKfOpen(path.c_str(), 0, nullptr);
        ASSERT_NE(kf, nullptr) << pbl_errno;
        start = r.lastReported + 1;
        EXPECT_TRUE(SameRecords(scan(kf), records(modelAfter(seed, start))));
        EXPECT_EQ(pblKfClose(kf), 0);
        EXPECT_FALSE(exists(journalOf(path)));
        off_t after = sizeOf(part1);
        if (c.removed) {
            EXPECT_EQ(after, -1) << "part 1 was not removed";
        } else {
            EXPECT_GT(after, 0);
            EXPECT_LE(after, killed);
            EXPECT_EQ(after % PBLDATASIZE, 0);
        }
    }
}

// ---- hot journals made on purpose

class JournalFiles : public JournalCrash {
  protected:
    static constexpr uint32_t kSeed = 5;
    static constexpr long kChange = 20;  // the kill is counted from this change
    long done = 0;                       // the changes before the killed flush

    // Runs changes from 0 on a new file at p (no evictions) and kills the
    // child at the steps-th step of kind, counted from the flush of kChange.
    // The kill lands inside a flush, so the file must go back to the change
    // before it.
    void makeHot(const std::string &p, int kind, long steps) {
        makeFile(p);
        ChildPlan plan;
        plan.path = p;
        plan.seed = kSeed;
        plan.cacheBlocks = 2048;
        plan.hookKind = kind;
        plan.hookFromChange = kChange;
        plan.hookSteps = steps;
        ChildResult r = runChild(plan, -1);
        ASSERT_TRUE(r.killed) << "exit " << r.exitCode;
        ASSERT_GE(r.lastReported, kChange - 1);
        done = r.lastReported + 1;
        ASSERT_TRUE(hotJournal(p)) << "no hot journal";
    }

    void expectRolledBack(const std::string &p, int update) {
        EXPECT_TRUE(SameRecords(reopenAndScan(p, update), records(modelAfter(kSeed, done))));
        EXPECT_TRUE(FileIsSound(p));
        EXPECT_FALSE(exists(journalOf(p)));
    }
};

// The journal's layout, read by an independent reader (python3 with
// zlib.crc32): the header and its check, every record's check over the
// salt, type, length and payload, the file record's path and sizes, and the
// block records' numbers within the recorded size.  The records end at the
// first one that fails its check (the rest of an earlier, longer filling);
// the reader prints where.
const char *kLayoutChecker = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
key = sys.argv[2].encode()
assert data[:8] == b"VKFJRNL1", "magic"
version, bsize = struct.unpack(">II", data[8:16])
assert (version, bsize) == (1, 4096), "version and block size"
salt = data[16:24]
assert struct.unpack(">I", data[28:32])[0] == zlib.crc32(data[:28]), "header check"
at, files, blocks = 32, {}, 0
while at + 12 <= len(data):
    rtype, n = struct.unpack(">II", data[at:at + 8])
    if at + 12 + n > len(data):
        break
    payload = data[at + 8:at + 8 + n]
    crc = struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0]
    if crc != zlib.crc32(salt + data[at:at + 8 + n]):
        break
    if rtype == 1:
        no, nblocks, nparts = struct.unpack(">IQI", payload[:16])
        sizes = struct.unpack(">%dQ" % nparts, payload[16:16 + 8 * nparts])
        plen = struct.unpack(">H", payload[16 + 8 * nparts:18 + 8 * nparts])[0]
        path = payload[18 + 8 * nparts:]
        assert len(path) == plen and path == key, "file record path %r" % path
        assert sum(sizes) == nblocks * 4096, "part sizes"
        files[no] = nblocks
    elif rtype == 2:
        assert n == 8 + 4096, "block record length"
        no, blockno = struct.unpack(">II", payload[:8])
        assert blockno < files[no], "block %d beyond the recorded size" % blockno
        blocks += 1
    else:
        raise AssertionError("record type %d" % rtype)
    at += 12 + n
assert files and blocks, "no records"
print("journal sound: %d files, %d blocks, end %d" % (len(files), blocks, at))
)PY";

// The valid part of the journal of p (header and records), as the
// independent reader finds it; empty when the reader rejects it.
std::string validJournal(vorl::test::TempDir &dir, const std::string &p) {
    std::string script = dir.write("layout.py", kLayoutChecker);
    int status = -1;
    std::string out = vorl::test::run_command("python3 '" + script + "' '" + journalOf(p) + "' '" + p + "' 2>&1", &status);
    size_t at = out.rfind(" end ");
    EXPECT_EQ(status, 0) << out;
    if (status != 0 || at == std::string::npos) return "";
    return vorl::test::read_file(journalOf(p)).substr(0, std::stoul(out.substr(at + 5)));
}

// A hot journal is rolled back by a read-only open; the same journal put
// back over the files that were already rolled back changes nothing.
TEST_F(JournalFiles, ReadOnlyOpenRollsBackAndReplayIsHarmless) {
    makeHot(path, vorl::pbl::kJournalBlockWritten, 2);
    std::string journal = vorl::test::read_file(journalOf(path));
    EXPECT_NE(validJournal(dir, path), "");
    expectRolledBack(path, 0);
    dir.write("crash.idx-journal", journal);
    expectRolledBack(path, 1);
}

// A torn end of the journal is ignored and the records before it are used.
TEST_F(JournalFiles, TornLastRecordIsIgnored) {
    struct Case {
        const char *what;
        int kind;  // where the writer died
        std::function<void(std::string &)> tear;
    } cases[] = {
        {"a record cut short before the journal sync", vorl::pbl::kJournalRecordsWritten,
         [](std::string &j) { j.resize(j.size() - 100); }},
        {"a broken check before the journal sync", vorl::pbl::kJournalRecordsWritten,
         [](std::string &j) { j[j.size() - 2] ^= 0x40; }},
        {"half a record after blocks were written", vorl::pbl::kJournalBlockWritten,
         [](std::string &j) { j += std::string("\0\0\0\2\0\0\x10\x08partial", 16); }},
        {"a record of an unknown type after blocks were written", vorl::pbl::kJournalBlockWritten,
         [](std::string &j) { j += std::string(16, '\x7f'); }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = dir.file("torn" + std::to_string(n++) + ".idx");
        makeHot(p, c.kind, 1);
        std::string j = validJournal(dir, p);
        ASSERT_GT(j.size(), 100u);
        c.tear(j);
        dir.write(p.substr(dir.path().size() + 1) + "-journal", j);
        expectRolledBack(p, 1);
    }
}

// A journal without a valid header was never relied on: it is dropped.
TEST_F(JournalFiles, JournalWithoutValidHeaderIsDropped) {
    makeFile(path);
    pblKeyFile *kf = pblKfOpen(path.c_str(), 1, nullptr);
    ASSERT_NE(kf, nullptr);
    ASSERT_EQ(insert(kf, "key", "value"), 0);
    ASSERT_EQ(pblKfClose(kf), 0);
    for (std::string junk : {std::string(), std::string(20, 'x'), std::string("VKFJRNL1") + std::string(60, '\0')}) {
        dir.write("crash.idx-journal", junk);
        Records want = {{"key", "value"}};
        EXPECT_EQ(reopenAndScan(path, 0), want);
        EXPECT_FALSE(exists(journalOf(path)));
    }
}

// Changes that stay in the cache cause no journal I/O; a flush leaves an
// emptied journal (its header zeroed), close removes it.
TEST_F(JournalFiles, JournalOnlyAtWriteOuts) {
    makeFile(path);
    EXPECT_FALSE(exists(journalOf(path)));
    pblKeyFile *kf = pblKfOpen(path.c_str(), 1, nullptr);
    ASSERT_NE(kf, nullptr);
    long writes = pblnwrites;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(insert(kf, "key" + std::to_string(i), dataFor(100, i)), 0);
    EXPECT_FALSE(exists(journalOf(path)));
    EXPECT_EQ(pblnwrites, writes);
    ASSERT_EQ(pblKfFlush(kf), 0);
    EXPECT_GT(pblnwrites, writes);
    EXPECT_FALSE(hotJournal(path));
    std::string j = vorl::test::read_file(journalOf(path));
    EXPECT_GE(j.size(), 32u);
    EXPECT_EQ(j.substr(0, 32), std::string(32, '\0'));
    ASSERT_EQ(pblKfClose(kf), 0);
    EXPECT_FALSE(exists(journalOf(path)));
    EXPECT_TRUE(FileIsSound(path));
}

// fsync replaced by one that fails at its n-th call.
int fsyncCalls = 0, fsyncFailsAt = 0;
int failingFsync(int fd) {
    if (++fsyncCalls == fsyncFailsAt) {
        errno = EIO;
        return -1;
    }
    return fdatasync(fd);
}

// A failed journal sync fails the flush before any write, and a later flush
// succeeds; a failed data sync fails every later sync point, so that the
// journal stays hot and the next open goes back to the last good one.
TEST_F(JournalFiles, FailedFsyncIsReported) {
    struct Case {
        const char *what;
        int failsAt;
        bool recovers;
    } cases[] = {{"the journal's sync", 1, true}, {"a data sync", 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        makeFile(path);
        pblKeyFile *kf = pblKfOpen(path.c_str(), 1, nullptr);
        ASSERT_NE(kf, nullptr);
        ASSERT_EQ(insert(kf, "durable", "1"), 0);
        ASSERT_EQ(pblKfFlush(kf), 0);
        ASSERT_EQ(insert(kf, "pending", "2"), 0);
        fsyncCalls = 0;
        fsyncFailsAt = c.failsAt;
        vorl::pbl::pblJournalFsync = failingFsync;
        EXPECT_EQ(pblKfFlush(kf), -1);
        EXPECT_EQ(pbl_errno, PBL_ERROR_WRITE);
        EXPECT_EQ(pblKfFlush(kf), c.recovers ? 0 : -1);
        EXPECT_EQ(pblKfClose(kf), c.recovers ? 0 : -1);
        vorl::pbl::pblJournalFsync = fdatasync;
        EXPECT_EQ(exists(journalOf(path)), !c.recovers);
        Records want = {{"durable", "1"}};
        if (c.recovers) want.push_back({"pending", "2"});
        EXPECT_EQ(reopenAndScan(path, 0), want);
        EXPECT_FALSE(exists(journalOf(path)));
        EXPECT_TRUE(FileIsSound(path));
    }
}

// Two files of one file set reach the disk together: the second file's
// journal name leads to the set's journal, so opening it alone after a kill
// rolls both files back to the same change.
TEST_F(JournalCrash, FileSetIsRolledBackTogether) {
    std::string pa = dir.file("set.pbl"), pb = dir.file("set.idx");
    makeFile(pa);
    makeFile(pb);
    const uint32_t seed = 9;
    std::mt19937 rng(4);
    long start = 0;
    int linked = 0;
    for (int round = 0; round < 12; ++round) {
        long from = start, steps = 1 + long(rng() % 40);
        auto body = [&](int report) {
            pblKfInit(8);
            static int tag;
            pblKeyFile *a = pblKfOpen(pa.c_str(), 1, &tag);
            pblKeyFile *b = pblKfOpen(pb.c_str(), 1, &tag);
            if (a == nullptr || b == nullptr) _exit(10);
            Model m;
            Stream s(seed);
            for (long i = 0; i < from; ++i) Stream::apply(m, s.next(m));
            vorl::pbl::pblJournalStepHook = killAtStep;
            hookKind = 0;
            hookCountdown = steps;
            for (long i = from;; ++i) {
                Op op = s.next(m);
                if (!runOp(a, op) || !runOp(b, op)) _exit(11);
                Stream::apply(m, op);
                if (pblKfFlush(a) != 0) _exit(12);
                int32_t n = int32_t(i);
                if (write(report, &n, sizeof n) != sizeof n) _exit(13);
            }
        };
        ChildResult r = runChildBody(body, start, -1);
        ASSERT_TRUE(r.killed) << "exit " << r.exitCode;
        if (vorl::pbl::pblJournalPathOf(pb.c_str()) == journalOf(pa)) ++linked;
        // The second file alone first: it finds the set's journal.
        Records gotB = reopenAndScan(pb, round % 2);
        EXPECT_FALSE(exists(journalOf(pa)));
        EXPECT_FALSE(exists(journalOf(pb)));
        Records gotA = reopenAndScan(pa, 1);
        EXPECT_EQ(gotA, gotB) << "the files of the set went separate ways";
        EXPECT_TRUE(FileIsSound(pa));
        EXPECT_TRUE(FileIsSound(pb));
        long done = r.lastReported + 1;
        if (gotA != records(modelAfter(seed, done))) ++done;
        EXPECT_TRUE(SameRecords(gotA, records(modelAfter(seed, done))));
        start = done;
        if (HasFailure()) return;
    }
    EXPECT_GT(linked, 0);
}

}  // namespace
