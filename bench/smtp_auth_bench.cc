// smtp_auth_bench.cc - authenticated SMTP sessions per second: our server
// with its SASL rulesets beside Postfix's smtpd asking Dovecot's auth
// service.
//
// Load: S client threads at once (S 1, 8 and 32), each holding one
// connection at a time and running its share of N sessions one after the
// other (N 256 for S 1, 1,024 for 8, 2,048 for 32); a session is connect,
// the 220 greeting, "EHLO bench.example" and its 250 list, "AUTH PLAIN"
// with the initial response of alice's password (RFC 4616: no authzid)
// and its 235, "QUIT" and its 221.  Any other reply fails the run.
// Cases (CASE/vorl beside CASE/postfix, as scripts/bench_ratios.py reads
// them; CASE smtp_auth_plain/sS):
//  - vorl: the test server's session (examples/smtp_connection.h) in
//    eight processes sharing one listening socket, eight threads in each
//    taking connections from it, each serving the one it took to its end
//    (as Postfix's smtpd processes wait for theirs; a thread started for
//    each accepted connection, as the test server program does, costs
//    more than the rest of a session when 32 come at once), on the enqueue
//    benchmarks' installation (enqueue_site.h: site-a under /tmp with its
//    compiled images) with tcp_local a maysaslserver channel and a first
//    PORT_ACCESS entry naming the ruleset smtp without a domain for
//    clients of 127.0.0.1 (the test store serves no domain); each process
//    starts the library (mutexes plugged), then SASL once from site-a's
//    security option file (vorl_sasl_init), whose TESTSRC source is the
//    in-memory test store of tests/plugins/sasl_test_source.c loaded
//    through its AUTH_SOURCE group's IMAGE, so each session's EHLO makes
//    its SASL server connection of that ruleset.
//  - postfix: the private instance of bench_postfix.h with an smtpd on a
//    free loopback port, SASL enabled with smtpd_sasl_type dovecot against
//    a private Dovecot (dovecot-core) that runs only its auth service, over
//    a UNIX socket, on a passwd-file with alice's password in the clear.
// Both listen on free loopback ports and are stopped when the program
// ends: ours and Dovecot by pid, Postfix by its own stop command.
// Before the timed runs each side answers one session with the wrong
// password by 535 and lists PLAIN after AUTH in its EHLO reply, so a
// side that does not check the password is reported as an error.
// One iteration is one run of the N sessions, timed by wall clock.
// Counters: sessions (N), sessions_per_second and per_session (seconds).
// Cost is flat per session when per_session stays level from S 1 to 8 and
// 32 (the load grows with S), and sessions scale with threads and
// processes when sessions_per_second grows.
// Cases smtp_auth_system/sS: the same sessions checked against the host's
// accounts, alice's password hashed with SHA-512 crypt in a shadow entry.
// The benchmark process first enters a private mount namespace with a
// shadow and a passwd file of its own bound over the system's (as root
// only; elsewhere these cases report why not), which every server it
// starts inherits.
//  - vorl: the same server processes; clients from 127.0.0.9 are given
//    the ruleset system (a PORT_ACCESS entry put first), which enables the
//    SYSTEM source alone, checking in the server's own root process.
//  - postfix: a second smtpd service over a second private Dovecot whose
//    passdb is the shadow driver.
// Goal: ours at least 1.2x the peer's (postfix time over ours).
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_files.h"
#include "bench_postfix.h"
#include "bench_process.h"
#include "smtp_connection.h"
#include "smtp_ingest.h"
#include "support/site_a.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/wkt_socket.h"

namespace {

namespace fs = std::filesystem;

// Server processes sharing the listening socket, and the threads of each
// taking connections from it: 64 in all, so 32 sessions at once each find
// a thread waiting.
constexpr int kWorkers = 8;
constexpr int kThreads = 8;
// alice of the test store, and the same account in Dovecot's passwd-file.
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "alice-secret-1";

// The client address whose sessions the server gives the ruleset system.
constexpr char kSystemClient[] = "127.0.0.9";

int64_t sessions_of(int64_t threads) { return threads == 1 ? 256 : threads <= 8 ? 1024 : 2048; }

// The AUTH PLAIN line for user and password.
std::string auth_line(const std::string &user, const std::string &password) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string raw = std::string(1, '\0') + user + '\0' + password;
    std::string b64;
    for (size_t i = 0; i < raw.size(); i += 3) {
        const size_t n = std::min<size_t>(3, raw.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(raw[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k) b64 += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return "AUTH PLAIN " + b64 + "\r\n";
}

// ---- the client ----

// Whole replies read from a connection through a buffer.
class Client {
  public:
    // From the loopback address source when one is given.
    explicit Client(int port, const char *source = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
        sockaddr_in from{AF_INET, 0, {}, {}};
        const bool bound = source == nullptr ||
                           (inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                            bind(fd_, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0);
        if (fd_ >= 0 && (!bound || connect(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool send(const std::string &line) { return fd_ >= 0 && bench_process::write_all(fd_, line); }
    // The next reply: its code (0 when none came whole) and its lines.
    int reply(std::string *text = nullptr) {
        for (;;) {
            std::string line;
            for (int ch; (ch = get()) >= 0 && ch != '\n';) line += static_cast<char>(ch);
            if (line.size() < 4) return 0;
            if (text != nullptr) text->append(line).append("\n");
            if (line[3] != '-') return atoi(line.substr(0, 3).c_str());
        }
    }

  private:
    int get() {
        if (at_ == end_) {
            const ssize_t n = fd_ < 0 ? -1 : read(fd_, buf_, sizeof buf_);
            if (n <= 0) return -1;
            at_ = 0;
            end_ = static_cast<size_t>(n);
        }
        return static_cast<unsigned char>(buf_[at_++]);
    }

    int fd_ = -1;
    char buf_[4096] = {};
    size_t at_ = 0, end_ = 0;
};

// One session; the AUTH reply's code (0 when a step before failed), the
// EHLO reply into *ehlo when given.
int session(int port, const std::string &auth, std::string *ehlo = nullptr, const char *source = nullptr) {
    Client c(port, source);
    if (c.reply() != 220 || !c.send("EHLO bench.example\r\n") || c.reply(ehlo) != 250 || !c.send(auth)) return 0;
    const int code = c.reply();
    return c.send("QUIT\r\n") && c.reply() == 221 ? code : 0;
}

// One side as a run sees it: its start error and its port.
struct Side {
    std::string error;
    int port = -1;
    const char *source = nullptr; // the clients' address, when not 127.0.0.1
};

// A side that authenticates: PLAIN listed after AUTH, the wrong password
// refused with 535, the right one taken with 235; else why not.
std::string checks_passwords(int port, const char *source = nullptr) {
    std::string ehlo;
    if (session(port, auth_line(kUser, "not-the-password"), &ehlo, source) != 535)
        return "a wrong password was not refused by 535";
    const size_t at = ehlo.find("AUTH");
    if (at == std::string::npos || ehlo.find("PLAIN", at) == std::string::npos ||
        ehlo.find('\n', at) < ehlo.find("PLAIN", at))
        return "the EHLO reply lists no AUTH PLAIN:\n" + ehlo;
    if (session(port, auth_line(kUser, kPassword), nullptr, source) != 235) return "the password was not taken with 235";
    return {};
}

// ---- the host account ----

// Once per process: a private mount namespace in which alice is a host
// account (shadow and passwd files of a temporary tree bound over the
// system's); empty, or why not.
const std::string &host_accounts() {
    static const std::string error = []() -> std::string {
        if (geteuid() != 0) return "the host-account cases need root (a private mount namespace)";
        std::string templ = "/tmp/vorl-auth-accounts-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
        auto data = std::make_unique<crypt_data>();
        const char *hash = crypt_r(kPassword, "$6$vorlbench$", data.get());
        if (hash == nullptr || hash[0] != '$') return "crypt(3) made no SHA-512 hash";
        const std::string today = std::to_string(std::time(nullptr) / 86400);
        const std::string shadow = templ + "/shadow", passwd = templ + "/passwd";
        bench_files::spill(shadow, "root:*:" + today + ":0:99999:7:::\n" + kUser + ":" + hash + ":" + today +
                                       ":0:99999:7:::\n");
        bench_files::spill(passwd, bench_files::slurp("/etc/passwd") + kUser + ":x:42100:42100::/nonexistent:/usr/sbin/nologin\n");
        chmod(shadow.c_str(), 0600);
        const bool bound = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) == 0 &&
                           mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
        // Bound files stay in place without their names.
        std::error_code ec;
        fs::remove_all(templ, ec);
        return bound ? std::string() : "no private mount namespace for the host account";
    }();
    return error;
}

// ---- our side: the test server with SASL on site-a ----

[[noreturn]] void server(int lsd) {
    smtp_context *prepared = nullptr;
    mm_channel *channel = nullptr;
    if (!smtp_ingest::start_server(&prepared, &channel)) _exit(1);
    if (vorl_sasl_init("smtp") != SASL_OK) _exit(2);
    const auto serve = [=] {
        for (;;)
            if (const int sd = wkt_accept(lsd, nullptr, nullptr); sd >= 0)
                (void)smtp_connection::serve(sd, prepared, channel, smtp_ingest::check_name);
    };
    for (int k = 1; k < kThreads; ++k) std::thread(serve).detach();
    serve();
    _exit(0);
}

int listening_socket(int port) {
    const int lsd = port < 0 ? -1 : wkt_socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    const sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    if (lsd < 0 || wkt_setsockopt(lsd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        wkt_bind(lsd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || wkt_listen(lsd, 256) != 0) {
        if (lsd >= 0) close(lsd);
        return -1;
    }
    return lsd;
}

// The main configuration with tcp_local a maysaslserver channel; empty
// when it has no line for tcp_local.  The mappings of the installation
// under root then name the ruleset smtp for loopback clients of
// 127.0.0.1 without a domain (the test store serves no domain): an entry put
// first in PORT_ACCESS, after one naming the ruleset system for clients of
// 127.0.0.9, which the security option file's last group gives the SYSTEM
// source alone.
std::string sasl_on_tcp_local(const std::string &root, const std::string &cnf) {
    const std::string mappings = root + "/table/mappings", table = "\nPORT_ACCESS\n";
    std::string text = bench_files::slurp(mappings);
    const size_t access = text.find(table);
    const size_t at = cnf.find("\ntcp_local ");
    const size_t end = at == std::string::npos ? at : cnf.find('\n', at + 1);
    if (end == std::string::npos || access == std::string::npos) return {};
    text.insert(access + table.size(), std::string("  TCP|127.0.0.1|*|") + kSystemClient +
                                           "|*  system$Y\n  TCP|127.0.0.1|*|127.*|*  smtp$Y\n");
    bench_files::spill(mappings, text);
    const std::string security = root + "/table/security.cnf";
    bench_files::spill(security, bench_files::slurp(security) + "[RULESET=system]\nENABLE=SYSTEM/*\n");
    std::string out = cnf;
    out.insert(end, " maysaslserver");
    return out;
}

struct Ours {
    enqueue_site::Site site;
    smtp_ingest::Workers workers;
    Side side, system;

    Ours() {
        start();
        system.error = host_accounts();
        if (system.error.empty()) system.error = side.error;
        if (system.error.empty()) system.error = checks_passwords(side.port, kSystemClient);
        if (system.error.empty()) system = {{}, side.port, kSystemClient};
    }

    void start() {
        // The servers' processes see the host account.
        (void)host_accounts();
        side.error = enqueue_site::lay_out(&site, "vorl-smtp-auth-bench", ENQUEUE_BENCH_CNBUILD, ENQUEUE_BENCH_CHIMAGE,
                                           [this](const std::string &cnf) { return sasl_on_tcp_local(site.root, cnf); });
        if (!side.error.empty()) return;
        // The security option file's AUTH_SOURCE groups load the test
        // store from the installation's lib directory.
        std::error_code ec;
        fs::create_directories(site.root + "/lib", ec);
        fs::copy_file(SMTP_AUTH_BENCH_SOURCE, site.root + "/lib/sasl_test_source.so",
                      fs::copy_options::overwrite_existing, ec);
        if (ec) {
            side.error = "cannot copy the test password source";
            return;
        }
        const int p = vorl::test::free_port();
        const int lsd = listening_socket(p);
        if (lsd < 0) {
            side.error = "no listening socket for the test server";
            return;
        }
        const bool forked = workers.start(kWorkers, [lsd] { server(lsd); });
        close(lsd);
        if (!forked) {
            side.error = "the test server did not start";
            return;
        }
        // A server that started answers a session; one that did not has
        // exited, and the session fails on its closed socket.
        side.port = p;
        side.error = checks_passwords(p);
        for (pid_t pid : workers.pids)
            if (int status = 0; waitpid(pid, &status, WNOHANG) == pid)
                side.error = WIFEXITED(status) && WEXITSTATUS(status) == 2 ? "SASL did not start in the test server"
                             : WIFEXITED(status) ? "the library did not start in the test server"
                                                 : "the test server was killed by signal " + std::to_string(WTERMSIG(status));
        if (!side.error.empty()) side.port = -1;
    }
};

Ours &ours() {
    static Ours o;
    return o;
}

// ---- the peer: Postfix's smtpd over Dovecot's auth service ----

// A private Dovecot that runs only its auth service: a UNIX listener in
// its own tree, and as its passdb a passwd-file with alice or, with
// shadow, the host's accounts; stopped by pid.
class Dovecot {
  public:
    explicit Dovecot(bool shadow) : shadow_(shadow) { error_ = start(); }
    ~Dovecot() {
        if (pid_ > 0 && kill(pid_, SIGTERM) == 0) waitpid(pid_, nullptr, 0);
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    Dovecot(const Dovecot &) = delete;
    Dovecot &operator=(const Dovecot &) = delete;

    const std::string &error() const { return error_; }
    std::string socket() const { return root_ + "/run/auth-bench"; }

  private:
    std::string start() {
        const std::string program = bench_process::find_program({"/usr/sbin/dovecot"});
        if (program.empty()) return "Dovecot is not installed (Debian package dovecot-core, scripts/setup-packages)";
        std::string templ = "/tmp/vorl-dovecot-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
        root_ = templ;
        chmod(root_.c_str(), 0755);
        const std::string r = root_;
        bench_files::spill(r + "/passwd", std::string(kUser) + ":{PLAIN}" + kPassword + "\n");
        const std::string passdb = shadow_ ? "passdb {\n  driver = shadow\n}\n"
                                           : "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + r +
                                                 "/passwd\n}\n";
        bench_files::spill(r + "/dovecot.conf",
                           "base_dir = " + r + "/run\n"
                           "state_dir = " + r + "/state\n"
                           "log_path = " + r + "/dovecot.log\n"
                           "protocols =\n"
                                                      "ssl = no\n"
                           "disable_plaintext_auth = no\n"
                           "auth_mechanisms = plain\n"
                           "auth_failure_delay = 0\n"
                           "default_internal_user = root\n"
                           "default_login_user = root\n"
                           "first_valid_uid = 0\n"
                           + passdb +
                           "userdb {\n  driver = static\n  args = uid=0 gid=0 home=" + r + "\n}\n"
                           "service anvil {\n  chroot =\n}\n"
                           "service auth {\n  unix_listener auth-bench {\n    mode = 0666\n  }\n}\n");
        pid_ = fork();
        if (pid_ == 0) {
            const std::string out = r + "/dovecot.out";
            freopen(out.c_str(), "w", stdout);
            freopen(out.c_str(), "a", stderr);
            execl(program.c_str(), "dovecot", "-F", "-c", (r + "/dovecot.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return "fork failed";
        // Ready once the auth listener exists.
        struct stat st;
        for (int i = 0; i < 1000 && stat(socket().c_str(), &st) != 0; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ < 0 || stat(socket().c_str(), &st) != 0)
            return "Dovecot did not start: " + bench_files::slurp(r + "/dovecot.out") +
                   bench_files::slurp(r + "/dovecot.log");
        return {};
    }

    bool shadow_;
    std::string root_, error_;
    pid_t pid_ = -1;
};

bool with_accounts(bool shadow) {
    if (shadow) (void)host_accounts();
    return shadow;
}

struct Peer {
    Dovecot dovecot;
    Side side;

    // The shadow peer's Dovecot starts inside the host account's namespace.
    explicit Peer(bool shadow) : dovecot(with_accounts(shadow)) {
        const bench_postfix::Postfix &pf = bench_postfix::Postfix::get();
        side.error = shadow ? host_accounts() : std::string();
        if (side.error.empty()) side.error = !pf.error().empty() ? pf.error() : dovecot.error();
        if (!side.error.empty()) return;
        const int p = vorl::test::free_port();
        const std::string service = "127.0.0.1:" + std::to_string(p);
        if (p < 0 ||
            !bench_process::run_quiet("/usr/sbin/postconf",
                                      {"postconf", "-c", pf.root() + "/conf", "-M",
                                       service + "/inet=" + service +
                                           " inet n - n - - smtpd -o smtpd_sasl_auth_enable=yes"
                                           " -o smtpd_sasl_type=dovecot -o smtpd_sasl_path=" +
                                           dovecot.socket()}) ||
            !bench_process::run_quiet("/usr/sbin/postfix", {"postfix", "-c", pf.root() + "/conf", "reload"}) ||
            !smtp_ingest::listening(p)) {
            side.error = "the private Postfix did not listen on a loopback port";
            return;
        }
        side.error = checks_passwords(p);
        if (side.error.empty()) side.port = p;
    }
};

Side peer(bool shadow) {
    if (shadow) {
        static Peer p(true);
        return p.side;
    }
    static Peer p(false);
    return p.side;
}

// ---- the run ----

// The sessions of one run over threads; the seconds, or -1 when one
// failed.
double one_run(const Side &side, int64_t threads) {
    const std::string auth = auth_line(kUser, kPassword);
    const int64_t t0 = bench_process::now_ns();
    const bool ok = bench_process::run_parallel(static_cast<int>(sessions_of(threads)), static_cast<int>(threads),
                                                [&](int, int) { return session(side.port, auth, nullptr, side.source) == 235; });
    return ok ? static_cast<double>(bench_process::now_ns() - t0) * 1e-9 : -1;
}

void run(benchmark::State &state, const Side &side, int64_t threads) {
    if (!side.error.empty()) return state.SkipWithError(side.error.c_str());
    if (one_run(side, threads) < 0) return state.SkipWithError("a session failed");
    double total = 0;
    for (auto _ : state) {
        const double seconds = one_run(side, threads);
        if (seconds < 0) return state.SkipWithError("a session failed");
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double n = static_cast<double>(sessions_of(threads));
    const double per_session = total / static_cast<double>(state.iterations()) / n;
    state.counters["sessions"] = n;
    state.counters["per_session"] = per_session;
    state.counters["sessions_per_second"] = 1 / per_session;
}

[[maybe_unused]] const int registered = [] {
    signal(SIGPIPE, SIG_IGN);
    for (bool system : {false, true})
        for (int64_t threads : {1, 8, 32})
            for (bool is_ours : {true, false}) {
                const std::string name = std::string(system ? "smtp_auth_system" : "smtp_auth_plain") +
                                         (is_ours ? "/vorl" : "/postfix") + "/s" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State &s) {
                                                 run(s, is_ours ? (system ? ours().system : ours().side) : peer(system),
                                                     threads);
                                             })
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
            }
    return 0;
}();

}  // namespace
