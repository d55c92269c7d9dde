// pbl_model_test.cc - randomized operation sequences against a std::multimap.
//
// Inserts (keys of 1 to 255 bytes drawn from a pool with shared prefixes
// and many duplicates; data of 0, 1, 1024, 1025, 4083 and 5000 bytes and
// random small sizes), then deletes, updates and mixed phases.  After every
// phase the whole file read in key order must equal the model, and the
// independent checker must pass the file on disk.  The find modes and
// absolute moves are checked against the model's bounds; a rolled-back
// outer transaction must leave the records as they were.

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pbl_fixture.h"
#include "support/testkit.h"
#include "vorl/pbl.h"

namespace {

using namespace pbltest;

// Keys sorted by length first, then by bytes: not byte order, so prefix
// compression meets neighbours that share little.
int lengthFirst(const void *a, size_t alen, const void *b, size_t blen) {
    // Length settles the order before any byte is looked at: "b" sorts before "aa", where byte
    // order has it the other way round.
    if (alen != blen) return alen < blen ? -1 : 1;
    // Equal lengths of 0 are equal keys; memcmp is skipped there because the pointers of empty
    // keys may be null.
    return alen == 0 ? 0 : memcmp(a, b, alen);
}

// The same order for the model's multimap. It calls lengthFirst itself, so the file and the model
// cannot drift apart in how they sort.
struct LengthFirstLess {
    bool operator()(const std::string &a, const std::string &b) const {
        return lengthFirst(a.data(), a.size(), b.data(), b.size()) < 0;
    }
};

// Applies each operation to a key file and to a multimap, then compares the two. Less and the
// compare function must describe one order: std::less goes with nullptr, LengthFirstLess with
// lengthFirst.
template <class Less>
class ModelRun {
  public:
    using Map = std::multimap<std::string, std::string, Less>;

    // The seed fixes the whole run. A failed creation leaves kf_ null, which the tests check
    // through kf(), since a constructor cannot use ASSERT.
    ModelRun(const std::string &path, uint32_t seed, pblCompareFunction compare = nullptr)
        : path_(path), rng_(seed), compare_(compare) {
        kf_ = pblKfCreate(path.c_str(), nullptr);
        EXPECT_NE(kf_, nullptr) << pbl_errno;
        if (kf_ != nullptr) pblKfSetCompareFunction(kf_, compare);
        // With 400 pool keys and nine of ten inserts drawing on them, 6000 inserts give about 13
        // records per pool key.
        for (int i = 0; i < 400; ++i) pool_.push_back(newKey());
    }
    ~ModelRun() {
        if (kf_ != nullptr) pblKfClose(kf_);
    }

    pblKeyFile *kf() { return kf_; }
    Map &model() { return model_; }

    std::string newKey() {
        static const char *stems[] = {"", "a", "abc", "abd", "zz", "prefix-shared-by-many/"};
        std::string k = stems[rng_() % 6];
        size_t len = 1 + rng_() % 255;
        if (rng_() % 8 == 0) len = 255;
        while (k.size() < len) k += char("aab\x01\xff"[rng_() % 5]);
        // Cuts a stem longer than the wanted length: the 22-byte stem with len 5 becomes "prefi".
        k.resize(len);
        return k;
    }
    // One key in ten is fresh and is not added to the pool, so it seldom gets duplicates.
    std::string key() { return rng_() % 10 == 0 ? newKey() : pool_[rng_() % pool_.size()]; }
    std::string data() {
        static const size_t sizes[] = {0, 1, 1024, 1025, 4083, 5000};
        size_t n = rng_() % 3 == 0 ? sizes[rng_() % 6] : rng_() % 300;
        return dataFor(n, rng_());
    }

    // The model changes only after the file accepted the record. multimap::emplace puts a
    // duplicate after its equals, so the file is held to the same order among equal keys.
    void insertOne() {
        std::string k = key(), d = data();
        ASSERT_EQ(insert(kf_, k, d), 0) << pbl_errno;
        model_.emplace(k, d);
    }

