// pop_bench.cc - POP3 sessions that empty a maildrop: the test POP server
// on the message store beside Debian's dovecot-pop3d on maildirs.
//
// Load: 8 accounts (u0 .. u7), each holding 100 messages of 4 KiB (4,096
// bytes as sent, CR LF line ends, no line starting with "."); one run is
// one session per account (pop_session.h: USER, PASS, UIDL, RETR of every
// message, DELE of every one, QUIT), on S client threads at once (S 1: the
// eight one after the other; S 8: all at once).  The mailboxes are filled
// again after each run, outside the time measured; one iteration is one
// run, timed by wall clock.
// Cases (CASE/vorl beside CASE/dovecot, as scripts/bench_ratios.py reads
// them; CASE pop_drain/sS):
//  - vorl: the test POP server (tests/e2e/pop_server_program.cc), one
//    thread per connection, on site-a laid out under /tmp; each account a
//    profile (version 3) with 100 references and 100 message files of one
//    recipient each, written here from the formats (vorl/mailcrib/
//    profile.h, message_file.h) at the paths the store's naming gives.  The
//    store writes its profile back with fsync at each session's end.
//  - dovecot: tests/support/dovecot_pop.h's private server, mail_fsync
//    always, each account a maildir whose 100 files (LF line ends, the
//    form dovecot keeps) are delivered to new/ anew before each run, with
//    dovecot's index files removed, so each run starts from a delivery
//    that no index has seen (the first session of a run builds it).
// Before timing, each side's first session of u0 must give back the 100
// texts exactly and a second session must find the maildrop empty; a side
// that fails is reported as an error.
// Counters: sessions (8), messages (800) and per_session (seconds).
// Goal: ours at least as fast as dovecot (dovecot time over ours >= 1).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_process.h"
#include "os/fixed_paths.h"
#include "pop_session.h"
#include "support/dovecot_pop.h"
#include "support/site_a.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/profile.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAccounts = 8;
constexpr int kMessages = 100;
constexpr size_t kSize = 4096;
constexpr char kPassword[] = "pop-secret-1";

std::string user(int a) { return "u" + std::to_string(a); }

// Message k of account a as sent: exactly kSize bytes.
std::string message_text(int a, int k) {
    std::string t = "From: sender@bench.example\r\nTo: " + user(a) + "@bench.example\r\nSubject: message " +
                    std::to_string(k) + "\r\nMessage-ID: <" + std::to_string(a) + "." + std::to_string(k) +
                    "@bench.example>\r\n\r\n";
    const std::string line = std::string(70, static_cast<char>('a' + k % 26)) + "\r\n";
    while (t.size() + line.size() <= kSize - 4) t += line;
    t += std::string(kSize - 2 - t.size(), 'z') + "\r\n";
    return t;
}

std::string lf_form(const std::string &crlf) {
    std::string out;
    for (char c : crlf)
        if (c != '\r') out += c;
    return out;
}

bool spill_file(const std::string &path, int32_t dir_length, const std::string &bytes) {
    if (dir_length > 0 && MAILCRIB_mkdir_tree(path.c_str(), dir_length, 1) != MAILCRIB_OK) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = bench_process::write_all(fd, bytes);
    return close(fd) == 0 && ok;
}

// ---- ours: the test POP server on the store ----

