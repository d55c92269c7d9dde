// smtp_server_bench.cc - messages taken in over SMTP and queued per second:
// our server beside Postfix's smtpd, both fed by smtp-source.
//
// Input: smtp-source (Debian's postfix package) in old mode (-o: no HELO,
// no header lines) sends M messages of 4 KiB of payload each from
// bench-sender@client.example to 1 or 10 recipients (-r: rcpt, 2rcpt,
// 3rcpt and so on, at site-a.example; a refused one ends it with a
// failure), over S sessions at once, S 1, 8 and 32, each session one
// connection that carries its messages one after the other (-d); M is 128
// for S 1, 512 for 8 and 1,024 for 32.  Both sides write every message to
// disk and synchronise it before their 250: ours with FSYNC on, Postfix
// always.
// Cases (CASE/vorl beside CASE/postfix, as scripts/bench_ratios.py reads
// them; CASE smtp_server_4KiB_rR/sS):
//  - vorl: the test server, eight processes sharing one listening socket
//    (as a dispatcher runs a service in several processes; one process
//    makes at most 1,296 unique strings a second, two counter digits in
//    each, and each message takes two, its id and its file's name): each
//    has its platform mutexes plugged, the enqueue benchmarks'
//    installation (enqueue_site.h: site-a under /tmp, its compiled
//    images, l taking any local part and its queue spread over 16
//    subdirectories, wake-ups to a socket nobody reads)
//    started with FSYNC on and the queue cache as the directory scan; one
//    context made for tcp_local, and per accepted connection a thread
//    that runs smtpc_enqueue on a copy of it (smtpc_copy, smtpc_end) over
//    the socket layer's callbacks (smtp_wkt_read, smtp_wkt_write) with
//    the connection's endpoint texts and a name check that finds
//    "localhost [127.0.0.1]" (examples/smtp_connection.h, which the test
//    server program shares).  Each message becomes one file in the queue
//    of l, whatever its recipient count.
//  - postfix: the private instance of bench_postfix.h, to which this
//    program adds an smtpd listening on a free loopback port (its header
//    check holds every message, so each stays in its queue as one file).
// Both listen on free loopback ports (from the test kit) and are stopped
// when the program ends: ours by pid, Postfix by its own stop command.
// One iteration is one run of smtp-source, its start included on both
// sides, timed by wall clock; before each run the queue is emptied, its
// files moved aside rather than deleted (set_aside), and the file system
// synchronised (sync), untimed, so no run pays for the writeback or the
// freed inodes of the one before.  Before the timed runs each case runs once
// on each side: smtp-source must end with status 0, the queue must then
// hold exactly M message files (ours: the files below the queue of l;
// Postfix: its queue directories) and each message every recipient (ours:
// an address line of each in the file's envelope; Postfix: each address
// in postqueue -j's listing); a side that does not is reported as an
// error.  The count is checked after every timed run too.
// Counters: messages (M), messages_per_second and per_message (seconds).
// Cost is linear in messages when per_message stays flat as M grows with
// S, in recipients when r10 costs about what r1 does (one file either
// way), and sessions scale with threads and processes when
// messages_per_second grows from S 1 to 8 and 32.
// Goal: ours at least 1.0x the peer's (postfix time over ours at least
// 1.0).  Ours also synchronises the queue directory after each file's
// rename, before the 250, so that an acknowledged message survives a
// crash of the machine; the peer synchronises only the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_messages.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "enqueue_site.h"
#include "enqueue_submit.h"
#include "smtp_connection.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/os/p_thread.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/smtp/server.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_socket.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kSource = "/usr/sbin/smtp-source";
constexpr const char kChannel[] = "tcp_local";
constexpr int64_t kSize = 4096;
// Server processes sharing the listening socket, as a dispatcher runs a
// service in several processes.
constexpr int kWorkers = 8;

int64_t messages_of(int64_t sessions) { return sessions == 1 ? 128 : sessions <= 8 ? 512 : 1024; }

// The k-th recipient (from 1) of smtp-source's -r.
std::string recipient(int64_t k) { return (k == 1 ? "" : std::to_string(k)) + "rcpt@site-a.example"; }

// Moves every file below dir into a new directory below keep (on the
// same file system) rather than deleting it: the tree of a run's deleted
// files would make the next run's file creation slow on a file system
// that keeps freed inodes out of use for a while (ext4 without a
// journal, as /tmp here), and the side cleared first would pay more.
void set_aside(const std::string &dir, const std::string &keep) {
    static int runs = 0;
    const std::string to = keep + "/set-aside-" + std::to_string(++runs);
    std::error_code ec;
    fs::create_directories(to, ec);
    int n = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) fs::rename(it->path(), to + "/" + std::to_string(++n), ec);
}

// ---- our side: the test server ----

// The main configuration with l's queue spread over 16 subdirectories
// (its subdirs keyword), as a site set for many sessions at once would
// have it: files made at once then take the locks of different
// directories.
std::string spread_queue(const std::string &cnf) {
    const std::string l = "\nl single_sys subaddresswild logging validatelocalnone\n";
    std::string out = cnf;
    const size_t at = out.find(l);
    if (at == std::string::npos) return {};
    out.insert(at + l.size() - 1, " subdirs 16");
    return out;
}

// The name check: the client is the loopback host.
rp_replyval check_name(void *, const vstring *, vstring *result, const mm_channel *) {
    initstrings(result, "localhost [127.0.0.1]");
    return RP_OK;
}

