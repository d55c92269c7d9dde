// database_test.cc - the keyed databases in a throwaway installation.
//
// Oracles: stat(2) for the files and their modes; a plain fcntl lock taken
// by a child process (not our lock routine) for lock contention; std::set
// and std::map models for duplicate counters and root walks; for
// concurrent increments, the set of counts handed out, which must be
// exactly 1..N; tools/kfcheck.py and tools/isamcheck.py on the files at the
// end.  Settings
// read once per process (reopen frequency, exit handler, store case) are
// checked in forked children.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "pbl/pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/pbl.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;
using vorl::test::str;
using vorl::test::vs;

// Databases the tests use, with the base names their logical names get.
const std::map<os_databases, std::string> kBases = {
    {mailcrib_user_database, "mcuser"}, {alias_database, "alias"},       {domain_database, "domain"},
    {general_database, "general"},      {directory_database, "directory"}, {password_database, "password"},
    {key_to_bits_database, "bits"},
};

// The debug output of the process goes to one file the test reads back.
FILE *debug_stream = nullptr;
FILE *debug_output() { return debug_stream; }

mode_t mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 07777;  // no such file: no mode can match
    return st.st_mode & 07777;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs body in a forked child process; its result becomes the exit status.
// The child starts from this process's state.
int in_child(const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Dates a database's two files a minute back, so that a stamp taken now
// can tell any later write from them, however coarse the clock.
void date_back(const std::string &base) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    for (const char *ext : {".pbl", ".idx"}) EXPECT_EQ(utimensat(AT_FDCWD, (base + ext).c_str(), times, 0), 0) << ext;
}

// Another process holding the write lock of a lock file until released.
class LockHolder {
  public:
    ~LockHolder() { release(); }
    // True once the child holds the lock on path.
    bool hold(const std::string &path) {
        if (pipe(ready_) != 0 || pipe(done_) != 0) return false;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_WRONLY);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            (void)!write(ready_[1], &c, 1);
            (void)!read(done_[0], &c, 1);  // hold until released
            _exit(0);
        }
        char c = 0;
        return pid_ > 0 && read(ready_[0], &c, 1) == 1 && c == 'y';
    }
    void release() {
        if (pid_ <= 0) return;
        (void)!write(done_[1], "x", 1);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) close(fd);
    }

  private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
};

class Database : public ::testing::Test {
  protected:
    void SetUp() override {
        p_thread_set_mutex();
        for (const auto &[db, base] : kBases) inst.set_tailor(os_db_list[db].name, base_of(db));
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        debug_path = inst.log() + "/debug.txt";
        debug_stream = fopen(debug_path.c_str(), "w");
        setvbuf(debug_stream, nullptr, _IONBF, 0);
        os_environment.output_proc = debug_output;
        os_environment.debug = 1;
        os_environment.alias_case = 0;
        old_umask = umask(022);
    }
    void TearDown() override {
        for (int db = 0; db < OS_DB_LIST_SIZE; ++db) os_close_database(static_cast<os_databases>(db));
        os_environment.output_proc = nullptr;
        os_environment.debug = 0;
        os_environment.alias_case = 0;
        fclose(debug_stream);
        debug_stream = nullptr;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        umask(old_umask);
    }

    // For settings that a process reads once: the test runs again in a
    // fresh process (the threadsafe death-test style re-executes the
    // program) up to this statement, which then runs body and exits with
    // its result.  The child's debug output goes to a file of its own.
    static void fresh_exit(Database *self, const std::function<int()> &body) {
        self->debug_path = self->inst.log() + "/debug-child.txt";
        fclose(debug_stream);
        debug_stream = fopen(self->debug_path.c_str(), "w");
        setvbuf(debug_stream, nullptr, _IONBF, 0);
        int rc = body();
        std::error_code ec;
        std::filesystem::remove_all(self->inst.root(), ec);  // _exit skips the destructors
        _exit(rc);
    }

    std::string base_of(os_databases db) const { return inst.table() + "/" + kBases.at(db); }
    std::string debug_text() const { return read_file(debug_path); }

