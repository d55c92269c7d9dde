// smtp_client_bench.cc - queued messages delivered over SMTP per second:
// our client beside Postfix's smtp client, both relaying to smtp-sink.
//
// Input: the queue of dequeue_site.h: site-a under /tmp without its system
// filter, in queue cache mode 1, one message per recipient count
// submitted for real from channel l by "bench-sender@site-a.example" to
// R addresses "rK@d0.remote.example" (R 1 and 10), which tcp_local takes
// into one file of 4,096 bytes; before every run (untimed) the queue of
// tcp_local is filled with M copies of that file under fresh names, M
// 1,000 and 4,000.  Every message goes to one smtp-sink (Debian's postfix
// package), started once on a free loopback port (from the test kit) with
// its running counters (-c) in a file, and stopped by pid when the
// program ends.
// Cases (CASE/vorl beside CASE/postfix, as scripts/bench_ratios.py reads
// them; CASE smtp_client_4KiB_rR/mM/tT):
//  - vorl: T threads (T 1 and 8), each with its own context made for
//    tcp_local (its platform mutexes plugged, packets of 10,240 bytes),
//    its port the sink's and its routing forced to [127.0.0.1], calling
//    smtpc_dequeue with an empty file name (the next message of the
//    channel) until 138, over the socket layer's callbacks
//    (smtp_wkt_getmx, wkt_smtp_open, smtp_wkt_close, smtp_wkt_read,
//    smtp_wkt_write), reading the greeting of each connection it opens.
//    Timed from the start of the threads until the last has ended; the
//    connections stay open from message to message and are shut with
//    QUIT at the 138.
//  - postfix: the private instance of bench_postfix.h, its transports
//    made smtp with relayhost [127.0.0.1]:port of the sink, its smtp
//    service at T processes and its destination concurrency (initial and
//    limit) at T; the M messages of the same text and recipients
//    submitted (untimed) through its smtpd on 8 connections and held by
//    its header check, then timed from their release to an empty queue
//    (release_and_drain).
// One iteration is one run; before the timed runs each case runs once on
// each side and must deliver every message: the sink's message count
// must grow by exactly M and the queue must be empty after (ours: no
// file below tcp_local's queue and every call giving 9 until the 138;
// Postfix: release_and_drain's empty queue).  The counts are checked
// after every timed run too.  Ours first makes one delivery attempt of a
// single message: a message that it requeued rather than delivered stops
// the row with the reason, and no time is reported.
// Counters: messages (M), messages_per_second and per_message (seconds).
// Cost is linear in messages when per_message stays flat from M 1,000 to
// 4,000, in recipients when r10 costs about what r1 does (one
// transaction either way, ten RCPT commands), and the threads scale when
// messages_per_second grows from T 1 to 8.
// Goal: ours at least 1.2x the peer's (postfix time over ours at least
// 1.2), linear in messages and recipients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "dequeue_site.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/os/p_thread.h"
#include "vorl/smtp/client.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace {

using namespace dequeue_site;

constexpr const char *kSinkProgram = "/usr/sbin/smtp-sink";
constexpr const char kNotBuilt[] = "the client's greeting, MAIL FROM, DATA and text transfer are not built yet";
constexpr int64_t kMessages[] = {1000, 4000};
constexpr int64_t kThreads[] = {1, 8};

// ---- the sink ----

// smtp-sink on a free loopback port, its counters written to a file;
// port -1 and error set when it did not start.
struct Sink {
    std::string dir, counters, error;
    int port = -1;
    pid_t pid = -1;

    Sink() {
        char templ[] = "/tmp/vorl-smtp-client-bench-XXXXXX";
        if (access(kSinkProgram, X_OK) != 0) {
            error = "smtp-sink is not installed (Debian package postfix, scripts/setup-packages)";
            return;
        }
        if (mkdtemp(templ) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        dir = templ;
        counters = dir + "/counters";
        const int p = vorl::test::free_port();
        const std::string where = "127.0.0.1:" + std::to_string(p);
        pid = p < 0 ? -1 : fork();
        if (pid == 0) {
            const int out = open(counters.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, 1) < 0) _exit(127);
            freopen("/dev/null", "w", stderr);
            // Nothing of the benchmark's stays open in it.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            char *const none = nullptr;
            // It refuses to serve as root.
            if (geteuid() == 0)
                execl(kSinkProgram, "smtp-sink", "-c", "-u", "nobody", where.c_str(), "64", none);
            else
                execl(kSinkProgram, "smtp-sink", "-c", where.c_str(), "64", none);
            _exit(127);
        }
        if (pid > 0 && answers(p)) port = p;
        if (port < 0) error = "smtp-sink did not start on a loopback port";
    }
    ~Sink() {
        if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // True once a connection to the port is taken, polled for up to ten
    // seconds while the sink runs (a probe is a session, never a message).
    bool answers(int p) const {
        const sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(p)), {htonl(INADDR_LOOPBACK)}, {}};
        for (int i = 0; i < 1000 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
            const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool up = sd >= 0 && connect(sd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
            if (sd >= 0) close(sd);
            if (up) return true;
            usleep(10000);
        }
        return false;
    }

