// random_test.cc - the simple generator and the strong pool with its seeding.
//
// simplerandom is checked against a 64-bit model of the step
// (seed x 16807 mod 2147483647), which does not use Schrage's split.  The
// seeding command is a small shell script of a throwaway installation;
// randomseed's digests are checked against OpenSSL's SHA-1, its reports
// through the operator-message catcher.  The pool's bytes cannot be
// predicted (they mix in the kernel's random source), so its tests check
// the order of hand-out, the refill and refresh counts, and that bytes of
// a parent and a forked child differ.
#include <openssl/sha.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/md.h"
#include "vorl/os/p_thread.h"
#include "vorl/util/random.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::OperatorCatcher;
using vorl::test::read_file;

// Modulus of the generator, 2^31 - 1, a prime. No seed from 1 to 2147483646 therefore steps to 0,
// so 0 can stand for "wrong" in the thread test.
constexpr int64_t kModulus = 2147483647;

// The product is formed in 64 bits, where it stays below 2^46 for a 31-bit seed, so no split is
// needed. Example: 2147483646 is -1 modulo kModulus and steps to 2147483647 - 16807 = 2147466840.
int32_t model_step(int64_t seed) { return static_cast<int32_t>(seed * 16807 % kModulus); }

// Runs before each strong pool test as well as in the thread test, so these calls are repeated
// within one process.
void plug_mutexes() {
    p_thread_set_mutex();
    init_lookaside_caches();
    md_init_lookaside_caches();
}

// ---- simplerandom ----

TEST(RandomSimple, KnownValuesOfTheMinimalStandard) {
    int32_t seed = 1;
    EXPECT_DOUBLE_EQ(simplerandom(&seed), 16807.0 / 2147483647.0);
    EXPECT_EQ(seed, 16807);
    simplerandom(&seed);
    EXPECT_EQ(seed, 282475249);
    // Two steps are already done, so counting starts at 3 and the value compared below is the one
    // after 10000 steps, the well-known check value for this generator with seed 1.
    for (int i = 3; i <= 10000; ++i) simplerandom(&seed);
    EXPECT_EQ(seed, 1043618065);
}

TEST(RandomSimple, CallerSequencesFollowTheModel) {
    // Values around the split of the modulus, 2147483647 = 127773 * 16807 + 2836. For 127772 the
    // quotient is 0. For 127773 the remainder is 0, the difference is -2836 and the modulus must
    // be added back. For 127774 the step gives 16807 - 2836 = 13971.
    const int32_t seeds[] = {1, 2, 127772, 127773, 127774, 16807, 2836, 1043618065,
                             2147483646, 2147483645, 1000000000};
    for (int32_t start : seeds) {
        int32_t seed = start, model = start;
        for (int i = 0; i < 2000; ++i) {
            const double r = simplerandom(&seed);
            model = model_step(model);
            ASSERT_EQ(seed, model) << "from " << start << " step " << i;
            ASSERT_GT(r, 0.0);
            ASSERT_LT(r, 1.0);
            // Exact comparison is valid here: both integers fit a double without rounding, and the
            // expected value is a single division.
            ASSERT_EQ(r, static_cast<double>(model) / kModulus);
        }
    }
}

// Both starts are 0 modulo kModulus, so a plain step would stay at 0 for good.
TEST(RandomSimple, ZeroAndTheModulusTakeTheClock) {
    for (int32_t start : {0, 2147483647}) {
        const int64_t before = time(nullptr);
        int32_t seed = start;
        const double r = simplerandom(&seed);
        const int64_t after = time(nullptr);
        EXPECT_NE(seed, 0);
        EXPECT_LT(r, 1.0);
        bool from_clock = false;
        // The second may change during the call, so each second from before to after is accepted
        // as the starting seed.
        for (int64_t t = before; t <= after; ++t) from_clock |= seed == model_step(t % kModulus);
        EXPECT_TRUE(from_clock) << start;
    }
}

