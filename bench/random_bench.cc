// random_bench.cc - strong random bytes from eight threads at once.
//
// strongrandom (one pool behind one mutex, a SHA-1 per 20 bytes, the
// seeding command once per 2049 refills) against getrandom(2), each thread
// asking for 32 bytes per call.  The seeding command reads the kernel's
// source, set through a tailor file of a temporary directory.
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "os/fixed_paths.h"
#include "vorl/md.h"
#include "vorl/os/p_thread.h"
#include "vorl/util/random.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kBytes = 32;

// Plugs the mutexes and points the tailor file at a seeding command; the
// temporary directory goes when the program ends.
struct Prepared {
    Prepared() {
        char dir_name[] = "/tmp/vorl-bench-XXXXXX";
        if (mkdtemp(dir_name) == nullptr) return;
        dir = dir_name;
        tailor = dir + "/tailor";
        std::ofstream(tailor) << "VORL_RANDOMIZATION_PROCEDURE=head -c 64 /dev/urandom\n";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
        p_thread_set_mutex();
        init_lookaside_caches();
        md_init_lookaside_caches();
    }
    ~Prepared() {
        if (dir.empty()) return;
        unlink(tailor.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, tailor;
} prepared;

void BM_strongrandom_vorl(benchmark::State &state) {
    vstring v;
    for (auto _ : state) {
        strongrandom(&v, kBytes);
        benchmark::DoNotOptimize(v.body[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void BM_strongrandom_getrandom(benchmark::State &state) {
    unsigned char buf[kBytes];
    for (auto _ : state) {
        if (getrandom(buf, sizeof buf, 0) != kBytes) state.SkipWithError("getrandom failed");
        benchmark::DoNotOptimize(buf[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(BM_strongrandom_vorl)->Threads(8)->UseRealTime()->Name("strongrandom_8threads/vorl");
BENCHMARK(BM_strongrandom_getrandom)->Threads(8)->UseRealTime()->Name("strongrandom_8threads/getrandom");