    int make(os_databases db, const std::string &name, const std::string &value, int replace = 0,
             os_status_bits bits = 0, bool create = true) {
        vstring n = vs(name), v = vs(value);
        return os_make_database_entry(db, &n, &v, create, replace, bits != 0, bits);
    }
    // search_first: the value, or "#<result>" when nothing was found.
    std::string find(os_databases db, const std::string &name, os_status_bits *bits = nullptr) {
        vstring n = vs(name), value;
        os_status_bits word = 0;
        os_search_context context;
        int rc = os_search_database(db, &n, &value, &word, search_first, context);
        if (bits) *bits = word;
        return rc == 1 ? str(value) : "#" + std::to_string(rc);
    }
    int count(os_databases db, const std::string &name, int offset, int create = 1) {
        vstring n = vs(name);
        int result = -99;
        int rc = os_database_increment_atomic(db, create, &n, offset, &result);
        return rc == 1 ? result : -1000 + rc;
    }
    // The key-file checker on both files, and the ISAM checker on the set
    // (one unique index).
    void expect_sound(os_databases db) {
        const std::string base = base_of(db);
        EXPECT_TRUE(pbltest::FileIsSound(base + ".pbl"));
        EXPECT_TRUE(pbltest::FileIsSound(base + ".idx"));
        int status = -1;
        std::string out = vorl::test::run_command(std::string("python3 '") + VORL_SOURCE_DIR +
                                                      "/tools/isamcheck.py' '" + base + ".pbl' 'u:" + base +
                                                      ".idx' 2>&1",
                                                  &status);
        EXPECT_EQ(status, 0) << out;
    }

    Installation inst;
    std::string debug_path;
    mode_t old_umask = 0;
};

TEST_F(Database, MissingDatabaseIsNeitherCreatedNorLocked) {
    const std::string base = base_of(general_database);
    EXPECT_EQ(find(general_database, "x"), "#-1");
    EXPECT_EQ(make(general_database, "x", "1", 0, 0, /*create=*/false), -1);
    vstring n = vs("x");
    EXPECT_EQ(os_delete_database_entry(general_database, &n), -1);
    int result = 7;
    EXPECT_EQ(os_database_increment_atomic(general_database, 0, &n, 1, &result), -3);
    EXPECT_EQ(os_db_list[general_database].status, notexist);
    for (const char *ext : {".pbl", ".idx", ".lck"}) EXPECT_FALSE(exists(base + ext)) << ext;
    // The spare databases have no logical name and so no files at all.
    EXPECT_EQ(make(spare1_database, "x", "1"), -1);
    EXPECT_EQ(find(spare2_database, "x"), "#-1");
}

TEST_F(Database, CreateMakesTheThreeFilesWithTheirModes) {
    umask(0);  // the modes must not depend on the umask
    ASSERT_EQ(make(general_database, "x", "1"), 1);
    ASSERT_EQ(make(password_database, "user.smtp.clear", "secret"), 1);
    ASSERT_EQ(make(mailcrib_user_database, "u", "v"), 1);
    struct Case {
        os_databases db;
        mode_t data;
    } cases[] = {{general_database, 0644}, {password_database, 0600}, {mailcrib_user_database, 0600}};
    for (const auto &c : cases) {
        const std::string base = base_of(c.db);
        EXPECT_EQ(mode_of(base + ".pbl"), c.data) << base;
        EXPECT_EQ(mode_of(base + ".idx"), c.data) << base;
        EXPECT_EQ(mode_of(base + ".lck"), 0664u) << base;
        EXPECT_EQ(read_file(base + ".lck"), "");
    }
    // Reading, rewriting and counting never widen a secret file's mode.
    os_close_database(password_database);
    chmod((base_of(password_database) + ".pbl").c_str(), 0640);
    EXPECT_EQ(find(password_database, "user.smtp.clear"), "secret");
    EXPECT_EQ(make(password_database, "user.smtp.clear", "new", 1), 1);
    EXPECT_EQ(count(password_database, "c", 1), 1);
    EXPECT_EQ(mode_of(base_of(password_database) + ".pbl"), 0640u);
    EXPECT_EQ(mode_of(base_of(password_database) + ".idx"), 0600u);
    // An existing lock file keeps its mode.
    chmod((base_of(general_database) + ".lck").c_str(), 0600);
    EXPECT_EQ(find(general_database, "x"), "1");
    EXPECT_EQ(mode_of(base_of(general_database) + ".lck"), 0600u);
}

TEST_F(Database, NamesAreCutAt247Characters) {
    const std::string long_name = std::string(240, 'n') + std::string(60, 'q');
    ASSERT_EQ(make(alias_database, long_name, "long"), 1);
    EXPECT_EQ(find(alias_database, long_name.substr(0, 247)), "long");
    EXPECT_EQ(find(alias_database, long_name.substr(0, 247) + "zzz"), "long");
    EXPECT_EQ(find(alias_database, long_name.substr(0, 246)), "#0");
    EXPECT_EQ(make(alias_database, long_name.substr(0, 247) + "other", "x"), -2);
    expect_sound(alias_database);
}