TEST(RandomSimple, ThreadsShareOneSequence) {
    plug_mutexes();
    // A negative seed draws from the shared sequence, and the caller's variable receives the new
    // value. That value is where the model starts.
    int32_t first = -1;
    simplerandom(&first);
    ASSERT_GT(first, 0);
    constexpr int kThreads = 4, kCalls = 2000;
    // Sized before the threads start. Each thread appends only to its own element, so the results
    // need no lock.
    std::vector<std::vector<int32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kCalls; ++i) {
                int32_t seed = -7;
                const double r = simplerandom(&seed);
                // A result that doesn't belong to the returned seed is recorded as 0, which the
                // model never contains, so the comparison at the end fails.
                if (r != static_cast<double>(seed) / kModulus) seed = 0;
                got[t].push_back(seed);
            }
        });
    for (auto &th : threads) th.join();
    std::multiset<int32_t> drawn, model;
    for (const auto &g : got) drawn.insert(g.begin(), g.end());
    // The order among threads is unknown, so both sides are multisets. They match only if the 8000
    // draws are exactly the 8000 successors of first, with no step lost or given out twice.
    for (int32_t s = first, i = 0; i < kThreads * kCalls; ++i) model.insert(s = model_step(s));
    EXPECT_EQ(drawn, model);
    simplerandom(nullptr);  // the shared sequence, no caller variable
}

// ---- the strong pool ----

std::string sha1_of(const std::string &bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    // The length is passed explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

std::string text(const vstring &s) { return std::string(s.body, s.length); }

// One installation for the whole program: the tailor file is read once per
// process, so its seeding command stays "/bin/sh ROOT/seed.sh" and each
// case rewrites the script.
Installation &installation() {
    static Installation *inst = [] {
        auto *i = new Installation;
        i->set_tailor("VORL_RANDOMIZATION_PROCEDURE", "/bin/sh " + i->root() + "/seed.sh");
        // Must happen before anything reads the tailor file, since a later change of path would
        // have no effect in this process.
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, i->tailor_file().c_str());
        return i;
    }();
    return *inst;
}

// Fixture that starts each case with an empty pool and an empty seed. root_ is initialized from
// installation(), so the tailor file is in place before SetUp runs.
class RandomStrong : public ::testing::Test {
  protected:
    void SetUp() override {
        plug_mutexes();
        md_random_current.length = 0;
        memset(&md_random_seed, 0, sizeof md_random_seed);
        // With no refills left, the first refill of the case has to run the seeding command.
        md_random_left = 0;
    }
    // Makes the seeding command run body; returns the command line.
    std::string use_script(const std::string &body) {
        const std::string path = root_ + "/seed.sh";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before any command runs it.
        std::ofstream(path) << body << "\n";
        return "/bin/sh " + path;
    }
    // Whether an operator message sent since the last call contains what.
    bool reported(const std::string &what) {
        bool found = false;
        // drain() takes the whole batch, so a second call can't find another text from the same
        // messages.
        for (const auto &m : catcher_.drain()) found |= m.find(what) != std::string::npos;
        return found;
    }
    const std::string root_ = installation().root();
    OperatorCatcher catcher_;
};

TEST_F(RandomStrong, SeedIsTheDigestOfThePreviousBytesAndTheOutput) {
    const std::string zeros = root_ + "/zeros";
    // Despite its name the file holds 20000 letters z, not zero bytes.
    std::ofstream(zeros) << std::string(20000, 'z');
    const struct {
        std::string script;
        std::string output;
        int32_t status;
    } cases[] = {
        {"printf x", "x", 0},
        {"cat " + zeros, std::string(20000, 'z'), 0},
        {"printf 'a\\000b'", std::string("a\0b", 3), 0},
        {"printf y; exit 3", "y", 3},
    };
    for (const auto &c : cases) {
        use_script(c.script);
        vstring buff;
        initstring(&buff, "previous seed", 13);
        EXPECT_EQ(randomseed(&buff), c.status) << c.script;
        // The old contents of buff are hashed ahead of the output. This holds for the exit status
        // 3 case too: output written before a failing exit still counts.
        EXPECT_EQ(text(buff), sha1_of("previous seed" + c.output)) << c.script;
    }
    EXPECT_TRUE(reported("exited with status 3"));
}

