// keyfile_bench.cc - key files against general-purpose embedded stores.
//
// Every case runs for our key files (CASE/vorl) and for each peer built in
// (CASE/bdb, CASE/lmdb, CASE/sqlite, CASE/gdbm), one after the other in one
// program run, on the same records (keyfile_bench_data.h) in the same
// order, with the same durability (keyfile_bench_stores.h).  Each case runs
// once, timed on the wall clock; setting up its files is not timed.
//
//   insert_random, insert_sorted   txnN (200,000) inserts in one
//                                  transaction into a new store, committed
//                                  and on the disk; the file_bytes counter
//                                  is the size of the data files afterwards
//   insert_random_durable,         10,000 inserts into a new store, each
//   insert_sorted_durable          its own transaction on the disk
//   lookup_warm                    n (1 M) lookups in shuffled order after
//                                  one untimed pass has filled the caches
//   lookup_cold                    opening the store and n lookups (nothing
//                                  is dropped from the system's cache; the
//                                  store's own cache is empty)
//   prefix_scan                    1000 walks over all keys with a given
//                                  4-byte prefix (about 244 records each at
//                                  1 M), after one untimed pass (not gdbm)
//   delete_half                    deleting half of the records that
//                                  insert_random put in, in shuffled order,
//                                  in one transaction, committed and on
//                                  the disk
//
// The lookups and scans read a store of all n records in generation
// order, built untimed; delete_half works on a copy of the store that
// insert_random made.  Either is built on first need when its maker did
// not run.  A case whose store fails, or that finds other records than
// the input holds, ends with an error instead of a time.  Scratch files go
// to a directory under $TMPDIR (else /tmp) that is removed at the end.

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "keyfile_bench_data.h"
#include "keyfile_bench_stores.h"

