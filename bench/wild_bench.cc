// wild_bench.cc - wildcard matching against glibc's fnmatch.
//
// Mapping-style patterns over a small set of addresses, some matching and
// some not: a domain glob, a set-and-glob pattern and an address-and-mask
// pattern (fnmatch gets the nearest glob).  Each case runs twice for us:
// pattern_match_wild on a pattern compiled once, and match_wild, which
// compiles the text on every call ("_compiling").  The backtracking case
// ("*a*a*a*a*b" against 250 "a") has no peer; its time is the result.

#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <string.h>

#include <string>
#include <vector>

#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace {

struct Case {
    const char *ours, *glob;
    std::vector<std::string> targets;
};

const Case kDomain{"*@*.example.com", "*@*.example.com",
                   {"john.smith@mail.example.com", "postmaster@example.com",
                    "someone@relay.example.org", "a.very.long.local.part@host.dept.example.com"}};
const Case kSet{"$[a-z0-9._]*@host$d*.example.com", "[a-z0-9._]*@host[0-9]*.example.com",
                {"john.smith@host12.example.com", "postmaster@hostx.example.com",
                 "Someone@host7.example.com", "ops_team@host2024.example.com"}};
const Case kAddress{"$(192.168.0.0/16):*", "192.168.*:*",
                    {"192.168.1.20:25", "10.0.0.1:587", "192.168.200.7:465", "192.169.0.1:25"}};

vstring vs(const std::string &text) {
    vstring v;
    initstring(&v, text.data(), static_cast<int32_t>(text.size()));
    return v;
}

void compiled(benchmark::State &state, const Case &c) {
    match_wild_pattern pattern;
    pattern.length = 0;
    build_wild_pattern(c.ours, static_cast<int32_t>(strlen(c.ours)), pattern.body,
                       &pattern.length, MATCH_WILD_PATTERN_SIZE, FALSE, '$');
    for (auto _ : state)
        for (const std::string &t : c.targets)
            benchmark::DoNotOptimize(pattern_match_wild(pattern.body, 1, pattern.length, t.data(),
                                                        static_cast<int32_t>(t.size()), t.data(),
                                                        0, FALSE, nullptr));
}

void compiling(benchmark::State &state, const Case &c) {
    const vstring pattern = vs(c.ours);
    std::vector<vstring> targets;
    for (const std::string &t : c.targets) targets.push_back(vs(t));
    for (auto _ : state)
        for (const vstring &t : targets)
            benchmark::DoNotOptimize(match_wild(&pattern, &t, FALSE, FALSE, '$', nullptr));
}

void peer(benchmark::State &state, const Case &c) {
    for (auto _ : state)
        for (const std::string &t : c.targets)
            benchmark::DoNotOptimize(fnmatch(c.glob, t.c_str(), 0));
}

void backtracking(benchmark::State &state) {
    const vstring pattern = vs("*a*a*a*a*b"), target = vs(std::string(250, 'a'));
    for (auto _ : state)
        benchmark::DoNotOptimize(match_wild(&pattern, &target, FALSE, FALSE, '$', nullptr));
}

}  // namespace

BENCHMARK_CAPTURE(compiled, domain, kDomain)->Name("match_wild_domain/vorl");
BENCHMARK_CAPTURE(peer, domain, kDomain)->Name("match_wild_domain/fnmatch");
BENCHMARK_CAPTURE(compiling, domain, kDomain)->Name("match_wild_domain_compiling/vorl");
BENCHMARK_CAPTURE(peer, domain, kDomain)->Name("match_wild_domain_compiling/fnmatch");
BENCHMARK_CAPTURE(compiled, set, kSet)->Name("match_wild_set/vorl");
BENCHMARK_CAPTURE(peer, set, kSet)->Name("match_wild_set/fnmatch");
BENCHMARK_CAPTURE(compiling, set, kSet)->Name("match_wild_set_compiling/vorl");
BENCHMARK_CAPTURE(peer, set, kSet)->Name("match_wild_set_compiling/fnmatch");
BENCHMARK_CAPTURE(compiled, address, kAddress)->Name("match_wild_address/vorl");
BENCHMARK_CAPTURE(peer, address, kAddress)->Name("match_wild_address/fnmatch");
BENCHMARK_CAPTURE(compiling, address, kAddress)->Name("match_wild_address_compiling/vorl");
BENCHMARK_CAPTURE(peer, address, kAddress)->Name("match_wild_address_compiling/fnmatch");
BENCHMARK(backtracking)->Name("match_wild_backtrack/vorl")->Unit(benchmark::kMicrosecond);
