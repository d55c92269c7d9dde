// smtp_ingest_bench.cc - the whole SMTP road per second: messages taken in
// over SMTP, queued and relayed to smtp-sink, ours beside Postfix.
//
// Input: smtp-source (Debian's postfix package) in old mode, 4 KiB of
// payload a message from bench-sender@client.example to one recipient,
// road@[127.0.0.2], over S sessions at once (S 1, 8 and 32), M 128, 512
// and 1,024 messages (smtp_ingest.h); every message goes on to one
// smtp-sink at 127.0.0.2 on a free port, started once with its running
// counters (-c) in a file and stopped by pid when the program ends.
// Cases (CASE/vorl beside CASE/postfix, as scripts/bench_ratios.py reads
// them; CASE smtp_road_4KiB_r1/sS):
//  - vorl: the dispatcher master peer (bench_master.h) hands each
//    connection to one of eight worker processes in turn, each running
//    the SMTP server session (examples/smtp_connection.h) on tcp_local,
//    FSYNC on (as in dispatcher_ingest_bench.cc); the recipient's domain
//    literal routes to tcp_relay, whose port keyword is the sink's.  Once
//    smtp-source has ended, eight client threads of the benchmark process
//    (its mutexes plugged, each with its own context for tcp_relay, the
//    port from the channel) call smtpc_dequeue for the files of
//    tcp_relay's queue, handed out one at a time from its listing, until
//    none is left, over the socket layer's callbacks; the connections stay
//    open from message to message.  Timed from smtp-source's start to the
//    last thread's end: taking in and relaying one after the other.
//  - postfix: the private instance of bench_postfix.h with an smtpd on a
//    free loopback port (smtp_ingest.h), its hold check removed, every
//    transport smtp to relayhost [127.0.0.2]:port of the sink, eight smtp
//    processes and as many connections to it.  Timed from smtp-source's
//    start until the sink has taken the M messages and the queue is
//    empty: Postfix relays while it still takes messages in.
// One iteration is one run; before the timed runs each case runs once on
// each side and must relay every message: smtp-source ends with status
// 0, the sink's message count grows by exactly M and the queue is empty
// after (ours: every call giving 9).  The counts are checked after every
// timed run too.  Counters: messages (M), messages_per_second and
// per_message (seconds).
// Goal: ours at least 1.0x the peer's (postfix time over ours at least
// 1.0).  The ingest alone, with the messages held, is
// dispatcher_ingest_bench.cc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_master.h"
#include "dispatcher_worker.h"
#include "sink_counters.h"
#include "smtp_ingest.h"
#include "support/site_a.h"
#include "vorl/smtp/client.h"
#include "vorl/wkt.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWorkers = 8;
constexpr int kClients = 8;
constexpr char kSinkHost[] = "127.0.0.2";
constexpr char kRecipient[] = "road@[127.0.0.2]";
constexpr char kOut[] = "tcp_relay";

// ---- the sink ----

// smtp-sink at kSinkHost on a free port, its counters in a file of a
// directory of its own; port -1 when it did not start.  Stopped by pid,
// its directory removed, when the program ends.
struct Sink {
    std::string dir, counters;
    pid_t pid = -1;
    int port = -1;

