// dequeue_bench.cc - message files taken out of a channel's queue by a
// channel program that delivers nowhere (a null channel), at 10,000 and
// 100,000 files of 4 KiB with 1 and 10 recipients, beside a private
// Postfix (bench_postfix.h) draining as many messages of the same text and
// recipients from its hold queue to its discard transport, and a floor
// loop of the system calls every taken file needs.
//
// The installation is site-a (tests/support/site_a.h) without its system
// filter, in queue cache mode 1 (the directory scan finds the files).  One
// message per recipient count is submitted for real from channel l
// (mmc_winit, mmc_wadr, mmc_bigwtxt, mmc_wtend) by
// "bench-sender@site-a.example" to R addresses "rK@d0.remote.example",
// which tcp_local takes into one file (its single_sys keeps one file per
// host); its text, a header and lines of 76 characters, is sized so that
// the file is 4,096 bytes.  Before every timed run (untimed) the queue of
// tcp_local is filled with copies of that file under fresh names made by
// os_create_filename, as the writer makes them.
//
// Cases (CASE is dequeue_r1 or dequeue_r10, N the number of files):
//  - CASE/vorl/N (DEQUEUE_MAP on) and CASE/vorl_stream/N (off): one
//    dequeue context on tcp_local; quc_rfile until 139, and for each file
//    quc_radr until 139, then quc_rptr (mapped) or quc_rtxt until 139
//    (stream), then quc_rend, which logs the "D" lines of the file (site-a
//    logs every channel) and deletes it.  Timed from the first quc_rfile
//    to the 139 after the last file.  Every file must be delivered with
//    its R recipients and the text of the file; the queue must be empty.
//  - CASE/postfix/N: N messages of the same text and recipients submitted
//    (untimed) through the instance's smtpd on 8 connections and put on
//    hold by its header_checks; timed from postsuper -H ALL to postqueue -j
//    showing an empty queue, every message delivered by the discard
//    transport.  The count of held files must be N before the release.
//  - CASE/floor/N: the same copies as ours; the channel directory and its
//    subdirectories listed, and for each file open, an exclusive record
//    lock (F_SETLK, as ours takes), a read-only mapping whose every page is
//    touched, unmap, unlink, close.
// Each case is run three times (one pass a repetition; the environment's
// VORL_BENCH_REPETITIONS gives another count); the median is the result.  Counters: files (taken), files_per_second, per_file (seconds
// per file: "25u" for 25 microseconds), which stays flat from 10,000 to
// 100,000 when the cost is linear in the files; file_bytes (ours: the size
// of a message file; the peer's: the mean size of its held queue files).
// The ratio (scripts/bench_ratios.py: peer time over ours) of postfix is
// our speed-up over it, goal at least 2; that of floor is the share of our
// time the floor's system calls would take.
//
// Queue cache mode 2 (the job controller's cache) is not run: the job
// controller test peer writes every line it exchanges to a transcript and
// lives for at most two minutes, so it would time the test peer, not the
// cache.
//
// Diagnostics: a case whose installation cannot be laid out or started, a
// submission that is refused or writes other than one file, a file not
// taken whole (its reply values), a queue not empty after the pass, or a
// private Postfix that does not start, submit or drain stops with
// SkipWithError.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/tailor.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSizes[] = {10000, 100000};
constexpr int kRecipientCounts[] = {1, 10};
constexpr size_t kFileBytes = 4096;
// Passes per case; VORL_BENCH_REPETITIONS in the environment overrides.
int repetitions() {
    const char *e = getenv("VORL_BENCH_REPETITIONS");
    return e != nullptr && atoi(e) > 0 ? atoi(e) : 3;
}
constexpr int kPostfixConnections = 8;
constexpr const char *kSender = "bench-sender@site-a.example";
constexpr const char *kChannel = "tcp_local";

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))); }

