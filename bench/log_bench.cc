// log_bench.cc - message-log lines written per second against spdlog, a
// syslog(3) sender and a floor loop of one write(2) per line.
//
// One operation logs one message to 1, 10 or 100 recipients (the third
// shows whether the time is linear in entries): one line per recipient,
// each carrying the same fields (channels tcp_local and tcp_relay, action
// E, size, envelope From, original To, envelope To, an empty diagnostic)
// after a prefix of time stamp, node and process.
// Operations run from 1, 8 and 64 threads of one process and from 4
// processes of one thread.  Four sides:
//   vorl    log_queue_entry per recipient, then one log_make_entries into
//           the file VORL_PRIMARY_LOG names (format 1, node and process
//           fields on), on site-a with POSIX mutexes plugged;
//   spdlog  one logger on a basic_file_sink_mt, flushed after every line
//           (flush_on trace), its pattern giving the same prefix (date,
//           time with hundredths' worth of milliseconds, host, pid.thread)
//           and one call per line formatting the same fields;
//   syslog  what glibc's syslog(3) does per line, done by hand because
//           openlog/syslog cannot be pointed anywhere but /dev/log: the
//           "<pri>Mmm dd hh:mm:ss tag[pid]: " header from localtime_r and
//           strftime, the line formatted by vsnprintf, and one send(2) on
//           a connected AF_UNIX datagram socket under a process-wide
//           mutex (glibc's syslog lock); the sink is a datagram socket
//           bound in the run's temporary directory, drained by a thread of
//           the parent process;
//   floor   the same line text, made once, written with one write(2) per
//           line on an O_APPEND descriptor: the ceiling.
// Lines per second is the items_per_second counter; times are wall-clock.
// Each file is emptied before each run, so the disk never fills.  The
// process cases fork four children per iteration, each writing 20,000
// lines; the fork and the wait are inside the timed region and small
// against the lines.

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "bench_site.h"
#include "support/posix_mutexes.h"
#include "vorl/os/tailor.h"
#include "vorl/queue/log.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 4;
constexpr int kLinesPerChild = 20000;  // per iteration of a process case
constexpr int32_t kSize = 3;
const char *const kFrom = "alice@site-a.example";
const char *const kTo = "bob@relay.site-a.example";
const char *const kOriginal = "rfc822;bob@site-a.example";