    // The messages taken so far: the last "mesg=" of the counters, which
    // the sink appends (after a carriage return) at every end of data;
    // only the file's tail is read.
    int64_t messages() const {
        char tail[128] = {};
        const int fd = open(counters.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t size = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
        const ssize_t n = size <= 0 ? 0 : pread(fd, tail, sizeof tail - 1, std::max<off_t>(0, size - 127));
        if (fd >= 0) close(fd);
        const std::string text(tail, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        const size_t at = text.rfind("mesg=");
        return at == std::string::npos ? 0 : atoll(text.c_str() + at + 5);
    }

    // Waits up to ten seconds until the count is want; the count then.
    int64_t wait_for(int64_t want) const {
        int64_t have = messages();
        for (int i = 0; i < 5000 && have < want; ++i, have = messages()) usleep(2000);
        return have;
    }
};

Sink &sink() {
    static Sink s;
    return s;
}

// Whether the sink took exactly m messages more than before; false with
// *why.
bool sink_took(int64_t before, int64_t m, std::string *why) {
    const int64_t got = sink().wait_for(before + m) - before;
    if (got == m) return true;
    *why = "the sink took " + std::to_string(got) + " messages of " + std::to_string(m);
    return false;
}

// ---- our side: client threads over the queue ----

// Starts the configuration as a channel program of several threads does:
// its platform mutexes plugged first, full packets for the line layer.
std::string start_threaded(const std::string &tailor_file) {
    p_thread_set_mutex();
    const std::string error = bench_files::start_configuration(tailor_file);
    smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
    return error;
}

// What one thread's run gave: its calls and the first result that was
// neither 9 nor 138.
struct Calls {
    int64_t calls = 0;
    rp_replyval bad = RP_OK;
};

// One client session over the queue: smtpc_dequeue for the next message
// until 138 or until budget runs out (shared by every thread), then the
// connection shut.
Calls client_session(std::atomic<int64_t> *budget) {
    Calls out;
    smtp_context *c = nullptr;
    smtpc_init(&c, kChannel);
    mm_channel *channel = mm_lookup_channel(kChannel);
    if (c == nullptr || channel == nullptr) {
        out.bad = 216;
        smtpc_end(&c);
        return out;
    }
    c->smtp_port = sink().port;
    initstrings(&c->smtp_routing_system, "[127.0.0.1]");
    int32_t handle = -1;
    rp_replyval r = RP_OK;
    while ((*budget)-- > 0) {
        vstring next{};
        r = smtpc_dequeue(&c, &handle, &channel, &next, FALSE, 0, TRUE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                          smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
        if (r == 138) break;
        ++out.calls;
        if (r != RP_OK && out.bad == RP_OK) out.bad = r;
    }
    if (r != 138) {
        vstring shut{};
        shut.length = -1;
        (void)smtpc_dequeue(&c, &handle, &channel, &shut, TRUE, 0, FALSE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                            smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
    }
    smtpc_end(&c);
    return out;
}

// One run of threads client sessions over a queue of m messages (filled
// before); the seconds, or -1 with *why when a message was not
// delivered.
double client_run(int64_t m, int64_t threads, std::string *why) {
    const int64_t before = sink().messages();
    // A call per message and one more per thread; twice that stops a run
    // that keeps finding requeued files.
    std::atomic<int64_t> budget{2 * (m + threads)};
    std::vector<Calls> calls(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    const int64_t t0 = bench_process::now_ns();
    for (Calls &c : calls) running.emplace_back([&c, &budget] { c = client_session(&budget); });
    for (std::thread &t : running) t.join();
    const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    int64_t made = 0;
    rp_replyval bad = RP_OK;
    for (const Calls &c : calls) {
        made += c.calls;
        if (bad == RP_OK) bad = c.bad;
    }
    const size_t left = queued(world().queue_dir()).size();
    for (const std::string &f : queued(world().queue_dir())) fs::remove(f);
    if (bad != RP_OK || made != m || left != 0) {
        *why = std::to_string(made) + " calls for " + std::to_string(m) + " messages, first failure " +
               std::to_string(bad) + ", " + std::to_string(left) + " files left";
        return -1;
    }
    return sink_took(before, m, why) ? seconds : -1;
}

// One attempt at a single message: empty when the sink took it and the
// queue is empty, kNotBuilt when it was requeued instead, else why.
std::string first_delivery(const Sample &s) {
    if (!fill_queue(s, 1)) return "the queue cannot be filled";
    const int64_t before = sink().messages();
    std::atomic<int64_t> budget{1};
    const Calls c = client_session(&budget);
    const size_t left = queued(world().queue_dir()).size();
    for (const std::string &f : queued(world().queue_dir())) fs::remove(f);
    if (left == 1 && sink().messages() == before) return kNotBuilt;
    std::string why;
    if (c.bad != RP_OK || left != 0 || !sink_took(before, 1, &why))
        return "the first delivery gave " + std::to_string(c.bad) + " with " + std::to_string(left) +
               " files left" + (why.empty() ? "" : "; " + why);
    return "";
}

// ---- the peer: the private Postfix relaying to the sink ----

// Makes the instance relay every message to the sink with threads smtp
// processes and as many connections to it; empty, or why not.
std::string relay_to_sink(int64_t threads) {
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    const std::string conf = pf.root() + "/conf", t = std::to_string(threads);
    const bool ok =
        bench_process::run_quiet(
            "/usr/sbin/postconf",
            {"postconf", "-c", conf, "-e", "default_transport = smtp", "relay_transport = smtp",
             "relayhost = [127.0.0.1]:" + std::to_string(sink().port), "initial_destination_concurrency = " + t,
             "default_destination_concurrency_limit = " + t, "smtp_destination_concurrency_limit = " + t}) &&
        bench_process::run_quiet("/usr/sbin/postconf",
                                 {"postconf", "-c", conf, "-M", "smtp/unix=smtp unix - - n - " + t + " smtp"}) &&
        bench_process::run_quiet("/usr/sbin/postfix", {"postfix", "-c", conf, "reload"});
    return ok ? "" : "the private Postfix could not be made to relay to the sink";
}

// One run: m messages submitted and held (untimed), then released; the
// seconds to an empty queue, or -1 with *why.
double postfix_run(const Sample &s, int64_t m, std::string *why) {
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    if (!pf.submit(static_cast<int>(m), kSender, recipients(s.recipients), s.text, kPostfixConnections, why))
        return -1;
    const size_t held = pf.queued_files("hold"), all = pf.queued_files();
    if (held != static_cast<size_t>(m) || all != held) {
        *why = "the private Postfix holds " + std::to_string(held) + " of " + std::to_string(all) + " queued files";
        return -1;
    }
    const int64_t before = sink().messages();
    const double seconds = pf.release_and_drain(why);
    return seconds >= 0 && sink_took(before, m, why) ? seconds : -1;
}

// ---- the rows ----

void run(benchmark::State &state, bool is_ours, int which, int64_t m, int64_t threads) {
    if (!sink().error.empty()) return state.SkipWithError(sink().error.c_str());
    if (!ready(state)) return;
    const Sample &s = world().samples[which];
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    std::string why = is_ours ? first_delivery(s) : pf.error().empty() ? relay_to_sink(threads) : pf.error();
    if (!why.empty()) return state.SkipWithError(why.c_str());
    // The first run is the check; the timed ones follow.
    auto one = [&] {
        if (!is_ours) return postfix_run(s, m, &why);
        return fill_queue(s, static_cast<int>(m)) ? client_run(m, threads, &why)
                                                  : (why = "the queue cannot be filled", -1.0);
    };
    if (one() < 0) return state.SkipWithError(why.c_str());
    double total = 0;
    for (auto _ : state) {
        const double seconds = one();
        if (seconds < 0) return state.SkipWithError(why.c_str());
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double per_message = total / static_cast<double>(state.iterations()) / static_cast<double>(m);
    state.counters["messages"] = static_cast<double>(m);
    state.counters["per_message"] = per_message;
    state.counters["messages_per_second"] = 1 / per_message;
}

const bool registered = [] {
    starter = start_threaded;
    for (int which = 0; which < 2; ++which)
        for (int64_t m : kMessages)
            for (int64_t threads : kThreads) {
                const std::string name = "smtp_client_4KiB_r" + std::to_string(kRecipientCounts[which]);
                const std::string args = "/m" + std::to_string(m) + "/t" + std::to_string(threads);
                for (bool is_ours : {true, false})
                    benchmark::RegisterBenchmark((name + (is_ours ? "/vorl" : "/postfix") + args).c_str(),
                                                 [=](benchmark::State &st) { run(st, is_ours, which, m, threads); })
                        ->UseManualTime()
                        ->Iterations(3)
                        ->Unit(benchmark::kMillisecond);
            }
    return true;
}();

}  // namespace
