// hosts_lookup_bench.cc - name lookups in the hashed hosts table beside
// glibc's gethostbyname_r over the same hosts file, and the table's build
// beside reading the file line by line.
//
// Input, written here: hosts files of N = 1,000, 10,000 and 100,000
// records "10.A.B.C hostI.example.org hI" (I = 0 .. N-1, the address I's
// bytes), under a comment line.  1,024 lookup names are taken evenly over
// the file: hostK.example.org for K = (J x 7919) mod N.
// Cases (CASE/vorl beside CASE/PEER, as scripts/bench_ratios.py reads them):
//  - hosts_lookup/vorl/N: wkt_gethtbyname over the lookup names, the table
//    built before the timed runs (counters: the index's chains in use and
//    its longest chain);
//  - hosts_lookup/glibc/N: gethostbyname_r over the same names with the
//    file bind-mounted over /etc/hosts and an nsswitch.conf of
//    "hosts: files" over /etc/nsswitch.conf, in a mount namespace of this
//    process's own (unshare(CLONE_NEWNS), so root only: otherwise the side
//    is skipped with the reason);
//  - hosts_build/vorl/N: the table dropped and built again from the file;
//  - hosts_build/getline/N: the file read with getline, line by line, as
//    the floor of any reader.
// Build cases count records as items, so items_per_second is records per
// second.
// Before the timed runs each side must find every lookup name with its
// record's address; a side that does not is reported as an error.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "wkt/hosts_table.h"

namespace {

constexpr int kSizes[] = {1000, 10000, 100000};
constexpr int kNames = 1024;

std::string address_of(int i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255);
}

std::string name_of(int i) { return "host" + std::to_string(i) + ".example.org"; }

const std::string &work_dir() {
    static const std::string dir = [] {
        char path[] = "/tmp/hosts-bench-XXXXXX";
        if (mkdtemp(path) == nullptr) std::abort();
        return std::string(path);
    }();
    return dir;
}

// The hosts file of n records, written on first use.
std::string hosts_file(int n) {
    const std::string path = work_dir() + "/hosts." + std::to_string(n);
    if (access(path.c_str(), R_OK) == 0) return path;
    FILE *f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "# %d generated hosts\n", n);
    for (int i = 0; i < n; ++i) std::fprintf(f, "%s %s h%d\n", address_of(i).c_str(), name_of(i).c_str(), i);
    std::fclose(f);
    return path;
}

struct Lookup {
    std::string name;
    in_addr_t address;
};

std::vector<Lookup> lookups(int n) {
    std::vector<Lookup> v;
    for (int j = 0; j < kNames; ++j) {
        const int k = static_cast<int>(static_cast<long>(j) * 7919 % n);
        v.push_back({name_of(k), inet_addr(address_of(k).c_str())});
    }
    return v;
}

bool finds(const hostent *h, in_addr_t address) {
    return h != nullptr && h->h_addr_list[0] != nullptr && std::memcmp(h->h_addr_list[0], &address, 4) == 0;
}

void use_table(int n) {
    static int built = -1;
    if (built == n) return;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::hosts_file, hosts_file(n).c_str());
    qel_reset_htent_for_test();
    qel_init_htent();
    built = n;
}

void vorl_lookup(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    use_table(n);
    const std::vector<Lookup> names = lookups(n);
    for (const Lookup &l : names)
        if (!finds(wkt_gethtbyname(l.name.c_str()), l.address)) {
            state.SkipWithError(("not found: " + l.name).c_str());
            return;
        }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wkt_gethtbyname(names[i].name.c_str()));
        i = (i + 1) % names.size();
    }
    int used = 0, chains = 0, longest = 0;
    qel_htent_shape_for_test(&used, &chains, &longest);
    state.counters["chains_used"] = chains;
    state.counters["longest_chain"] = longest;
    state.SetItemsProcessed(state.iterations());
}

// The private mount namespace with /etc/nsswitch.conf and /etc/hosts bound
// over; empty when ready, else why not.
std::string private_etc(int n) {
    static std::string why = [] {
        if (geteuid() != 0) return std::string("not root: no private mount namespace");
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount private: ") + std::strerror(errno);
        const std::string nsswitch = work_dir() + "/nsswitch.conf";
        FILE *f = std::fopen(nsswitch.c_str(), "w");
        std::fputs("hosts: files\n", f);
        std::fclose(f);
        if (mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind nsswitch.conf: ") + std::strerror(errno);
        return std::string();
    }();
    static int bound = -1;
    if (!why.empty() || bound == n) return why;
    if (bound >= 0) umount2("/etc/hosts", 0);
    if (mount(hosts_file(n).c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind hosts: ") + std::strerror(errno);
    bound = n;
    return why;
}

void glibc_lookup(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    if (const std::string why = private_etc(n); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::vector<Lookup> names = lookups(n);
    hostent entry;
    hostent *result = nullptr;
    int error = 0;
    std::vector<char> buffer(8192);
    for (const Lookup &l : names)
        if (gethostbyname_r(l.name.c_str(), &entry, buffer.data(), buffer.size(), &result, &error) != 0 ||
            !finds(result, l.address)) {
            state.SkipWithError(("not found: " + l.name).c_str());
            return;
        }
    size_t i = 0;
    for (auto _ : state) {
        gethostbyname_r(names[i].name.c_str(), &entry, buffer.data(), buffer.size(), &result, &error);
        benchmark::DoNotOptimize(result);
        i = (i + 1) % names.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void vorl_build(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::hosts_file, hosts_file(n).c_str());
    for (auto _ : state) {
        qel_reset_htent_for_test();
        if (qel_init_htent() != 0) {
            state.SkipWithError("build failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void getline_build(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::string path = hosts_file(n);
    char *line = nullptr;
    size_t room = 0;
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "r");
        long lines = 0;
        while (getline(&line, &room, f) > 0) ++lines;
        std::fclose(f);
        benchmark::DoNotOptimize(lines);
    }
    std::free(line);
    state.SetItemsProcessed(state.iterations() * n);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int n : kSizes) b->Arg(n);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("hosts_lookup/vorl", vorl_lookup)->Apply(sizes);
    benchmark::RegisterBenchmark("hosts_lookup/glibc", glibc_lookup)->Apply(sizes);
    benchmark::RegisterBenchmark("hosts_build/vorl", vorl_build)->Apply(sizes)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("hosts_build/getline", getline_build)->Apply(sizes)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string dir = work_dir();
    for (int n : kSizes) std::remove((dir + "/hosts." + std::to_string(n)).c_str());
    std::remove((dir + "/nsswitch.conf").c_str());
    rmdir(dir.c_str());
    return 0;
}