TEST_F(Database, DuplicateCountersAndReplace) {
    for (os_databases db : {directory_database, domain_database}) {
        for (const char *v : {"one", "two", "three"}) ASSERT_EQ(make(db, "Dup", v), 1);
        vstring n = vs("dup"), value;
        os_status_bits bits;
        os_search_context context;
        std::vector<std::string> got;
        ASSERT_EQ(os_search_database(db, &n, &value, &bits, search_first, context), 1);
        EXPECT_EQ(std::string(context, 8), "00000000");
        got.push_back(str(value));
        while (os_search_database(db, &n, &value, &bits, search_next, context) == 1) got.push_back(str(value));
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(std::string(context, 8), "00000003");
        // Replace overwrites the first duplicate's value and status word only.
        ASSERT_EQ(make(db, "dup", "ONE", 1, 0x51), 1);
        ASSERT_EQ(os_search_database(db, &n, &value, &bits, search_first, context), 1);
        EXPECT_EQ(str(value), "ONE");
        EXPECT_EQ(bits, 0x51u);
        ASSERT_EQ(os_search_database(db, &n, &value, &bits, search_next, context), 1);
        EXPECT_EQ(str(value), "two");
        EXPECT_EQ(bits, 0u);
        // Deleting removes the first duplicate and leaves the others.
        EXPECT_EQ(os_delete_database_entry(db, &n), 1);
        EXPECT_EQ(os_delete_database_entry(db, &n), -2);
        EXPECT_EQ(find(db, "dup"), "#0");
        memcpy(context, "00000000", 8);
        ASSERT_EQ(os_search_database(db, &n, &value, &bits, search_next, context), 1);
        EXPECT_EQ(str(value), "two");
    }
    EXPECT_EQ(make(alias_database, "a", "1"), 1);
    EXPECT_EQ(make(alias_database, "A", "2"), -2);
    EXPECT_EQ(find(alias_database, "a"), "1");
    expect_sound(directory_database);
}

TEST_F(Database, RootSearchesWalkTheKeysWithThePrefix) {
    for (const char *name : {"aa", "ab1", "abc"}) ASSERT_EQ(make(general_database, name, std::string("v") + name), 1);
    vstring in = vs("ab"), value;
    os_status_bits bits;
    os_search_context context;
    ASSERT_EQ(os_search_database(general_database, &in, &value, &bits, search_first_root, context), 1);
    EXPECT_EQ(str(in), "ab1");
    EXPECT_EQ(str(value), "vab1");
    in = vs("ab");
    ASSERT_EQ(os_search_database(general_database, &in, &value, &bits, search_next_root, context), 1);
    EXPECT_EQ(str(in), "abc");
    in = vs("ab");
    EXPECT_EQ(os_search_database(general_database, &in, &value, &bits, search_next_root, context), 0);
    // The saved key is gone: the next call starts over.
    in = vs("ab");
    ASSERT_EQ(os_search_database(general_database, &in, &value, &bits, search_next_root, context), 1);
    EXPECT_EQ(str(in), "ab1");
    // An empty prefix matches the first key.
    in = vs("");
    ASSERT_EQ(os_search_database(general_database, &in, &value, &bits, search_first_root, context), 1);
    EXPECT_EQ(str(in), "aa");
}

TEST_F(Database, RandomizedRootWalksMatchASortedModel) {
    std::mt19937 rng(20261221);
    std::set<std::string> model;  // stored keys without counters
    const std::string letters = "abc0";
    for (int i = 0; i < 600; ++i) {
        std::string name;
        for (int len = 1 + int(rng() % 6); len > 0; --len) name += letters[rng() % letters.size()];
        int rc = make(general_database, name, "v" + name);
        ASSERT_EQ(rc, model.insert(name).second ? 1 : -2) << name;
        if (i % 7 == 0 && !model.empty()) {  // delete one now and then
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            vstring n = vs(*it);
            ASSERT_EQ(os_delete_database_entry(general_database, &n), 1);
            model.erase(it);
        }
    }
    for (const std::string prefix : {"", "a", "ab", "c0", "0", "abc", "cccc", "b0a"}) {
        std::vector<std::string> expected, got;
        for (const auto &k : model)
            if (k.compare(0, prefix.size(), prefix) == 0) expected.push_back(k);
        vstring in = vs(prefix), value;
        os_status_bits bits;
        os_search_context context;
        for (int rc = os_search_database(general_database, &in, &value, &bits, search_first_root, context); rc == 1;
             rc = os_search_database(general_database, &in, &value, &bits, search_next_root, context)) {
            got.push_back(str(in));
            EXPECT_EQ(str(value), "v" + str(in));
            in = vs(prefix);
        }
        EXPECT_EQ(got, expected) << "prefix '" << prefix << "'";
    }
    expect_sound(general_database);
}