    Sink() {
        char templ[] = "/tmp/vorl-smtp-road-sink-XXXXXX";
        if (access("/usr/sbin/smtp-sink", X_OK) != 0 || mkdtemp(templ) == nullptr) return;
        dir = templ;
        counters = dir + "/counters";
        const int p = vorl::test::free_port();
        const std::string where = std::string(kSinkHost) + ":" + std::to_string(p);
        pid = p < 0 ? -1 : fork();
        if (pid == 0) {
            const int out = open(counters.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || dup2(out, 1) < 0) _exit(127);
            std::vector<const char *> argv = {"smtp-sink", "-c"};
            if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});  // it refuses to serve as root
            argv.insert(argv.end(), {where.c_str(), "256", nullptr});
            execv("/usr/sbin/smtp-sink", const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        for (int i = 0; pid > 0 && i < 1000 && port < 0; ++i) {
            if (answers(p)) port = p;
            else usleep(10000);
        }
    }
    ~Sink() {
        if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    static bool answers(int p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        inet_pton(AF_INET, kSinkHost, &a.sin_addr);
        const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = sd >= 0 && connect(sd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
        if (sd >= 0) close(sd);
        return up;
    }
};

Sink &sink() {
    static Sink s;
    return s;
}

bool sink_took(int64_t before, int64_t m, std::string *why) {
    return sink_counters::took(sink().counters, before, m, why);
}

// One run of smtp-source into port, every message to kRecipient; false
// when it did not end with status 0.
bool road_load(int port, int64_t sessions) {
    return bench_process::run_quiet(
        smtp_ingest::kSource,
        {"smtp-source", "-4", "-o", "-d", "-s", std::to_string(sessions), "-m",
         std::to_string(smtp_ingest::messages_of(sessions)), "-l", std::to_string(smtp_ingest::kSize), "-f",
         "bench-sender@client.example", "-t", kRecipient, "127.0.0.1:" + std::to_string(port)});
}

// ---- our side ----

// The main configuration of the ingest benchmarks, with the sink's domain
// literal routed to tcp_relay and tcp_relay's port the sink's.
std::string road_cnf(const std::string &cnf) {
    std::string out = smtp_ingest::spread_queue(cnf);
    const std::string literal = "\n[127.0.0.1]                    $U@[127.0.0.1]\n";
    const std::string relay = "\ntcp_relay smtp mx single_sys";
    const size_t rule = out.find(literal), line = out.find(relay);
    if (out.empty() || rule == std::string::npos || line == std::string::npos || sink().port < 0) return {};
    out.insert(line + relay.size(), " port " + std::to_string(sink().port));
    out.insert(rule + literal.size(), "[127.0.0.2]  $U%[127.0.0.2]@tcp-relay-daemon.site-a.example\n");
    return out;
}

// The files of a queue directory, listed.
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path().string());
    return files;
}

// The files handed out one at a time to the client threads (the
// directory scan of queue cache mode 1 is one per process).
struct Work {
    explicit Work(std::vector<std::string> names) : files(std::move(names)) {}
    const std::vector<std::string> files;
    std::atomic<size_t> next{0};
    std::atomic<int64_t> bad{0};
    bool take(vstring *name) {
        const size_t i = next++;
        if (i >= files.size()) return false;
        initstring(name, files[i].data(), static_cast<int32_t>(files[i].size()));
        return true;
    }
};

// One client session of tcp_relay over the work, then its connection shut.
void client_session(Work *work) {
    smtp_context *c = nullptr;
    smtpc_init(&c, kOut);
    mm_channel *out = mm_lookup_channel(kOut);
    if (c == nullptr || out == nullptr) {
        ++work->bad;
        smtpc_end(&c);
        return;
    }
    int32_t handle = -1;
    for (vstring next{}; work->take(&next);)
        if (smtpc_dequeue(&c, &handle, &out, &next, FALSE, 0, TRUE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                          smtp_wkt_close, smtp_wkt_read, smtp_wkt_write) != RP_OK)
            ++work->bad;
    vstring shut{};
    shut.length = -1;
    (void)smtpc_dequeue(&c, &handle, &out, &shut, TRUE, 0, FALSE, TRUE, smtp_wkt_getmx, wkt_smtp_open,
                        smtp_wkt_close, smtp_wkt_read, smtp_wkt_write);
    smtpc_end(&c);
}

// Our installation, master peer and workers, started once, and the
// library started in this process for the clients (after the workers
// were forked); port -1 and error set when they did not start.
struct Ours {
    enqueue_site::Site site;
    bench_master::Master master;
    smtp_ingest::Workers workers;
    int port = -1;
    std::string error;

    Ours() {
        if (sink().port < 0) {
            error = "smtp-sink did not start (Debian postfix)";
            return;
        }
        error = enqueue_site::lay_out(&site, "vorl-smtp-road-bench", ENQUEUE_BENCH_CNBUILD, ENQUEUE_BENCH_CHIMAGE,
                                      road_cnf);
        if (!error.empty()) return;
        const int p = vorl::test::free_port();
        error = p < 0 ? "no free port" : master.start(site.root + "/locks", p);
        if (!error.empty()) return;
        if (!workers.start(kWorkers, dispatcher_worker::run) || !master.wait_workers(kWorkers) || master.command("spread") != "ok") {
            error = "the dispatcher workers did not connect to the master";
            return;
        }
        p_thread_set_mutex();
        error = bench_files::start_configuration(site.tailor);
        smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
        if (error.empty()) port = p;
    }
    std::string queue() const { return site.root + "/queue/" + kOut; }
};

Ours &ours() {
    static Ours o;
    return o;
}