class Ours {
  public:
    Ours() { error_ = start(); }
    ~Ours() {
        if (pid_ > 0 && kill(pid_, SIGTERM) == 0) waitpid(pid_, nullptr, 0);
        MAILCRIB_end();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    Ours(const Ours &) = delete;
    Ours &operator=(const Ours &) = delete;

    const std::string &error() const { return error_; }
    int port() const { return port_; }

    // Every account's 100 messages stored anew.
    bool fill() {
        for (int a = 0; a < kAccounts; ++a)
            if (!fill_account(a)) return false;
        return true;
    }

  private:
    static std::string file_name(int a, int k) {
        char name[32];
        snprintf(name, sizeof name, "PB%02d000000%03dmsgpop", a, k);
        return std::string(name, MAILCRIB_FILENAME_SIZE);
    }

    // One message file for one recipient (slot 0), version 1.
    static std::string message_file(int a, int k) {
        std::string f(MAILCRIB_MSG_REFBYTES_POS + 1, '\0');
        f[MAILCRIB_MSG_REFBYTES_POS] = 1;
        MAILCRIB_message_preamble p{};
        p.msg_version = 1;
        p.creation_date = static_cast<uint32_t>(time(nullptr));
        p.recipient_count = 1;
        p.reference_count = 1;
        auto item = [&f](const std::string &text) {
            const uint32_t at = static_cast<uint32_t>(f.size());
            f += '\1';
            f += static_cast<char>(text.size());
            f += text;
            return at;
        };
        p.env_from_pos = item("sender@bench.example");
        p.msg_id_pos = item("<" + std::to_string(a) + "." + std::to_string(k) + "@bench.example>");
        p.first_to_pos = item(user(a));
        item(user(a) + "@bench.example");
        item("");
        const std::string text = message_text(a, k);
        p.msg_data_pos = static_cast<uint32_t>(f.size());
        p.msg_data_len = static_cast<uint32_t>(text.size());
        memcpy(p.channel, "mailcrib", 8);
        memcpy(&f[0], &p, sizeof p);
        return f + text;
    }

    bool fill_account(int a) {
        const std::string name = user(a);
        MAILCRIB_user_data head{};
        head.version = MAILCRIB_PROFILE_VERSION;
        head.ulen = static_cast<uint8_t>(name.size());
        memcpy(head.username, name.data(), name.size());
        head.plen = static_cast<uint8_t>(strlen(kPassword));
        memcpy(head.password, kPassword, head.plen);
        pw_enc(head.username, head.ulen, head.password, &head.plen);
        head.counters.message_count = kMessages;
        head.counters.quota_used = kMessages * kSize;
        std::string profile(reinterpret_cast<const char *>(&head), sizeof head);
        for (int k = 0; k < kMessages; ++k) {
            const std::string file = file_name(a, k);
            vstring path{};
            int32_t dir_length = 0;
            if (MAILCRIB_msg_to_file(file.c_str(), &path, &dir_length) != MAILCRIB_OK ||
                !spill_file(std::string(path.body, static_cast<size_t>(path.length)), dir_length,
                            message_file(a, k)))
                return false;
            MAILCRIB_message_ref ref{};
            ref.size = kSize;
            ref.created = static_cast<uint32_t>(time(nullptr));
            MAILCRIB_int_to_uidl(0, ref.uidl);
            memcpy(ref.filename, file.data(), MAILCRIB_FILENAME_SIZE);
            profile.append(reinterpret_cast<const char *>(&ref), sizeof ref);
        }
        vstring path{};
        int32_t dir_length = 0;
        return MAILCRIB_user_to_file(nullptr, 0, name.data(), static_cast<int32_t>(name.size()), &path,
                                     &dir_length) == MAILCRIB_OK &&
               spill_file(std::string(path.body, static_cast<size_t>(path.length)), dir_length, profile);
    }

    std::string start() {
        if (access(POP_BENCH_SERVER, X_OK) != 0)
            return std::string("the test POP server is not built: ") + POP_BENCH_SERVER;
        std::string templ = "/tmp/vorl-popbench-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
        root_ = templ;
        const vorl::test::SiteA site = vorl::test::write_site_a(root_);
        if (site.tailor_file.empty()) return "write_site_a failed";
        bench_files::spill(root_ + "/table/mailcrib_option", "");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, site.tailor_file.c_str());
        if (MAILCRIB_init(0, nullptr, "popbench", 8) != MAILCRIB_OK) return "MAILCRIB_init failed";
        if (!fill()) return "the mailboxes could not be written";
        const std::string ready = root_ + "/pop.ready", out = root_ + "/pop.out";
        pid_ = dovecot_pop::spawn({POP_BENCH_SERVER, "--tailor", site.tailor_file, "--ready-file", ready}, out);
        if (pid_ < 0) return "fork failed";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string text = bench_files::slurp(ready);
            if (!text.empty() && text.back() == '\n') {
                port_ = atoi(text.c_str());
                return port_ > 0 ? "" : "the ready file holds no port: " + text;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
                pid_ = -1;
                return "the test POP server did not start: " + bench_files::slurp(out);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string root_, error_;
    pid_t pid_ = -1;
    int port_ = -1;
};

// ---- the peer: dovecot-pop3d on maildirs ----

class Dovecot {
  public:
    Dovecot() : server_(accounts()) {
        error_ = server_.error();
        if (error_.empty() && !fill()) error_ = "the maildirs could not be written";
    }
    const std::string &error() const { return error_; }
    int port() const { return server_.port(); }

    bool fill() {
        for (int a = 0; a < kAccounts; ++a) {
            if (!server_.empty(user(a))) return false;
            for (int k = 0; k < kMessages; ++k) {
                char name[64];
                snprintf(name, sizeof name, "%d.M%dP%d.bench", 1700000000 + k, k, a);
                if (!server_.deliver(user(a), name, lf_form(message_text(a, k)))) return false;
            }
        }
        return true;
    }

  private:
    static std::vector<dovecot_pop::Account> accounts() {
        std::vector<dovecot_pop::Account> out;
        for (int a = 0; a < kAccounts; ++a) out.push_back({user(a), kPassword});
        return out;
    }
    dovecot_pop::DovecotPop server_;
    std::string error_;
};

// ---- the run ----

struct Side {
    std::string error;
    int port = -1;
    std::function<bool()> fill;
};

// The first session of u0 gives back its texts; the next finds none.
std::string check(const Side &side) {
    pop_session::Drained d;
    if (!pop_session::drain(side.port, user(0), kPassword, &d, true)) return "the first session failed";
    if (d.messages != kMessages) return "the first session found " + std::to_string(d.messages) + " messages";
    std::vector<std::string> want;
    for (int k = 0; k < kMessages; ++k) want.push_back(message_text(0, k));
    std::sort(want.begin(), want.end());
    std::sort(d.texts.begin(), d.texts.end());
    if (want != d.texts) return "the texts retrieved are not the texts stored";
    if (!pop_session::drain(side.port, user(0), kPassword, &d) || d.messages != 0)
        return "the second session did not find the maildrop empty";
    return side.fill() ? "" : "the mailboxes could not be filled again";
}

Side checked(Side s) {
    if (s.error.empty()) s.error = check(s);
    return s;
}

Side ours() {
    static Ours o;
    static const Side s = checked({o.error(), o.port(), [] { return o.fill(); }});
    return s;
}

Side peer() {
    static Dovecot d;
    static const Side s = checked({d.error(), d.port(), [] { return d.fill(); }});
    return s;
}

// One run: a session per account over threads; its seconds, or -1.
double one_run(const Side &side, int threads) {
    const int64_t t0 = bench_process::now_ns();
    const bool ok = bench_process::run_parallel(kAccounts, threads, [&](int, int a) {
        pop_session::Drained d;
        if (!pop_session::drain(side.port, user(a), kPassword, &d) || d.messages != kMessages ||
            d.bytes != static_cast<int64_t>(kMessages * kSize))
            return false;
        return true;
    });
    const int64_t t1 = bench_process::now_ns();
    return ok ? static_cast<double>(t1 - t0) * 1e-9 : -1;
}

void run(benchmark::State &state, const Side &side, int threads) {
    if (!side.error.empty()) return state.SkipWithError(side.error.c_str());
    double total = 0;
    for (auto _ : state) {
        const double seconds = one_run(side, threads);
        if (seconds < 0) return state.SkipWithError("a session failed");
        state.SetIterationTime(seconds);
        total += seconds;
        if (!side.fill()) return state.SkipWithError("the mailboxes could not be filled again");
    }
    state.counters["sessions"] = kAccounts;
    state.counters["messages"] = kAccounts * kMessages;
    state.counters["per_session"] = total / static_cast<double>(state.iterations()) / kAccounts;
}

[[maybe_unused]] const int registered = [] {
    signal(SIGPIPE, SIG_IGN);
    for (int threads : {1, 8})
        for (bool is_ours : {true, false}) {
            const std::string name =
                std::string("pop_drain") + (is_ours ? "/vorl" : "/dovecot") + "/s" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(),
                                         [=](benchmark::State &s) { run(s, is_ours ? ours() : peer(), threads); })
                ->UseManualTime()
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond);
        }
    return 0;
}();

}  // namespace