TEST_F(Database, AliasCaseRules) {
    struct Case {
        int alias_case;
        const char *stored, *looked_up, *expected;
        int second_make;  // result of making "foo" after "Foo"
    } cases[] = {
        {0, "Foo", "FOO", "v", -2}, {0, "Foo", "foo", "v", -2},
        {1, "Foo", "Foo", "v", 1},  {1, "Foo", "FOO", "#0", 1},  {1, "foo", "Foo", "#0", 1},
        {2, "foo", "Foo", "v", 1},  {2, "Foo", "Foo", "v", 1},   {2, "Foo", "foo", "#0", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.alias_case) + " " + c.stored + " " + c.looked_up);
        os_environment.alias_case = c.alias_case;
        os_close_database(alias_database);
        for (const char *ext : {".pbl", ".idx"}) unlink((base_of(alias_database) + ext).c_str());
        ASSERT_EQ(make(alias_database, c.stored, "v"), 1);
        EXPECT_EQ(find(alias_database, c.looked_up), c.expected);
        EXPECT_EQ(make(alias_database, std::string(c.stored) == "Foo" ? "foo" : "Foo", "w"), c.second_make);
    }
    // The lower-cased retry is for search_first only.
    os_environment.alias_case = 2;
    vstring n = vs("Foo"), value;
    os_status_bits bits;
    os_search_context context = {'0', '0', '0', '0', '0', '0', '0', '0'};
    EXPECT_EQ(os_search_database(alias_database, &n, &value, &bits, search_next, context), 0);
    // Other databases always fold.
    EXPECT_EQ(make(general_database, "MiXed", "m"), 1);
    EXPECT_EQ(find(general_database, "mixed"), "m");
}

#define EXPECT_IN_FRESH_PROCESS(...) \
    EXPECT_EXIT(fresh_exit(this, __VA_ARGS__), ::testing::ExitedWithCode(0), "")

TEST_F(Database, StoreCaseIsOneWayPerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_IN_FRESH_PROCESS([&] {
        if (make(mailcrib_user_database, "Ann", "1") != 1 || find(mailcrib_user_database, "ann") != "1") return 1;
        if (os_use_mailcrib_case() != 0) return 2;
        if (make(mailcrib_user_database, "Bob", "2") != 1) return 3;
        if (find(mailcrib_user_database, "bob") != "#0" || find(mailcrib_user_database, "Bob") != "2") return 4;
        if (debug_text().find("Mailcrib case turned on") == std::string::npos) return 5;
        return 0;
    });
}

TEST_F(Database, ValuesStatusWordsAndCapacities) {
    struct Case {
        size_t length;
        bool appended;  // the status word follows the value's text
    } cases[] = {{0, true}, {10, true}, {248, true}, {249, false}, {252, false}};
    const os_status_bits word = 0xA1B2C3D4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name = "v" + std::to_string(c.length), value(c.length, 'x');
        ASSERT_EQ(make(general_database, name, value, 0, word), 1);
        vstring n = vs(name), got;
        memset(got.body, 0, sizeof got.body);
        os_status_bits bits = 0;
        os_search_context context;
        ASSERT_EQ(os_search_database(general_database, &n, &got, &bits, search_first, context), 1);
        EXPECT_EQ(str(got), value);
        EXPECT_EQ(bits, word);
        os_status_bits behind = 0;
        if (c.length + 4 <= sizeof got.body) memcpy(&behind, got.body + c.length, 4);
        EXPECT_EQ(behind == word, c.appended);
    }
    // Big values: 8192 bytes at most, cut to 252 through the small call.
    bigvstring big;
    std::string long_value = pbltest::dataFor(9000, 3);
    biginitstring(&big, long_value.data(), int32_t(long_value.size()));
    big.length = 8192;
    vstring n = vs("big");
    ASSERT_EQ(os_bigmake_database_entry(general_database, &n, &big, 1, 0, 0, 0), 1);
    bigvstring back;
    os_status_bits bits;
    os_search_context context;
    ASSERT_EQ(os_bigsearch_database(general_database, &n, &back, &bits, search_first, context), 1);
    EXPECT_EQ(str(back), long_value.substr(0, 8192));
    EXPECT_EQ(find(general_database, "big"), long_value.substr(0, 252));
}