// site-a started with the message log in its root, and the peers' files
// and syslog sink beside it; all removed at exit.
struct World {
    std::string root, error, vorl_log, spdlog_log, floor_log, sink_path;
    std::string node;
    std::shared_ptr<spdlog::logger> spd;
    int floor_fd = -1, syslog_fd = -1, sink_fd = -1;
    std::thread drain;
    std::atomic<bool> stop{false};
    ~World() {
        stop = true;
        if (sink_fd >= 0) shutdown(sink_fd, SHUT_RDWR);
        if (drain.joinable()) drain.join();
        for (int fd : {floor_fd, syslog_fd, sink_fd})
            if (fd >= 0) close(fd);
        // spdlog's registry, made after this record, is gone by now: only
        // this reference to the logger is dropped.
        spd.reset();
        if (!root.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }
};

void set_up_sink(World &w) {
    w.sink_path = w.root + "/syslog.sock";
    w.sink_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, w.sink_path.c_str(), sizeof a.sun_path - 1);
    if (w.sink_fd < 0 || bind(w.sink_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        w.error = "cannot bind the syslog sink";
        return;
    }
    w.syslog_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (w.syslog_fd < 0 || connect(w.syslog_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        w.error = "cannot connect to the syslog sink";
        return;
    }
    w.drain = std::thread([&w] {
        char buf[16384];
        while (!w.stop.load(std::memory_order_relaxed))
            if (recv(w.sink_fd, buf, sizeof buf, 0) <= 0) break;
    });
}

World &world() {
    static World w;
    static bool ready = false;
    if (ready) return w;
    ready = true;
    vorl::test::posix_mutexes::plug();  // the threads share the log's mutexes
    w.error = vorl::bench::start_site_a("vorl-log-bench", &w.root);
    if (!w.error.empty()) return w;
    w.vorl_log = w.root + "/log_vorl.log";
    w.spdlog_log = w.root + "/log_spdlog.log";
    w.floor_log = w.root + "/log_floor.log";
    {
        std::ofstream tailor(w.root + "/etc/vorl_tailor", std::ios::app);
        tailor << "VORL_PRIMARY_LOG=" << w.vorl_log << "\n";
    }
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    setenv("VORL_PRIMARY_LOG", w.vorl_log.c_str(), 1);
    const int32_t sizes[5] = {2, 10, 50, 100, 500};
    const int32_t delays[5] = {60, 600, 6000, 60000, 600000};
    log_format_control(1, 1000, 2000, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, 0, FALSE, sizes, delays,
                       FALSE, 0, 0, 5);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    w.node = host;
    w.floor_fd = open(w.floor_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    w.spd = spdlog::basic_logger_mt("bench", w.spdlog_log);
    w.spd->set_pattern("%d-%b-%Y %H:%M:%S.%e " + w.node + " %P.%t %v");
    w.spd->flush_on(spdlog::level::trace);
    set_up_sink(w);
    return w;
}

void pad_channel(ch_chancode out, const char *name) {
    std::memset(out, ' ', sizeof(ch_chancode));
    std::memcpy(out, name, std::strlen(name));
}

// One operation of recipients lines on each side.
struct Vorl {
    ch_chancode source, dest;
    vstring from, to, original, time_stamp, empty;
    log_misc misc{};
    Vorl() {
        pad_channel(source, "tcp_local");
        pad_channel(dest, "tcp_relay");
        initstrings(&from, kFrom);
        initstrings(&to, kTo);
        initstrings(&empty, "");
        initstrings(&misc.transportinfo, "");
        initstrings(&misc.applicationinfo, "");
    }
    bool operation(int recipients) {
        log_entry_type *entries = nullptr;
        vstringl *strings = nullptr;
        for (int r = 0; r < recipients; ++r) {
            initstrings(&original, kOriginal);  // its type is folded in place
            log_queue_entry(source, dest, 'E', &from, &to, &original, TRUE, &entries, &strings);
        }
        return log_make_entries(&entries, &strings, nullptr, kSize, 0, &time_stamp, &empty, &empty, &empty,
                                &empty, &misc, TRUE) != 0;
    }
};

bool spdlog_operation(World &w, int recipients) {
    for (int r = 0; r < recipients; ++r)
        w.spd->info("{:<12} {:<12} {} {} {} {} {} ", "tcp_local", "tcp_relay", 'E', kSize, kFrom, kOriginal, kTo);
    return true;
}

// The per-line work of glibc's vsyslog: header, formatted text, one send.
std::mutex syslog_lock;
__attribute__((format(printf, 3, 4))) void syslog_line(int fd, int priority, const char *format, ...) {
    char buf[8192 + 256];
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%h %e %T", &tm);
    int n = snprintf(buf, sizeof buf, "<%d>%s %s[%d]: ", priority | (2 << 3), stamp, "vorl",
                     static_cast<int>(getpid()));
    va_list ap;
    va_start(ap, format);
    n += vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), format, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
    std::lock_guard<std::mutex> hold(syslog_lock);
    (void)send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
}

bool syslog_operation(World &w, int recipients) {
    for (int r = 0; r < recipients; ++r)
        syslog_line(w.syslog_fd, 6, "%-12s %-12s %c %d %s %s %s ", "tcp_local", "tcp_relay", 'E', kSize, kFrom,
                    kOriginal, kTo);
    return true;
}

// The line as the writer makes it, with a fixed prefix: the floor's text.
std::string floor_line(const World &w) {
    return "28-Dec-2026 12:00:00.00 " + w.node + " 4242.1.7 tcp_local    tcp_relay    E 3 " + kFrom + " " +
           kOriginal + " " + kTo + " \n";
}

bool floor_operation(World &w, const std::string &line, int recipients) {
    bool ok = true;
    for (int r = 0; r < recipients; ++r)
        ok = write(w.floor_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ok;
    return ok;
}

enum Side { kVorl, kSpdlog, kSyslog, kFloor };

bool run_one(World &w, Side side, Vorl &v, const std::string &line, int recipients) {
    switch (side) {
    case kVorl:
        return v.operation(recipients);
    case kSpdlog:
        return spdlog_operation(w, recipients);
    case kSyslog:
        return syslog_operation(w, recipients);
    case kFloor:
        return floor_operation(w, line, recipients);
    }
    return false;
}

void empty_files(const World &w) {
    for (const std::string *p : {&w.vorl_log, &w.spdlog_log, &w.floor_log}) (void)truncate(p->c_str(), 0);
}

void BM_threads(benchmark::State &state, Side side, int recipients) {
    World &w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    if (state.thread_index() == 0) empty_files(w);
    Vorl v;
    const std::string line = floor_line(w);
    bool ok = true;
    for (auto _ : state) ok = run_one(w, side, v, line, recipients) && ok;
    if (!ok) state.SkipWithError("a line could not be written");
    state.SetItemsProcessed(state.iterations() * recipients);
}

void BM_processes(benchmark::State &state, Side side, int recipients) {
    World &w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    empty_files(w);
    const std::string line = floor_line(w);
    bool ok = true;
    for (auto _ : state) {
        pid_t pids[kProcesses];
        for (pid_t &pid : pids) {
            pid = fork();
            if (pid == 0) {
                Vorl v;
                bool child_ok = true;
                for (int i = 0; i < kLinesPerChild / recipients; ++i)
                    child_ok = run_one(w, side, v, line, recipients) && child_ok;
                if (side == kSpdlog) w.spd->flush();
                _exit(child_ok ? 0 : 1);
            }
            ok = pid > 0 && ok;
        }
        for (pid_t pid : pids) {
            int status = 0;
            ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
        }
    }
    if (!ok) state.SkipWithError("a child could not write its lines");
    state.SetItemsProcessed(state.iterations() * kProcesses * (kLinesPerChild / recipients) * recipients);
}

int register_all() {
    const struct {
        const char *name;
        Side side;
    } sides[] = {{"vorl", kVorl}, {"spdlog", kSpdlog}, {"syslog", kSyslog}, {"floor", kFloor}};
    for (int recipients : {1, 10, 100}) {
        for (const auto &s : sides) {
            // CASE/side, as scripts/bench_ratios.py pairs them.
            const std::string base = "log_" + std::to_string(recipients) + "rcpt";
            benchmark::RegisterBenchmark((base + "/" + s.name).c_str(), BM_threads, s.side, recipients)
                ->UseRealTime()
                ->Threads(1)
                ->Threads(8)
                ->Threads(64);
            benchmark::RegisterBenchmark((base + "_4proc/" + s.name).c_str(), BM_processes, s.side, recipients)
                ->UseRealTime()
                ->Iterations(3);
        }
    }
    return 0;
}
const int registered = register_all();

}  // namespace
