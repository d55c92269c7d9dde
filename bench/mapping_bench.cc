// mapping_bench.cc - applying a mapping table against Postfix's regexp and
// pcre tables on equivalent tables of 10 to 10,000 entries, the probe
// matching the first or the last entry.  The peer answers all probes of a
// run through one "postmap -q -" process; the same process on a single
// probe is timed as well and taken off, so the peer's start-up and table
// load do not count.  Also timed: "*a*a*a*b" against 252 characters and a
// table whose entry restarts itself for ten rounds.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace {

constexpr int kProbes = 100000;

// Probes per peer run: 100,000, fewer when the last entry of a large table
// matches (a 10,000-entry scan costs the peer milliseconds a probe), so
// that a run stays short.  A first match keeps all of them: its cost per
// probe is small beside the table load taken off.
int probes_for(int n, int entry) {
    if (entry == 0) return kProbes;
    return n <= 100 ? kProbes : n <= 1000 ? kProbes / 5 : kProbes / 50;
}

struct Table {
    std::vector<unsigned char> pool;
    std::vector<match_wild_element> wild;
    std::vector<sy_tableentry> names;
    int32_t numbers[3] = {};
    mm_master_record *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));

    // One table "b" of pattern/template pairs, stored as the reader does.
    void store(const std::vector<std::pair<std::string, std::string>> &entries) {
        names.assign(4, sy_tableentry{});
        sy_initialize(names.data(), 4, 0);
        vstring name{};
        initstrings(&name, "b");
        int32_t first = 1;
        sy_find(&name, names.data(), 4, sy_newsym, &first, 1);
        pool.clear();
        wild.clear();
        for (const auto &[pattern, tmpl] : entries) {
            match_wild_element e[MATCH_WILD_PATTERN_SIZE];
            int32_t count = 0;
            build_wild_pattern(pattern.data(), int32_t(pattern.size()), e, &count, MATCH_WILD_PATTERN_SIZE, TRUE, '$');
            pool.push_back(static_cast<unsigned char>(count));
            pool.push_back(static_cast<unsigned char>(pattern.size()));
            pool.insert(pool.end(), pattern.begin(), pattern.end());
            pool.push_back(static_cast<unsigned char>(tmpl.size()));
            pool.insert(pool.end(), tmpl.begin(), tmpl.end());
            wild.insert(wild.end(), e, e + count);
        }
        numbers[0] = 1;
        numbers[1] = 1;
        numbers[2] = int32_t(entries.size());
        m->map_names_size = 4;
        m->map_names = names.data();
        m->map_string_pool = &numbers[0];
        m->map_wild_pool = &numbers[1];
        m->map_count = &numbers[2];
        m->string_pool = pool.data();
        m->string_pool_use = m->string_pool_size = int32_t(pool.size());
        m->wild_pool = wild.data();
        m->wild_pool_use = m->wild_pool_size = int32_t(wild.size());
        mm_master_table = m;
    }
};

std::string scratch() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/vorl_mapbench_XXXXXX";
        std::string d = mkdtemp(tmpl);
        std::ofstream(d + "/main.cf").flush();
        return d;
    }();
    return dir;
}

std::string probe_for(int entry, int i) { return "key" + std::to_string(entry) + "-p" + std::to_string(i % 997); }

std::vector<std::pair<std::string, std::string>> ours(int n) {
    std::vector<std::pair<std::string, std::string>> e;
    for (int i = 0; i < n; ++i) e.push_back({"key" + std::to_string(i) + "-*", "v" + std::to_string(i) + "$0"});
    return e;
}

// The peer's table file and the probe files of a run (all probes, one).
void write_peer_files(int n, int entry, const std::string &kind) {
    std::ofstream t(scratch() + "/t." + kind);
    for (int i = 0; i < n; ++i) t << "/^key" << i << "-(.*)$/ v" << i << "${1}\n";
    std::ofstream all(scratch() + "/probes"), one(scratch() + "/probe1");
    for (int i = 0; i < probes_for(n, entry); ++i) all << probe_for(entry, i) << "\n";
    one << probe_for(entry, 0) << "\n";
}

