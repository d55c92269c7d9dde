// indexed_file_test.cc - the two-key fragment store.
//
// Each case works on a store in a throwaway installation.  The walk is
// checked against a std::set model (the next key is the smallest key of the
// model above the last one returned, whatever was inserted or deleted in
// between); the files are checked by the independent format checkers in
// tools/ (kfcheck.py on every key file, isamcheck.py on the file set when
// present); modes by stat; the lock between processes with fork.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "pbl/pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/pbl.h"
#include "vorl/unixdb/indexed.h"
#include "vorl/util/options.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;
using vorl::test::str;
using vorl::test::vs;

// The record starts zeroed, so bytes past the copied text are 0 and two records built from the
// same arguments compare equal with memcmp. The copies are cut to the field size, but the lengths
// keep the full string size; number also shifts creation_time, so number 2 gives 1700000002.
indexed_record make_record(const std::string &file, const std::string &id, int32_t number = 1) {
    indexed_record r{};
    memcpy(r.filename, file.data(), std::min(file.size(), sizeof r.filename));
    r.filename_length = static_cast<int32_t>(file.size());
    memcpy(r.id, id.data(), std::min(id.size(), sizeof r.id));
    r.id_length = static_cast<int32_t>(id.size());
    r.number = number;
    r.total = 3;
    r.subdir = 7;
    r.creation_time = 1700000000 + number;
    return r;
}

// Goes by filename_length rather than a terminating NUL, because a 34-byte name fills its field
// and leaves no room for one.
std::string file_of(const indexed_record &r) { return std::string(r.filename, size_t(r.filename_length)); }