vstring vs(const std::string &s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

std::vector<std::string> recipients(int count) {
    std::vector<std::string> out;
    char address[64];
    for (int k = 0; k < count; ++k) {
        snprintf(address, sizeof address, "r%d@d0.remote.example", k);
        out.emplace_back(address);
    }
    return out;
}

// A header and lines of 76 characters, about body_bytes long.
std::string message_text(size_t body_bytes) {
    std::string t = "From: " + std::string(kSender) + "\nTo: r0@d0.remote.example\nSubject: dequeue bench\n"
                    "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <dequeue-bench@site-a.example>\n\n";
    std::string line;
    for (size_t i = 0; i < body_bytes; ++i) {
        line += static_cast<char>('a' + i % 26);
        if (line.size() == 76 || i + 1 == body_bytes) {
            t += line + "\n";
            line.clear();
        }
    }
    return t;
}

// ---- the installation ------------------------------------------------------------------------

struct Sample {
    std::string bytes, text;  // the submitted file, and the text it was given
    int recipients = 0;
};

struct World {
    std::string root, error;
    Sample samples[2];
    ~World() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    std::string queue_dir() const { return root + "/site/queue/" + kChannel; }
};

// Every regular file below the channel's queue directory.
std::vector<std::string> queued(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path().string());
    return out;
}

// One submission of text to count recipients; the bytes of the one file it
// wrote (which is then removed), or an error text in *why.
std::string submit_one(const World &w, const std::string &text, int count, std::string *why) {
    mm_context *m = nullptr;
    if (mmc_sbinit(&m) != RP_OK) return *why = "mmc_sbinit failed", "";
    vstring ret = vs(kSender), envid{};
    char source[33];
    snprintf(source, sizeof source, "%-32s", "l");
    std::string bytes;
    if (mmc_winit(m, source, &ret, &envid) != RP_OK) {
        *why = "mmc_winit failed";
    } else {
        for (const std::string &r : recipients(count)) {
            vstring a = vs(r), none{};
            mmc_wadr(m, &none, &a);
        }
        for (size_t at = 0; at < text.size();) {
            size_t end = std::min(text.size(), at + BIGVSTRING_CAPACITY);
            if (end < text.size()) end = text.rfind('\n', end - 1) + 1;
            bigvstring b{};
            biginitstring(&b, text.data() + at, static_cast<int32_t>(end - at));
            mmc_bigwtxt(m, &b, 0);
            at = end;
        }
        const rp_replyval r = mmc_wtend(m);
        rp_bufstruct reply{};
        mmc_rrply(m, &reply);
        const std::vector<std::string> files = queued(w.queue_dir());
        if (r != RP_OK || files.size() != 1) {
            *why = "the submission gave " + std::to_string(r) + " (" + text_of(reply.rp_line) + ") and " +
                   std::to_string(files.size()) + " files";
        } else {
            bytes = bench_files::slurp(files[0]);
        }
        for (const std::string &f : files) fs::remove(f);
    }
    mmc_sbend(&m);
    return bytes;
}

void lay_out(World *w) {
    char templ[] = "/tmp/vorl-dequeue-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        w->error = "mkdtemp failed";
        return;
    }
    w->root = templ;
    const vorl::test::SiteA site = vorl::test::write_site_a(w->root + "/site");
    if (site.tailor_file.empty()) {
        w->error = "write_site_a failed";
        return;
    }
    // No system filter: what the queue holds is what was submitted.
    fs::remove(w->root + "/site/table/vorl.filter");
    w->error = bench_files::start_configuration(site.tailor_file);
    if (!w->error.empty()) return;
    os_environment.queue_cache_mode = 1;
    for (int i = 0; i < 2; ++i) {
        Sample &s = w->samples[i];
        s.recipients = kRecipientCounts[i];
        // Each file tells how far its text was from giving 4 KiB (the
        // envelope, and the line ends the file adds); the last is kept.
        size_t body = 2048;
        for (int attempt = 0; attempt < 4 && s.bytes.size() != kFileBytes; ++attempt) {
            if (!s.bytes.empty())
                body = static_cast<size_t>(std::max<int64_t>(
                    1, static_cast<int64_t>(body + kFileBytes) - static_cast<int64_t>(s.bytes.size())));
            s.text = message_text(body);
            s.bytes = submit_one(*w, s.text, s.recipients, &w->error);
            if (!w->error.empty()) return;
        }
    }
}

World &world() {
    static World w;
    static const bool done = [] {
        lay_out(&w);
        return true;
    }();
    (void)done;
    return w;
}

