// strmatch_bench.cc - the store's wildcard match against glibc's fnmatch
// on the same patterns and names.
//
// The names are 4,096 account keys as the listings match them (the
// default domain's prefix "default", 0x01, and a name of four to twelve
// lower-case letters and digits); each case runs one pattern over all of
// them, counting the matches: the store's MAILCRIB_strmatch with the
// lengths at hand, fnmatch (flags 0, the C locale) with NUL-ended copies
// made beforehand.  Patterns: every key ("default\x01*"), a fixed start
// ("default\x01a*"), a letter inside ("default\x01*x*"), single-character
// wildcards ("default\x01?a??*") and a pattern that backtracks
// ("*a*e*i*o").  Times are CPU time.

#include <fnmatch.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorl/mailcrib/userdb.h"

namespace {

const std::vector<std::string> &names() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        uint32_t seed = 99;
        const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int i = 0; i < 4096; ++i) {
            std::string s("default\x01", 8);
            seed = seed * 1103515245u + 12345u;
            const int n = 4 + static_cast<int>((seed >> 16) % 9);
            for (int k = 0; k < n; ++k) {
                seed = seed * 1103515245u + 12345u;
                s += alphabet[(seed >> 16) % 36];
            }
            out.push_back(s);
        }
        return out;
    }();
    return all;
}

struct Case {
    const char *name;
    const char *pattern;
};
const Case kCases[] = {
    {"strmatch_all", "default\x01*"},         {"strmatch_prefix", "default\x01" "a*"},
    {"strmatch_inside", "default\x01*x*"},    {"strmatch_singles", "default\x01?a??*"},
    {"strmatch_backtrack", "*a*e*i*o"},
};

void BM_vorl(benchmark::State &state, const char *pattern) {
    const auto &all = names();
    const auto plen = static_cast<int32_t>(strlen(pattern));
    int64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string &s : all)
            hits += MAILCRIB_strmatch(pattern, plen, s.data(), static_cast<int32_t>(s.size()));
        benchmark::DoNotOptimize(hits);
    }
    state.counters["matches"] = static_cast<double>(hits);
}

void BM_fnmatch(benchmark::State &state, const char *pattern) {
    const auto &all = names();
    int64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string &s : all) hits += fnmatch(pattern, s.c_str(), 0) == 0;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["matches"] = static_cast<double>(hits);
}

const bool registered = [] {
    for (const Case &c : kCases) {
        const std::string n = c.name;
        benchmark::RegisterBenchmark((n + "/vorl").c_str(), BM_vorl, c.pattern);
        benchmark::RegisterBenchmark((n + "/glibc").c_str(), BM_fnmatch, c.pattern);
    }
    return true;
}();

}  // namespace
