// smtp_ingest.h - the parts the SMTP ingest benchmarks share: the load
// (smtp-source in old mode into a loopback port), our installation and its
// queue checks, the library started for our SMTP server, the private
// Postfix with an smtpd on a free loopback port, and the timed run.
//
// Load: smtp-source (Debian's postfix package) in old mode (-o: no HELO,
// no header lines) sends M messages of 4 KiB of payload each from
// bench-sender@client.example to 1 or 10 recipients (-r: rcpt, 2rcpt,
// 3rcpt and so on, at site-a.example; a refused one ends it with a
// failure), over S sessions at once, each session one connection that
// carries its messages one after the other (-d); M is 128 for S 1, 512 for
// 8 and 1,024 for 32.
//
// Interface: Installation lays out the enqueue benchmarks' installation
// (enqueue_site.h) with l's queue spread over 16 subdirectories and
// counts, checks and empties the queue of l; start_server() starts the
// library in a server process (mutexes plugged, FSYNC on from the
// installation) and makes the context of tcp_local; check_name finds
// "localhost [127.0.0.1]".  peer() is the private Postfix (bench_postfix.h)
// with an smtpd listening on a loopback port; its header check holds every
// message, so each stays in its queue as one file.  register_cases() adds
// PREFIX_4KiB_rR/vorl/sS beside PREFIX_4KiB_rR/postfix/sS for R 1 and 10
// and S 1, 8 and 32 (as scripts/bench_ratios.py reads them).
//
// One iteration is one run of smtp-source, timed by wall clock; before
// each run the queue is emptied, its files moved aside rather than deleted
// (set_aside), and the file system synchronised (sync), untimed.  Before
// the timed runs each case runs once on each side: smtp-source must end
// with status 0, the queue must then hold exactly M message files and each
// message every recipient; a side that does not is reported as an error.
// The count is checked after every timed run too.  Counters: messages (M),
// messages_per_second and per_message (seconds).
#ifndef VORL_BENCH_SMTP_INGEST_H
#define VORL_BENCH_SMTP_INGEST_H

#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "enqueue_site.h"
#include "enqueue_submit.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/p_thread.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/strings.h"

namespace smtp_ingest {

namespace fs = std::filesystem;

constexpr const char *kSource = "/usr/sbin/smtp-source";
constexpr const char kChannel[] = "tcp_local";
constexpr int64_t kSize = 4096;

inline int64_t messages_of(int64_t sessions) { return sessions == 1 ? 128 : sessions <= 8 ? 512 : 1024; }

// The k-th recipient (from 1) of smtp-source's -r.
inline std::string recipient(int64_t k) { return (k == 1 ? "" : std::to_string(k)) + "rcpt@site-a.example"; }

// Moves every file below dir into a new directory below keep (on the
// same file system) rather than deleting it: the tree of a run's deleted
// files would make the next run's file creation slow on a file system
// that keeps freed inodes out of use for a while (ext4 without a
// journal, as /tmp here), and the side cleared first would pay more.
inline void set_aside(const std::string &dir, const std::string &keep) {
    static int runs = 0;
    const std::string to = keep + "/set-aside-" + std::to_string(++runs);
    std::error_code ec;
    fs::create_directories(to, ec);
    int n = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) fs::rename(it->path(), to + "/" + std::to_string(++n), ec);
}

// The main configuration with l's queue spread over 16 subdirectories
// (its subdirs keyword), as a site set for many sessions at once would
// have it: files made at once then take the locks of different
// directories.
inline std::string spread_queue(const std::string &cnf) {
    const std::string l = "\nl single_sys subaddresswild logging validatelocalnone\n";
    std::string out = cnf;
    const size_t at = out.find(l);
    if (at == std::string::npos) return {};
    out.insert(at + l.size() - 1, " subdirs 16");
    return out;
}

// The name check: the client is the loopback host.
inline rp_replyval check_name(void *, const vstring *, vstring *result, const mm_channel *) {
    initstrings(result, "localhost [127.0.0.1]");
    return RP_OK;
}

// True once a socket listens on 127.0.0.1:port (a row of /proc/net/tcp
// in state 0A), polled for up to ten seconds; no probe connection
// reaches the server.
inline bool listening(int port) {
    char local[24];
    snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    constexpr size_t kState = 28;  // the local and remote address columns, each with a blank
    for (int i = 0; i < 1000; ++i) {
        const std::string table = bench_files::slurp("/proc/net/tcp");
        for (size_t at = table.find(local); at != std::string::npos; at = table.find(local, at + 1))
            if (table.compare(at + kState - 1, 4, " 0A ") == 0) return true;
        usleep(10000);
    }
    return false;
}