// The server process: started on the laid-out installation, then each
// connection the socket layer accepts served on a thread of its own.
// Exits 1 when it cannot start.
[[noreturn]] void server(int lsd) {
    signal(SIGPIPE, SIG_IGN);
    p_thread_set_mutex();
    if (mm_init() != RP_OK || !enqueue_submit::settle().empty()) _exit(1);
    smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
    mm_channel *channel = mm_lookup_channel(kChannel);
    smtp_context *prepared = nullptr;
    smtpc_init(&prepared, kChannel);
    if (channel == nullptr || prepared == nullptr) _exit(1);
    for (;;) {
        const int sd = wkt_accept(lsd, nullptr, nullptr);
        if (sd >= 0)
            std::thread([=] { (void)smtp_connection::serve(sd, prepared, channel, check_name); }).detach();
    }
}

// A socket of the socket layer listening on 127.0.0.1:port; -1 when
// none.
int listening_socket(int port) {
    const int lsd = port < 0 ? -1 : wkt_socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    const sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    if (lsd < 0 || wkt_setsockopt(lsd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        wkt_bind(lsd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || wkt_listen(lsd, 128) != 0) {
        if (lsd >= 0) close(lsd);
        return -1;
    }
    return lsd;
}

// True once a socket listens on 127.0.0.1:port (a row of /proc/net/tcp
// in state 0A), polled for up to ten seconds; no probe connection
// reaches the server.
bool listening(int port) {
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

// Our installation and server, started once; port -1 and error set when
// they did not start.
struct Ours {
    enqueue_site::Site site;
    int port = -1;
    std::vector<pid_t> pids;
    std::string error;

    Ours() {
        error = enqueue_site::lay_out(&site, "vorl-smtp-server-bench", ENQUEUE_BENCH_CNBUILD, ENQUEUE_BENCH_CHIMAGE,
                                      spread_queue);
        if (!error.empty()) return;
        const int p = vorl::test::free_port();
        const int lsd = listening_socket(p);
        if (lsd < 0) {
            error = "no listening socket for the test server";
            return;
        }
        // It listens before the forks, so no probe is needed.
        for (int i = 0; i < kWorkers; ++i) {
            const pid_t pid = fork();
            if (pid == 0) server(lsd);
            if (pid > 0) pids.push_back(pid);
        }
        close(lsd);
        // A server that could not start has exited by now or soon.
        usleep(200000);
        for (pid_t pid : pids)
            if (waitpid(pid, nullptr, WNOHANG) == pid) error = "the test server did not start";
        if (pids.size() != static_cast<size_t>(kWorkers)) error = "the test server did not start";
        if (error.empty()) port = p;
    }
    ~Ours() {
        for (pid_t pid : pids)
            if (kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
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

Ours &ours() {
    static Ours o;
    return o;
}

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

Peer &peer() {
    static Peer p;
    return p;
}

// ---- the load ----

// One run of smtp-source into port; its seconds, or -1 when it did not
// end with status 0.
double send_load(int port, int64_t recipients, int64_t sessions) {
    const int64_t t0 = bench_process::now_ns();
    const bool ok = bench_process::run_quiet(
        kSource, {"smtp-source", "-4", "-o", "-d", "-s", std::to_string(sessions), "-m",
                  std::to_string(messages_of(sessions)), "-l", std::to_string(kSize), "-r",
                  std::to_string(recipients), "-f", "bench-sender@client.example", "-t", "rcpt@site-a.example",
                  "127.0.0.1:" + std::to_string(port)});
    return ok ? static_cast<double>(bench_process::now_ns() - t0) * 1e-9 : -1;
}

// One side's queue: its count, and emptied (false with *why).
struct Queue {
    bool is_ours;
    size_t count() const { return is_ours ? ours().queued() : peer().queued(); }
    bool lists(int64_t recipients) const {
        return is_ours ? ours().every_file_lists(recipients) : peer().every_message_lists(recipients);
    }
    bool clear(std::string *why) const {
        if (is_ours) {
            ours().clear();
            return true;
        }
        return peer().clear(why);
    }
};

// One run with the queue emptied and synchronised first; the seconds, or
// -1 with *why when smtp-source failed or the queue does not hold the
// messages sent.
double one_run(const Queue &q, int port, int64_t recipients, int64_t sessions, std::string *why) {
    if (!q.clear(why)) return -1;
    sync();
    const double seconds = send_load(port, recipients, sessions);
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

void run(benchmark::State &state, bool is_ours, int64_t recipients, int64_t sessions) {
    const std::string &error = is_ours ? ours().error : peer().error;
    if (!error.empty()) return state.SkipWithError(error.c_str());
    if (access(kSource, X_OK) != 0) return state.SkipWithError("smtp-source is not installed");
    const int port = is_ours ? ours().port : peer().port;
    const Queue q{is_ours};
    std::string why;
    if (one_run(q, port, recipients, sessions, &why) < 0) return state.SkipWithError(why.c_str());
    if (!q.lists(recipients)) return state.SkipWithError("a queued message lacks a recipient");
    double total = 0;
    for (auto _ : state) {
        const double seconds = one_run(q, port, recipients, sessions, &why);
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

void register_all() {
    for (int64_t recipients : {1, 10})
        for (int64_t sessions : {1, 8, 32}) {
            const std::string name = "smtp_server_4KiB_r" + std::to_string(recipients);
            const std::string args = "/s" + std::to_string(sessions);
            for (bool is_ours : {true, false})
                benchmark::RegisterBenchmark((name + (is_ours ? "/vorl" : "/postfix") + args).c_str(),
                                             [=](benchmark::State &s) { run(s, is_ours, recipients, sessions); })
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
        }
}

[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
