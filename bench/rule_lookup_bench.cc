// rule_lookup_bench.cc - looking up rewrite-rule keys in domain_hash
// beside std::unordered_map.
//
// Both sides hold the same 30,000 rule keys (site-a's generated host
// patterns at scale 100, each followed by its copy byte 0).  Ours is a
// case-insensitive symbol table grown from 4 entries one needed entry at a
// time, as the configuration reader grows domain_hash; the peer is an
// unordered_map<std::string, int32_t> from the lower-cased key to the rule
// number.  Every iteration looks up 4,096 probes in a fixed order, each
// side folding the probe to lower case itself (sy_find inside the table,
// the peer with a loop into a reused string before find):
//   rule_lookup_hits/...      probes written as stored (lower case);
//   rule_lookup_mixed/...     the same probes with random letters upper-cased;
//   rule_lookup_misses/...    keys of hosts no rule names.
// The ratio to watch is vorl / unordered_map per case (goal: at most 1.0).

#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/util/symtab.h"

namespace {

constexpr int kRules = 30000;
constexpr int kProbes = 4096;

std::string pattern(int k) {
    char buf[64];
    snprintf(buf, sizeof buf, "host%05d.gen.site-a.example", k);
    return buf;
}

std::string key_of(const std::string &p) { return p + '\0'; }

vstring to_vstring(const std::string &s) {
    vstring v;
    v.length = static_cast<int32_t>(s.size());
    s.copy(v.body, s.size());
    v.body[s.size()] = '\0';
    return v;
}

struct Tables {
    int32_t size = 4;
    sy_tableentry *domain_hash = nullptr;
    std::unordered_map<std::string, int32_t> map;
    std::vector<std::string> hits, mixed, misses;
};

const Tables &tables() {
    static const Tables *t = [] {
        auto *t = new Tables;
        t->domain_hash = static_cast<sy_tableentry *>(calloc(4, sizeof(sy_tableentry)));
        sy_initialize(t->domain_hash, t->size, 0);
        for (int32_t n = 1; n <= kRules; ++n) {
            if (n >= t->size && !sy_resize(&t->size, SY_MAX_TABLESIZE, 1, &t->domain_hash)) abort();
            const std::string key = key_of(pattern(n));
            const vstring v = to_vstring(key);
            int32_t first = n;
            if (sy_find(&v, t->domain_hash, t->size, sy_newsym, &first, n) != sy_success) abort();
            t->map.emplace(key, n);
        }
        std::mt19937 rng(20);
        for (int i = 0; i < kProbes; ++i) {
            const std::string hit = key_of(pattern(1 + static_cast<int>(rng() % kRules)));
            t->hits.push_back(hit);
            std::string up = hit;
            for (char &c : up)
                if (rng() % 2) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            t->mixed.push_back(up);
            t->misses.push_back(key_of(pattern(kRules + 1 + static_cast<int>(rng() % kRules))));
        }
        return t;
    }();
    return *t;
}

void run_vorl(benchmark::State &state, const std::vector<std::string> &probes, bool expect_hit) {
    const Tables &t = tables();
    std::vector<vstring> keys;
    for (const std::string &p : probes) keys.push_back(to_vstring(p));
    for (auto _ : state) {
        int64_t sum = 0;
        for (const vstring &v : keys) {
            int32_t first = t.size;
            if (sy_find(&v, t.domain_hash, t.size, sy_oldsym, &first, t.size) == sy_success) sum += first;
        }
        benchmark::DoNotOptimize(sum);
        if ((sum > 0) != expect_hit) state.SkipWithError("unexpected look-up result");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void run_map(benchmark::State &state, const std::vector<std::string> &probes, bool expect_hit) {
    const Tables &t = tables();
    std::string folded;
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::string &p : probes) {
            folded.resize(p.size());
            for (size_t i = 0; i < p.size(); ++i)
                folded[i] = static_cast<char>(tolower(static_cast<unsigned char>(p[i])));
            const auto it = t.map.find(folded);
            if (it != t.map.end()) sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
        if ((sum > 0) != expect_hit) state.SkipWithError("unexpected look-up result");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

void BM_hits_vorl(benchmark::State &s) { run_vorl(s, tables().hits, true); }
void BM_hits_map(benchmark::State &s) { run_map(s, tables().hits, true); }
void BM_mixed_vorl(benchmark::State &s) { run_vorl(s, tables().mixed, true); }
void BM_mixed_map(benchmark::State &s) { run_map(s, tables().mixed, true); }
void BM_misses_vorl(benchmark::State &s) { run_vorl(s, tables().misses, false); }
void BM_misses_map(benchmark::State &s) { run_map(s, tables().misses, false); }

}  // namespace

BENCHMARK(BM_hits_vorl)->Name("rule_lookup_hits/vorl");
BENCHMARK(BM_hits_map)->Name("rule_lookup_hits/unordered_map");
BENCHMARK(BM_mixed_vorl)->Name("rule_lookup_mixed/vorl");
BENCHMARK(BM_mixed_map)->Name("rule_lookup_mixed/unordered_map");
BENCHMARK(BM_misses_vorl)->Name("rule_lookup_misses/vorl");
BENCHMARK(BM_misses_map)->Name("rule_lookup_misses/unordered_map");