// In a server process on the laid-out installation: the library started
// and the context of tcp_local made; false when either failed.
inline bool start_server(smtp_context **prepared, mm_channel **channel) {
    signal(SIGPIPE, SIG_IGN);
    p_thread_set_mutex();
    if (mm_init() != RP_OK || !enqueue_submit::settle().empty()) return false;
    smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
    *channel = mm_lookup_channel(kChannel);
    *prepared = nullptr;
    smtpc_init(prepared, kChannel);
    return *channel != nullptr && *prepared != nullptr;
}

// Our installation, laid out once; error set when it was not.  Each
// message becomes one file in the queue of l, whatever its recipient
// count.
struct Installation {
    enqueue_site::Site site;
    std::string error;

    explicit Installation(const std::string &prefix) {
        error = enqueue_site::lay_out(&site, prefix, ENQUEUE_BENCH_CNBUILD, ENQUEUE_BENCH_CHIMAGE, spread_queue);
    }

    std::string queue() const { return site.root + "/queue"; }
    size_t queued() const {
        size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(queue() + "/l", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) ++n;
        return n;
    }
    void clear() const { set_aside(queue() + "/l", site.root); }

    // Every message file below the queue of l lists the recipients, each
    // on an address line of its own before the boundary line.
    bool every_file_lists(int64_t recipients) const {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(queue() + "/l", ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string file = bench_files::slurp(it->path().string());
            const size_t boundary = file.find("\n\x01\x01");
            const std::string envelope = file.substr(0, boundary == std::string::npos ? boundary : boundary + 1);
            for (int64_t k = 1; k <= recipients; ++k) {
                std::string line = "\n";
                line.append(recipient(k)).append("\r\n");
                if (envelope.find(line) == std::string::npos) return false;
            }
        }
        return true;
    }
};

// Server processes forked from this one, each running body (which never
// returns); stopped by pid (SIGTERM, then waited for) when it goes.
struct Workers {
    std::vector<pid_t> pids;

    Workers() = default;
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
    ~Workers() {
        for (pid_t pid : pids)
            if (kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
    }
    // Forks n of them; false when a fork failed.
    template <typename Body>
    bool start(int n, Body body) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) body();
            if (pid < 0) return false;
            pids.push_back(pid);
        }
        return true;
    }
};

// ---- the peer: the private Postfix with an smtpd on a loopback port ----

struct Peer {
    int port = -1;
    std::string error;

    Peer() {
        const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
        if (!pf.error().empty()) {
            error = pf.error();
            return;
        }
        const int p = vorl::test::free_port();
        const std::string conf = pf.root() + "/conf";
        const std::string service = "127.0.0.1:" + std::to_string(p);
        if (p < 0 ||
            !bench_process::run_quiet("/usr/sbin/postconf",
                                      {"postconf", "-c", conf, "-M", service + "/inet=" + service +
                                                                         " inet n - n - - smtpd"}) ||
            !bench_process::run_quiet("/usr/sbin/postfix", {"postfix", "-c", conf, "reload"}) ||
            !listening(p)) {
            error = "the private Postfix did not listen on a loopback port";
            return;
        }
        port = p;
    }

    size_t queued() const { return bench_postfix::Postfix::get().queued_files(); }
    // Every queued message has the recipients (postqueue -j lists one
    // JSON object a line, each recipient with its "address").
    bool every_message_lists(int64_t recipients) const {
        const std::string root = bench_postfix::Postfix::get().root();
        std::string out;
        if (bench_process::run_capture(root + "/bin/postqueue", {"postqueue", "-c", root + "/conf", "-j"}, &out) != 0)
            return false;
        for (size_t at = 0; at < out.size();) {
            const size_t end = std::min(out.find('\n', at), out.size());
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            for (int64_t k = 1; k <= recipients; ++k)
                if (line.find("\"address\": \"" + recipient(k) + "\"") == std::string::npos)
                    return false;
        }
        return !out.empty();
    }
    bool clear(std::string *why) const {
        const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
        set_aside(pf.queue() + "/hold", pf.root());
        if (pf.queued_files() == 0) return true;
        *why = "messages outside the hold queue";
        return false;
    }
};