// Keeps only the permission bits; a path that cannot be examined gives -1, which no real mode
// equals.
int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Holds one store handle and redirects the library's output stream to a trace file, so that a test
// can check both the answers and the messages. Each test opens the store itself, since some need
// it closed or unopenable.
class IndexedFile : public ::testing::Test {
  protected:
    void SetUp() override {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        // Options already loaded would otherwise carry over from an earlier configuration, so they
        // are dropped once the path points into the throwaway installation.
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        saved_output_ = os_environment.output_file;
        os_environment.output_file = fopen(trace_.c_str(), "w");
        ASSERT_NE(os_environment.output_file, nullptr);
        // A forked child leaves through _exit, which does not flush stdio; a message still in a
        // buffer would never reach the trace that the parent reads.
        setvbuf(os_environment.output_file, nullptr, _IONBF, 0);  // children write here too
    }
    void TearDown() override {
        // Tests that have already closed the store pass through here too: closing sets the handle
        // to null, and closing a null handle is accepted.
        os_close_indexed_file(&store_);
        fclose(os_environment.output_file);
        os_environment.output_file = saved_output_;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    // A failed assertion returns from this helper only, so the calling test goes on with a null
    // store_, for which the operations answer false. Tests that open more than once close the
    // store in between.
    void open(const std::string &name) {
        vstring n = vs(name);
        os_open_indexed_file(&store_, &n);
        ASSERT_NE(store_, nullptr) << read_file(trace_);
    }
    bool add(const indexed_record &r) { return os_add_indexed_file(&store_, &r); }
    bool by_file(const std::string &file, indexed_record *out) {
        vstring k = vs(file);
        return os_search_first_index(&store_, &k, out);
    }
    // context is the eight-digit counter that follows the identifier in the second key:
    // "msg-id@host" with "00000001" finds the key "msg-id@host00000001".
    bool by_id(const std::string &id, const char *context, indexed_record *out) {
        vstring k = vs(id);
        return os_search_second_index(&store_, &k, out, context);
    }
    bool remove(const std::string &file) {
        vstring k = vs(file);
        return os_delete_indexed_file(&store_, &k);
    }
    // One step of a walk: the key, or "" at the end.
    bool step(int index, bool first, std::string *key, indexed_record *out = nullptr) {
        indexed_record r;
        vstring k;
        // No position is passed in: first restarts the walk at the smallest key, and otherwise the
        // call goes on from the key that the previous step on this index returned.
        bool ok = os_find_nextkey_index(&store_, &r, &k, index, first ? TRUE : FALSE);
        // Key and record are handed over on success only, so after the end the caller still has
        // the last key returned.
        if (ok) *key = str(k);
        if (ok && out) *out = r;
        return ok;
    }
    std::vector<std::string> walk(int index) {
        std::vector<std::string> keys;
        std::string k;
        for (bool ok = step(index, true, &k); ok; ok = step(index, false, &k)) keys.push_back(k);
        return keys;
    }
    // The trace grows through the whole test, so finding a message shows that it was written at
    // some point before, not that the latest call wrote it.
    std::string trace() {
        fflush(os_environment.output_file);
        return read_file(trace_);
    }
    // Closes the store and runs the checkers on its files.
    void check_files(const std::string &base) {
        // The checkers are separate programs that read the files by name, so the store is closed
        // first. store_ is null afterwards, which is why tests call this as their last step.
        os_close_indexed_file(&store_);
        for (const char *suffix : {".pbl", ".idx1", ".idx2"}) EXPECT_TRUE(pbltest::FileIsSound(base + suffix)) << suffix;
        std::string isamcheck = std::string(VORL_SOURCE_DIR) + "/tools/isamcheck.py";
        if (!exists(isamcheck)) return;
        int status = -1;
        // Error output is merged into the captured text so that a failing checker's own words
        // appear in the test's message.
        std::string out = vorl::test::run_command("python3 '" + isamcheck + "' '" + base + ".pbl' '" + base +
                                                      ".idx1' '" + base + ".idx2' 2>&1",
                                                  &status);
        EXPECT_EQ(status, 0) << out;
    }

    Installation inst_;
    std::string base_ = inst_.table() + "/fragments";
    std::string trace_ = inst_.tmp() + "/trace";
    FILE *saved_output_ = nullptr;
    pblIsamFile_t *store_ = nullptr;
};

// The second index keeps one key per fragment by adding a counter from 00000000 upwards to the
// shared identifier, while the file name alone is the first key.
TEST_F(IndexedFile, FragmentsOfOneIdentifierGetCountedKeys) {
    open(base_);
    const std::string files[] = {"ZZ01.00", "ZZ02.00", "ZZ03.00"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(make_record(files[i], "msg-id@host", i + 1))) << trace();
    EXPECT_EQ(walk(1), (std::vector<std::string>{"msg-id@host00000000", "msg-id@host00000001",
                                                 "msg-id@host00000002"}));
    struct Case {
        const char *context;
        int number;
    } cases[] = {{"00000000", 1}, {"00000001", 2}, {"00000002", 3}};
    for (const auto &c : cases) {
        indexed_record r;
        ASSERT_TRUE(by_id("msg-id@host", c.context, &r)) << c.context;
        indexed_record want = make_record(files[c.number - 1], "msg-id@host", c.number);
        // Comparing whole records works because make_record zeroes what it does not fill; a stray
        // byte in an unused part of a field would also be caught.
        EXPECT_EQ(memcmp(&r, &want, sizeof r), 0) << c.context;  // all 124 bytes come back
        ASSERT_TRUE(by_file(files[c.number - 1], &r));
        EXPECT_EQ(r.number, c.number);
    }
    indexed_record r;
    EXPECT_FALSE(by_id("msg-id@host", "00000003", &r));
    EXPECT_NE(trace().find("os_search_second_index: finding entry failed -- (1003) "), std::string::npos);
    EXPECT_FALSE(by_file("ZZ04.00", &r));
    EXPECT_NE(trace().find("os_search_first_index: finding entry failed -- (1003) "), std::string::npos);
    check_files(base_);
}

TEST_F(IndexedFile, DuplicateFileNameIsRefusedEvenUnderANewIdentifier) {
    open(base_);
    ASSERT_TRUE(add(make_record("ZZ01.00", "first", 1)));
    EXPECT_FALSE(add(make_record("ZZ01.00", "second", 2)));
    EXPECT_FALSE(add(make_record("ZZ01.00", "first", 3)));
    EXPECT_NE(trace().find("os_add_indexed_file: can't insert record, duplicate filename\n"), std::string::npos);
    // A refused record must not leave its second key behind: neither "second00000000" nor
    // "first00000001" may show up here.
    EXPECT_EQ(walk(1), std::vector<std::string>{"first00000000"});
    indexed_record r;
    ASSERT_TRUE(by_file("ZZ01.00", &r));
    EXPECT_EQ(r.number, 1);
    check_files(base_);
}

TEST_F(IndexedFile, LengthsAtAndBeyondTheirFields) {
    open(base_);
    // 34 and 64 bytes are the longest accepted lengths. The second key is then 72 bytes long, the
    // identifier and its eight counter digits.
    const std::string file34(34, 'f'), id64(64, 'i');
    ASSERT_TRUE(add(make_record(file34, id64)));
    indexed_record r;
    ASSERT_TRUE(by_file(file34, &r));
    EXPECT_EQ(file_of(r), file34);
    ASSERT_TRUE(by_id(id64, "00000000", &r));
    EXPECT_EQ(r.id_length, 64);
    EXPECT_EQ(walk(1), std::vector<std::string>{id64 + "00000000"});

    // Lengths that would reach past the record's fields, or are negative,
    // are refused and leave nothing behind; an empty file name has no key.
    struct Case {
        int32_t filename_length, id_length;
    } refused[] = {{35, 4}, {-1, 4}, {4, 65}, {4, -1}, {1000, 1000}, {0, 4}};
    for (const auto &c : refused) {
        indexed_record bad = make_record("ZZ09", "abcd");
        // The lengths are overwritten after a valid record has been built, so the length is the
        // only reason for a refusal.
        bad.filename_length = c.filename_length;
        bad.id_length = c.id_length;
        EXPECT_FALSE(add(bad)) << c.filename_length << " " << c.id_length;
    }
    EXPECT_EQ(walk(0), std::vector<std::string>{file34});
    EXPECT_EQ(walk(1), std::vector<std::string>{id64 + "00000000"});
    check_files(base_);
}

// The key keeps the stated length of 10, but all bytes from the first NUL on are zero: "ZZ01", a
// NUL and "junk!" become "ZZ01" and six NULs, so leftover bytes in the field cannot make two equal
// names differ.
TEST_F(IndexedFile, FileNameKeyStopsAtTheFirstZeroByte) {
    open(base_);
    indexed_record r = make_record("ZZ01", "id");
    r.filename_length = 10;  // "ZZ01" and six bytes beyond its NUL
    memcpy(r.filename + 5, "junk!", 5);
    ASSERT_TRUE(add(r));
    EXPECT_EQ(walk(0), std::vector<std::string>{std::string("ZZ01") + std::string(6, '\0')});
}

TEST_F(IndexedFile, WalkInKeyOrderEndsWithTheMessage) {
    open(base_);
    std::set<std::string> model;
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        // The number varies in width, so the order is by bytes and not by value: "ZZ10.01" comes
        // before "ZZ9.02", in the std::set as in the index.
        std::string name = "ZZ" + std::to_string(rng() % 100000) + ".0" + std::to_string(i % 10);
        // The store refuses a file name it already holds, so a repeated name is skipped to keep
        // model and store alike.
        if (!model.insert(name).second) continue;
        // Seventeen identifiers are shared among up to 300 records, which gives the second index
        // counters well above 0.
        ASSERT_TRUE(add(make_record(name, "id" + std::to_string(i % 17), i)));
    }
    EXPECT_EQ(walk(0), std::vector<std::string>(model.begin(), model.end()));
    EXPECT_NE(trace().find("os_find_nextkey_index: finding entry failed -- (1003) "), std::string::npos);
    std::string k;
    EXPECT_FALSE(step(0, false, &k));  // stays at the end
    for (int index : {-1, 2}) EXPECT_FALSE(step(index, true, &k)) << index;  // only the two indexes
    EXPECT_EQ(walk(1).size(), model.size());
    check_files(base_);
}

// Inserts and deletes between the steps of a walk: each step returns the
// smallest key of the model above the key returned last.
TEST_F(IndexedFile, WalkSurvivesDeletionsAndInsertions) {
    open(base_);
    std::set<std::string> model;
    std::mt19937 rng(11);
    // Only 2000 names are possible, from ZZ10000 to ZZ11999, so later insertions land on both
    // sides of the walk's position and sometimes bring back a deleted key.
    auto name_of = [&] { return "ZZ" + std::to_string(10000 + rng() % 2000); };
    for (int i = 0; i < 400; ++i) {
        std::string n = name_of();
        if (model.insert(n).second) {
            ASSERT_TRUE(add(make_record(n, "id" + n, i)));
        }
    }
    std::string last, key;
    bool more = step(0, true, &key);
    ASSERT_TRUE(more);
    EXPECT_EQ(key, *model.begin());
    int steps = 1;
    while (more) {
        last = key;
        // Delete the key just returned, and now and then its successor.
        ASSERT_TRUE(remove(last));
        model.erase(last);
        // upper_bound compares by value, so it still finds the successor although last itself has
        // just been erased.
        auto next = model.upper_bound(last);
        if (next != model.end() && rng() % 3 == 0) {
            // The store's key is removed before the model's, because *next refers to the set
            // element that the erase destroys.
            ASSERT_TRUE(remove(*next));
            model.erase(next);
        }
        for (int j = 0; j < 2; ++j) {
            std::string n = name_of();
            if (model.insert(n).second) {
                ASSERT_TRUE(add(make_record(n, "id" + n, j)));
            }
        }
        // A name inserted at or below last must not be returned. The keys therefore rise strictly,
        // and with a limited range of names the loop ends although records are added all the time.
        more = step(0, false, &key);
        auto want = model.upper_bound(last);
        ASSERT_EQ(more, want != model.end()) << "after " << last;
        if (more) {
            EXPECT_EQ(key, *want) << "after " << last;
            ++steps;
        }
    }
    // Guards against a walk that passes every comparison but covers too little to mean anything.
    EXPECT_GT(steps, 50);
    check_files(base_);
}