TEST_F(RandomStrong, FailingCommandsLeaveTheSeedEmptyAndAreReported) {
    const struct {
        std::string script;
        int32_t status;
        std::string report;
    } cases[] = {
        {"true", 0, "wrote nothing"},
        {"exit 4", 4, "exited with status 4"},
        {"kill -9 $PPID", -1, "ended by signal 9"},  // the shell that runs the script
    };
    for (const auto &c : cases) {
        const std::string command = use_script(c.script);
        vstring buff;
        initstring(&buff, "abc", 3);
        EXPECT_EQ(randomseed(&buff), c.status) << c.script;
        // Without output the earlier bytes "abc" are dropped as well, rather than hashed alone.
        EXPECT_EQ(buff.length, 0) << c.script;
        EXPECT_TRUE(reported("Randomization procedure " + command + " " + c.report)) << c.script;
    }
    use_script(root_ + "/missing-command");
    vstring buff;
    initstring(&buff, "abc", 3);
    // 127 is the shell's status for a command it can't find.
    EXPECT_EQ(randomseed(&buff), 127);
    EXPECT_EQ(buff.length, 0);
    EXPECT_TRUE(reported("exited with status 127"));
}

TEST_F(RandomStrong, SilentCommandStillGivesBytesAndLeavesTheSeedEmpty) {
    use_script("true");
    vstring v;
    strongrandom(&v, 40);
    EXPECT_EQ(v.length, 40);
    EXPECT_EQ(md_random_seed.length, 0);
    EXPECT_EQ(md_random_left, 2047);  // two refills: one refresh, one step
    EXPECT_EQ(md_random_current.length, 0);
    // The halves come from two successive pools of 20 bytes, which must differ even though the
    // seed is empty.
    EXPECT_NE(text(v).substr(0, 20), text(v).substr(20));
    EXPECT_TRUE(reported("wrote nothing"));
}

TEST_F(RandomStrong, PoolIsHandedOutFromItsLastByte) {
    use_script("printf seed");
    vstring one, rest, next;
    strongrandom(&one, 1);
    ASSERT_EQ(md_random_seed.length, 20);
    ASSERT_EQ(md_random_current.length, 19);
    // length counts the bytes not yet handed out. The byte just given is still in body behind that
    // count, so all 20 can be copied.
    const std::string pool(md_random_current.body, 20);
    EXPECT_EQ(one.body[0], pool[19]);
    strongrandom(&rest, 19);
    // Skips pool[19], already handed out, and leaves pool[18] down to pool[0].
    std::string reversed(pool.rbegin() + 1, pool.rend());
    EXPECT_EQ(text(rest), reversed);
    strongrandom(&next, 1);
    EXPECT_EQ(md_random_current.length, 19);
    EXPECT_EQ(md_random_left, 2047);
}

TEST_F(RandomStrong, LongRequestsAreCutAt252) {
    use_script("printf seed");
    vstring v;
    strongrandom(&v, 300);
    EXPECT_EQ(v.length, 252);
    EXPECT_EQ(md_random_current.length, 0);  // 300 bytes are 15 pools
    // The whole request is drawn although only 252 bytes are kept. The first refill sets the
    // counter to 2048 and the other 14 lower it to 2034; drawing just 252 would take 13 pools and
    // leave 8 bytes over.
    EXPECT_EQ(md_random_left, 2048 - 14);
    strongrandom(&v, 0);
    EXPECT_EQ(v.length, 0);
    strongrandom(&v, -5);
    EXPECT_EQ(v.length, 0);
    strongrandom(nullptr, 5);
}