TEST_F(Database, CounterCases) {
    EXPECT_EQ(count(key_to_bits_database, "c", 5, 0), -1003);  // no data file, create 0
    EXPECT_EQ(count(key_to_bits_database, "c", 5), 5);
    EXPECT_EQ(count(key_to_bits_database, "c", -10), 0);
    EXPECT_EQ(count(key_to_bits_database, "c", 3), 3);
    struct stat before, after;
    ASSERT_EQ(stat((base_of(key_to_bits_database) + ".pbl").c_str(), &before), 0);
    EXPECT_EQ(count(key_to_bits_database, "c", 0), 3);
    EXPECT_EQ(count(key_to_bits_database, "new", 0), 0);
    ASSERT_EQ(stat((base_of(key_to_bits_database) + ".pbl").c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);  // offset 0 writes nothing
    EXPECT_EQ(find(key_to_bits_database, "new"), "#0");
    // The stored value: status word 0 and a big-endian count.
    os_status_bits bits = 1;
    EXPECT_EQ(find(key_to_bits_database, "c", &bits), std::string("\0\0\0\3", 4));
    EXPECT_EQ(bits, 0u);
    // The count never wraps round.
    EXPECT_EQ(count(key_to_bits_database, "big", INT_MAX), INT_MAX);
    EXPECT_EQ(count(key_to_bits_database, "big", INT_MAX), INT_MAX);
    EXPECT_EQ(count(key_to_bits_database, "big", INT_MIN), 0);
}

TEST_F(Database, CounterProbesTheExactName) {
    // "abc" holds a 4-byte value; the counter "ab" must not take it for its own.
    ASSERT_EQ(make(key_to_bits_database, "abc", std::string("\0\0\0\x09", 4)), 1);
    EXPECT_EQ(count(key_to_bits_database, "ab", 1), 1);
    EXPECT_EQ(count(key_to_bits_database, "ab", 1), 2);
    EXPECT_EQ(find(key_to_bits_database, "abc"), std::string("\0\0\0\x09", 4));
    EXPECT_EQ(find(key_to_bits_database, "ab"), std::string("\0\0\0\x02", 4));
    // A counter whose first duplicate was deleted goes on in the next one.
    ASSERT_EQ(make(directory_database, "n", std::string("\0\0\0\x07", 4)), 1);
    ASSERT_EQ(make(directory_database, "n0", std::string("\0\0\0\x63", 4)), 1);
    ASSERT_EQ(make(directory_database, "n", std::string("\0\0\0\x14", 4)), 1);  // n + 00000001
    vstring n = vs("n");
    ASSERT_EQ(os_delete_database_entry(directory_database, &n), 1);
    EXPECT_EQ(count(directory_database, "n", 1), 0x15);
    EXPECT_EQ(count(directory_database, "n0", 0), 0x63);
}

TEST_F(Database, ConcurrentIncrementsLoseNoCount) {
    constexpr int kProcesses = 8, kThreads = 4, kEach = 12;
    ASSERT_EQ(count(key_to_bits_database, "hits", 0), 0);  // creates the files
    os_close_database(key_to_bits_database);
    os_environment.debug = 0;
    std::vector<pid_t> children;
    std::vector<std::string> outputs;
    for (int p = 0; p < kProcesses; ++p) {
        outputs.push_back(inst.tmp() + "/counts" + std::to_string(p));
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<int> seen[kThreads];
            std::atomic<bool> ok{true};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    // A lock not had within its second (-5) fails the call
                    // without counting; the caller tries again.
                    auto add_one = [&](const std::string &name) {
                        int v = -1005;
                        for (int tries = 0; tries < 100 && v == -1005; ++tries) v = count(key_to_bits_database, name, 1);
                        if (v < 1) ok = false;
                        return v;
                    };
                    for (int i = 0; i < kEach; ++i) {
                        seen[t].push_back(add_one("hits"));
                        add_one("p" + std::to_string(p));
                    }
                });
            // A reader beside the writers: the count it sees never goes down.
            threads.emplace_back([&] {
                int last = 0;
                for (int i = 0; i < 3 * kEach; ++i) {
                    std::string v = find(key_to_bits_database, "hits");
                    if (v == "#-1") continue;  // the lock was not had in time
                    if (v == "#0") v = std::string(4, '\0');  // no increment yet
                    if (v.size() != 4) {
                        ok = false;
                        break;
                    }
                    int now = (uint8_t(v[0]) << 24) | (uint8_t(v[1]) << 16) | (uint8_t(v[2]) << 8) | uint8_t(v[3]);
                    if (now < last) ok = false;
                    last = now;
                }
            });
            for (auto &t : threads) t.join();
            FILE *f = fopen(outputs.back().c_str(), "w");
            for (auto &s : seen)
                for (int v : s) fprintf(f, "%d\n", v);
            fclose(f);
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::multiset<int> handed_out;
    for (const auto &path : outputs) {
        std::string text = read_file(path);
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            handed_out.insert(std::stoi(text.substr(at, nl - at)));
    }
    constexpr int kTotal = kProcesses * kThreads * kEach;
    std::multiset<int> expected;
    for (int i = 1; i <= kTotal; ++i) expected.insert(i);
    EXPECT_EQ(handed_out, expected);
    EXPECT_EQ(count(key_to_bits_database, "hits", 0), kTotal);
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(count(key_to_bits_database, "p" + std::to_string(p), 0), kThreads * kEach);
    expect_sound(key_to_bits_database);
}

