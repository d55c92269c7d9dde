// smtp_client_bench.cc - queued messages delivered over SMTP per second:
// our client beside Postfix's smtp client, both relaying to smtp-sink.
//
// Input: the queue of dequeue_site.h: site-a under /tmp without its system
// filter, in queue cache mode 1, one message per recipient count
// submitted for real from channel l by "bench-sender@site-a.example" to
// R addresses "rK@d0.remote.example" (R 1 and 10), which tcp_local takes
// into one file of S bytes (S 4,096 from dequeue_site.h, and 65,536 made
// here the same way: the text's body grown until the file has S bytes);
// before every run (untimed) the queue of tcp_local is filled with M
// copies of that file under fresh names, M 1,000 and 4,000 (only 1,000
// for 64 KiB).  Every message goes to one smtp-sink (Debian's postfix
// package), started once on a free loopback port (from the test kit) with
// its running counters (-c) in a file, and stopped by pid when the
// program ends; a second sink, started the same way, dumps the messages
// of the first deliveries (-d) into files of its directory.
// Cases (CASE/vorl beside CASE/postfix, as scripts/bench_ratios.py reads
// them; CASE smtp_client_SKiB_rR/mM/tT, S 4 and 64):
//  - vorl: T threads (T 1 and 8), each with its own context made for
//    tcp_local (its platform mutexes plugged, packets of 10,240 bytes,
//    smtp_environment.max_line_length 10,000, wider than the channel's
//    line length, so lines go out whole and in one go), its port the
//    sink's and its routing forced to [127.0.0.1], calling smtpc_dequeue
//    with the name of the next file of the queue's listing
//    (shared by the threads: the directory scan of queue cache mode 1 is
//    one per process and unguarded, so threads that each asked for the
//    channel's next file would walk one scan at once) until none is
//    left, over the socket layer's callbacks (smtp_wkt_getmx,
//    wkt_smtp_open, smtp_wkt_close, smtp_wkt_read, smtp_wkt_write),
//    reading the greeting of each connection it opens.  Timed from the
//    listing until the last thread has ended; the connections stay open
//    from message to message and are shut with QUIT at the end.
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
// file below tcp_local's queue and every call giving 9;
// Postfix: release_and_drain's empty queue).  The counts are checked
// after every timed run too.  Ours first delivers a single message to the
// dumping sink: a message that it requeued rather than delivered, a
// session that did not pipeline with the sink (which offers PIPELINING:
// smtp_streaming_allowed must be 4, as Postfix's client pipelines too),
// or a copy whose body is not the text submitted byte for byte, stops
// the row with the reason, and no time is reported.  Each row runs
// VORL_BENCH_REPETITIONS timed runs (3 unless the environment says).
// Counters: messages (M), message_bytes (S), messages_per_second and
// per_message (seconds).  Cost is linear in messages when per_message
// stays flat from M 1,000 to 4,000, in bytes when per_message grows no
// faster than S from 4 to 64 KiB, in recipients when r10 costs about what
// r1 does (one transaction either way, ten RCPT commands), and the
// threads scale when messages_per_second grows from T 1 to 8.
// Goal: ours at least 1.0x the peer's (postfix time over ours at least
// 1.0) at 1 and 8 concurrent deliveries, linear in bytes and recipients.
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "dequeue_site.h"
#include "sink_counters.h"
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
constexpr const char kNotBuilt[] = "the client requeued the message rather than deliver it";
constexpr int64_t kMessages[] = {1000, 4000};
constexpr int64_t kThreads[] = {1, 8};
// The message file sizes in KiB; the larger ones run at the first count
// of messages only.
constexpr int kSizes[] = {4, 64};
constexpr int32_t kPipelining = 4;
// Wider than any channel's line length (at most 8,000), so that lines go
// out as the channel cuts them, in one go with the header at the top.
constexpr int32_t kLineWidth = 10000;

// ---- the sink ----

// smtp-sink on a free loopback port, its counters written to a file
// and, with dump, every message it takes into a file below dir/copies;
// port -1 and error set when it did not start.
struct Sink {
    std::string dir, counters, error;
    int port = -1;
    pid_t pid = -1;

