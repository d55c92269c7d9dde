// database_walk_test.cc - a walk of a keyed database against the root
// searches it stands for.
//
// Oracle: the first-root search and then next-root searches, one after the
// other until one finds nothing, on the same database; the walk must hand
// out exactly what they find, in their order, with the same result for a
// missing or unreadable database, and leave the thread's position where
// they would.

#include <stdio.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/pbl.h"
#include "vorl/pbl_isam.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::big;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

struct Found {
    std::string name, value;
    os_status_bits bits;
    bool operator==(const Found &) const = default;
};

void PrintTo(const Found &f, std::ostream *os) { *os << '"' << f.name << "\" (" << f.value.size() << " bytes)"; }

class DatabaseWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        p_thread_set_mutex();
        for (os_databases db : {mailcrib_user_database, directory_database, general_database})
            inst.set_tailor(os_db_list[db].name, inst.table() + "/" + os_db_list[db].name);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    void TearDown() override {
        for (int db = 0; db < OS_DB_LIST_SIZE; ++db) os_close_database(static_cast<os_databases>(db));
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }

    void add(os_databases db, const std::string &name, const std::string &value, os_status_bits bits = 0) {
        vstring n = vs(name);
        bigvstring v = big(value);
        ASSERT_EQ(os_bigmake_database_entry(db, &n, &v, TRUE, 0, bits != 0, bits), 1) << name;
    }

    // What the root searches find; *rc gets the result of the last one.
    static std::vector<Found> searched(os_databases db, const std::string &root, int *rc, size_t limit = SIZE_MAX) {
        std::vector<Found> out;
        os_search_context context;
        for (os_search_types mode = search_first_root; out.size() < limit; mode = search_next_root) {
            vstring name = vs(root);
            auto value = std::make_unique<bigvstring>();
            os_status_bits bits = 0;
            *rc = os_bigsearch_database(db, &name, value.get(), &bits, mode, context);
            if (*rc != 1) break;
            out.push_back({str(name), str(*value), bits});
        }
        return out;
    }

    struct Walked {
        std::vector<Found> found;
        size_t limit;
    };
    static int visit(void *arg, const char *name, int nlen, const char *value, int vlen, os_status_bits bits) {
        auto *w = static_cast<Walked *>(arg);
        w->found.push_back({std::string(name, static_cast<size_t>(nlen)), std::string(value, static_cast<size_t>(vlen)), bits});
        return w->found.size() < w->limit;
    }
    static std::vector<Found> walked(os_databases db, const std::string &root, int *rc, size_t limit = SIZE_MAX) {
        Walked w{{}, limit};
        vstring r = vs(root);
        *rc = os_walk_database(db, &r, visit, &w);
        return w.found;
    }

    // The walk and the searches agree on root.
    static void expect_same(os_databases db, const std::string &root) {
        int search_rc = 0, walk_rc = 0;
        std::vector<Found> want = searched(db, root, &search_rc);
        std::vector<Found> got = walked(db, root, &walk_rc);
        EXPECT_EQ(got, want) << "root \"" << root << "\"";
        EXPECT_EQ(walk_rc, want.empty() ? (search_rc < 0 ? search_rc : 0) : 1) << "root \"" << root << "\"";
    }

    Installation inst;
};

// Many keys over several leaves: names that begin other names, names that
// end in digits (the root "c0" must not find "c" through its counter),
// upper case folded, status words, bytes above 127, a value longer than
// a leaf item holds.
TEST_F(DatabaseWalk, GivesWhatTheRootSearchesGive) {
    std::mt19937 rng(7);
    std::vector<std::string> names = {"c", "c0", "c00", "c1", "ab", "abc", "abd", "Abe", "z", "zz", "\xe9t\xe9"};
    for (int i = 0; i < 3000; ++i) {
        std::string n;
        for (int k = 0, len = 1 + static_cast<int>(rng() % 12); k < len; ++k) n += static_cast<char>('a' + rng() % 26);
        names.push_back(n + std::to_string(i));
    }
    for (size_t i = 0; i < names.size(); ++i)
        add(mailcrib_user_database, names[i], i % 7 == 0 ? std::string(8000, 'v') : "value " + names[i],
            i % 5 == 0 ? static_cast<os_status_bits>(i + 1) : 0);
    const char *roots[] = {"", "a", "ab", "abc", "c", "c0", "c00", "c000", "ABE", "m", "zz", "zzz", "{", "\xe9", "\xff"};
    for (const char *root : roots) expect_same(mailcrib_user_database, root);
    // Again with a block cache far smaller than the files, so that the
    // walk reads most leaves past it (each case runs in its own process).
    pblKfInit(8);
    for (const char *root : roots) expect_same(mailcrib_user_database, root);
}

// Enough records for a level of index blocks between the main file's root
// and the leaves' parents, written straight into the key files (in the
// layer's layout: the key with its counter digits, a 4-byte status word
// and the value) since the layer flushes after every entry; then a third
// deleted, some of them written again (their new main keys at the end of
// the main file) and some values replaced, so that main keys no longer lie
// evenly in their leaves and the parents' separators are those of earlier
// contents.  The walk must still find each record, with a cache of any size.
TEST_F(DatabaseWalk, FindsEveryRecordAfterDeletionsAndRewrites) {
    add(mailcrib_user_database, "first", "first value");
    os_close_database(mailcrib_user_database);
    const std::string base = inst.table() + std::string("/") + os_db_list[mailcrib_user_database].name;
    const std::string index = base + ".idx";
    const char *index_name = index.c_str();
    const int no_duplicates = 0;
    pblIsamFile_t *file = pblIsamOpen((base + ".pbl").c_str(), 1, nullptr, 1, &index_name, &no_duplicates);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(pblIsamStartTransaction(1, &file), 0);
    auto key_of = [](const std::string &name) { return name + "00000000"; };
    auto put = [&](const std::string &name, const std::string &value) {
        const std::string key = key_of(name), list = std::string(1, static_cast<char>(key.size())) + key;
        const std::string record = std::string(4, '\0') + value;
        return pblIsamInsert(file, list.data(), static_cast<int>(list.size()), record.data(),
                             static_cast<long>(record.size()));
    };
    auto find = [&](const std::string &name) {
        const std::string key = key_of(name);
        char found[256];
        return pblIsamFind(file, PBL_ISAM_FIND_EQUAL, 0, key.data(), static_cast<int>(key.size()), found) >= 0;
    };
    std::mt19937 rng(11);
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        std::string n;
        for (int k = 0, len = 3 + static_cast<int>(rng() % 8); k < len; ++k) n += static_cast<char>('a' + rng() % 26);
        names.push_back(n + std::to_string(i));
        ASSERT_EQ(put(names.back(), std::string(100 + rng() % 100, static_cast<char>('a' + i % 26))), 0) << i;
    }
    for (size_t i = 0; i < names.size(); i += 3) {
        ASSERT_TRUE(find(names[i])) << names[i];
        ASSERT_EQ(pblIsamDelete(file), 0) << names[i];
        if (i % 2 == 0) {
            ASSERT_EQ(put(names[i], "again " + names[i]), 0) << names[i];
        }
    }
    for (size_t i = 1; i < names.size(); i += 5) {
        if (i % 3 == 0) continue;  // deleted
        ASSERT_TRUE(find(names[i])) << names[i];
        const std::string record = std::string(4, '\0') + "replaced " + names[i];
        ASSERT_EQ(pblIsamUpdateData(file, record.data(), static_cast<long>(record.size())),
                  static_cast<long>(record.size()));
    }
    ASSERT_EQ(pblIsamCommit(1, &file, 0), 0);
    ASSERT_EQ(pblIsamClose(file), 0);
    const char *roots[] = {"", "a", "ab", "first", "m", "q", "zz", "zzzz"};
    for (const char *root : roots) expect_same(mailcrib_user_database, root);
    pblKfInit(8);
    for (const char *root : roots) expect_same(mailcrib_user_database, root);
}

// Duplicates of a name in the database that keeps them, and a root that
// ends just where their counters begin.
TEST_F(DatabaseWalk, GivesDuplicatesInCounterOrder) {
    for (int i = 0; i < 12; ++i) add(directory_database, "dup", "copy " + std::to_string(i));
    for (const char *name : {"du", "dupe", "dup0", "e"}) add(directory_database, name, name);
    for (const char *root : {"", "du", "dup", "dup0", "dupe"}) expect_same(directory_database, root);
}

TEST_F(DatabaseWalk, MissingAndUnreadableDatabasesAsTheSearches) {
    expect_same(general_database, "");  // no data file: -1
    const std::string base = inst.table() + std::string("/") + os_db_list[general_database].name;
    for (const char *ext : {".pbl", ".idx"}) {
        FILE *f = fopen((base + ext).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("this is not a key file\n", f);
        fclose(f);
    }
    int rc = 0;
    EXPECT_TRUE(walked(general_database, "", &rc).empty());
    EXPECT_EQ(rc, -2);
    expect_same(general_database, "");
}

// A walk stopped by its visitor leaves the position on the entry it stopped
// at, so that a next-root search goes on from there; a walk that ran to
// the end leaves none.
TEST_F(DatabaseWalk, LeavesTheSearchPositionAsTheSearchesWould) {
    for (const char *name : {"a1", "a2", "a3", "a4", "b1"}) add(mailcrib_user_database, name, name);
    int rc = 0;
    std::vector<Found> first = walked(mailcrib_user_database, "a", &rc, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(rc, 1);
    vstring name = vs("a");
    auto value = std::make_unique<bigvstring>();
    os_search_context context;
    ASSERT_EQ(os_bigsearch_database(mailcrib_user_database, &name, value.get(), nullptr, search_next_root, context), 1);
    EXPECT_EQ(str(name), "a3");
    EXPECT_EQ(walked(mailcrib_user_database, "a", &rc).size(), 4u);
    name = vs("a");
    ASSERT_EQ(os_bigsearch_database(mailcrib_user_database, &name, value.get(), nullptr, search_next_root, context), 1);
    EXPECT_EQ(str(name), "a1");  // no position: from the first again
}

}  // namespace