TEST_F(Database, LockHeldByAnotherProcess) {
    ASSERT_EQ(make(general_database, "x", "1"), 1);
    os_close_database(general_database);
    const std::string lock = base_of(general_database) + ".lck";
    LockHolder holder;
    ASSERT_TRUE(holder.hold(lock));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(find(general_database, "x"), "#-1");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count(general_database, "n", 1), -1005);
    EXPECT_EQ(make(general_database, "y", "2"), -1);
    holder.release();
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    const std::string text = debug_text();
    EXPECT_NE(text.find("unable to obtain exclusive lock on " + lock + " -- "), std::string::npos) << text;
    // The lock is written without debug too, and everything works once free.
    os_environment.debug = 0;
    EXPECT_EQ(find(general_database, "x"), "1");
    EXPECT_EQ(count(general_database, "n", 1), 1);
}

// A lock file replaced between two lookups: the next lookup locks the file
// now at the name, the one a writer of another process locks, never the
// old one it locked before.
TEST_F(Database, ALockFileReplacedBetweenLookupsIsTheOneLocked) {
    ASSERT_EQ(make(general_database, "x", "1"), 1);
    ASSERT_EQ(find(general_database, "x"), "1");
    const std::string lock = base_of(general_database) + ".lck";
    ASSERT_EQ(rename(lock.c_str(), (lock + ".old").c_str()), 0);
    int fresh = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0664);
    ASSERT_GE(fresh, 0);
    close(fresh);
    LockHolder holder;
    ASSERT_TRUE(holder.hold(lock));
    EXPECT_EQ(find(general_database, "x"), "#-1");
    holder.release();
    EXPECT_NE(debug_text().find("unable to obtain exclusive lock on " + lock + " -- "), std::string::npos);
    EXPECT_EQ(find(general_database, "x"), "1");
    unlink((lock + ".old").c_str());
}

TEST_F(Database, LockFileThatCannotBeOpened) {
    ASSERT_EQ(make(general_database, "x", "1"), 1);
    os_close_database(general_database);
    const std::string lock = base_of(general_database) + ".lck";
    unlink(lock.c_str());
    ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);  // a directory cannot be opened for writing
    os_environment.debug = 0;
    EXPECT_EQ(find(general_database, "x"), "#-1");
    EXPECT_NE(debug_text().find("failure accessing lock file " + lock + " -- "), std::string::npos);
    rmdir(lock.c_str());
}

TEST_F(Database, SettingsReadOncePerProcess) {
    struct Case {
        const char *env;      // PBL_REOPEN_FREQUENCY in the environment, null unset
        const char *tailor;   // as a tailor option, null unset
        int minutes;
    } cases[] = {{nullptr, nullptr, 5}, {"0", nullptr, 0}, {"letters", nullptr, 0},
                 {"-3", nullptr, 5},    {"12x", nullptr, 12}, {nullptr, "7", 7}, {"2", "7", 2}};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(make(general_database, "x", "1"), 1);
    os_close_database(general_database);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "-") + "/" + (c.tailor ? c.tailor : "-"));
        EXPECT_IN_FRESH_PROCESS([&] {
            if (c.env) setenv("PBL_REOPEN_FREQUENCY", c.env, 1);
            if (c.tailor) {
                inst.set_tailor("PBL_REOPEN_FREQUENCY", c.tailor);
                dispose_options(&os_tailor_options);
                os_tailor_options = nullptr;
            }
            if (find(general_database, "x") != "1") return 1;
            // A handle opened an hour ago: reopened unless the frequency is 0.
            os_db_list[general_database].last_open -= 3600;
            if (find(general_database, "x") != "1") return 2;
            std::string text = debug_text();
            std::string line = "PBL db reopen frequency is " + std::to_string(c.minutes) + " minutes";
            if (text.find(line) == std::string::npos) return 3;
            bool reopened = text.find("Need to reopen PBL db (last_open = ") != std::string::npos;
            if (reopened != (c.minutes != 0)) return 4;
            return 0;
        });
    }
}