// Fills tcp_local's queue with n copies of the sample under fresh names.
bool fill_queue(const Sample &s, int n) {
    char chancode[33];
    snprintf(chancode, sizeof chancode, "%-32s", kChannel);
    const mm_channel *channel = mm_lookup_channel(chancode);
    const int32_t wanted = channel != nullptr && channel->subdirs > 1 ? -channel->subdirs : -1;
    for (int i = 0; i < n; ++i) {
        int32_t sub = wanted;
        vstring name{}, path{};
        os_create_filename(chancode, &sub, 0, &name, nullptr, FALSE);
        // The name as the writer opens it: through the tailor file.
        os_get_tailor(&name, &path);
        const std::string p = path.length > 0 ? text_of(path) : text_of(name);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == ENOENT) {
            fs::create_directories(fs::path(p).parent_path());
            fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        }
        if (fd < 0) return false;
        const bool ok = bench_process::write_all(fd, s.bytes);
        close(fd);
        if (!ok) return false;
    }
    return true;
}

bool ready(benchmark::State &state) {
    if (!world().error.empty()) state.SkipWithError(world().error.c_str());
    return world().error.empty();
}

void set_counters(benchmark::State &state, int64_t files, double seconds, double file_bytes) {
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_second"] = seconds > 0 ? static_cast<double>(files) / seconds : 0;
    state.counters["per_file"] = benchmark::Counter(seconds / static_cast<double>(std::max<int64_t>(files, 1)));
    state.counters["file_bytes"] = file_bytes;
}

// ---- ours -----------------------------------------------------------------------------------------

struct Pass {
    int64_t files = 0, bad = 0;
    std::string first_bad;
};

// One null-channel pass over the queue: every file taken, read and ended.
Pass drain(bool mapped, int recipients_wanted) {
    Pass p;
    qu_context *c = nullptr;
    quc_deinit(&c, kChannel);
    for (;;) {
        vstring name{}, ret{}, envid{};
        const rp_replyval r = quc_rfile(c, &name, &ret, &envid);
        if (r == 139) break;
        if (r != 9) {
            if (p.bad++ == 0) p.first_bad = "quc_rfile gave " + std::to_string(r);
            if (p.bad > 100) break;
            continue;
        }
        vstring original{}, address{};
        int got = 0;
        rp_replyval a;
        while ((a = quc_radr(c, &original, &address)) == 96 || a == 97) ++got;
        int64_t text_bytes = 0;
        rp_replyval t = 9;
        if (mapped) {
            char *text = nullptr;
            int32_t length = 0;
            t = quc_rptr(c, &text, &length);
            text_bytes = length;
        } else {
            bigvstring line;
            da_flags flags = 0;
            while ((t = quc_rtxt(c, &line, &flags)) == 9) text_bytes += line.length;
            if (t == 139) t = 9;
        }
        const rp_replyval e = quc_rend(c);
        if (a != 139 || got != recipients_wanted || t != 9 || text_bytes == 0 || e != 9) {
            if (p.bad++ == 0)
                p.first_bad = text_of(name) + ": " + std::to_string(got) + " recipients (end " + std::to_string(a) +
                              "), text " + std::to_string(t) + " of " + std::to_string(text_bytes) +
                              " bytes, quc_rend " + std::to_string(e);
        }
        ++p.files;
    }
    quc_deend(&c);
    return p;
}

