// swild_bench.cc - the expression language's wildcard matcher
// (sy_swild_match over a compiled pattern and a string chain) against glibc
// fnmatch on equivalent patterns; the five-glob pattern against 64 KB of
// "a", and the cost against operand size.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "sieve/sy_routines.h"
#include "vorl/util/strings.h"

namespace {

struct Case {
    const char *ours, *theirs, *subject;
};
const Case kAddress = {"*@*.example.com", "*@*.example.com", "someone.else@mail.dept.example.com"};
const Case kSet = {"/[a-z]%/[a-z]%*-?\?-*.txt", "[a-z][a-z]*-?\?-*.txt", "ab-report-07-final-version.txt"};

// The subject as a chain of pieces of at most 8192 characters.
struct Target {
    std::vector<bigvstringl> nodes;
    explicit Target(const std::string &s) : nodes((s.size() + 8191) / 8192 + (s.empty() ? 1 : 0)) {
        for (size_t k = 0; k < nodes.size(); ++k) {
            const std::string piece = s.substr(k * 8192, 8192);
            biginitstring(&nodes[k].val, piece.data(), static_cast<int32_t>(piece.size()));
            nodes[k].link = k + 1 < nodes.size() ? &nodes[k + 1] : nullptr;
        }
    }
};

struct Compiled {
    match_wild_pattern p;
    explicit Compiled(const char *text) {
        p.length = 0;
        build_wild_pattern(text, static_cast<int32_t>(std::string(text).size()), p.body, &p.length,
                           MATCH_WILD_PATTERN_SIZE, FALSE, SY_SWILD_QUOTE);
    }
};

void ours(benchmark::State &state, Case c, std::string subject) {
    Compiled pat(c.ours);
    Target target(subject);
    for (auto _ : state)
        benchmark::DoNotOptimize(sy_swild_match(1, MATCH_WILD_PATTERN_SIZE, pat.p.body, 1, pat.p.length,
                                                target.nodes.data(), static_cast<int32_t>(subject.size())));
}

void peer(benchmark::State &state, Case c, std::string subject) {
    for (auto _ : state) benchmark::DoNotOptimize(fnmatch(c.theirs, subject.c_str(), 0));
}

// Five globs that cannot match a run of "a": plain backtracking takes
// time exponential in the glob count.
const Case kFiveGlobs = {"*a*a*a*a*b", "*a*a*a*a*b", ""};

void five_globs(benchmark::State &state) {
    const std::string subject(static_cast<size_t>(state.range(0)), 'a');
    ours(state, kFiveGlobs, subject);
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(ours, address, kAddress, kAddress.subject)->Name("swild_address/vorl");
BENCHMARK_CAPTURE(peer, address, kAddress, kAddress.subject)->Name("swild_address/fnmatch");
BENCHMARK_CAPTURE(ours, set, kSet, kSet.subject)->Name("swild_set/vorl");
BENCHMARK_CAPTURE(peer, set, kSet, kSet.subject)->Name("swild_set/fnmatch");
BENCHMARK(five_globs)->Name("swild_five_globs_a")->RangeMultiplier(4)->Range(1024, 65536)
    ->Unit(benchmark::kMillisecond)->Complexity();