TEST_F(Database, ExitHandlerSettings) {
    struct Case {
        bool no_handler;
        const char *message;
    } cases[] = {{false, "Setting up exit handler to close PBL databases"},
                 {true, "NOPBLEXITRTN found, not setting up exit handler to close PBL databases"}};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_IN_FRESH_PROCESS([&] {
            os_environment.debug = 0;
            setenv("NOPBLEXITRTN_DEBUG", "yes", 1);
            if (c.no_handler) setenv("NOPBLEXITRTN", "1", 1);
            find(general_database, "x");
            return debug_text().find(c.message) != std::string::npos ? 0 : 1;
        });
    }
}

TEST_F(Database, ReaderSeesAnotherProcessesWrites) {
    std::map<std::string, std::string> model;
    for (int i = 0; i < 50; ++i) {
        std::string name = "k" + std::to_string(i);
        ASSERT_EQ(make(general_database, name, "old" + name), 1);
        model[name] = "old" + name;
    }
    os_close_database(general_database);
    date_back(base_of(general_database));  // times a stamp can tell later writes from
    ASSERT_EQ(find(general_database, "k1"), "oldk1");
    ASSERT_EQ(os_db_list[general_database].status, opened);
    ASSERT_EQ(find(general_database, "k2"), "oldk2");
    EXPECT_EQ(debug_text().find("search_db: reopening PBL db"), std::string::npos) << "an unchanged file is kept open";
    // Another process replaces values and adds enough entries to split blocks.
    int rc = in_child([&] {
        os_close_database(general_database);
        for (int i = 0; i < 50; i += 2)
            if (make(general_database, "k" + std::to_string(i), "new" + std::to_string(i), 1) != 1) return 1;
        for (int i = 0; i < 400; ++i)
            if (make(general_database, "z" + std::to_string(i) + std::string(100, 'p'), "z") != 1) return 2;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < 50; i += 2) model["k" + std::to_string(i)] = "new" + std::to_string(i);
    for (int i = 0; i < 400; ++i) model["z" + std::to_string(i) + std::string(100, 'p')] = "z";
    for (const auto &[name, value] : model) ASSERT_EQ(find(general_database, name), value) << name;
    EXPECT_NE(debug_text().find("search_db: PBL db " + base_of(general_database) + " changed on disk"),
              std::string::npos);
    expect_sound(general_database);
}

// A reader that keeps its handle learns of other processes' changes from
// the change events; a child forked from it reads events of its own and
// never takes the parent's away.
TEST_F(Database, AForkedReaderLeavesTheParentItsChangeEvents) {
    auto long_key = [](int i) { return "z" + std::to_string(i) + std::string(100, 'p'); };
    for (int i = 0; i < 20; ++i) ASSERT_EQ(make(general_database, "k" + std::to_string(i), "old"), 1);
    os_close_database(general_database);
    date_back(base_of(general_database));  // times a stamp can tell later writes from
    for (int round = 0; round < 3; ++round) ASSERT_EQ(find(general_database, "k1"), "old");  // open and watched
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    pid_t reader = fork();
    if (reader == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        for (int i = 0; i < 400; ++i)
            if (find(general_database, long_key(i)) != "z") _exit(2);
        _exit(0);
    }
    ASSERT_GT(reader, 0);
    ASSERT_EQ(in_child([&] {
        for (int i = 0; i < 20; ++i)
            if (make(general_database, "k" + std::to_string(i), "new", 1) != 1) return 1;
        for (int i = 0; i < 400; ++i)  // enough to split blocks
            if (make(general_database, long_key(i), "z") != 1) return 2;
        return 0;
    }), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    close(go[0]);
    close(go[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(find(general_database, "k" + std::to_string(i)), "new") << i;
    for (int i = 0; i < 400; ++i) ASSERT_EQ(find(general_database, long_key(i)), "z") << i;
    expect_sound(general_database);
}

// Whatever changes what a name leads to is seen by the next lookup of a
// reader that keeps its handle: a link on the way swapped to another
// directory (whose lock file is then the one locked), data files replaced
// by rename, and a missing database made by another process.
TEST_F(Database, ChangesOnTheWayToTheFilesAreSeen) {
    const std::string way = inst.table() + "/way";
    std::filesystem::create_directories(way + "/one");
    std::filesystem::create_directories(way + "/two");
    ASSERT_EQ(symlink("one", (way + "/current").c_str()), 0);
    auto name_at = [&](const std::string &base) {
        inst.set_tailor(os_db_list[general_database].name, base);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        os_close_database(general_database);
    };
    auto replace = [](const std::string &from, const std::string &to) {
        for (const char *ext : {".pbl", ".idx"})
            if (rename((from + ext).c_str(), (to + ext).c_str()) != 0) return false;
        return true;
    };
    name_at(way + "/two/db");
    ASSERT_EQ(make(general_database, "x", "two"), 1);
    name_at(way + "/one/db");
    ASSERT_EQ(make(general_database, "x", "one"), 1);
    name_at(way + "/current/db");
    for (int round = 0; round < 3; ++round) ASSERT_EQ(find(general_database, "x"), "one");

    ASSERT_EQ(symlink("two", (way + "/next").c_str()), 0);
    ASSERT_EQ(rename((way + "/next").c_str(), (way + "/current").c_str()), 0);
    EXPECT_EQ(find(general_database, "x"), "two");
    {
        LockHolder holder;
        ASSERT_TRUE(holder.hold(way + "/two/db.lck"));
        EXPECT_EQ(find(general_database, "x"), "#-1");
    }
    for (int round = 0; round < 3; ++round) ASSERT_EQ(find(general_database, "x"), "two");

    ASSERT_EQ(in_child([&] {
        name_at(way + "/one/copy");
        return make(general_database, "x", "copy") == 1 ? 0 : 1;
    }), 0);
    ASSERT_TRUE(replace(way + "/one/copy", way + "/two/db"));
    EXPECT_EQ(find(general_database, "x"), "copy");

    name_at(way + "/two/fresh");
    for (int round = 0; round < 3; ++round) ASSERT_EQ(find(general_database, "x"), "#-1");
    ASSERT_EQ(in_child([&] { return make(general_database, "x", "fresh") == 1 ? 0 : 1; }), 0);
    EXPECT_EQ(find(general_database, "x"), "fresh");
}

TEST_F(Database, ZeroByteDataFileIsNewForUpdate) {
    const std::string base = base_of(general_database);
    for (const char *ext : {".pbl", ".idx"}) close(open((base + ext).c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ(find(general_database, "x"), "#-2");  // a reader cannot use it
    EXPECT_EQ(os_db_list[general_database].status, openerror);
    EXPECT_EQ(make(general_database, "x", "1", 0, 0, /*create=*/false), 1);
    EXPECT_EQ(find(general_database, "x"), "1");
    expect_sound(general_database);
}

TEST_F(Database, CallerHeldContexts) {
    ASSERT_EQ(make(general_database, "x", "1"), 1);
    vstring file = vs(base_of(general_database)), in = vs("x"), value;
    os_status_bits bits;
    os_search_context context;
    os_database_context *ctx = nullptr;
    EXPECT_EQ(os_search_database_r(general_database, &file, nullptr, &in, &value, &bits, search_first, context), -3);
    EXPECT_EQ(os_search_database_r(general_database, nullptr, &ctx, &in, &value, &bits, search_first, context), -3);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(os_search_database_r(general_database, &file, &ctx, &in, &value, &bits, search_first, context), 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->db_status, opened);
    EXPECT_EQ(str(value), "1");
    vstring missing = vs(inst.table() + "/nothing");
    os_database_context *ctx2 = nullptr;
    EXPECT_EQ(os_search_database_r(general_database, &missing, &ctx2, &in, &value, &bits, search_first, context), -1);
    ASSERT_NE(ctx2, nullptr);
    EXPECT_EQ(ctx2->db_status, notexist);
    os_close_database_r(general_database, &ctx);
    os_close_database_r(general_database, &ctx2);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ctx2, nullptr);
}

TEST_F(Database, NamesAndValuesAreDataInMessages) {
    const std::string name = "%s%n%x%s%n";
    EXPECT_EQ(count(key_to_bits_database, name, 1), 1);
    EXPECT_EQ(make(general_database, name, "%n%n"), 1);
    EXPECT_EQ(make(general_database, name, "again"), -2);
    EXPECT_EQ(find(general_database, name), "%n%n");
    const std::string text = debug_text();
    EXPECT_NE(text.find("probe of database " + base_of(key_to_bits_database) + " for \"" + name + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("make_db_entry: error: duplicates not allowed"), std::string::npos);
}

}  // namespace
