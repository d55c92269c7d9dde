// tailor_bench.cc - translating logical names against getenv.
//
// A tailor file of 200 options (hashed when it is loaded) and an
// environment holding the same 200 names as variables.  Each iteration
// looks one name up, cycling through all 200: os_get_tailor of the bare
// name into a counted string, and getenv of the variable with its value
// copied out the same way.

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../src/os/fixed_paths.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kOptions = 200;

std::string name_of(int i) { return "VORL_BENCH_OPTION_" + std::to_string(i); }
std::string value_of(int i) { return "/vorl/table/directory_" + std::to_string(i) + "/"; }

// Writes the tailor file once and points the library at it.
struct Setup {
    std::string dir, file;
    std::vector<vstring> names;
    Setup() {
        char templ[] = "/tmp/vorl-bench-XXXXXX";
        dir = mkdtemp(templ) ? templ : "/tmp";
        file = dir + "/vorl_tailor";
        FILE *f = fopen(file.c_str(), "w");
        for (int i = 0; i < kOptions; ++i) {
            if (f != nullptr) fprintf(f, "%s=%s\n", name_of(i).c_str(), value_of(i).c_str());
            setenv(name_of(i).c_str(), value_of(i).c_str(), 1);
            vstring v;
            initstrings(&v, name_of(i).c_str());
            names.push_back(v);
        }
        if (f != nullptr) fclose(f);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, file.c_str());
        os_init_startup();
    }
    ~Setup() {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_get_tailor(benchmark::State &state) {
    Setup &s = setup();
    if (os_tailor_options == nullptr) state.SkipWithError("tailor file not loaded");
    vstring value;
    int i = 0;
    for (auto _ : state) {
        boolean found = os_get_tailor(&s.names[i], &value);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(value.length);
        i = i + 1 == kOptions ? 0 : i + 1;
    }
}

void BM_getenv(benchmark::State &state) {
    Setup &s = setup();
    vstring value;
    int i = 0;
    for (auto _ : state) {
        const char *text = getenv(s.names[i].body);
        if (text != nullptr) initstrings(&value, text);
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(value.length);
        i = i + 1 == kOptions ? 0 : i + 1;
    }
}

BENCHMARK(BM_get_tailor)->Name("os_get_tailor/vorl");
BENCHMARK(BM_getenv)->Name("os_get_tailor/getenv");

}  // namespace