TEST_F(IndexedFile, DeleteRemovesBothKeys) {
    open(base_);
    ASSERT_TRUE(add(make_record("ZZ01", "msg")));
    ASSERT_TRUE(add(make_record("ZZ02", "msg")));
    EXPECT_TRUE(remove("ZZ01"));
    indexed_record r;
    EXPECT_FALSE(by_file("ZZ01", &r));
    EXPECT_FALSE(by_id("msg", "00000000", &r));
    // The remaining fragment keeps its counter 00000001; deleting the one before it does not
    // renumber it.
    ASSERT_TRUE(by_id("msg", "00000001", &r));
    EXPECT_EQ(file_of(r), "ZZ02");
    EXPECT_FALSE(remove("ZZ01"));
    EXPECT_NE(trace().find("os_delete_indexed_file: finding entry failed -- (1003) "), std::string::npos);
    // The freed counter is taken again by the next fragment of the identifier.
    ASSERT_TRUE(add(make_record("ZZ03", "msg")));
    EXPECT_EQ(walk(1), (std::vector<std::string>{"msg00000000", "msg00000001"}));
    check_files(base_);
}

TEST_F(IndexedFile, OneStoreUnderEveryName) {
    inst_.set_tailor("VORL_FRAGMENT_STORE", base_);
    // SetUp dropped the options before this setting existed; they are dropped again so that the
    // new entry is seen when the name is looked up.
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    open(base_);
    ASSERT_TRUE(add(make_record("ZZ01", "a")));
    os_close_indexed_file(&store_);
    EXPECT_EQ(store_, nullptr);
    for (const char *f : {".pbl", ".idx1", ".idx2"}) EXPECT_EQ(mode_of(base_ + f), 0664) << f;
    EXPECT_FALSE(exists(base_ + ".pbl.pbl"));

    const std::string names[] = {base_ + ".pbl", "VORL_FRAGMENT_STORE"};
    for (int i = 0; i < 2; ++i) {
        open(names[i]);
        indexed_record r;
        EXPECT_TRUE(by_file("ZZ01", &r)) << names[i];
        // Each spelling adds a fragment to identifier "a", so the counters 00000001 and 00000002
        // appear in the final walk only if all names lead to the same files.
        ASSERT_TRUE(add(make_record("ZZ0" + std::to_string(i + 2), "a"))) << names[i];
        os_close_indexed_file(&store_);
    }
    open(base_);
    EXPECT_EQ(walk(1), (std::vector<std::string>{"a00000000", "a00000001", "a00000002"}));
    check_files(base_);
}