    // Positions the file on a random record of the model.
    typename Map::iterator positionRandom() {
        // Needs a model that is not empty. lower_bound lands on the pool key or, when it is gone,
        // on the next greater one; past the end it wraps to the first record.
        auto it = model_.lower_bound(pool_[rng_() % pool_.size()]);
        if (it == model_.end()) it = model_.begin();
        auto first = model_.lower_bound(it->first);
        long offset = long(std::distance(first, it));
        EXPECT_GE(pblKfFind(kf_, 2, it->first.data(), int(it->first.size()), nullptr, nullptr), 0);
        if (offset > 0) {
            EXPECT_GE(pblKfGetRel(kf_, offset, nullptr, nullptr), 0) << pbl_errno;
        }
        return it;
    }

    // Deletion acts on the file's current record, so positionRandom must come directly before it.
    // Erasing by iterator removes that one duplicate and leaves its equals.
    void deleteOne() {
        if (model_.empty()) return;
        auto it = positionRandom();
        ASSERT_EQ(pblKfDelete(kf_), 0) << pbl_errno;
        model_.erase(it);
    }

    void updateOne() {
        if (model_.empty()) return;
        auto it = positionRandom();
        std::string d = rng_() % 4 == 0 ? dataFor(it->second.size(), rng_()) : data();
        ASSERT_EQ(pblKfUpdate(kf_, d.data(), long(d.size())), 0) << pbl_errno;
        // An update of equal length keeps its place among the duplicates; any other length moves
        // the record behind them. Data of sizes 1, 2, 3 with the first updated to size 5 reads 2,
        // 3, 5.
        if (d.size() == it->second.size()) {
            it->second = d;
        } else {
            // The key is copied first because erase destroys the node that holds it.
            std::string k = it->first;
            model_.erase(it);
            model_.emplace(k, d);
        }
    }

    // The three weights share out the draws: 3, 2, 2 give r from 0 to 6, with 0-2 inserting, 3-4
    // deleting and 5-6 updating. Their sum must not be 0. The failure test is in the loop because
    // a failed ASSERT leaves only the helper it stands in.
    void operations(int count, int inserts, int deletes, int updates) {
        int total = inserts + deletes + updates;
        for (int i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i) {
            int r = int(rng_() % uint32_t(total));
            if (r < inserts) insertOne();
            else if (r < inserts + deletes) deleteOne();
            else updateOne();
        }
    }

    // The file in key order equals the model, and the disk image is sound.
    void verify() {
        ASSERT_TRUE(SameRecords(scan(kf_), Records(model_.begin(), model_.end())));
        // The checker reads the file by its path, so the changes have to be flushed first.
        ASSERT_EQ(pblKfFlush(kf_), 0) << pbl_errno;
        EXPECT_TRUE(FileIsSound(path_, compare_ != nullptr));
    }

    // The compare function is given to the new handle again before any use. If the open fails, kf_
    // is null and the destructor closes nothing.
    void reopen() {
        ASSERT_EQ(pblKfClose(kf_), 0) << pbl_errno;
        kf_ = pblKfOpen(path_.c_str(), 1, nullptr);
        ASSERT_NE(kf_, nullptr) << pbl_errno;
        pblKfSetCompareFunction(kf_, compare_);
    }

    // Lets a test draw from the same generator, so its probes too depend on the seed alone.
    std::mt19937 &rng() { return rng_; }

