// smtp_lines_bench.cc - SMTP sessions taken in through the line layer and
// the ready-made socket callbacks, beside smtp-sink; smtp-source feeds
// both.
//
// Input: smtp-source (Debian's postfix package) sends M messages of SIZE
// bytes of payload each, SIZE 4 KiB, 256 KiB and 1 MiB, over S sessions
// at once, S 1 and 8, each session one connection that carries its
// messages one after the other (-d); M is 256 S for 4 KiB and 8 S for the
// others.  Each server is a process of its own on a free loopback port
// (from the test kit), started once and stopped by pid when the program
// ends.
// Cases (CASE/vorl beside CASE/PEER, as scripts/bench_ratios.py reads them):
//  - smtp_lines/vorl/SIZE/S: a responder on our line layer, as a channel
//    program runs one: its pthread mutexes plugged, site-a laid out and
//    started (removed at the end), one context made for tcp_local with
//    packets of 10,240 bytes, and per connection a thread with a copy of
//    it (smtpc_copy, smtpc_end).  It reads every command with big_smtp_read
//    (command_data) and answers with smtp_write from a script: 220
//    greeting; 250 to EHLO, HELO, MAIL, RCPT, RSET and NOOP; 354 to DATA;
//    250 after the end of data; 221 to QUIT, then closes; 500 to anything
//    else; each wait bounded by the channel's time-outs.  Message data is
//    read dot-stuffed (dotstuffed_data) into a null sink that counts its
//    lines and bytes.  Every byte goes through smtp_wkt_read and
//    smtp_wkt_write.
//  - smtp_lines/smtp_sink/SIZE/S: smtp-sink, which throws the messages
//    away.
// One iteration is one run of smtp-source, its start included on both
// sides; times are wall-clock.  Before the timed runs every case runs once
// on each side: smtp-source must end with status 0, and our responder
// must have counted M more messages, at least M x SIZE more bytes of data
// and no failed read or write; a side that does not is reported as an
// error.  Counters: bytes_per_second (payload) and per_KiB, the wall time
// per KiB of payload: at 256 KiB and 1 MiB, where the round trips of each
// message count for little, a value at 1 MiB no higher than at 256 KiB
// says that the cost grows no faster than the bytes.
// Goal: ours at least 1.0x the peer's (peer/ours at least 1.0), with a cost
// linear in bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_site.h"
#include "vorl/api/lifecycle.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_socket.h"

namespace {

constexpr const char *kSource = "/usr/sbin/smtp-source";
constexpr const char *kSink = "/usr/sbin/smtp-sink";
constexpr const char kChannel[] = "tcp_local";

// What the responder counted, and the installation it made, in memory
// shared with this process.
struct Counts {
    std::atomic<uint64_t> messages, data_bytes, data_lines, failures;
    char root[256];
};

Counts *shared_counts() {
    static Counts *counts = [] {
        void *p = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : new (p) Counts{};
    }();
    return counts;
}

// ---- the responder ----

pthread_mutex_t *platform(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->platform); }

// The context the sessions copy: the program's mutexes plugged, site-a
// started, the channel's context made for packets of 10,240 bytes.
smtp_context *prepared_context(Counts *counts) {
    VORL_set_mutex([](OS_MUTEX *m) { pthread_mutex_init(platform(m), nullptr); },
                   [](OS_MUTEX *m) { return pthread_mutex_lock(platform(m)); },
                   [](OS_MUTEX *m) { return pthread_mutex_unlock(platform(m)); },
                   [](OS_MUTEX *m) { pthread_mutex_destroy(platform(m)); }, nullptr);
    std::string root;
    const std::string failed = vorl::bench::start_site_a("vorl-smtpbench", &root);
    snprintf(counts->root, sizeof counts->root, "%s", root.c_str());
    if (!failed.empty()) return nullptr;
    smtp_environment.max_packet_size = SMTP_MAX_PACKET_SIZE;
    smtp_context *ctx = nullptr;
    char channel[32];
    memset(channel, ' ', sizeof channel);
    memcpy(channel, kChannel, sizeof kChannel - 1);
    smtpc_init(&ctx, channel);
    return ctx;
}

