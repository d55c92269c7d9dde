// symtab_bench.cc - symbol table lookups against std::unordered_map.
//
// Both sides hold the same 10,000 host-like names, added in one order and
// looked up, every one of them per iteration, in another (a fixed
// shuffle), each side from keys in its own form: sy_find in a
// case-sensitive table sized by the growth rule for 10,000 names, and
// unordered_map<std::string, int>::find.

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/util/symtab.h"

namespace {

constexpr int kNames = 10000;

// The names in the order they are added.
const std::vector<std::string> &names() {
    static const std::vector<std::string> list = [] {
        std::mt19937 rng(42);
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
        std::unordered_set<std::string> seen;
        std::vector<std::string> out;
        while (out.size() < size_t(kNames)) {
            std::string name;
            for (size_t n = 4 + rng() % 12; n > 0; --n)
                name += letters[rng() % (sizeof letters - 1)];
            name += rng() % 2 ? ".example.com" : ".mail.example.org";
            if (seen.insert(name).second) out.push_back(name);
        }
        return out;
    }();
    return list;
}

// The same names in the order they are looked up.
const std::vector<std::string> &lookups() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out = names();
        std::shuffle(out.begin(), out.end(), std::mt19937(7));
        return out;
    }();
    return list;
}

vstring to_vstring(const std::string &s) {
    vstring v;
    v.length = int32_t(s.size());
    s.copy(v.body, s.size());
    return v;
}

void sy_find_vorl(benchmark::State &state) {
    int32_t size = 0;
    sy_resize_calc(&size, SY_MAX_TABLESIZE, kNames);
    std::vector<sy_tableentry> table(static_cast<size_t>(size));
    sy_initialize(table.data(), size, 1);
    for (const std::string &s : names()) {
        vstring v = to_vstring(s);
        int32_t first = 0;
        if (sy_find(&v, table.data(), size, sy_newsym, &first, size) != sy_success)
            state.SkipWithError("table refused a name");
    }
    std::vector<vstring> keys;
    for (const std::string &s : lookups()) keys.push_back(to_vstring(s));
    for (auto _ : state) {
        int64_t sum = 0;
        for (const vstring &v : keys) {
            int32_t first = 0;
            sy_find(&v, table.data(), size, sy_oldsym, &first, size);
            sum += first;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

void sy_find_unordered_map(benchmark::State &state) {
    std::unordered_map<std::string, int> map;
    map.reserve(kNames);
    int entry = 0;
    for (const std::string &s : names()) map.emplace(s, ++entry);
    const std::vector<std::string> &keys = lookups();
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::string &k : keys) {
            auto it = map.find(k);
            sum += it == map.end() ? 0 : it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

}  // namespace

BENCHMARK(sy_find_vorl)->Name("sy_find_10000/vorl");
BENCHMARK(sy_find_unordered_map)->Name("sy_find_10000/unordered_map");
