// file_search_test.cc - the directory walk, the wildcard walk and the queue
// directory scan.
//
// What the walk returns is compared with what find(1) lists for the same
// tree and the same selection (depth, type, -path pattern), as sets: both
// give directory order, which is the file system's.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/search.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::Installation;
using vorl::test::run_command;
using vorl::test::TempDir;
using Paths = std::vector<std::string>;

constexpr size_t kWalkLimit = 1000000;

Paths sorted(Paths v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The lines find prints for the arguments, sorted.
Paths find_lines(const std::string &args) {
    int status = -1;
    std::istringstream out(run_command("find " + args, &status));
    EXPECT_EQ(status, 0) << args;
    Paths lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return sorted(lines);
}

std::string shell_quoted(const std::string &s) { return "'" + s + "'"; }

std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// Every path of a walk of dir in the mode.
Paths walk(const std::string &dir, int32_t mode) {
    Paths got;
    vstring path;
    os_findfile_context_s *ctx = os_findfile(nullptr, mode, dir.data(), static_cast<int32_t>(dir.size()), &path);
    for (; ctx != nullptr && got.size() < kWalkLimit; ctx = os_findfile(ctx, mode, nullptr, 0, &path)) {
        EXPECT_EQ(path.body[path.length], '\0');
        got.push_back(text(path));
    }
    os_findfile_end(ctx);
    return got;
}

Paths walk_wild(const std::string &pattern) {
    Paths got;
    vstring path;
    auto len = static_cast<int32_t>(pattern.size());
    os_findfile_context_s *ctx = os_findfile_wild(nullptr, 1, pattern.data(), len, &path);
    for (; ctx != nullptr && got.size() < kWalkLimit; ctx = os_findfile_wild(ctx, 1, pattern.data(), len, &path))
        got.push_back(text(path));
    os_findfile_end(ctx);
    return got;
}

size_t open_descriptors() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

void touch(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

class FileSearchTest : public ::testing::Test {
  protected:
    // start/{a,b}, start/e (empty), start/s1 with 20 files around three
    // subdirectories, one of them holding another level.
    void SetUp() override {
        start_ = dir_.file("start");
        for (const char *d : {"e", "s1/t0/deep", "s1/t1", "s1/t2"}) fs::create_directories(start_ + "/" + d);
        for (const char *f : {"a", "b", "s1/t0/g", "s1/t1/g", "s1/t2/g", "s1/t0/deep/h"}) touch(start_ + "/" + f);
        for (int i = 0; i < 20; ++i) touch(start_ + "/s1/f" + std::to_string(i));
    }
    TempDir dir_;
    std::string start_;
};

TEST_F(FileSearchTest, ModesSelectWhatFindSelects) {
    struct Case {
        int32_t mode;
        const char *find_args;
    } cases[] = {
        {0, "-mindepth 1 -maxdepth 1"},
        {-1, "-mindepth 1 -maxdepth 1 ! -type d"},
        {1, "-mindepth 1 ! -type d"},
        {7, "-mindepth 1 ! -type d"},
        {-2, "-mindepth 2 ! -type d"},  // every file below the subdirectories
    };
    for (const auto &c : cases) {
        Paths expected = find_lines(shell_quoted(start_) + " " + c.find_args);
        EXPECT_EQ(sorted(walk(start_, c.mode)), expected) << "mode " << c.mode;
        EXPECT_EQ(sorted(walk(start_ + "/", c.mode)), expected) << "mode " << c.mode << " with a trailing /";
    }
}

TEST_F(FileSearchTest, NothingToWalk) {
    for (const std::string &dir : {start_ + "/e", start_ + "/missing", start_ + "/a", std::string()}) {
        vstring path;
        EXPECT_EQ(os_findfile(nullptr, 1, dir.data(), static_cast<int32_t>(dir.size()), &path), nullptr) << dir;
    }
    os_findfile_end(nullptr);
}

TEST_F(FileSearchTest, WalkGivenUpEarlyIsFreed) {
    size_t before = open_descriptors();
    vstring path;
    os_findfile_context_s *ctx = os_findfile(nullptr, 1, start_.data(), static_cast<int32_t>(start_.size()), &path);
    for (int i = 0; i < 8 && ctx != nullptr; ++i) ctx = os_findfile(ctx, 1, nullptr, 0, &path);
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(open_descriptors(), before);
    os_findfile_end(ctx);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(FileSearchTest, LongPathsAreCutAndNotWalkedBeyond) {
    std::string deep = dir_.path() + "/";
    deep += std::string(240 - deep.size(), 'd');
    std::string long_file = deep + "/" + std::string(50, 'f');
    fs::create_directories(deep + "/t");
    fs::create_directories(deep + "/" + std::string(20, 's'));
    touch(long_file);
    touch(deep + "/t/x");
    touch(deep + "/" + std::string(20, 's') + "/unreachable");
    Paths expected = sorted({long_file.substr(0, 251), deep + "/t/x"});
    EXPECT_EQ(sorted(walk(deep, 1)), expected);
}

TEST_F(FileSearchTest, LinkBackToAParentEnds) {
    ASSERT_EQ(symlink(".", (start_ + "/s1/loop").c_str()), 0);
    Paths got = walk(start_, 1);
    EXPECT_LT(got.size(), kWalkLimit);
    EXPECT_NE(std::find(got.begin(), got.end(), start_ + "/s1/loop/f0"), got.end());
    for (const auto &p : got) EXPECT_LE(p.size(), 251u);
}

TEST(FileSearchWild, MatchesWhatFindPathMatches) {
    TempDir dir;
    std::string w = dir.file("w");
    for (const char *d : {"tcp_local/000", "tcp_other", "x"}) fs::create_directories(w + "/" + d);
    for (const char *f : {"tcp_local/ZZA.00", "tcp_local/ZZB.HELD", "tcp_local/000/ZZC.0a", "tcp_other/ZZD.01",
                          "x/ZZE.00", "ZZF.00", "tcp_local/000/ZZG.BAD"})
        touch(w + "/" + f);
    for (const char *tail : {"/tcp_local/*.??", "/tcp_*/*.??", "/*/000/*.??", "/*.00", "/tcp_local/ZZA.00",
                             "/tcp_local/ZZ?.*", "/[tx]*/*.0?"}) {
        std::string pattern = w + tail;
        EXPECT_EQ(sorted(walk_wild(pattern)), find_lines(shell_quoted(w) + " ! -type d -path " + shell_quoted(pattern))) << tail;
    }
}

// ---- the queue directory scan ----

// One installation per process: the queue prefix is translated once.
const Installation &installation() { return vorl::test::process_installation(); }

class QueueScanTest : public ::testing::Test {
  protected:
    void SetUp() override { queue_ = installation().queue(); }
    void TearDown() override {
        os_qu_close_dir();
        for (const auto &c : channels_) fs::remove_all(queue_ + "/" + c);
    }

    // The channel's directory, removed after the case.
    std::string channel(const std::string &name) {
        channels_.push_back(name);
        fs::create_directories(queue_ + "/" + name);
        return queue_ + "/" + name;
    }

    static void open_scan(const std::string &name) {
        ch_chancode code;
        memset(code, ' ', sizeof code);
        memcpy(code, name.data(), std::min(name.size(), sizeof code));
        os_qu_init_dir(code);
    }

    // Every file of one pass of the scan.
    static Paths scan(const os_queue_cache_context *ctx = nullptr) {
        Paths got;
        vstring name;
        os_system_time created = 0, expires = 0;
        while (got.size() < kWalkLimit && os_qu_get_dir(ctx, &name, &created, &expires, nullptr, nullptr) == 0)
            got.push_back(text(name));
        return got;
    }

    std::string queue_;
    std::vector<std::string> channels_;
};

TEST_F(QueueScanTest, FindsMessageFilesWithTheirTimes) {
    std::string dir = channel("tcp_local");
    fs::create_directories(dir + "/000");
    std::string unique = "ZZ0123456789ABCD";
    for (const char *f : {".01", ".HELD"}) touch(dir + "/" + unique + f);
    touch(dir + "/000/" + unique + ".0a");

    open_scan("tcp_local");
    EXPECT_EQ(text(os_environment.qu_queue_dirname), queue_ + "/tcp_local/");
    EXPECT_EQ(std::string(os_environment.channel_opened, 32), "tcp_local" + std::string(23, ' '));

    vstring name;
    os_system_time created = 0, expires = 0;
    Paths got;
    for (int i = 0; i < 2; ++i) {
        os_system_time before = os_get_time_since_epoch();
        ASSERT_EQ(os_qu_get_dir(nullptr, &name, &created, &expires, nullptr, nullptr), 0);
        os_system_time after = os_get_time_since_epoch();
        struct stat st;
        ASSERT_EQ(stat(name.body, &st), 0);
        EXPECT_EQ(created, static_cast<os_system_time>(st.st_ctime));
        EXPECT_GE(expires, before + 86400);
        EXPECT_LE(expires, after + 86400);
        got.push_back(text(name));
    }
    EXPECT_EQ(os_qu_get_dir(nullptr, &name, &created, &expires, nullptr, nullptr), OS_QU_DIR_EXHAUSTED);
    EXPECT_EQ(os_environment.queue_cache_ctx, nullptr);
    EXPECT_EQ(sorted(got), sorted({dir + "/" + unique + ".01", dir + "/000/" + unique + ".0a"}));
    EXPECT_EQ(sorted(scan()), sorted(got));  // exhausted: the next call starts again

    os_qu_close_dir();
    EXPECT_EQ(std::string(os_environment.channel_opened, 32), std::string(32, ' '));
}

TEST_F(QueueScanTest, AllChannelsAndTheSinceFilter) {
    std::string one = channel("alpha"), two = channel("beta");
    touch(one + "/ZZOLD.00");
    touch(one + "/ZZNEW.00");
    touch(two + "/ZZOTHER.01");
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes((one + "/ZZOLD.00").c_str(), old), 0);

    open_scan("*");
    EXPECT_EQ(text(os_environment.qu_queue_dirname), queue_ + "/");
    EXPECT_EQ(std::string(os_environment.channel_opened, 32), std::string(32, ' '));
    EXPECT_EQ(sorted(scan()), find_lines(shell_quoted(queue_) + " ! -type d -path " + shell_quoted(queue_ + "/*.??")));

    open_scan("alpha");
    struct Case {
        boolean since_matters;
        os_system_time since;
        Paths expected;
    } cases[] = {
        {TRUE, 1500000000, {one + "/ZZNEW.00"}},
        {FALSE, 1500000000, {one + "/ZZNEW.00", one + "/ZZOLD.00"}},
        {TRUE, 1000000000, {one + "/ZZNEW.00", one + "/ZZOLD.00"}},
    };
    for (const auto &c : cases) {
        auto ctx = std::make_unique<os_queue_cache_context>();
        ctx->cache_since_matters = c.since_matters;
        ctx->cache_since = c.since;
        EXPECT_EQ(sorted(scan(ctx.get())), c.expected) << c.since;
    }
}

TEST_F(QueueScanTest, FileRemovedDuringTheScanIsPassedOver) {
    std::string dir = channel("vanish");
    Paths all;
    for (int i = 0; i < 300; ++i) {
        all.push_back(dir + "/ZZ" + std::to_string(100000 + i) + ".00");
        touch(all.back());
    }
    open_scan("vanish");
    vstring name;
    os_system_time created, expires;
    ASSERT_EQ(os_qu_get_dir(nullptr, &name, &created, &expires, nullptr, nullptr), 0);
    Paths survivors;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == text(name)) continue;
        if (i % 2 == 0)
            unlink(all[i].c_str());  // already listed by the directory read
        else
            survivors.push_back(all[i]);
    }
    EXPECT_EQ(sorted(scan()), survivors);
}

