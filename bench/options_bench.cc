// options_bench.cc - option lookup with and without the hash index, and
// reading an option file against plain fgets of the same file.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

// Two pairs of benchmarks run here. The lookup pair builds a 500-option list outside the timed
// loop and differs only in whether hash_options is called on it. The reading pair goes through one
// generated file, so the fgets side gives the bare cost of getting the lines.
vstring vs(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// 7919 shares no factor with 100000, so names stay distinct for i below 100000 while their numbers
// jump about: 1 gives 7919, 13 gives 2947.
std::string option_name(int i) { return "OPTION_NAME_" + std::to_string(i * 7919 % 100000); }

// A list of n options; names to look up in a shuffled order.
struct LookupFixture {
    option *list = nullptr;
    std::vector<vstring> names;
    explicit LookupFixture(int n, bool hashed) {
        for (int i = n - 1; i >= 0; --i) {
            vstring name = vs(option_name(i)), value = vs("value " + std::to_string(i));
            put_option_string(&list, &name, &value);
        }
        if (hashed) hash_options(list);
        // 37 and 500 share no factor, so with n = 500 each name comes up once, out of order: i =
        // 14 picks option 18.
        for (int i = 0; i < n; ++i) names.push_back(vs(option_name((i * 37) % n)));
    }
    ~LookupFixture() { dispose_options(&list); }
};

void lookup_500(benchmark::State &state, bool hashed) {
    LookupFixture fx(500, hashed);
    vstring value;
    for (auto _ : state) {
        for (const vstring &name : fx.names) {
            // The call gets the address of a copy, so every lookup starts from the same head and
            // the destructor still has the list to dispose of.
            option *head = fx.list;
            benchmark::DoNotOptimize(get_option_string(&head, &name, &value));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fx.names.size()));
}

void BM_lookup_hashed(benchmark::State &state) { lookup_500(state, true); }
void BM_lookup_unhashed(benchmark::State &state) { lookup_500(state, false); }

// A generated option file of 5,000 lines: options, comments, blank lines,
// a group or two and some continued values.
struct OptionFile {
    std::string path;
    OptionFile() {
        // A writable array, because mkstemp replaces the X's in place.
        char name[] = "/tmp/vorl_options_bench_XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        FILE *f = fdopen(fd, "w");
        for (int i = 0; i < 5000; ++i) {
            // The first matching test wins: 4850 divides by both 50 and 97 and becomes a comment
            // line.
            if (i % 50 == 0)
                fprintf(f, "! comment line %d\n", i);
            else if (i % 97 == 0)
                fprintf(f, "\n");
            else if (i % 400 == 399)
                fprintf(f, "LONG_%d=first part of a long value \\\n", i);
            else if (i == 4000)
                fprintf(f, "[group=value]\n");
            else
                fprintf(f, "OPTION_%d = some value %d with a few words\n", i, i * 31);
        }
        fclose(f);
    }
    ~OptionFile() { unlink(path.c_str()); }
};

void BM_read_options(benchmark::State &state) {
    OptionFile file;
    for (auto _ : state) {
        FILE *f = fopen(file.path.c_str(), "r");
        // Starting from null and disposing inside the loop keeps passes from piling up options;
        // the disposal is therefore timed too.
        option *list = nullptr;
        benchmark::DoNotOptimize(read_options(f, &list, 0));
        fclose(f);
        dispose_options(&list);
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}

void BM_read_fgets(benchmark::State &state) {
    OptionFile file;
    // Longer than any generated line, so one fgets call takes one line and n counts lines.
    char line[8192];
    for (auto _ : state) {
        FILE *f = fopen(file.path.c_str(), "r");
        int n = 0;
        while (fgets(line, sizeof line, f) != nullptr) ++n;
        benchmark::DoNotOptimize(n);
        fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}

}  // namespace

BENCHMARK(BM_lookup_hashed)->Name("option_lookup_500/vorl");
BENCHMARK(BM_lookup_unhashed)->Name("option_lookup_500/unhashed");
BENCHMARK(BM_read_options)->Name("read_options_5000/vorl");
BENCHMARK(BM_read_fgets)->Name("read_options_5000/fgets");