namespace kfbench {
namespace {

// Stores kept for the cases that read or delete: per peer, "full" (all n
// records, built untimed) and "txn" (the store insert_random made).
std::map<std::string, std::string> &keptDirs() {
    static std::map<std::string, std::string> dirs;
    return dirs;
}

// Puts records in a new store: the given ones in that order, else the
// first count in generation order.  oneTxn: in one transaction (the timed
// form), else the store's fastest untimed way.
template <class S>
bool load(S &s, const std::string &dir, size_t count, const std::vector<uint32_t> *order, bool oneTxn) {
    const Dataset &d = dataset();
    bool txn = oneTxn || !S::kBuildPerInsert;
    bool ok = s.create(dir, Mode::bulk) && (!txn || s.begin());
    for (size_t i = 0; ok && i < count; ++i) {
        uint32_t r = order ? (*order)[i] : uint32_t(i);
        ok = s.put(d.key(r), d.value(r));
    }
    ok = ok && (!txn || s.commit());
    return s.close() && ok;
}

// The kept store of a kind, built on first need; null when that fails.
template <class S>
const std::string *keptDir(const char *kind, size_t count) {
    std::string tag = std::string(S::kName) + "-" + kind;
    auto &dirs = keptDirs();
    if (auto it = dirs.find(tag); it != dirs.end()) return &it->second;
    std::string dir = freshDir(tag);
    S s;
    if (!load(s, dir, count, nullptr, false)) return nullptr;
    return &(dirs[tag] = dir);
}

template <class S>
const std::string *fullStore() { return keptDir<S>("full", dataset().n); }

template <class S>
const std::string *txnStore() { return keptDir<S>("txn", dataset().txnN); }

void finishRecords(benchmark::State &state, size_t records) {
    state.SetItemsProcessed(int64_t(records));
    state.counters["records"] = double(records);
}

template <class S, bool sorted>
void insertBulk(benchmark::State &state) {
    const Dataset &d = dataset();
    std::string dir = freshDir(std::string(S::kName) + "-insert");
    bool ok = false;
    for (auto _ : state) {
        S s;
        ok = load(s, dir, d.txnN, sorted ? &d.txnSorted : nullptr, true);
    }
    if (!ok) return state.SkipWithError("insert failed");
    finishRecords(state, d.txnN);
    state.counters["file_bytes"] = double(dataBytes(dir, S::kStem));
    std::string tag = std::string(S::kName) + "-txn";
    if (!sorted && !keptDirs().count(tag)) keptDirs()[tag] = dir;
    else removeDir(dir);
}

template <class S, bool sorted>
void insertDurable(benchmark::State &state) {
    const Dataset &d = dataset();
    const std::vector<uint32_t> &order = sorted ? d.durableSorted : d.durableRandom;
    std::string dir = freshDir(std::string(S::kName) + "-durable");
    S s;
    bool ok = s.create(dir, Mode::durable);
    for (auto _ : state) {
        for (size_t i = 0; ok && i < order.size(); ++i) ok = s.putDurable(d.key(order[i]), d.value(order[i]));
    }
    ok = s.close() && ok;
    if (!ok) return state.SkipWithError("durable insert failed");
    finishRecords(state, order.size());
    state.counters["file_bytes"] = double(dataBytes(dir, S::kStem));
    removeDir(dir);
}

// One pass of lookups over every record; the number of correct values.
template <class S>
size_t lookupPass(S &s) {
    const Dataset &d = dataset();
    uint8_t out[kValueLen];
    size_t good = 0;
    for (uint32_t r : d.lookupOrder) good += s.get(d.key(r), out) && memcmp(out, d.value(r), kValueLen) == 0;
    return good;
}

template <class S, bool warm>
void lookup(benchmark::State &state) {
    const Dataset &d = dataset();
    const std::string *dir = fullStore<S>();
    if (dir == nullptr) return state.SkipWithError("building the store failed");
    S s;
    bool opened = warm && s.open(*dir, Mode::read);
    if (warm && (!opened || lookupPass(s) != d.n)) return state.SkipWithError("warm-up pass failed");
    size_t good = 0;
    for (auto _ : state) {
        if (!warm) opened = s.open(*dir, Mode::read);
        good = opened ? lookupPass(s) : 0;
    }
    if (opened) s.close();
    if (good != d.n) return state.SkipWithError("lookups missed records");
    finishRecords(state, d.n);
}

template <class S>
long scanPass(S &s) {
    const Dataset &d = dataset();
    long total = 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < kScans && total >= 0; ++i) {
        long n = s.scan(&d.scanPrefixes[i * kPrefixLen], sum);
        total = n < 0 ? -1 : total + n;
    }
    benchmark::DoNotOptimize(sum);
    return total;
}

template <class S>
void prefixScan(benchmark::State &state) {
    const Dataset &d = dataset();
    const std::string *dir = fullStore<S>();
    S s;
    if (dir == nullptr || !s.open(*dir, Mode::read)) return state.SkipWithError("opening the store failed");
    long first = scanPass(s), total = 0;
    for (auto _ : state) total = scanPass(s);
    s.close();
    if (first != long(d.scanExpected) || total != first) return state.SkipWithError("scans met other records");
    finishRecords(state, size_t(total));
}

template <class S>
void deleteHalf(benchmark::State &state) {
    const Dataset &d = dataset();
    const std::string *base = txnStore<S>();
    if (base == nullptr) return state.SkipWithError("building the store failed");
    std::string dir = copyDir(*base, std::string(S::kName) + "-delete");
    size_t half = d.deleteOrder.size();
    bool ok = false;
    for (auto _ : state) {
        S s;
        ok = s.open(dir, Mode::bulk) && s.begin();
        for (size_t i = 0; ok && i < half; ++i) ok = s.del(d.key(d.deleteOrder[i]));
        ok = ok && s.commit();
        ok = s.close() && ok;
    }
    if (!ok) return state.SkipWithError("delete failed");
    finishRecords(state, half);
    state.counters["file_bytes"] = double(dataBytes(dir, S::kStem));
    removeDir(dir);
}

void add(const std::string &name, void (*fn)(benchmark::State &)) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Case by case, every store in turn, so that each case's rows sit together.
template <template <class> class Case>
void addCase(const char *name) {
    forEachStore([&]<class S>() {
        if (auto fn = Case<S>::fn(); fn != nullptr) add(std::string(name) + "/" + S::kName, fn);
    });
}

using Fn = void (*)(benchmark::State &);
template <class S> struct InsertRandom { static Fn fn() { return insertBulk<S, false>; } };
template <class S> struct InsertSorted { static Fn fn() { return insertBulk<S, true>; } };
template <class S> struct DurableRandom { static Fn fn() { return insertDurable<S, false>; } };
template <class S> struct DurableSorted { static Fn fn() { return insertDurable<S, true>; } };
template <class S> struct LookupWarm { static Fn fn() { return lookup<S, true>; } };
template <class S> struct LookupCold { static Fn fn() { return lookup<S, false>; } };
template <class S> struct PrefixScan { static Fn fn() { return S::kHasScan ? prefixScan<S> : nullptr; } };
template <class S> struct DeleteHalf { static Fn fn() { return deleteHalf<S>; } };

const bool registered = [] {
    addCase<InsertRandom>("insert_random");
    addCase<InsertSorted>("insert_sorted");
    addCase<DurableRandom>("insert_random_durable");
    addCase<DurableSorted>("insert_sorted_durable");
    addCase<LookupWarm>("lookup_warm");
    addCase<LookupCold>("lookup_cold");
    addCase<PrefixScan>("prefix_scan");
    addCase<DeleteHalf>("delete_half");
    return true;
}();

}  // namespace
}  // namespace kfbench