// A writer's temporary ("*.tmp") untouched for over an hour is removed as
// the scan passes it; younger ones, other names and what a link points at
// stay.
TEST_F(QueueScanTest, AbandonedTemporariesAreRemovedOnTheWay) {
    std::string dir = channel("stale");
    fs::create_directories(dir + "/001");
    const time_t now = time(nullptr);
    struct File {
        std::string name;
        time_t age;
        bool stays;
    } files[] = {
        {"/ZZA.00", 7200, true},         {"/ZZB.00.tmp", 7200, false}, {"/001/ZZC.01.tmp", 3700, false},
        {"/ZZD.HELD.tmp", 7200, false},  {"/ZZE.00.tmp", 600, true},   {"/001/ZZF.00.tmp", 3000, true},
        {"/ZZG.TMP", 7200, true},        {"/notes.tmpx", 7200, true},
    };
    for (const File &f : files) {
        touch(dir + f.name);
        struct timeval t[2] = {{now - f.age, 0}, {now - f.age, 0}};
        ASSERT_EQ(utimes((dir + f.name).c_str(), t), 0) << f.name;
    }
    // An old link under a temporary's name: the link goes, its target stays.
    const std::string target = queue_ + "/target";
    touch(target);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/ZZH.00.tmp").c_str()), 0);
    struct timeval old[2] = {{now - 7200, 0}, {now - 7200, 0}};
    ASSERT_EQ(lutimes((dir + "/ZZH.00.tmp").c_str(), old), 0);

    open_scan("stale");
    EXPECT_EQ(scan(), Paths{dir + "/ZZA.00"});
    for (const File &f : files) EXPECT_EQ(fs::exists(dir + f.name), f.stays) << f.name;
    EXPECT_FALSE(fs::is_symlink(dir + "/ZZH.00.tmp"));
    EXPECT_TRUE(fs::exists(target));
    fs::remove(target);
}