double run_peer(const std::string &kind, const std::string &probes) {
    const std::string cmd = "/usr/sbin/postmap -c " + scratch() + " -q - " + kind + ":" + scratch() + "/t." + kind +
                            " < " + scratch() + "/" + probes + " > /dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    const int st = std::system(cmd.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (st == -1) return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

// The fastest of three runs, so that a run slowed by the machine's other
// work does not count.
double fastest_peer_run(const std::string &kind, const std::string &probes) {
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const double t = run_peer(kind, probes);
        if (t < 0) return -1;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

void BM_Ours(benchmark::State &state) {
    const int n = int(state.range(0));
    const int entry = state.range(1) ? n - 1 : 0;
    Table table;
    table.store(ours(n));
    std::vector<vstring> probes(997);
    for (int i = 0; i < 997; ++i) initstrings(&probes[size_t(i)], probe_for(entry, i).c_str());
    vstring out{};
    charset flags{};
    size_t i = 0;
    for (auto _ : state) {
        flags = charset{};
        mmc_apply_mapping(nullptr, &probes[i++ % 997], 1, &out, &flags);
        benchmark::DoNotOptimize(out);
    }
    mm_master_table = nullptr;
}

void peer(benchmark::State &state, const std::string &kind) {
    const int n = int(state.range(0));
    const int entry = state.range(1) ? n - 1 : 0;
    write_peer_files(n, entry, kind);
    for (auto _ : state) {
        const double all = fastest_peer_run(kind, "probes"), one = fastest_peer_run(kind, "probe1");
        if (all < 0 || one < 0) {
            state.SkipWithError("postmap could not run");
            return;
        }
        state.SetIterationTime(std::max(all - one, 1e-9) / (probes_for(n, entry) - 1));
    }
}
void BM_PostmapRegexp(benchmark::State &state) { peer(state, "regexp"); }
void BM_PostmapPcre(benchmark::State &state) { peer(state, "pcre"); }

void BM_OursBacktracking(benchmark::State &state) {
    Table table;
    table.store({{"*a*a*a*b", "$0"}});
    vstring in{}, out{};
    initstrings(&in, std::string(252, 'a').c_str());
    for (auto _ : state) {
        charset flags{};
        mmc_apply_mapping(nullptr, &in, 1, &out, &flags);
        benchmark::DoNotOptimize(out);
    }
    mm_master_table = nullptr;
}

void BM_OursTenRestarts(benchmark::State &state) {
    Table table;
    table.store({{"*", "$0$R"}});
    vstring in{}, out{};
    initstrings(&in, "some.address@example.com");
    for (auto _ : state) {
        charset flags{};
        mmc_apply_mapping(nullptr, &in, 1, &out, &flags);
        benchmark::DoNotOptimize(out);
    }
    mm_master_table = nullptr;
}

// Names CASE/vorl and CASE/PEER, so that scripts/bench prints the ratios.
const bool registered = [] {
    for (int n : {10, 100, 1000, 10000})
        for (int last : {0, 1}) {
            const std::string name = "apply_" + std::to_string(n) + (last ? "_last" : "_first");
            benchmark::RegisterBenchmark((name + "/vorl").c_str(), BM_Ours)->Args({n, last})->UseRealTime();
            benchmark::RegisterBenchmark((name + "/regexp").c_str(), BM_PostmapRegexp)
                ->Args({n, last})->UseManualTime()->Iterations(1);
            benchmark::RegisterBenchmark((name + "/pcre").c_str(), BM_PostmapPcre)
                ->Args({n, last})->UseManualTime()->Iterations(1);
        }
    benchmark::RegisterBenchmark("backtracking_252/vorl", BM_OursBacktracking)->UseRealTime();
    benchmark::RegisterBenchmark("ten_restarts/vorl", BM_OursTenRestarts)->UseRealTime();
    return true;
}();

}  // namespace
