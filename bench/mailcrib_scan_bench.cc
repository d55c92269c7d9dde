// mailcrib_scan_bench.cc - the store's directory scan against find(1) and
// glibc's fts over a tree of profile files.
//
// The tree is the store's profile layout: a domain directory, then three
// one-character levels (the name's first, second and last characters) and
// the profile file, made once per process in a scratch directory for
// 10,000 and for 100,000 accounts (names of four to eight lower-case
// letters, "_" and the account's number in base 36, so about six
// accounts share a leaf directory at 100,000).  Each iteration lists every
// profile file once: our scan (MAILCRIB_file_scan from the default
// directory, descending) counting its paths; find run as a program
// (`find DIR -type f`, its output read through a pipe and its lines
// counted); fts_open and fts_read in this process (physical walk, no stat
// of entries, as find and our walk do), counting the files.  Times are
// wall-clock: find runs in a child process.

#include <fcntl.h>
#include <fts.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_queue_tree.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"

namespace {

constexpr char kBase36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// One scratch tree of accounts profile files, removed with the process.
class ProfileTree {
  public:
    static const ProfileTree &get(int accounts) {
        static std::map<int, ProfileTree *> trees;
        auto &tree = trees[accounts];
        if (tree == nullptr) tree = new ProfileTree(accounts);
        return *tree;
    }
    const std::string &root() const { return root_; }
    ~ProfileTree() {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }

  private:
    explicit ProfileTree(int accounts) {
        char templ[] = "/tmp/vorl-bench-XXXXXX";
        base_ = mkdtemp(templ) != nullptr ? templ : "/tmp/vorl-bench-profiles";
        root_ = base_ + "/profiles/default";
        uint32_t seed = 12345;
        for (int i = 0; i < accounts; ++i) {
            std::string name;
            seed = seed * 1103515245u + 12345u;
            const int letters = 4 + static_cast<int>((seed >> 16) % 5);
            for (int k = 0; k < letters; ++k) {
                seed = seed * 1103515245u + 12345u;
                name += static_cast<char>('a' + (seed >> 16) % 26);
            }
            name += '_';
            for (int n = i; n > 0 || name.back() == '_'; n /= 36) name += kBase36[n % 36];
            std::string dir = root_ + "/" + name[0] + "/" + name[1] + "/" + name.back();
            std::filesystem::create_directories(dir);
            const int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd >= 0) close(fd);
        }
    }
    std::string base_, root_;
};

size_t scan_vorl(const std::string &root) {
    MAILCRIB_file_scan_context ctx;
    MAILCRIB_file_scan_init(&ctx, nullptr, 0, root.data(), static_cast<int32_t>(root.size()), 1);
    vstring path;
    size_t found = 0;
    while (MAILCRIB_file_scan(&ctx, &path) == MAILCRIB_OK) ++found;
    MAILCRIB_file_scan_end(&ctx);
    return found;
}

size_t scan_fts(const std::string &root) {
    char *paths[] = {const_cast<char *>(root.c_str()), nullptr};
    FTS *walk = fts_open(paths, FTS_PHYSICAL | FTS_NOSTAT, nullptr);
    if (walk == nullptr) return 0;
    size_t found = 0;
    while (FTSENT *entry = fts_read(walk))
        if (entry->fts_info == FTS_F || entry->fts_info == FTS_NSOK) ++found;
    fts_close(walk);
    return found;
}

size_t scan_find(const std::string &root) { return vorl::bench::run_find({root, "-type", "f"}); }

template <size_t (*Scan)(const std::string &)>
void BM_scan(benchmark::State &state) {
    const std::string &root = ProfileTree::get(static_cast<int>(state.range(0))).root();
    size_t found = 0;
    for (auto _ : state) {
        found = Scan(root);
        benchmark::DoNotOptimize(found);
    }
    if (found != static_cast<size_t>(state.range(0))) state.SkipWithError("not every profile file was found");
    state.counters["files"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_scan<scan_vorl>)
    ->Name("profile_scan/vorl")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_scan<scan_find>)
    ->Name("profile_scan/find")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_scan<scan_fts>)
    ->Name("profile_scan/fts")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
