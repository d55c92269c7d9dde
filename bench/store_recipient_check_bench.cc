// store_recipient_check_bench.cc - the store's recipient check against
// dovecot's userdb lookups over the same accounts.
//
// Both sides hold the same N accounts (names of five to nine lower-case
// letters and the account's number; N 1,000 then 10,000, the store grown
// in place), and each iteration asks for one name, hits and misses in
// turn (a miss is a name of the same shape that no account has):
//   - ours: DROVENEX_user_exists over the store's profiles in a scratch
//     directory (a head-only session for the flags and quota, the
//     forwarding database asked first);
//   - dovecot: the auth process of a private dovecot (Debian's
//     dovecot-core, started by tests/support/dovecot_pop.h with a
//     passwd-file of the same users) answering "USER" requests on its
//     auth-userdb socket, over one connection opened (and greeted with
//     VERSION) before the timing.
// Times are wall-clock: dovecot answers from another process.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "os/fixed_paths.h"
#include "support/dovecot_pop.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/mailcrib/user.h"

namespace {

// Account i's name, and the name of a miss of the same shape.
std::string name_of(int i, bool miss = false) {
    uint32_t seed = 4711u + static_cast<uint32_t>(i) * 2654435761u;
    std::string name;
    seed = seed * 1103515245u + 12345u;
    const int letters = 5 + static_cast<int>((seed >> 16) % 5);
    for (int k = 0; k < letters; ++k) {
        seed = seed * 1103515245u + 12345u;
        name += static_cast<char>('a' + (seed >> 16) % 26);
    }
    return name + (miss ? "x" : "") + std::to_string(i);
}

// The store in a scratch directory, grown to the accounts asked for.
class Store {
  public:
    static Store &get() {
        static Store *store = [] {
            auto *made = new Store;
            std::atexit([] { get().remove(); });
            return made;
        }();
        return *store;
    }
    bool grow_to(int n) {
        for (; ready_ && accounts_ < n; ++accounts_) {
            const std::string user = name_of(accounts_);
            MAILCRIB_user_data head{};
            head.version = MAILCRIB_PROFILE_VERSION;
            head.ulen = static_cast<uint8_t>(user.size());
            memcpy(head.username, user.data(), user.size());
            head.quota = 1000000;
            if (MAILCRIB_user_add_internal(&head, nullptr, 0) != MAILCRIB_OK) ready_ = false;
        }
        return ready_;
    }
    void remove() {
        MAILCRIB_end();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

  private:
    Store() {
        char templ[] = "/tmp/vorl-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        dir_ = templ;
        tailor_ = dir_ + "/vorl_tailor";
        std::ofstream(tailor_) << "VORL_MAILCRIB_PROFILES=" << dir_ << "/profiles/\n"
                               << "VORL_MAILCRIB_MESSAGES=" << dir_ << "/messages/\n"
                               << "VORL_MAILCRIB_USER_DATABASE=" << dir_ << "/userdb\n"
                               << "VORL_MAILCRIB_GROUP_DATABASE=" << dir_ << "/groupdb\n"
                               << "VORL_MAILCRIB_FORWARD_DATABASE=" << dir_ << "/forward\n";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_.c_str());
        ready_ = MAILCRIB_init(0, nullptr, "bench", 5) == MAILCRIB_OK;
    }
    std::string dir_, tailor_;
    bool ready_ = false;
    int accounts_ = 0;
};

// A private dovecot with the first n accounts, replaced when n changes.
class Dovecot {
  public:
    static Dovecot &get() {
        static Dovecot d;
        return d;
    }
    // The connection to the auth-userdb socket, greeted; -1 with *why.
    int connection(int n, std::string *why) {
        if (n != accounts_) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            server_.reset();
            std::vector<dovecot_pop::Account> accounts;
            for (int i = 0; i < n; ++i) accounts.push_back({name_of(i), "secret"});
            server_ = std::make_unique<dovecot_pop::DovecotPop>(accounts);
            accounts_ = n;
            if (server_->error().empty()) fd_ = greet(server_->root() + "/run/auth-userdb");
        }
        if (fd_ < 0) *why = server_->error().empty() ? "the auth-userdb socket does not greet: " + server_->log() : server_->error();
        return fd_;
    }
    // Sends the request and reads its answer line; false when the
    // connection breaks.
    bool ask(const std::string &request, std::string *answer) {
        if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
        return line(answer);
    }

  private:
    bool line(std::string *out) {
        out->clear();
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    int greet(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
        // The userdb socket speaks the master protocol: VERSION alone (a
        // CPID line, which client connections send, is refused there).
        const std::string hello = "VERSION\t1\t0\n";
        if (write(fd_, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return -1;
        // The server's VERSION and SPID lines come first.
        std::string l;
        for (int i = 0; i < 2; ++i)
            if (!line(&l)) return -1;
        return fd_;
    }
    std::unique_ptr<dovecot_pop::DovecotPop> server_;
    int accounts_ = -1, fd_ = -1;
    std::string buffer_;
};

void BM_Ours(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    if (!Store::get().grow_to(n)) {
        state.SkipWithError("the store could not be made");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        const bool hit = (i & 1) == 0;
        const std::string user = name_of((i * 7919) % n, !hit);
        const int32_t st = DROVENEX_user_exists(user.data(), static_cast<int32_t>(user.size()));
        if (st != (hit ? 0 : 68)) {
            state.SkipWithError(("unexpected status for " + user + ": " + std::to_string(st)).c_str());
            return;
        }
        ++i;
    }
}

void BM_Dovecot(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);  // a dropped connection fails the run, it does not end the program
    const int n = static_cast<int>(state.range(0));
    std::string why;
    Dovecot &d = Dovecot::get();
    if (d.connection(n, &why) < 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    int i = 0;
    std::string answer;
    for (auto _ : state) {
        const bool hit = (i & 1) == 0;
        const std::string user = name_of((i * 7919) % n, !hit);
        const std::string id = std::to_string(i + 1);
        if (!d.ask("USER\t" + id + "\t" + user + "\tservice=pop3\n", &answer) ||
            answer.rfind((hit ? "USER\t" : "NOTFOUND\t") + id, 0) != 0) {
            state.SkipWithError(("unexpected answer for " + user + ": " + answer).c_str());
            return;
        }
        ++i;
    }
}

// recipient_check/vorl beside recipient_check/dovecot for each account
// count.
const bool registered = [] {
    benchmark::RegisterBenchmark("recipient_check/vorl", BM_Ours)->Arg(1000)->Arg(10000)->UseRealTime();
    benchmark::RegisterBenchmark("recipient_check/dovecot", BM_Dovecot)->Arg(1000)->Arg(10000)->UseRealTime();
    return true;
}();

}  // namespace