TEST_F(IndexedFile, OpenFailureIsReportedWithTheNameAsData) {
    // The name holds printf conversions, which must come out unchanged in the message. The open
    // helper is not used because it asserts success.
    std::string name = inst_.root() + "/missing-dir/%s%n%d";
    vstring n = vs(name);
    os_open_indexed_file(&store_, &n);
    EXPECT_EQ(store_, nullptr);
    EXPECT_NE(trace().find("os_open_indexed_file: opening database " + name + ".pbl failed -- ("),
              std::string::npos)
        << trace();
}

// Covers both a handle that is null and, at the end, a null pointer to the handle.
TEST_F(IndexedFile, NullHandleAnswersFalse) {
    indexed_record r = make_record("ZZ01", "a");
    vstring k = vs("ZZ01");
    EXPECT_FALSE(os_add_indexed_file(&store_, &r));
    EXPECT_FALSE(os_search_first_index(&store_, &k, &r));
    EXPECT_FALSE(os_search_second_index(&store_, &k, &r, "00000000"));
    EXPECT_FALSE(os_find_nextkey_index(&store_, &r, &k, 0, TRUE));
    EXPECT_FALSE(os_delete_indexed_file(&store_, &k));
    os_close_indexed_file(&store_);
    os_close_indexed_file(nullptr);
    EXPECT_FALSE(os_add_indexed_file(nullptr, &r));
}

// Every change is on disk when the call returns: a process that ends
// without closing loses nothing.
TEST_F(IndexedFile, ChangesSurviveAnExitWithoutClose) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vstring n = vs(base_);
        pblIsamFile_t *h = nullptr;
        os_open_indexed_file(&h, &n);
        indexed_record a = make_record("ZZ01", "x"), b = make_record("ZZ02", "x");
        bool ok = h && os_add_indexed_file(&h, &a) && os_add_indexed_file(&h, &b);
        vstring k = vs("ZZ01");
        ok = ok && os_delete_indexed_file(&h, &k);
        // Leaves without closing the handle or running destructors, so the parent finds only what
        // the calls themselves had written.
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    open(base_);
    EXPECT_EQ(walk(0), std::vector<std::string>{"ZZ02"});
    // The second fragment keeps counter 1 after the first is deleted, which shows that both
    // additions and the deletion reached the files.
    EXPECT_EQ(walk(1), std::vector<std::string>{"x00000001"});
    check_files(base_);
}

// Takes the lock in a child process; its exit status tells whether it got it.
bool child_gets_lock(const std::string &base) {
    pid_t child = fork();
    if (child == 0) {
        vstring b = vs(base);
        os_indexed_lock *l = nullptr;
        bool got = os_get_lock(&b, &l);
        os_free_lock(&l);
        // _exit keeps the child from running the rest of the test program; the result travels back
        // as the exit status.
        _exit(got ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(IndexedFile, LockFileExcludesOtherProcesses) {
    vstring b = vs(base_);
    os_indexed_lock *lock = nullptr;
    ASSERT_TRUE(os_get_lock(&b, &lock));
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(mode_of(base_ + ".lck"), 0664);
    EXPECT_FALSE(child_gets_lock(base_));
    // The message comes from the child, which shares the parent's unbuffered trace stream.
    EXPECT_NE(trace().find("unable to obtain exclusive lock on " + base_ + ".lck -- "), std::string::npos);
    os_free_lock(&lock);
    EXPECT_EQ(lock, nullptr);
    // The first call set the pointer to null, and freeing again must then do nothing.
    os_free_lock(&lock);
    // Success now shows that the earlier refusal was due to the parent's lock and not to the
    // child's own setup.
    EXPECT_TRUE(child_gets_lock(base_));

    vstring bad = vs(inst_.root() + "/missing-dir/x");
    EXPECT_FALSE(os_get_lock(&bad, &lock));
    EXPECT_EQ(lock, nullptr);
    EXPECT_NE(trace().find("failure accessing lock file " + inst_.root() + "/missing-dir/x.lck -- "),
              std::string::npos);
}

}  // namespace