// One session's line state: its context and input buffer.
struct Session {
    smtp_context *ctx;
    hugevstring input{};
    int32_t index = 1;
    bigvstring line{};

    int32_t option(int slot) const { return ctx->smtp_integer_option_value_table[slot]; }

    bool reply(const char *text) {
        vstring v;
        initstrings(&v, text);
        boolean done = FALSE;
        return smtp_write(ctx, &v, status_flush, FALSE, &ctx->smtp_write_buffer,
                          option(SMTP_STATUS_TRANSMIT_TIME), smtp_wkt_write, &done) < 128;
    }

    rp_replyval read(read_type what) {
        da_flags flags = 0;
        const int32_t timeout = option(what == command_data ? SMTP_COMMAND_RECEIVE_TIME : SMTP_DATA_RECEIVE_TIME);
        return big_smtp_read(ctx, &line, FALSE, 0, &flags, &input, &index, timeout, what, &ctx->smtp_write_buffer,
                             smtp_wkt_read, smtp_wkt_write);
    }

    // The message data up to its end, into the null sink.
    bool data(Counts *counts) {
        uint64_t bytes = 0, lines = 0;
        for (;;) {
            if (read(dotstuffed_data) >= 128) return false;
            if (line.length < 0) break;
            bytes += static_cast<uint64_t>(line.length) + 2;
            lines++;
        }
        counts->data_bytes += bytes;
        counts->data_lines += lines;
        counts->messages++;
        return true;
    }

