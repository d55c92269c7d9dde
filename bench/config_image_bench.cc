// config_image_bench.cc - start-up from the compiled configuration image of
// site-a, beside a floor of mapping that file and starting the
// character-set module alone, and beside start-up from the text files.
//
// Each iteration forks a fresh child, which times one start-up from entry
// to return (manual time, sent back through a pipe); the parent never
// starts the library itself.
//
// Cases (SCALE 1, 10, 100: site-a grown as support/site_a.h describes):
//  - config_image_start/vorl/SCALE: mm_init on the image that the writer
//    program (cnbuild) wrote from site-a at that scale.  The child checks
//    that the configuration was mapped.
//  - config_image_start/floor/SCALE: the least any start-up from that image
//    does: open the file, map it whole read-only and shared, copy the
//    record at offset 0 into a fresh allocation, and start the
//    character-set module (ch_init) on the same installation.  The ratio
//    floor/vorl is the share of start-up that is not the floor.
//  - config_start/vorl/100 beside config_start/text/100: the image start-up
//    against mm_init reading site-a's text files at scale 100 (the image
//    file moved aside), so the ratio text/vorl is what the image saves.
//
// Both sides start the character-set module the same way: from the
// character-set image that chimage writes, as a production installation
// does (counter charset_image 1), when that writer is built beside us;
// else from the committed table files.
// Counters: image_bytes (the image's size), faults (the minor page faults
// of the timed part, per start-up).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_process.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/charset/database.h"
#include "vorl/config/master.h"
#include "vorl/config_states.h"

namespace {

namespace fs = std::filesystem;
using bench_process::in_child;
using bench_process::now_ns;

struct ChildReport {
    int64_t ns = 0;
    int64_t faults = 0; // minor page faults of the timed part
    int32_t rc = -1;
    int32_t state = -1;
    char text[256] = {};
};

int64_t minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void take_reply(ChildReport *r) {
    const int32_t n = mm_global_reply.rp_line.length;
    const size_t len = n <= 0 ? 0 : std::min<size_t>(size_t(n), sizeof r->text - 1);
    std::memcpy(r->text, mm_global_reply.rp_line.body, len);
    r->text[len] = '\0';
}

// One site-a installation at a scale with its images.
class Site {
  public:
    static Site &at(int scale) {
        static std::map<int, std::unique_ptr<Site>> sites;
        auto &s = sites[scale];
        if (!s) s.reset(new Site(scale));
        return *s;
    }
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const char *tailor() const { return tailor_.c_str(); }
    const std::string &image() const { return image_; }
    bool charset_image() const { return charset_image_; }
    int64_t image_bytes() const { return image_bytes_; }

    ~Site() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

  private:
    explicit Site(int scale) {
        char templ[] = "/tmp/vorl-cnimage-XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            error_ = "mkdtemp failed";
            return;
        }
        root_ = templ;
        vorl::test::SiteAOptions options;
        options.scale = scale;
        const vorl::test::SiteA site = vorl::test::write_site_a(root_, options);
        if (site.tailor_file.empty()) {
            error_ = "site-a could not be laid out";
            return;
        }
        tailor_ = site.tailor_file;
        std::string charset;
        for (const auto &kv : site.tailor) {
            if (kv.first == "VORL_CONFIG_DATA") image_ = kv.second;
            if (kv.first == "VORL_CHARSET_DATA") charset = kv.second;
        }
#ifdef CONFIG_IMAGE_BENCH_CHIMAGE
        if (!charset.empty() && run({CONFIG_IMAGE_BENCH_CHIMAGE, "-t", tailor_, charset})) charset_image_ = true;
#endif
        if (image_.empty() || !run({CONFIG_IMAGE_BENCH_CNBUILD, "-t", tailor_, image_})) {
            error_ = "cnbuild could not write the image of site-a";
            return;
        }
        struct stat st;
        image_bytes_ = stat(image_.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    }

    static bool run(std::initializer_list<std::string> argv) {
        std::string cmd;
        for (const std::string &a : argv) cmd += "'" + a + "' ";
        cmd += ">/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }

    std::string root_, tailor_, image_, error_;
    bool charset_image_ = false;
    int64_t image_bytes_ = 0;
};

ChildReport child_mm_init(const char *tailor) {
    ChildReport r;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor);
    const int64_t f0 = minor_faults();
    const int64_t t0 = now_ns();
    r.rc = mm_init();
    r.ns = now_ns() - t0;
    r.faults = minor_faults() - f0;
    r.state = mm_environment.config_status;
    take_reply(&r);
    return r;
}

ChildReport child_floor(const char *tailor, const char *image) {
    ChildReport r;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor);
    const int64_t f0 = minor_faults();
    const int64_t t0 = now_ns();
    const int fd = open(image, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return r;
    void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return r;
    auto *record = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    std::memcpy(record, map, sizeof(mm_master_record));
    r.rc = ch_init();
    r.ns = now_ns() - t0;
    r.faults = minor_faults() - f0;
    benchmark::DoNotOptimize(record);
    r.state = config_mapped;
    return r;
}

bool skip_unless_ready(benchmark::State &state, Site &site) {
    if (site.ok()) return false;
    state.SkipWithError(site.error().c_str());
    return true;
}

void set_counters(benchmark::State &state, const Site &site, double faults) {
    state.counters["image_bytes"] = double(site.image_bytes());
    state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
    state.counters["charset_image"] = site.charset_image() ? 1 : 0;
}

// Times body in a fresh child per iteration; a child that fails its check
// (value 9 and, for a start-up, the expected state) ends the case with the
// label and the reply text.
template <class Body>
void time_children(benchmark::State &state, const Site &site, int32_t want_state, const char *label, Body body) {
    double faults = 0;
    for (auto _ : state) {
        ChildReport r;
        if (!in_child(body, &r) || r.rc != 9 || r.state != want_state) {
            state.SkipWithError((std::string(label) + " failed: " + r.text).c_str());
            break;
        }
        state.SetIterationTime(double(r.ns) * 1e-9);
        faults += double(r.faults);
    }
    set_counters(state, site, faults);
}

void BM_ImageStart(benchmark::State &state) {
    Site &site = Site::at(int(state.range(0)));
    if (skip_unless_ready(state, site)) return;
    time_children(state, site, config_mapped, "start-up from the image",
                  [&] { return child_mm_init(site.tailor()); });
}

void BM_ImageFloor(benchmark::State &state) {
    Site &site = Site::at(int(state.range(0)));
    if (skip_unless_ready(state, site)) return;
    time_children(state, site, config_mapped, "mapping the image and starting the character sets",
                  [&] { return child_floor(site.tailor(), site.image().c_str()); });
}

// The text files of the same installation: the image is moved aside for
// the run and put back afterwards.
void BM_TextStart(benchmark::State &state) {
    Site &site = Site::at(int(state.range(0)));
    if (skip_unless_ready(state, site)) return;
    const std::string aside = site.image() + ".aside";
    if (rename(site.image().c_str(), aside.c_str()) != 0) {
        state.SkipWithError("cannot move the image aside");
        return;
    }
    time_children(state, site, config_read, "start-up from the text files",
                  [&] { return child_mm_init(site.tailor()); });
    if (rename(aside.c_str(), site.image().c_str()) != 0) state.SkipWithError("cannot put the image back");
}

}  // namespace

BENCHMARK(BM_ImageStart)->Name("config_image_start/vorl")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageFloor)->Name("config_image_start/floor")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageStart)->Name("config_start/vorl")->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextStart)->Name("config_start/text")->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
