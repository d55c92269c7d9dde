// smtp_lines_bench.cc - SMTP sessions taken in through the line layer and
// the ready-made socket callbacks, beside smtp-sink; smtp-source feeds
// both.
//
// Input: smtp-source (Debian's postfix package) sends M messages of SIZE
// bytes of payload each, SIZE 4 KiB, 256 KiB and 1 MiB, over S sessions at
// once, S 1 and 8, each session one connection that carries its messages
// one after the other (-d); M is 256 S for 4 KiB and 8 S for the others.  Each server is a
// process of its own on a free loopback port (from the test kit), started
// once and stopped by pid when the program ends.
// Cases (CASE/vorl beside CASE/PEER, as scripts/bench_ratios.py reads them):
//  - smtp_lines/vorl/SIZE/S: a responder on our line layer, one thread and
//    one SMTP context per connection.  It reads every command with
//    big_smtp_read (command_data) and answers with smtp_write from a script:
//    220 greeting; 250 to EHLO, HELO, MAIL, RCPT, RSET and NOOP; 354 to
//    DATA; 250 after the end of data; 221 to QUIT, then closes; 500 to
//    anything else.  Message data is read dot-stuffed (dotstuffed_data)
//    into a null sink that counts its lines and bytes.  Every byte goes
//    through smtp_wkt_read and smtp_wkt_write.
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
#include "support/site_a.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_socket.h"

namespace {

constexpr const char *kSource = "/usr/sbin/smtp-source";
constexpr const char *kSink = "/usr/sbin/smtp-sink";
constexpr int32_t kTimeout = 5;  // minutes, for every read and write of the responder

// What the responder counted, in memory shared with this process.
struct Counts {
    std::atomic<uint64_t> messages, data_bytes, data_lines, failures;
};

Counts *shared_counts() {
    static Counts *counts = [] {
        void *p = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : new (p) Counts{};
    }();
    return counts;
}

// ---- the responder ----

// A session's context as its defaults give it, for the descriptor sd.
smtp_context *session_context(int sd) {
    auto *c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
    if (c == nullptr) return nullptr;
    c->smtp_lf_enough = TRUE;
    c->smtp_cr_enough = TRUE;
    c->smtp_packet_size_limit = SMTP_MAX_PACKET_SIZE;
    c->smtp_max_local_packet_size = SMTP_MAX_PACKET_SIZE;
    c->smtp_sd = sd;
    c->smtp_scontext = reinterpret_cast<void *>(static_cast<intptr_t>(sd));
    c->smtp_tls_context = -1;
    if (mmc_sbinit(&c->smtp_mmc_context) != 9) {
        free(c);
        return nullptr;
    }
    return c;
}

void end_context(smtp_context *c) {
    mmc_sbend(&c->smtp_mmc_context);
    free(c);
}

// One session's line state: its context and input buffer.
struct Session {
    smtp_context *ctx;
    hugevstring input{};
    int32_t index = 1;
    bigvstring line{};

    bool reply(const char *text) {
        vstring v;
        initstrings(&v, text);
        boolean done = FALSE;
        return smtp_write(ctx, &v, status_flush, FALSE, &ctx->smtp_write_buffer, kTimeout, smtp_wkt_write, &done) <
               128;
    }

    rp_replyval read(read_type what) {
        da_flags flags = 0;
        return big_smtp_read(ctx, &line, FALSE, 0, &flags, &input, &index, kTimeout, what, &ctx->smtp_write_buffer,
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

void session_thread(int sd, Counts *counts) {
    smtp_context *ctx = session_context(sd);
    if (ctx == nullptr) {
        counts->failures++;
        close(sd);
        return;
    }
    auto session = std::make_unique<Session>();
    session->ctx = ctx;
    if (!session->serve(counts)) counts->failures++;
    smtp_wkt_close(ctx->smtp_scontext);
    end_context(ctx);
}

[[noreturn]] void responder(int lsd, Counts *counts) {
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        const int sd = accept(lsd, nullptr, nullptr);
        if (sd < 0) continue;
        wkt_assign(sd);
        std::thread(session_thread, sd, counts).detach();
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
        ours = fork();
        if (ours == 0) responder(lsd, counts);
        close(lsd);
        if (ours > 0 && wait_listening(port, ours)) ours_port = port;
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
