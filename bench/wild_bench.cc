// wild_bench.cc - wildcard matching against glibc's fnmatch and regexec.
//
// Mapping-style patterns over a small set of addresses, some matching and
// some not: a domain glob, a set-and-glob pattern and an address-and-mask
// pattern (fnmatch gets the nearest glob).  Each case runs twice for us:
// pattern_match_wild on a pattern compiled once, and match_wild, which
// compiles the text on every call ("_compiling").  The backtracking case
// ("*a*a*a*a*b" against 250 "a") has no peer; its time is the result.
//
// The adversarial families, at target lengths 64 to 4096, none matching:
// eight set globs in a row before a glob ("$[ab]*" x 8, "*", then a set
// no character of the target is in), the same with lazy globs, and set
// globs with globs in pairs, each against glibc's regexec on the POSIX
// expression of the same language (compiled once, REG_NOSUB, the fastest
// way it has); address elements on a run of digits (no peer).  Six globs
// and six back-references to them run on the step budget against regexec
// with the same back-references, at lengths 16 to 64 (regexec's time grows
// steeply with the length).

#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <regex.h>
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

// An adversarial family: our pattern, the POSIX expression of the same
// language, and the text the target repeats.
struct Family {
    std::string ours, posix, filler;
};

std::string repeated(const std::string &s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
}

const Family kSetGlobs{repeated("$[ab]*", 8) + "*$[c]%", "^" + repeated("[ab]*", 8) + ".*[c]$", "ab"};
const Family kLazySetGlobs{repeated("$_[ab]*", 8) + "$_*$[c]%", "^" + repeated("[ab]*", 8) + ".*[c]$",
                           "ab"};
const Family kSetGlobPairs{repeated("$[ab]**", 8) + "$[c]%", "^" + repeated("[ab]*.*", 8) + "[c]$", "ab"};
const Family kAddresses{repeated("$(0.0.0.0/0)", 8) + "$[c]%", "", "1"};
const Family kReferences{"******$0*$1*$2*$3*$4*$5*$[c]%",
                         "^(.*)(.*)(.*)(.*)(.*)(.*)\\1\\2\\3\\4\\5\\6[c]$", "a"};

std::string target_of(const Family &f, int64_t n) {
    std::string t = repeated(f.filler, static_cast<int>(n / static_cast<int64_t>(f.filler.size())) + 1);
    t.resize(static_cast<size_t>(n));
    return t;
}

void family_ours(benchmark::State &state, const Family &f) {
    std::vector<match_wild_element> e(f.ours.size() + 1);
    int32_t count = 0;
    build_wild_pattern(f.ours.data(), static_cast<int32_t>(f.ours.size()), e.data(), &count,
                       static_cast<int32_t>(e.size()), FALSE, '$');
    const std::string t = target_of(f, state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(pattern_match_wild(e.data(), 1, count, t.data(),
                                                    static_cast<int32_t>(t.size()), t.data(), 0,
                                                    FALSE, nullptr));
}

void family_regexec(benchmark::State &state, const Family &f) {
    regex_t re;
    const int flags = f.posix.find('\\') == std::string::npos ? REG_EXTENDED | REG_NOSUB : REG_NOSUB;
    std::string expression = f.posix;
    if (!(flags & REG_EXTENDED)) {  // back-references need the basic syntax
        expression.clear();
        for (char c : f.posix) expression += c == '(' ? "\\(" : c == ')' ? "\\)" : std::string(1, c);
    }
    if (regcomp(&re, expression.c_str(), flags) != 0) {
        state.SkipWithError("regcomp");
        return;
    }
    const std::string t = target_of(f, state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(regexec(&re, t.c_str(), 0, nullptr, 0));
    regfree(&re);
}

}  // namespace

BENCHMARK_CAPTURE(family_ours, set_globs, kSetGlobs)->Name("wild_set_globs/vorl")->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK_CAPTURE(family_regexec, set_globs, kSetGlobs)->Name("wild_set_globs/regexec")->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK_CAPTURE(family_ours, lazy_set_globs, kLazySetGlobs)->Name("wild_lazy_set_globs/vorl")->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK_CAPTURE(family_regexec, lazy_set_globs, kLazySetGlobs)->Name("wild_lazy_set_globs/regexec")->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK_CAPTURE(family_ours, set_glob_pairs, kSetGlobPairs)->Name("wild_set_glob_pairs/vorl")->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK_CAPTURE(family_regexec, set_glob_pairs, kSetGlobPairs)->Name("wild_set_glob_pairs/regexec")->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK_CAPTURE(family_ours, addresses, kAddresses)->Name("wild_addresses/vorl")->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK_CAPTURE(family_ours, references, kReferences)->Name("wild_back_references/vorl")->RangeMultiplier(2)->Range(16, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(family_regexec, references, kReferences)->Name("wild_back_references/regexec")->RangeMultiplier(2)->Range(16, 64)->Unit(benchmark::kMicrosecond);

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