    explicit Sink(bool dump = false) {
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
        const std::string where = "127.0.0.1:" + std::to_string(p), copies = dir + "/copies/%H%M%S.";
        // It writes its copies as the user it becomes.
        if (dump && (chmod(dir.c_str(), 0755) != 0 || mkdir((dir + "/copies").c_str(), 0777) != 0 ||
                     chmod((dir + "/copies").c_str(), 0777) != 0)) {
            error = "no directory for the sink's copies";
            return;
        }
        pid = p < 0 ? -1 : fork();
        if (pid == 0) {
            const int out = open(counters.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, 1) < 0) _exit(127);
            freopen("/dev/null", "w", stderr);
            // Nothing of the benchmark's stays open in it.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            std::vector<const char *> argv = {"smtp-sink", "-c"};
            // It refuses to serve as root.
            if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
            if (dump) argv.insert(argv.end(), {"-d", copies.c_str()});
            argv.insert(argv.end(), {where.c_str(), "64", nullptr});
            execv(kSinkProgram, const_cast<char *const *>(argv.data()));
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
    int64_t messages() const { return sink_counters::messages(counters); }

    // Waits up to ten seconds until the count is want; the count then.
    int64_t wait_for(int64_t want) const { return sink_counters::wait_for(counters, want); }
};

Sink &sink() {
    static Sink s;
    return s;
}

// The sink of the first deliveries, whose copies are compared with the
// text submitted.
Sink &checking_sink() {
    static Sink s(true);
    return s;
}

// The body of a message as the copy holds it: the lines after the first
// empty line behind the sink's own header and the message's, without
// their line ends, up to the empty line that the sink adds at the end.
std::string copy_body(const std::string &copy) {
    const size_t at = copy.find("\n\n");
    std::string body = at == std::string::npos ? "" : copy.substr(at + 2);
    body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
    while (body.size() >= 2 && body.compare(body.size() - 2, 2, "\n\n") == 0) body.pop_back();
    return body;
}

// Empty when the one copy below the checking sink's directory holds the
// text's body as it was submitted, else what differs.
std::string copy_differs(const std::string &text) {
    std::vector<std::string> copies;
    std::error_code ec;
    for (int i = 0; i < 500 && copies.empty(); ++i, usleep(2000))
        for (const auto &e : fs::directory_iterator(checking_sink().dir + "/copies", ec))
            if (e.is_regular_file(ec)) copies.push_back(e.path().string());
    if (copies.size() != 1) return "the checking sink wrote " + std::to_string(copies.size()) + " copies";
    const std::string got = copy_body(bench_files::slurp(copies[0])), want = copy_body(text);
    fs::remove(copies[0]);
    if (got == want) return "";
    const size_t diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    return "the sink's copy differs from the text submitted at byte " + std::to_string(diff) + " of its body (" +
           std::to_string(got.size()) + " bytes for " + std::to_string(want.size()) + ")";
}

// Whether the sink took exactly m messages more than before; false with
// *why.
bool sink_took(const Sink &to, int64_t before, int64_t m, std::string *why) {
    return sink_counters::took(to.counters, before, m, why);
}

// ---- our side: client threads over the queue ----

// Starts the configuration as a channel program of several threads does:
// its platform mutexes plugged first, full packets for the line layer,
// and an output line width that cuts nothing the channel keeps (a width
// of 0 would leave no room for a character: every line would go out in
// pieces of one).
std::string start_threaded(const std::string &tailor_file) {
    p_thread_set_mutex();
    const std::string error = bench_files::start_configuration(tailor_file);
    smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
    smtp_environment.max_line_length = kLineWidth;
    return error;
}

// What one thread's run gave: its calls and the first result that was
// not 9.
struct Calls {
    int64_t calls = 0;
    rp_replyval bad = RP_OK;
    int32_t streaming = 0;  // smtp_streaming_allowed once the calls were made
};

// The queue's message files, handed out one at a time to the client
// threads: the directory scan of queue cache mode 1 is one per process,
// so the threads cannot each take the channel's next file from it.
struct Work {
    explicit Work(std::vector<std::string> names) : files(std::move(names)) {}
    const std::vector<std::string> files;
    std::atomic<size_t> next{0};