// Half of the files lie in the channel directory itself, half in its 100
// numbered subdirectories; every tenth is held and some are temporary.
// Eight threads of one program start, walk and end the process's one
// scan over and over: the walk is shared, never torn (every name handed
// out is one of the files), and nothing is freed twice.
TEST_F(QueueScanTest, ThreadsShareTheWalkSafely) {
    const std::string dir = channel("threads");
    std::set<std::string> files;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/ZZ%014d.00", i);
        touch(dir + name);
        files.insert(dir + name);
    }
    std::atomic<int> strangers{0}, handed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                open_scan("threads");
                vstring name;
                for (int k = 0; k < 10 && os_qu_get_dir(nullptr, &name, nullptr, nullptr, nullptr, nullptr) == 0;
                     ++k) {
                    ++handed;
                    if (files.count(text(name)) == 0) ++strangers;
                }
                os_qu_close_dir();
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_GT(handed.load(), 0);
    EXPECT_EQ(strangers.load(), 0);
}

TEST_F(QueueScanTest, HundredThousandFilesAsFindListsThem) {
    constexpr int kFiles = 100000, kSubdirectories = 100;
    std::string dir = channel("crowded");
    for (int s = 0; s < kSubdirectories; ++s) fs::create_directory(dir + "/" + std::to_string(s + 1000).substr(1));
    for (int i = 0; i < kFiles; ++i) {
        char name[64];
        const char *suffix = i % 10 == 0 ? "HELD" : i % 37 == 0 ? "TMP" : "0A";
        if (i % 2 == 0)
            snprintf(name, sizeof name, "/ZZ%014d.%s", i, suffix);
        else
            snprintf(name, sizeof name, "/%03d/ZZ%014d.%s", i / 2 % kSubdirectories, i, suffix);
        int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    open_scan("crowded");
    Paths got = scan();
    Paths expected = find_lines(shell_quoted(dir + "/") + " ! -type d -path " + shell_quoted(dir + "/*.??"));
    EXPECT_EQ(expected.size(), 87568u);
    EXPECT_TRUE(sorted(got) == expected) << got.size() << " against " << expected.size();
}

}  // namespace
