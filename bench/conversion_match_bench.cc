// conversion_match_bench.cc - searching a conversion table against the
// same tests written with glibc's fnmatch(3).
//
// A table of N entries (500 and 2,000, to show the cost is linear), entry
// k testing IN-TYPE "application", IN-SUBTYPE "x-vendor-k*" and the
// disposition parameter filename against "*.ek".  Two parts: one that no
// entry takes (application/pdf) and one that only the last entry takes.
// The peer walks an array of the same pattern texts and makes the same
// tests with fnmatch (FNM_CASEFOLD), the parameter found with the same
// option lookup; the ratio is ours over the peer's time.

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorl/config/conversion.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

struct Patterns {
    std::string type, subtype, dname, dvalue;
};

vstring vs(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

int32_t put(const std::string &s, bool sequence = false) {
    const vstring v = vs(s);
    return mm_put_pool_string(&v, FALSE, sequence ? TRUE : FALSE);
}

// The conversion table of n entries in a master record of its own, and
// the same patterns for the peer.
struct Table {
    explicit Table(int32_t n) {
        m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        mm_master_table = m;
        m->conversion = static_cast<mm_conversion_type *>(calloc(size_t(n), sizeof(mm_conversion_type)));
        m->conversion_size = m->conversion_use = n;
        for (int32_t k = 1; k <= n; ++k) {
            Patterns p{"application", "x-vendor-" + std::to_string(k) + "*", "filename", "*.e" + std::to_string(k)};
            mm_conversion_type &e = m->conversion[k - 1];
            std::memset(&e, 0, sizeof e);
            for (int32_t *f = &e.in_type; f <= &e.mm_dummy28; ++f) *f = -1;
            e.in_type = put(p.type);
            e.in_subtype = put(p.subtype);
            e.in_dparameter_name = {put(p.dname, true), 1};
            e.in_dparameter_value = {put(p.dvalue, true), 1};
            peer.push_back(std::move(p));
        }
    }
    ~Table() {
        free(m->string_pool);
        free(m->conversion);
        free(m);
        mm_master_table = nullptr;
    }
    mm_master_record *m;
    std::vector<Patterns> peer;
};

struct Probe {
    vstring type, subtype, disposition{};
    bigvstring none{};
    option *dparams = nullptr;
    int32_t number[MM_MESSAGE_NUMBER_SIZE] = {1, 0};
    Probe(const std::string &t, const std::string &s, const std::string &filename)
        : type(vs(t)), subtype(vs(s)) {
        none.length = -1;
        disposition.length = -1;
        const vstring name = vs("filename"), value = vs(filename);
        put_option_string(&dparams, &name, &value);
    }
    ~Probe() { dispose_options(&dparams); }
};

int32_t peer_search(const std::vector<Patterns> &table, const Probe &p) {
    const std::string type(p.type.body, size_t(p.type.length)), subtype(p.subtype.body, size_t(p.subtype.length));
    for (size_t k = 0; k < table.size(); ++k) {
        const Patterns &e = table[k];
        if (fnmatch(e.type.c_str(), type.c_str(), FNM_CASEFOLD) != 0) continue;
        if (fnmatch(e.subtype.c_str(), subtype.c_str(), FNM_CASEFOLD) != 0) continue;
        option *list = p.dparams;
        vstring name = vs(e.dname), value;
        if (!get_option_string(&list, &name, &value)) continue;
        value.body[value.length] = '\0';
        if (fnmatch(e.dvalue.c_str(), value.body, FNM_CASEFOLD) != 0) continue;
        return static_cast<int32_t>(k + 1);
    }
    return 0;
}

void ours(benchmark::State &state, bool at_end) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Table table(n);
    Probe p("application", at_end ? "x-vendor-" + std::to_string(n) : "pdf",
            at_end ? "setup.e" + std::to_string(n) : "report.pdf");
    const vstring empty{};
    for (auto _ : state)
        benchmark::DoNotOptimize(mm_find_conversion(&p.type, &p.subtype, &p.disposition, nullptr, p.dparams, &p.none,
                                                    &p.none, &p.none, &p.none, &p.none, &p.none, "tcp_local", "l",
                                                    p.number, &empty, &empty, 0));
    if (mm_find_conversion(&p.type, &p.subtype, &p.disposition, nullptr, p.dparams, &p.none, &p.none, &p.none,
                           &p.none, &p.none, &p.none, "tcp_local", "l", p.number, &empty, &empty,
                           0) != (at_end ? n : 0))
        state.SkipWithError("wrong entry");
    state.SetComplexityN(n);
}

void peer(benchmark::State &state, bool at_end) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    Table table(n);
    Probe p("application", at_end ? "x-vendor-" + std::to_string(n) : "pdf",
            at_end ? "setup.e" + std::to_string(n) : "report.pdf");
    for (auto _ : state) benchmark::DoNotOptimize(peer_search(table.peer, p));
    if (peer_search(table.peer, p) != (at_end ? n : 0)) state.SkipWithError("wrong entry");
    state.SetComplexityN(n);
}

}  // namespace

BENCHMARK_CAPTURE(ours, no_match, false)->Name("conversion_no_match/vorl")->Arg(500)->Arg(2000)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(peer, no_match, false)->Name("conversion_no_match/fnmatch")->Arg(500)->Arg(2000)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(ours, at_end, true)->Name("conversion_match_at_end/vorl")->Arg(500)->Arg(2000)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(peer, at_end, true)->Name("conversion_match_at_end/fnmatch")->Arg(500)->Arg(2000)->Complexity(benchmark::oN);