inline Peer &peer() {
    static Peer p;
    return p;
}

// ---- the load ----

// One run of smtp-source into port; its seconds, or -1 when it did not
// end with status 0.
inline double send_load(int port, int64_t recipients, int64_t sessions) {
    const int64_t t0 = bench_process::now_ns();
    const bool ok = bench_process::run_quiet(
        kSource, {"smtp-source", "-4", "-o", "-d", "-s", std::to_string(sessions), "-m",
                  std::to_string(messages_of(sessions)), "-l", std::to_string(kSize), "-r",
                  std::to_string(recipients), "-f", "bench-sender@client.example", "-t", "rcpt@site-a.example",
                  "127.0.0.1:" + std::to_string(port)});
    return ok ? static_cast<double>(bench_process::now_ns() - t0) * 1e-9 : -1;
}

// One side as the run sees it: its start error, its port, and its queue
// (the count, every message listing the recipients, emptied or false with
// *why).
struct Side {
    std::string error;
    int port = -1;
    std::function<size_t()> count;
    std::function<bool(int64_t)> lists;
    std::function<bool(std::string *)> clear;
};

inline Side peer_side() {
    Peer &p = peer();
    return {p.error, p.port, [&p] { return p.queued(); },
            [&p](int64_t r) { return p.every_message_lists(r); }, [&p](std::string *why) { return p.clear(why); }};
}

// Our side over an installation and the port its server listens on.
inline Side our_side(const Installation &in, const std::string &error, int port) {
    return {error.empty() ? in.error : error, port, [&in] { return in.queued(); },
            [&in](int64_t r) { return in.every_file_lists(r); },
            [&in](std::string *) {
                in.clear();
                return true;
            }};
}

// One run with the queue emptied and synchronised first; the seconds, or
// -1 with *why when smtp-source failed or the queue does not hold the
// messages sent.
inline double one_run(const Side &q, int64_t recipients, int64_t sessions, std::string *why) {
    if (!q.clear(why)) return -1;
    sync();
    const double seconds = send_load(q.port, recipients, sessions);
    if (seconds < 0) {
        *why = "smtp-source failed";
        return -1;
    }
    const size_t want = static_cast<size_t>(messages_of(sessions));
    size_t have = q.count();
    // Postfix's cleanup may still be moving the last file into hold.
    for (int i = 0; i < 500 && have != want; ++i, have = q.count()) usleep(2000);
    if (have != want) {
        *why = "the queue holds " + std::to_string(have) + " messages of " + std::to_string(want) + " sent";
        return -1;
    }
    return seconds;
}

inline void run(benchmark::State &state, const Side &q, int64_t recipients, int64_t sessions) {
    if (!q.error.empty()) return state.SkipWithError(q.error.c_str());
    if (access(kSource, X_OK) != 0) return state.SkipWithError("smtp-source is not installed");
    std::string why;
    if (one_run(q, recipients, sessions, &why) < 0) return state.SkipWithError(why.c_str());
    if (!q.lists(recipients)) return state.SkipWithError("a queued message lacks a recipient");
    double total = 0;
    for (auto _ : state) {
        const double seconds = one_run(q, recipients, sessions, &why);
        if (seconds < 0) return state.SkipWithError(why.c_str());
        state.SetIterationTime(seconds);
        total += seconds;
    }
    std::string ignored;
    q.clear(&ignored);
    const double m = static_cast<double>(messages_of(sessions));
    const double per_message = total / static_cast<double>(state.iterations()) / m;
    state.counters["messages"] = m;
    state.counters["per_message"] = per_message;
    state.counters["messages_per_second"] = 1 / per_message;
}

// Registers the cases named prefix; ours() gives our side when a case of
// ours first runs.
inline void register_cases(const std::string &prefix, const std::function<Side()> &ours) {
    for (int64_t recipients : {1, 10})
        for (int64_t sessions : {1, 8, 32}) {
            const std::string name = prefix + "_4KiB_r" + std::to_string(recipients);
            const std::string args = "/s" + std::to_string(sessions);
            for (bool is_ours : {true, false})
                benchmark::RegisterBenchmark((name + (is_ours ? "/vorl" : "/postfix") + args).c_str(),
                                             [=](benchmark::State &s) {
                                                 run(s, is_ours ? ours() : peer_side(), recipients, sessions);
                                             })
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
        }
}

}  // namespace smtp_ingest

#endif