    // The next file's name; false when none is left.
    bool take(vstring *name) {
        const size_t i = next++;
        if (i >= files.size()) return false;
        initstring(name, files[i].data(), static_cast<int32_t>(files[i].size()));
        return true;
    }
};

// One client session over the work to the sink at port: smtpc_dequeue
// for each file it takes, then the connection shut.
Calls client_session(Work *work, int port) {
    Calls out;
    smtp_context *c = nullptr;
    smtpc_init(&c, kChannel);
    mm_channel *channel = mm_lookup_channel(kChannel);
    if (c == nullptr || channel == nullptr) {
        out.bad = 216;
        smtpc_end(&c);
        return out;
    }
    c->smtp_port = port;
    initstrings(&c->smtp_routing_system, "[127.0.0.1]");
    int32_t handle = -1;
    for (vstring next{}; work->take(&next);) {
        const rp_replyval r = smtpc_dequeue(&c, &handle, &channel, &next, FALSE, 0, TRUE, TRUE, smtp_wkt_getmx,
                                            wkt_smtp_open, smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
        ++out.calls;
        if (r != RP_OK && out.bad == RP_OK) out.bad = r;
    }
    out.streaming = c->smtp_streaming_allowed;
    vstring shut{};
    shut.length = -1;
    (void)smtpc_dequeue(&c, &handle, &channel, &shut, TRUE, 0, FALSE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                        smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
    smtpc_end(&c);
    return out;
}

// One run of threads client sessions over a queue of m messages (filled
// before; its listing is part of the run); the seconds, or -1 with *why
// when a message was not delivered.
double client_run(int64_t m, int64_t threads, std::string *why) {
    const int64_t before = sink().messages();
    std::vector<Calls> calls(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    const int64_t t0 = bench_process::now_ns();
    Work work(queued(world().queue_dir()));
    for (Calls &c : calls) running.emplace_back([&c, &work] { c = client_session(&work, sink().port); });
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
    return sink_took(sink(), before, m, why) ? seconds : -1;
}

// One attempt at a single message, to the checking sink: empty when the
// sink took it whole, the queue is empty and the session pipelined,
// kNotBuilt when it was requeued instead, else why.
std::string first_delivery(const Sample &s) {
    const Sink &to = checking_sink();
    if (!to.error.empty()) return to.error;
    if (!fill_queue(s, 1)) return "the queue cannot be filled";
    const int64_t before = to.messages();
    Work one(queued(world().queue_dir()));
    const Calls c = client_session(&one, to.port);
    const size_t left = queued(world().queue_dir()).size();
    for (const std::string &f : queued(world().queue_dir())) fs::remove(f);
    if (left == 1 && to.messages() == before) return kNotBuilt;
    std::string why;
    if (c.bad != RP_OK || left != 0 || !sink_took(to, before, 1, &why))
        return "the first delivery gave " + std::to_string(c.bad) + " with " + std::to_string(left) +
               " files left" + (why.empty() ? "" : "; " + why);
    if (c.streaming != kPipelining)
        return "the client did not pipeline with the sink (smtp_streaming_allowed " + std::to_string(c.streaming) +
               ")";
    return copy_differs(s.text);
}

// ---- the larger samples ----

// A sample of count recipients whose file has bytes bytes: the text's
// body is grown or shrunk by what the last file missed, a few times.
Sample sized_sample(int count, size_t bytes, std::string *why) {
    Sample s;
    s.recipients = count;
    const int64_t want = static_cast<int64_t>(bytes);
    int64_t body = want - 1024;
    for (int attempt = 0; attempt < 6 && s.bytes.size() != bytes && why->empty(); ++attempt) {
        if (attempt > 0) body = std::max<int64_t>(1, body + want - static_cast<int64_t>(s.bytes.size()));
        s.text = message_text(static_cast<size_t>(body));
        s.bytes = submit_one(world(), s.text, count, why);
    }
    return s;
}

// The sample of size KiB and recipient count index which: dequeue_site's
// own for 4 KiB, else made on first use; null with *why when it could
// not be made.
const Sample *sample_of(int kib, int which, std::string *why) {
    if (kib == 4) return &world().samples[which];
    static std::map<std::pair<int, int>, Sample> samples;
    static std::map<std::pair<int, int>, std::string> failed;
    const auto key = std::make_pair(kib, which);
    if (!samples.count(key) && !failed.count(key)) {
        std::string error;
        Sample s = sized_sample(kRecipientCounts[which], static_cast<size_t>(kib) * 1024, &error);
        if (error.empty() && s.bytes.size() != static_cast<size_t>(kib) * 1024)
            error = "no message file of " + std::to_string(kib) + " KiB could be made";
        if (error.empty())
            samples[key] = std::move(s);
        else
            failed[key] = error;
    }
    if (failed.count(key)) return *why = failed[key], nullptr;
    return &samples[key];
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
    return seconds >= 0 && sink_took(sink(), before, m, why) ? seconds : -1;
}

// ---- the rows ----

void run(benchmark::State &state, bool is_ours, int kib, int which, int64_t m, int64_t threads) {
    if (!sink().error.empty()) return state.SkipWithError(sink().error.c_str());
    if (!ready(state)) return;
    std::string why;
    const Sample *sample = sample_of(kib, which, &why);
    if (sample == nullptr) return state.SkipWithError(why.c_str());
    const Sample &s = *sample;
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    why = is_ours ? first_delivery(s) : pf.error().empty() ? relay_to_sink(threads) : pf.error();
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
    state.counters["message_bytes"] = static_cast<double>(s.bytes.size());
    state.counters["per_message"] = per_message;
    state.counters["messages_per_second"] = 1 / per_message;
}

const bool registered = [] {
    starter = start_threaded;
    for (int kib : kSizes)
        for (int which = 0; which < 2; ++which)
            for (int64_t m : kMessages)
                for (int64_t threads : kThreads) {
                    if (kib != kSizes[0] && m != kMessages[0]) continue;
                    const std::string name =
                        "smtp_client_" + std::to_string(kib) + "KiB_r" + std::to_string(kRecipientCounts[which]);
                    const std::string args = "/m" + std::to_string(m) + "/t" + std::to_string(threads);
                    for (bool is_ours : {true, false})
                        benchmark::RegisterBenchmark(
                            (name + (is_ours ? "/vorl" : "/postfix") + args).c_str(),
                            [=](benchmark::State &st) { run(st, is_ours, kib, which, m, threads); })
                            ->UseManualTime()
                            ->Iterations(repetitions())
                            ->Unit(benchmark::kMillisecond);
                }
    return true;
}();

}  // namespace