    // Commands and their scripted replies until QUIT or a failure.
    bool serve(Counts *counts) {
        if (!reply("220 bench.t ESMTP")) return false;
        for (;;) {
            if (read(command_data) >= 128) return false;
            std::string verb(line.body, static_cast<size_t>(std::min(std::max(line.length, 0), 4)));
            for (char &ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            if (verb == "QUIT") return reply("221 2.0.0 Bye");
            if (verb == "DATA") {
                if (!reply("354 End data with <CR><LF>.<CR><LF>") || !data(counts) || !reply("250 2.0.0 Queued"))
                    return false;
            } else if (verb == "EHLO" || verb == "HELO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET" ||
                       verb == "NOOP") {
                if (!reply("250 2.0.0 Ok")) return false;
            } else if (!reply("500 5.5.2 Unknown command")) {
                return false;
            }
        }
    }
};

// One connection on a copy of the prepared context.
void session_thread(int sd, smtp_context *prepared, Counts *counts) {
    smtp_context *ctx = nullptr;
    smtpc_copy(&ctx, &prepared);
    if (ctx == nullptr) {
        counts->failures++;
        close(sd);
        return;
    }
    ctx->smtp_sd = sd;
    ctx->smtp_scontext = reinterpret_cast<void *>(static_cast<intptr_t>(sd));
    auto session = std::make_unique<Session>();
    session->ctx = ctx;
    if (!session->serve(counts)) counts->failures++;
    smtp_wkt_close(ctx->smtp_scontext);
    smtpc_end(&ctx);
}

[[noreturn]] void responder(int lsd, Counts *counts) {
    signal(SIGPIPE, SIG_IGN);
    smtp_context *prepared = prepared_context(counts);
    if (prepared == nullptr) _exit(1);
    for (;;) {
        const int sd = accept(lsd, nullptr, nullptr);
        if (sd < 0) continue;
        wkt_assign(sd);
        std::thread(session_thread, sd, prepared, counts).detach();
    }
}

// ---- the servers ----

sockaddr_in loopback(int port) {
    return sockaddr_in{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
}

// Waits until something listens on port, or the child pid has gone.
bool wait_listening(int port, pid_t pid) {
    const sockaddr_in a = loopback(port);
    for (int i = 0; i < 1000; ++i) {
        const int sd = socket(AF_INET, SOCK_STREAM, 0);
        const bool up = connect(sd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
        close(sd);
        if (up) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        usleep(10000);
    }
    return false;
}

// Stops a server by its pid.
void stop(pid_t pid) {
    if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
}

// Both servers, each listening on its own free port (-1 when it did not
// start), stopped when the program ends.
struct Servers {
    int ours_port = -1, peer_port = -1;
    pid_t ours = -1, peer = -1;

    Servers() {
        start_ours();
        start_peer();
    }
    ~Servers() {
        stop(ours);
        stop(peer);
        if (Counts *c = shared_counts(); c != nullptr && c->root[0] == '/')
            bench_process::run_quiet("/bin/rm", {"rm", "-rf", c->root});
    }

    void start_ours() {
        Counts *counts = shared_counts();
        const int port = vorl::test::free_port();
        if (counts == nullptr || port < 0) return;
        const int lsd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(lsd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback(port);
        if (bind(lsd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lsd, 64) != 0) {
            close(lsd);
            return;
        }
        // It listens before the fork: no probe is needed, and none may
        // come, since every connection counts as a session.
        ours = fork();
        if (ours == 0) responder(lsd, counts);
        close(lsd);
        if (ours > 0) ours_port = port;
    }

    void start_peer() {
        const int port = vorl::test::free_port();
        if (port < 0 || access(kSink, X_OK) != 0) return;
        peer = fork();
        if (peer == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            freopen("/dev/null", "r", stdin);
            const std::string where = "127.0.0.1:" + std::to_string(port);
            if (getuid() == 0)
                execl(kSink, "smtp-sink", "-u", "nobody", where.c_str(), "64", static_cast<char *>(nullptr));
            else
                execl(kSink, "smtp-sink", where.c_str(), "64", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (peer > 0 && wait_listening(port, peer)) peer_port = port;
    }
};

Servers &servers() {
    static Servers s;
    return s;
}

// ---- the load ----

int64_t messages_of(int64_t size, int64_t sessions) { return sessions * (size <= 4096 ? 256 : 8); }

// One run of smtp-source into port; true when it ended with status 0.
bool send_load(int port, int64_t size, int64_t sessions) {
    return bench_process::run_quiet(
        kSource, {"smtp-source", "-4", "-d", "-s", std::to_string(sessions), "-m",
                  std::to_string(messages_of(size, sessions)), "-l", std::to_string(size), "-M", "client.bench.t",
                  "-f", "from@client.bench.t", "-t", "to@bench.t", "127.0.0.1:" + std::to_string(port)});
}

// The check before the timed runs: one run, and for our side the counts.
std::string check(bool ours, int port, int64_t size, int64_t sessions) {
    Counts *c = shared_counts();
    const uint64_t messages = c->messages, bytes = c->data_bytes, failures = c->failures;
    if (!send_load(port, size, sessions)) return "smtp-source failed";
    if (!ours) return "";
    const uint64_t m = static_cast<uint64_t>(messages_of(size, sessions));
    // The last session's counts land after its QUIT reply has gone out.
    for (int i = 0; i < 500 && c->messages - messages < m; ++i) usleep(1000);
    if (c->messages - messages != m) return "messages counted: " + std::to_string(c->messages - messages);
    if (c->data_bytes - bytes < m * static_cast<uint64_t>(size)) return "data bytes short";
    if (c->failures != failures) return "a session failed";
    return "";
}

void run(benchmark::State &state, bool ours) {
    const int port = ours ? servers().ours_port : servers().peer_port;
    if (port < 0 || access(kSource, X_OK) != 0) {
        state.SkipWithError("server or smtp-source not started");
        return;
    }
    const int64_t size = state.range(0), sessions = state.range(1);
    const std::string why = check(ours, port, size, sessions);
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        if (!send_load(port, size, sessions)) {
            state.SkipWithError("smtp-source failed");
            return;
        }
    }
    const double bytes = static_cast<double>(messages_of(size, sessions) * size);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["per_KiB"] = benchmark::Counter(
        bytes / 1024, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ours(benchmark::State &state) { run(state, true); }
void BM_peer(benchmark::State &state) { run(state, false); }

void cases(benchmark::internal::Benchmark *b) {
    for (int64_t size : {4096, 262144, 1048576})
        for (int64_t sessions : {1, 8}) b->Args({size, sessions});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_ours)->Name("smtp_lines/vorl")->Apply(cases);
BENCHMARK(BM_peer)->Name("smtp_lines/smtp_sink")->Apply(cases);