double our_run(int64_t sessions, std::string *why) {
    Ours &o = ours();
    const int64_t m = smtp_ingest::messages_of(sessions), before = sink_counters::messages(sink().counters);
    sync();
    const int64_t t0 = bench_process::now_ns();
    if (!road_load(o.port, sessions)) {
        *why = "smtp-source failed";
        return -1;
    }
    Work work(listing(o.queue()));
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back([&work] { client_session(&work); });
    for (std::thread &t : clients) t.join();
    const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    if (work.files.size() != static_cast<size_t>(m) || work.bad > 0) {
        *why = "of " + std::to_string(work.files.size()) + " queued files (" + std::to_string(m) + " sent) " +
               std::to_string(work.bad.load()) + " were not delivered";
        return -1;
    }
    if (!listing(o.queue()).empty()) {
        *why = "files are left in the queue of " + std::string(kOut);
        return -1;
    }
    return sink_took(before, m, why) ? seconds : -1;
}

// ---- the peer ----

// The private Postfix relaying every message to the sink; error set when
// it could not be made to.
struct Relay {
    smtp_ingest::Peer &peer = smtp_ingest::peer();
    std::string error;

    Relay() {
        error = peer.error;
        if (!error.empty()) return;
        if (sink().port < 0) {
            error = "smtp-sink did not start (Debian postfix)";
            return;
        }
        const std::string conf = bench_postfix::Postfix::get().root() + "/conf", t = std::to_string(kClients);
        const bool ok =
            bench_process::run_quiet(
                "/usr/sbin/postconf",
                {"postconf", "-c", conf, "-e", "header_checks =", "default_transport = smtp", "relay_transport = smtp",
                 std::string("relayhost = [") + kSinkHost + "]:" + std::to_string(sink().port),
                 "initial_destination_concurrency = " + t, "default_destination_concurrency_limit = " + t,
                 "smtp_destination_concurrency_limit = " + t}) &&
            bench_process::run_quiet("/usr/sbin/postconf",
                                     {"postconf", "-c", conf, "-M", "smtp/unix=smtp unix - - n - " + t + " smtp"}) &&
            bench_process::run_quiet("/usr/sbin/postfix", {"postfix", "-c", conf, "reload"});
        if (!ok) error = "the private Postfix could not be made to relay to the sink";
    }
};

Relay &relay() {
    static Relay r;
    return r;
}

double postfix_run(int64_t sessions, std::string *why) {
    const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
    const int64_t m = smtp_ingest::messages_of(sessions), before = sink_counters::messages(sink().counters);
    sync();
    const int64_t t0 = bench_process::now_ns();
    if (!road_load(relay().peer.port, sessions)) {
        *why = "smtp-source failed";
        return -1;
    }
    if (!sink_took(before, m, why)) return -1;
    for (int i = 0; i < 5000 && pf.queued_files() > 0; ++i) usleep(2000);
    const double seconds = static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    if (pf.queued_files() > 0) {
        *why = "the private Postfix still holds " + std::to_string(pf.queued_files()) + " queued files";
        return -1;
    }
    return seconds;
}

void run(benchmark::State &state, bool is_ours, int64_t sessions) {
    const std::string &error = is_ours ? ours().error : relay().error;
    if (!error.empty()) return state.SkipWithError(error.c_str());
    if (access(smtp_ingest::kSource, X_OK) != 0) return state.SkipWithError("smtp-source is not installed");
    std::string why;
    const auto one = [&] { return is_ours ? our_run(sessions, &why) : postfix_run(sessions, &why); };
    if (one() < 0) return state.SkipWithError(why.c_str());
    double total = 0;
    for (auto _ : state) {
        const double seconds = one();
        if (seconds < 0) return state.SkipWithError(why.c_str());
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double m = static_cast<double>(smtp_ingest::messages_of(sessions));
    const double per_message = total / static_cast<double>(state.iterations()) / m;
    state.counters["messages"] = m;
    state.counters["per_message"] = per_message;
    state.counters["messages_per_second"] = 1 / per_message;
}

[[maybe_unused]] const int registered = [] {
    for (int64_t sessions : {1, 8, 32})
        for (bool is_ours : {true, false})
            benchmark::RegisterBenchmark(("smtp_road_4KiB_r1/" + std::string(is_ours ? "vorl" : "postfix") + "/s" +
                                          std::to_string(sessions))
                                             .c_str(),
                                         [=](benchmark::State &s) { run(s, is_ours, sessions); })
                ->UseManualTime()
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace
