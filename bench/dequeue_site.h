// dequeue_site.h - the queue that the dequeue benchmarks drain: site-a
// (tests/support/site_a.h) under /tmp without its system filter, in queue
// cache mode 1, its tcp_local queue filled with copies of one 4 KiB
// message file with 1 or 10 recipients; the engine's own null-channel
// pass over it, and the private Postfix (bench_postfix.h) draining as many
// messages of the same text and recipients.
//
// The samples: one message per recipient count is submitted for real from
// channel l (mmc_winit, mmc_wadr, mmc_bigwtxt, mmc_wtend) by
// "bench-sender@site-a.example" to R addresses "rK@d0.remote.example",
// which tcp_local takes into one file (its single_sys keeps one file per
// host); its text, a header and lines of 76 characters, is sized so that
// the file is 4,096 bytes.  fill_queue() writes copies of that file under
// fresh names made by os_create_filename, as the writer makes them, the
// unique strings in them made on bench_unique_clock.h's clock.
//
// Interface: world() lays the installation out on first use, starting the
// configuration with starter (bench_files::start_configuration unless the
// program sets another before its first case runs); drain() is the
// engine's pass (quc_deinit, quc_rfile until 139, per file quc_radr until
// 139, quc_rptr or quc_rtxt until 139, quc_rend; quc_deend); run_passes()
// fills the queue before each repetition, times a drain of it and checks
// that every file was taken whole and the queue is left empty;
// BM_postfix() is the peer's row.  Each case runs repetitions() passes
// (VORL_BENCH_REPETITIONS in the environment, else 3), one an iteration.
//
// Diagnostics: a case whose installation cannot be laid out or started, a
// submission that is refused or writes other than one file, a file not
// taken whole (the first bad file's reply values), a queue not empty after
// the pass, or a private Postfix that does not start, submit or drain
// stops the row with SkipWithError.
#ifndef VORL_BENCH_DEQUEUE_SITE_H
#define VORL_BENCH_DEQUEUE_SITE_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "bench_unique_clock.h"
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

namespace dequeue_site {

namespace fs = std::filesystem;

constexpr int kRecipientCounts[] = {1, 10};
constexpr size_t kFileBytes = 4096;
// Passes per case; VORL_BENCH_REPETITIONS in the environment overrides.
inline int repetitions() {
    const char *e = getenv("VORL_BENCH_REPETITIONS");
    return e != nullptr && atoi(e) > 0 ? atoi(e) : 3;
}
constexpr int kPostfixConnections = 8;
constexpr const char *kSender = "bench-sender@site-a.example";
constexpr const char *kChannel = "tcp_local";

inline std::string text_of(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0)));
}

