// wtend_bench.cc - whole submissions taken in and written out, against
// GMime parsing the same bytes and writing the message to a file.
//
// The message: a header of five fields and a body of text lines of 76
// characters, 4 KiB, 1 MiB and 64 MiB of body.  Three sides, one file
// each:
//   vorl   on one submission context: mmc_winit from l, mmc_wadr of one
//          recipient on l, the message in mmc_bigwtxt pieces of 8 KiB,
//          then mmc_wtend (the file written under its temporary name,
//          synchronised, named, the directory synchronised, the log line
//          written and the channel woken), FSYNC on as in production;
//   gmime  g_mime_parser_construct_message over a memory stream holding
//          the same bytes, then g_mime_object_write_to_stream into a file
//          stream on a new file, flushed, fsync(2)ed and closed;
//   gmime_named  the same, the file written under a temporary name, then
//          renamed (RENAME_NOREPLACE) and its directory fsync(2)ed, as a
//          queue names a file that must survive a crash.
// And the same with 1, 10 and 100 files of the 4 KiB message: l set to
// multiplicity single and as many recipients on it, one file each; GMime
// parses once and writes as many files.  Files written in an iteration are
// removed with the clock stopped; GMime's go into the same directory as
// ours.  Times are wall-clock; each case runs in five repetitions
// (median, mean, deviation; run with --benchmark_enable_random_interleaving
// on a shared machine); bytes per second count the message once per file.
//
// site-a is laid out under /tmp (the disk, not tmpfs, so synchronising
// costs what it does in a queue) without its system filter, with l
// taking any local part, the queue cache as the directory scan, the
// message log in the installation and the wake-up datagrams sent to a
// socket of the benchmark's own.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_messages.h"
#include "gmime_side.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using bench_messages::feed_text;
using bench_messages::remove_below;
using bench_messages::sync_directory;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

struct World {
    std::string root, error;
    mm_channel *l = nullptr;
    int wake_sink = -1;
    ~World() {
        if (wake_sink >= 0) close(wake_sink);
        if (!root.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }
};

std::string start(World *w) {
    std::string templ = "/tmp/vorl-wtend-bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
    w->root = templ;
    vorl::test::SiteA site = vorl::test::write_site_a(w->root);
    if (site.tailor_file.empty()) return "write_site_a failed";
    // The wake-ups go to a datagram socket nobody reads, as to a job
    // controller that is busy: sent, never answered.
    const std::string wake = bench_messages::wake_sink(&w->wake_sink);
    if (wake.empty()) return "no wake-up socket";
    site.tailor.emplace_back("VORL_JBC_SERVICE", wake);
    // The message log in the installation (site-a names none).
    site.tailor.emplace_back("VORL_PRIMARY_LOG", w->root + "/log/primary.log");
    if (!vorl::test::write_tailor_file(site.tailor_file, site.tailor)) return "write_tailor_file failed";
    // Filters are not written yet: the system filter stays out.
    std::error_code ec;
    fs::remove(w->root + "/table/vorl.filter", ec);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, site.tailor_file.c_str());
    unsetenv("VORL_CONFIG_DATA");
    if (mm_init() != RP_OK) return std::string("mm_init failed: ") + mm_global_reply.rp_line.body;
    w->l = mm_lookup_channel("l");
    if (w->l == nullptr) return "site-a has no channel l";
    w->l->validatelocal = 0;
    os_environment.queue_cache_mode = 1;
    os_environment.mm_fsync = TRUE;
    fs::create_directories(w->root + "/queue/l");
    return {};
}

World &world() {
    static World w;
    static const bool done = (w.error = start(&w), true);
    (void)done;
    return w;
}

// The message with about body_bytes of body.
const std::string &message(size_t body_bytes) {
    return bench_messages::sample_message(
        "From: sender@site-a.example\r\nTo: recipient0@site-a.example\r\n"
        "Subject: a message for the benchmark\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <bench@site-a.example>\r\n\r\n",
        body_bytes);
}

std::string size_name(size_t bytes) {
    return bytes >= kMiB ? std::to_string(bytes / kMiB) + "MiB" : std::to_string(bytes / kKiB) + "KiB";
}