TEST_F(RandomStrong, SeedIsRefreshedAtTheFirstAndEvery2049thRefill) {
    const std::string runs = root_ + "/runs";
    use_script("echo run >> " + runs + "; echo seed");
    auto count = [&] {
        const std::string t = read_file(runs);
        return std::count(t.begin(), t.end(), '\n');
    };
    std::set<std::string> pools;
    vstring v;
    for (int i = 0; i < 2049; ++i) {
        // Twenty bytes use up exactly one pool, so each call is one refill.
        strongrandom(&v, 20);
        pools.insert(text(v));
    }
    EXPECT_EQ(pools.size(), 2049u);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(md_random_left, 0);
    const std::string seed = text(md_random_seed);
    strongrandom(&v, 1);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(md_random_left, 2048);
    // The command prints the same text on both runs, so the new seed can't depend on its output
    // alone.
    EXPECT_NE(text(md_random_seed), seed);
}

TEST_F(RandomStrong, ParentAndForkedChildDrawDifferentBytes) {
    use_script("printf seed");
    vstring v;
    strongrandom(&v, 1);  // the pool holds 19 bytes when the process forks
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vstring c;
        // Sixteen bytes would fit in the 19 inherited from the parent, so plain use of the copied
        // pool would give both processes the same bytes.
        strongrandom(&c, 16);
        // _exit keeps the child from going on into the test framework or flushing buffers copied
        // from the parent.
        _exit(write(fds[1], c.body, 16) == 16 ? 0 : 1);
    }
    // With the parent's write end closed, read returns instead of blocking if the child dies
    // without writing.
    close(fds[1]);
    char child[16];
    ASSERT_EQ(read(fds[0], child, 16), 16);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    strongrandom(&v, 16);
    EXPECT_NE(text(v), std::string(child, 16));
}

bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which is in parentheses and may itself contain
    // some, so the last one is sought. A zombie counts as dead, as does text without a
    // parenthesis.
    const auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.size() > close_paren + 2 && stat[close_paren + 2] != 'Z';
}

TEST_F(RandomStrong, HangingCommandIsKilledWithItsChildren) {
    const std::string pids = root_ + "/pids";
    // The pid of the background sleep is saved before the script blocks in wait, so the test can
    // check that process too and not just the shell.
    const std::string command = use_script("sleep 60 & echo $! > " + pids + "; printf early; wait");
    vstring v;
    strongrandom(&v, 16);
    EXPECT_EQ(v.length, 16);
    EXPECT_EQ(md_random_seed.length, 20);  // what it wrote before it hung
    EXPECT_TRUE(reported("Randomization procedure " + command + " killed after"));
    const pid_t sleeper = std::atoi(read_file(pids).c_str());
    ASSERT_GT(sleeper, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The sleeper may take a moment to disappear after the kill, so it is polled for up to 10
    // seconds.
    while (alive(sleeper) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(sleeper));
}

TEST_F(RandomStrong, PrivilegedProcessRunsTheCommandInACleanEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take on differing user ids";
    const std::string dir = root_ + "/envdir";
    mkdir(dir.c_str(), 0777);
    // The mode given to mkdir is reduced by the umask; chmod makes the directory writable for
    // whichever user the command runs as.
    chmod(dir.c_str(), 0777);
    chmod(root_.c_str(), 0755);
    const std::string script = root_ + "/seed.sh";
    use_script("env > " + dir + "/env.txt; echo x");
    chmod(script.c_str(), 0644);
    setenv("RANDOM_TEST_MARKER", "inherited", 1);
    vstring buff{};
    randomseed(&buff);
    // Control case: with equal real and effective ids the command does inherit the marker, so its
    // absence later means something.
    EXPECT_NE(read_file(dir + "/env.txt").find("RANDOM_TEST_MARKER=inherited"), std::string::npos);
    // Removes the file written as root, so the second run can create its own and old contents
    // can't be mistaken for new.
    unlink((dir + "/env.txt").c_str());

    // The ids are changed in a child so that the test process stays root.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setresuid(65534, 0, 0) != 0) _exit(2);  // real nobody, effective root
        vstring b{};
        randomseed(&b);
        // Status 2 means the ids couldn't be changed, 3 that no 20-byte digest was made.
        _exit(b.length == 20 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string env = read_file(dir + "/env.txt");
    EXPECT_EQ(env.find("RANDOM_TEST_MARKER"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=/usr/bin:/bin"), std::string::npos) << env;
    unsetenv("RANDOM_TEST_MARKER");
}

}  // namespace