inline vstring vs(const std::string &s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

inline std::vector<std::string> recipients(int count) {
    std::vector<std::string> out;
    char address[64];
    for (int k = 0; k < count; ++k) {
        snprintf(address, sizeof address, "r%d@d0.remote.example", k);
        out.emplace_back(address);
    }
    return out;
}

// A header and lines of 76 characters, about body_bytes long.
inline std::string message_text(size_t body_bytes) {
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

// Starts the configuration of the installation whose tailor file is
// named; empty, or why it failed.
inline std::string (*starter)(const std::string &tailor_file) = bench_files::start_configuration;

// Every regular file below the channel's queue directory.
inline std::vector<std::string> queued(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path().string());
    return out;
}

// One submission of text to count recipients; the bytes of the one file it
// wrote (which is then removed), or an error text in *why.
inline std::string submit_one(const World &w, const std::string &text, int count, std::string *why) {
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

inline void lay_out(World *w) {
    char templ[] = "/tmp/vorl-dequeue-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        w->error = "mkdtemp failed";
        return;
    }
    w->root = templ;
    bench_unique_clock::install();
    const vorl::test::SiteA site = vorl::test::write_site_a(w->root + "/site");
    if (site.tailor_file.empty()) {
        w->error = "write_site_a failed";
        return;
    }
    // No system filter: what the queue holds is what was submitted.
    fs::remove(w->root + "/site/table/vorl.filter");
    w->error = starter(site.tailor_file);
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

inline World &world() {
    static World w;
    static std::once_flag laid_out;
    std::call_once(laid_out, lay_out, &w);
    return w;
}

// Fills tcp_local's queue with n copies of the sample under fresh names.
inline bool fill_queue(const Sample &s, int n) {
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

inline bool ready(benchmark::State &state) {
    if (!world().error.empty()) state.SkipWithError(world().error.c_str());
    return world().error.empty();
}

inline void set_counters(benchmark::State &state, int64_t files, double seconds, double file_bytes) {
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_second"] = seconds > 0 ? static_cast<double>(files) / seconds : 0;
    state.counters["per_file"] = benchmark::Counter(seconds / static_cast<double>(std::max<int64_t>(files, 1)));
    state.counters["file_bytes"] = file_bytes;
}

// ---- the engine's pass ----------------------------------------------------------------------------

// What one pass took: files, the bad ones (the first described), and the
// text bytes of the first file (every other must give as many).
struct Pass {
    int64_t files = 0, bad = 0, text_bytes = 0;
    std::string first_bad;

    // Counts one file: bad unless its recipients and text are whole.
    void take(const std::string &name, bool whole, int64_t text, const std::string &how) {
        if (files++ == 0) text_bytes = text;
        if ((!whole || text == 0 || text != text_bytes) && bad++ == 0)
            first_bad = name + ": " + how + ", text of " + std::to_string(text) + " bytes";
    }
    // Counts a file that could not be taken at all; false when the pass
    // should stop.
    bool refuse(const std::string &why) {
        if (bad++ == 0) first_bad = why;
        return bad <= 100;
    }
};

// One null-channel pass over the queue: every file taken, read and ended.
inline Pass drain(bool mapped, int recipients_wanted) {
    Pass p;
    qu_context *c = nullptr;
    quc_deinit(&c, kChannel);
    for (;;) {
        vstring name{}, ret{}, envid{};
        const rp_replyval r = quc_rfile(c, &name, &ret, &envid);
        if (r == 139) break;
        if (r != 9) {
            if (!p.refuse("quc_rfile gave " + std::to_string(r))) break;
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
        p.take(text_of(name), a == 139 && got == recipients_wanted && t == 9 && e == 9, text_bytes,
               std::to_string(got) + " recipients (end " + std::to_string(a) + "), text " + std::to_string(t) +
                   ", quc_rend " + std::to_string(e));
    }
    quc_deend(&c);
    return p;
}

// Fills the queue with n copies of s, and times pass (a callable giving a
// Pass) over it; the pass's seconds, or a negative number once the row is
// stopped (the queue emptied).
template <class Drain>
double timed_pass(benchmark::State &state, const Sample &s, int n, Drain pass) {
    if (!fill_queue(s, n)) {
        state.SkipWithError("the queue cannot be filled");
        return -1;
    }
    const int64_t t0 = bench_process::now_ns();
    const Pass p = pass();
    const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    const size_t left = queued(world().queue_dir()).size();
    if (p.bad > 0 || p.files != n || left != 0) {
        const std::string what = std::to_string(p.files) + " files taken, " + std::to_string(p.bad) + " bad (" +
                                 p.first_bad + "), " + std::to_string(left) + " left";
        for (const std::string &f : queued(world().queue_dir())) fs::remove(f);
        state.SkipWithError(what.c_str());
        return -1;
    }
    return seconds;
}

// The engine's row: one timed pass an iteration.
inline void BM_engine(benchmark::State &state, int which, bool mapped) {
    if (!ready(state)) return;
    const int n = static_cast<int>(state.range(0));
    const Sample &s = world().samples[which];
    mm_master_table->dequeue_map = mapped ? TRUE : FALSE;
    qu_init();
    double seconds = 0;
    for (auto _ : state) {
        seconds = timed_pass(state, s, n, [&] { return drain(mapped, s.recipients); });
        if (seconds < 0) return;
        state.SetIterationTime(seconds);
    }
    set_counters(state, n, seconds, static_cast<double>(s.bytes.size()));
}

// ---- the peer -------------------------------------------------------------------------------------

// The mean size of the held queue files.
inline double held_file_bytes(const bench_postfix::Postfix &pf) {
    int64_t bytes = 0, files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pf.queue() + "/hold", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) {
            bytes += static_cast<int64_t>(it->file_size(ec));
            ++files;
        }
    return files > 0 ? static_cast<double>(bytes) / static_cast<double>(files) : 0;
}

// N messages of the sample's text and recipients submitted (untimed)
// through smtpd and held; timed from their release to an empty queue.
inline void BM_postfix(benchmark::State &state, int which) {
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

// The settings every row of a dequeue benchmark has: the sizes, one pass an
// iteration, timed by hand, repetitions() times.
inline benchmark::internal::Benchmark *rows(benchmark::internal::Benchmark *b, std::initializer_list<int> sizes) {
    for (int n : sizes) b->Arg(n);
    return b->UseManualTime()->Iterations(1)->Repetitions(repetitions())->Unit(benchmark::kMillisecond);
}

}  // namespace dequeue_site

#endif