bool submit(mm_context *c, const std::string &text, int recipients) {
    char channel[33];
    snprintf(channel, sizeof channel, "%-32s", "l");
    vstring ret{}, envelope_id{};
    initstrings(&ret, "sender@site-a.example");
    if (mmc_winit(c, channel, &ret, &envelope_id) != RP_OK) return false;
    for (int i = 0; i < recipients; ++i) {
        vstring a{}, none{};
        initstrings(&a, ("recipient" + std::to_string(i) + "@site-a.example").c_str());
        mmc_wadr(c, &none, &a);
    }
    feed_text(c, text);
    const rp_replyval result = mmc_wtend(c);
    rp_bufstruct reply{};
    mmc_rrply(c, &reply);
    return result == RP_OK && reply.rp_val == RP_MOK;
}

bool ready(benchmark::State &state) {
    if (!world().error.empty()) {
        state.SkipWithError(world().error.c_str());
        return false;
    }
    return true;
}

// Holds l at multiplicity single while it lives (one file per recipient).
struct SingleFiles {
    mm_channel *l;
    int32_t was;
    SingleFiles(mm_channel *channel, bool on) : l(channel), was(channel->multiplicity) {
        if (on) l->multiplicity = single_;
    }
    ~SingleFiles() { l->multiplicity = was; }
};

void BM_vorl(benchmark::State &state, size_t body_bytes, int files) {
    if (!ready(state)) return;
    World &w = world();
    const std::string &text = message(body_bytes);
    SingleFiles single(w.l, files > 1);
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    for (auto _ : state) {
        if (!submit(c, text, files)) {
            rp_bufstruct reply{};
            mmc_rrply(c, &reply);
            state.SkipWithError(("the submission failed: " + std::string(reply.rp_line.body,
                                                                          static_cast<size_t>(reply.rp_line.length)))
                                    .c_str());
            break;
        }
        state.PauseTiming();
        remove_below(w.root + "/queue");
        state.ResumeTiming();
    }
    mmc_sbend(&c);
    remove_below(w.root + "/queue");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()) * files);
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_gmime(benchmark::State &state, size_t body_bytes, int files, bool named) {
    if (!ready(state)) return;
    const std::string &text = message(body_bytes);
    gmime_side::null_sink();  // GMime set up
    GByteArray *bytes = gmime_side::byte_array(text);
    // The files go where ours go: the file system's cost of new names
    // in a directory of many recent deletions is the same for both.
    const std::string dir = world().root + "/queue/l/gmime-";
    long counter = 0;
    bool failed = false;
    for (auto _ : state) {
        gmime_side::with_message(bytes, [&](GMimeMessage *m) {
            for (int k = 0; k < files && !failed; ++k) {
                const std::string name = dir + std::to_string(counter++);
                const std::string temporary = named ? name + ".tmp" : name;
                const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                GMimeStream *out = fd >= 0 ? g_mime_stream_fs_new(fd) : nullptr;
                failed = m == nullptr || out == nullptr ||
                         g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, out) < 0 ||
                         g_mime_stream_flush(out) != 0 || fsync(fd) != 0;
                if (out != nullptr) g_object_unref(out);  // closes the file
                if (named && !failed)
                    failed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0 ||
                             !sync_directory(world().root + "/queue/l");
            }
        });
        if (failed) {
            state.SkipWithError("GMime could not parse or write the message");
            break;
        }
        state.PauseTiming();
        remove_below(world().root + "/queue");
        state.ResumeTiming();
    }
    g_byte_array_free(bytes, TRUE);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()) * files);
    state.SetItemsProcessed(state.iterations() * files);
}

// wtend_SIZE/side, then wtend_files_4KiB/N/side; sides vorl, gmime and
// gmime_named.
void register_all() {
    for (size_t body : {4 * kKiB, 1 * kMiB, 64 * kMiB}) {
        const std::string base = "wtend_" + size_name(body);
        benchmark::RegisterBenchmark((base + "/vorl").c_str(), BM_vorl, body, 1)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
        benchmark::RegisterBenchmark((base + "/gmime").c_str(), BM_gmime, body, 1, false)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
        benchmark::RegisterBenchmark((base + "/gmime_named").c_str(), BM_gmime, body, 1, true)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
    }
    for (int files : {1, 10, 100}) {
        const std::string base = "wtend_files_4KiB/" + std::to_string(files);
        benchmark::RegisterBenchmark((base + "/vorl").c_str(), BM_vorl, 4 * kKiB, files)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
        benchmark::RegisterBenchmark((base + "/gmime").c_str(), BM_gmime, 4 * kKiB, files, false)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
        benchmark::RegisterBenchmark((base + "/gmime_named").c_str(), BM_gmime, 4 * kKiB, files, true)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
    }
}

[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