void BM_vorl(benchmark::State &state, int which, bool mapped) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    const Sample &s = world().samples[which];
    mm_master_table->dequeue_map = mapped ? TRUE : FALSE;
    qu_init();
    double seconds = 0;
    for (auto _ : state) {
        if (!fill_queue(s, n)) {
            state.SkipWithError("the queue cannot be filled");
            return;
        }
        const int64_t t0 = bench_process::now_ns();
        const Pass p = drain(mapped, s.recipients);
        seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
        const size_t left = queued(world().queue_dir()).size();
        if (p.bad > 0 || p.files != n || left != 0) {
            const std::string what = std::to_string(p.files) + " files taken, " + std::to_string(p.bad) + " bad (" +
                                     p.first_bad + "), " + std::to_string(left) + " left";
            for (const std::string &f : queued(world().queue_dir())) fs::remove(f);
            state.SkipWithError(what.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    set_counters(state, n, seconds, static_cast<double>(s.bytes.size()));
}

// ---- the floor ------------------------------------------------------------------------------------

// The message files below dir: its own and its subdirectories'.
void list_files(const std::string &dir, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string p = dir + "/" + e->d_name;
        if (e->d_type == DT_DIR)
            list_files(p, out);
        else
            out->push_back(p);
    }
    closedir(d);
}

int64_t floor_pass(const std::string &dir) {
    std::vector<std::string> files;
    list_files(dir, &files);
    int64_t done = 0;
    volatile unsigned sink = 0;
    for (const std::string &f : files) {
        const int fd = open(f.c_str(), O_RDWR);
        if (fd < 0) continue;
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        struct stat st{};
        if (fcntl(fd, F_SETLK, &lock) == 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            const size_t size = static_cast<size_t>(st.st_size);
            void *m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) {
                for (size_t at = 0; at < size; at += 4096) sink = sink + static_cast<const unsigned char *>(m)[at];
                munmap(m, size);
                if (unlink(f.c_str()) == 0) ++done;
            }
        }
        close(fd);
    }
    return done;
}

void BM_floor(benchmark::State &state, int which) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    const Sample &s = world().samples[which];
    double seconds = 0;
    for (auto _ : state) {
        if (!fill_queue(s, n)) {
            state.SkipWithError("the queue cannot be filled");
            return;
        }
        const int64_t t0 = bench_process::now_ns();
        const int64_t done = floor_pass(world().queue_dir());
        seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
        if (done != n) {
            for (const std::string &f : queued(world().queue_dir())) fs::remove(f);
            state.SkipWithError(("the floor took " + std::to_string(done) + " files").c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    set_counters(state, n, seconds, static_cast<double>(s.bytes.size()));
}

// ---- the peer -------------------------------------------------------------------------------------

// The mean size of the held queue files.
double held_file_bytes(const bench_postfix::Postfix &pf) {
    int64_t bytes = 0, files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pf.queue() + "/hold", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) {
            bytes += static_cast<int64_t>(it->file_size(ec));
            ++files;
        }
    return files > 0 ? static_cast<double>(bytes) / static_cast<double>(files) : 0;
}

void BM_postfix(benchmark::State &state, int which) {
    if (!ready(state)) return;
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    if (!pf.error().empty()) {
        state.SkipWithError(pf.error().c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const Sample &s = world().samples[which];
    double seconds = 0, file_bytes = 0;
    for (auto _ : state) {
        std::string why;
        if (!pf.submit(n, kSender, recipients(s.recipients), s.text, kPostfixConnections, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        // cleanup has written every file once smtpd has answered the data.
        const size_t held = pf.queued_files("hold"), all = pf.queued_files();
        if (held != static_cast<size_t>(n) || all != held) {
            state.SkipWithError(("the private Postfix holds " + std::to_string(held) + " of " +
                                 std::to_string(all) + " queued files")
                                    .c_str());
            return;
        }
        file_bytes = held_file_bytes(pf);
        seconds = pf.release_and_drain(&why);
        if (seconds < 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    set_counters(state, n, seconds, file_bytes);
}

// Names CASE/vorl/N, CASE/vorl_stream/N, CASE/postfix/N, CASE/floor/N.
const bool registered = [] {
    for (int which = 0; which < 2; ++which) {
        const std::string name = "dequeue_r" + std::to_string(kRecipientCounts[which]);
        auto common = [](benchmark::internal::Benchmark *b) {
            for (int n : kSizes) b->Arg(n);
            b->UseManualTime()->Iterations(1)->Repetitions(repetitions())->Unit(benchmark::kMillisecond);
        };
        common(benchmark::RegisterBenchmark((name + "/vorl").c_str(), BM_vorl, which, true));
        common(benchmark::RegisterBenchmark((name + "/vorl_stream").c_str(), BM_vorl, which, false));
        common(benchmark::RegisterBenchmark((name + "/postfix").c_str(), BM_postfix, which));
        common(benchmark::RegisterBenchmark((name + "/floor").c_str(), BM_floor, which));
    }
    return true;
}();

}  // namespace