  private:
    std::string path_;
    std::mt19937 rng_;
    pblCompareFunction compare_;
    pblKeyFile *kf_ = nullptr;
    std::vector<std::string> pool_;
    Map model_;
};

using ByteRun = ModelRun<std::less<std::string>>;

// dir is declared before path because the initializer of path uses it.
class PblModel : public ::testing::Test {
  protected:
    vorl::test::TempDir dir;
    std::string path = dir.file("m.idx");
};

TEST_F(PblModel, PhasesOfInsertsDeletesAndUpdatesAgree) {
    ByteRun run(path, 1);
    ASSERT_NE(run.kf(), nullptr);
    // Roughly: 6000 records, 3500 after the deletes, the same after the updates, about 4200 after
    // the mixed phase, then some 200 for the final loop to remove.
    struct Phase {
        int count, inserts, deletes, updates;
    } phases[] = {{6000, 1, 0, 0}, {2500, 0, 1, 0}, {2500, 0, 0, 1}, {5000, 3, 2, 2}, {4000, 0, 1, 0}};
    for (const auto &p : phases) {
        run.operations(p.count, p.inserts, p.deletes, p.updates);
        ASSERT_FALSE(HasFatalFailure());
        run.verify();
        run.reopen();
        ASSERT_FALSE(HasFatalFailure());
    }
    // Delete everything: the file is empty again and still sound.
    while (!run.model().empty() && !HasFatalFailure()) run.deleteOne();
    run.verify();
}

TEST_F(PblModel, SmallCacheEvictsAndStillAgrees) {
    pblKfInit(8);  // 16 buffers with one file open
    ByteRun run(path, 2);
    ASSERT_NE(run.kf(), nullptr);
    run.operations(4000, 1, 0, 0);
    run.verify();
    run.operations(4000, 2, 2, 1);
    run.verify();
    EXPECT_LE(pblKfInit(0), 16 + 2);
    // pblKfInit takes no file handle, so the small cache would otherwise stay in force for later
    // tests in the process.
    pblKfInit(2048);
}

// The template argument and the function must be passed as a pair; verify() also tells the checker
// that a compare function is set.
TEST_F(PblModel, OtherComparisonOrderAgrees) {
    ModelRun<LengthFirstLess> run(path, 3, lengthFirst);
    ASSERT_NE(run.kf(), nullptr);
    run.operations(5000, 1, 0, 0);
    run.verify();
    run.operations(5000, 2, 2, 1);
    run.verify();
}

TEST_F(PblModel, FindModesAgreeWithTheModelsBounds) {
    ByteRun run(path, 4);
    ASSERT_NE(run.kf(), nullptr);
    run.operations(3000, 1, 0, 0);
    run.operations(800, 0, 1, 0);
    auto &m = run.model();
    // The record each mode must find, or end() for none.
    auto expected = [&](int mode, const std::string &k) {
        // With keys a, b, b, d and k = b, modes 2 to 7 give first b, last b, last b, d, first b,
        // a. With k = c they give none, none, d, d, last b, last b.
        auto lo = m.lower_bound(k), hi = m.upper_bound(k);
        bool equal = lo != hi;
        auto last = [&](auto it) { return it == m.begin() ? m.end() : std::prev(it); };
        switch (mode) {
            case 2: return equal ? lo : m.end();
            case 3: return equal ? std::prev(hi) : m.end();
            case 4: return equal ? std::prev(hi) : hi;
            case 5: return hi;
            case 6: return equal ? lo : last(lo);
            default: return last(lo);  // 7
        }
    };
    // Checks the found record and its neighbours against the model.
    auto neighbours = [&](auto it) {
        // Data, not keys, is compared, so a find that stops on the wrong duplicate is noticed. At
        // either end of the file the list has one item fewer.
        std::vector<std::string> want;
        if (it != m.begin()) want.push_back(std::prev(it)->second);
        want.push_back(it->second);
        if (std::next(it) != m.end()) want.push_back(std::next(it)->second);
        return want;
    };
    pblKeyFile *kf = run.kf();
    for (int probe = 0; probe < 600; ++probe) {
        std::string k = probe % 3 == 0 ? run.newKey() : run.key();
        for (int mode = 1; mode <= 7; ++mode) {
            std::string found;
            long n = find(kf, mode, k, &found);
            // Mode 1 may stop on any duplicate, so only presence and the key are checked.
            if (mode == 1) {
                ASSERT_EQ(n >= 0, m.count(k) > 0) << k;
                if (n >= 0) {
                    ASSERT_EQ(found, k);
                }
                continue;
            }
            auto it = expected(mode, k);
            if (it == m.end()) {
                ASSERT_EQ(n, -1) << "mode " << mode;
                ASSERT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
                continue;
            }
            ASSERT_GE(n, 0) << "mode " << mode << " errno " << pbl_errno;
            ASSERT_EQ(found, it->first) << "mode " << mode;
            std::vector<std::string> got;
            // Moving back from the first record must fail and leave the position alone, as the
            // found record is read from it just below.
            if (it == m.begin()) {
                ASSERT_EQ(pblKfGetRel(kf, -1, nullptr, nullptr), -1);
            } else {
                ASSERT_GE(pblKfGetRel(kf, -1, nullptr, nullptr), 0);
                got.push_back(readCurrent(kf, long(std::prev(it)->second.size())));
                ASSERT_GE(pblKfGetRel(kf, 1, nullptr, nullptr), 0);
            }
            got.push_back(readCurrent(kf, n));
            long next = pblKfGetRel(kf, 1, nullptr, nullptr);
            if (next >= 0) got.push_back(readCurrent(kf, next));
            ASSERT_EQ(got, neighbours(it)) << "mode " << mode;
        }
    }
    // Absolute positions from both ends.
    std::vector<std::pair<std::string, std::string>> all(m.begin(), m.end());
    long size = long(all.size());
    for (int probe = 0; probe < 200; ++probe) {
        // With 10 records, at runs from -1 to 10 and at - size from -11 to 0. Negative positions
        // count from the end: -1 is index 9, while -11 and 10 lie outside and must fail.
        long at = long(run.rng()() % uint32_t(size + 2)) - 1;
        for (long abs : {at, at - size}) {
            unsigned char key[PBLKEYLENGTH];
            int keylen = 0;
            long n = pblKfGetAbs(kf, abs, key, &keylen);
            long index = abs >= 0 ? abs : size + abs;
            if (index < 0 || index >= size) {
                ASSERT_EQ(n, -1) << abs;
                continue;
            }
            ASSERT_EQ(std::string(reinterpret_cast<char *>(key), size_t(keylen)), all[size_t(index)].first) << abs;
            ASSERT_EQ(readCurrent(kf, n), all[size_t(index)].second);
        }
    }
}

TEST_F(PblModel, RolledBackOuterTransactionChangesNothing) {
    ByteRun run(path, 5);
    ASSERT_NE(run.kf(), nullptr);
    run.operations(3000, 1, 0, 0);
    run.verify();
    Records before = scan(run.kf());
    // Taken after verify() has flushed, so the image holds every record inserted so far.
    std::string disk = vorl::test::read_file(path);
    ASSERT_EQ(pblKfStartTransaction(run.kf()), 0);
    auto saved = run.model();
    run.operations(1500, 2, 2, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(SameRecords(scan(run.kf()), records(run.model())));
    EXPECT_EQ(pblKfCommit(run.kf(), 1), 1);
    // The model has no rollback of its own; without this copy verify() would compare against the
    // abandoned changes.
    run.model() = saved;
    EXPECT_TRUE(SameRecords(scan(run.kf()), before));
    run.verify();
    // Only free-marked blocks appended at the end may differ on disk.
    std::string after = vorl::test::read_file(path);
    ASSERT_GE(after.size(), disk.size());
    EXPECT_TRUE(after.compare(0, disk.size(), disk) == 0);
    // Steps block by block through whatever was appended and looks at the first byte, which holds
    // the block's level.
    for (size_t at = disk.size(); at < after.size(); at += PBLDATASIZE)
        EXPECT_EQ(static_cast<unsigned char>(after[at]), PBL_LEVEL_FREE);
}

// The weights let the file grow to about 40000 records, then 50000, and shrink to about 45000.
TEST_F(PblModel, HundredThousandOperations) {
    ByteRun run(path, 6);
    ASSERT_NE(run.kf(), nullptr);
    run.operations(40000, 1, 0, 0);
    run.verify();
    run.operations(40000, 2, 1, 1);
    run.verify();
    run.operations(20000, 1, 2, 1);
    run.verify();
}

}  // namespace
