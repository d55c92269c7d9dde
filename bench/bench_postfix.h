// bench_postfix.h - a private Postfix (Debian's postfix package, found at
// run time) for the benchmarks that move messages beside it: its
// configuration, queue, data and log in a scratch tree of its own, its
// master started on first use and stopped when the program ends.
//
// The tree, /tmp/vorl-postfix-XXXXXX (mode 0755, so that the postfix
// account can reach its queue): conf/main.cf and conf/master.cf, queue/,
// data/ (owned by the postfix account), maillog (the instance logs there
// through its own postlogd, never to the machine's syslog) and bin/postqueue,
// a copy of postqueue without its set-group-id bit (a set-group-id program
// takes no configuration directory that the machine's own main.cf does not
// list, and the benchmark never writes that file).  The instance listens
// on no network port: its only SMTP service is smtpd on the UNIX socket
// queue/public/benchsmtp.  Nothing is delivered anywhere: every transport
// is discard, the domains are no destination of its own, the alias maps are
// empty.  With hold_new_mail, header_checks puts every message submitted
// on hold (the first header line matches), so that a benchmark can queue
// messages without timing it and then release them.
//
// Interface: Postfix::get() the instance (error() empty when it runs);
// submit() sends messages through the SMTP socket on several connections
// at once; sendmail_to_hold() submits them as a local user does, through
// sendmail -C conf -i, one process per message and several at once, and
// times them until the last one is held; clear_queue() deletes every
// queued message (postsuper -d ALL) and waits until the queue directories
// are empty; queued_files() counts the files of the queue directories;
// release_and_drain() releases the held messages (postsuper -H ALL) and
// waits until the queue is empty, confirmed by postqueue -j, returning
// the seconds from the release to that confirmation.
//
// Diagnostics: error() names what failed while the tree was laid out or
// the master started (with the last line of its log when it has one); the
// calls after that return false or a negative time with *why set.
#ifndef VORL_BENCH_BENCH_POSTFIX_H
#define VORL_BENCH_BENCH_POSTFIX_H

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_process.h"

namespace bench_postfix {

namespace fs = std::filesystem;

class Postfix {
  public:
    static Postfix &get() {
        static Postfix instance;
        return instance;
    }
    const std::string &error() const { return error_; }
    const std::string &root() const { return root_; }
    std::string queue() const { return root_ + "/queue"; }

    // Sends messages copies of text (lines ending in LF, no line beginning
    // with a dot) from sender to recipients through smtpd, on connections
    // sessions at once.  False with *why when a session failed.
    bool submit(int messages, const std::string &sender, const std::vector<std::string> &recipients,
                const std::string &text, int connections, std::string *why) const {
        std::string data;
        for (size_t at = 0; at < text.size();) {
            const size_t nl = text.find('\n', at);
            const size_t end = nl == std::string::npos ? text.size() : nl;
            data.append(text, at, end - at).append("\r\n");
            at = end + 1;
        }
        data += ".\r\n";
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < connections; ++k) {
            const int share = messages / connections + (k < messages % connections ? 1 : 0);
            threads.emplace_back([&, share] {
                if (!session(share, sender, recipients, data)) ++failed;
            });
        }
        for (std::thread &t : threads) t.join();
        if (failed > 0) *why = "an SMTP session with the private Postfix failed (see " + root_ + "/maillog)";
        return failed == 0;
    }

    // Submits messages copies of text (lines ending in LF) from sender to
    // recipients, each through its own sendmail -C conf -i (which hands it
    // to postdrop, pickup and cleanup), parallel processes at a time; the
    // seconds from the first start until hold/ holds all of them (cleanup
    // holds each one by its header check), or -1 with *why.  The queue
    // must be empty before.
    double sendmail_to_hold(int messages, const std::string &sender, const std::vector<std::string> &recipients,
                            const std::string &text, int parallel, std::string *why) const {
        std::vector<std::string> argv = {"sendmail", "-C", conf(), "-i", "-f", sender};
        argv.insert(argv.end(), recipients.begin(), recipients.end());
        const int64_t t0 = bench_process::now_ns();
        if (!bench_process::run_parallel(messages, parallel, [&](int, int) {
                return bench_process::spawn_with_input("/usr/sbin/sendmail", argv, text);
            })) {
            *why = "a sendmail process of the private Postfix failed (see " + root_ + "/maillog)";
            return -1;
        }
        if (!wait_for_files(static_cast<size_t>(messages), "hold", t0, why)) return -1;
        return static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    }

    // Deletes every queued message and waits until no queue file is left;
    // false with *why.
    bool clear_queue(std::string *why) const {
        if (!bench_process::run_quiet("/usr/sbin/postsuper", {"postsuper", "-c", conf(), "-d", "ALL"})) {
            *why = "postsuper -d ALL failed";
            return false;
        }
        return wait_for_files(0, nullptr, bench_process::now_ns(), why);
    }

    // Regular files below the queue directories that hold messages.
    size_t queued_files(const char *only = nullptr) const {
        size_t n = 0;
        for (const char *d : {"maildrop", "incoming", "active", "deferred", "hold"}) {
            if (only != nullptr && std::string(only) != d) continue;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(queue() + "/" + d, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file(ec)) ++n;
        }
        return n;
    }

    // Releases every held message and waits until the queue is empty
    // (a cheap count of the queue files, polled, then postqueue -j printing
    // nothing); the seconds from the release to the confirmation, or -1.
    double release_and_drain(std::string *why) const {
        const int64_t t0 = bench_process::now_ns();
        if (!bench_process::run_quiet("/usr/sbin/postsuper", {"postsuper", "-c", conf(), "-H", "ALL"})) {
            *why = "postsuper -H ALL failed";
            return -1;
        }
        const int64_t deadline = t0 + int64_t{900} * 1000000000;
        std::string out;
        for (;;) {
            while (queued_files() > 0) {
                if (bench_process::now_ns() > deadline) {
                    *why = "the private Postfix did not drain its queue in 900 s";
                    return -1;
                }
                const timespec pause{0, 2000000};
                nanosleep(&pause, nullptr);
            }
            if (bench_process::run_capture(postqueue_, {"postqueue", "-c", conf(), "-j"}, &out) != 0) {
                *why = "postqueue -j failed";
                return -1;
            }
            if (out.empty()) break;
        }
        return static_cast<double>(bench_process::now_ns() - t0) * 1e-9;
    }

    ~Postfix() {
        if (started_) {
            bench_process::run_quiet("/usr/sbin/postfix", {"postfix", "-c", conf(), "stop"});
            // The master is gone when its pid no longer answers.
            for (int i = 0; i < 3000 && master_pid_ > 0 && kill(master_pid_, 0) == 0; ++i) {
                const timespec pause{0, 10000000};
                nanosleep(&pause, nullptr);
            }
        }
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    Postfix(const Postfix &) = delete;
    Postfix &operator=(const Postfix &) = delete;

  private:
    Postfix() { error_ = start(); }

    std::string conf() const { return root_ + "/conf"; }

    std::string start() {
        if (access("/usr/sbin/postfix", X_OK) != 0 || access("/usr/sbin/postsuper", X_OK) != 0 ||
            access("/usr/sbin/postqueue", X_OK) != 0 || access("/usr/lib/postfix/sbin/master", X_OK) != 0)
            return "Postfix is not installed (Debian package postfix, scripts/setup-packages)";
        const passwd *owner = getpwnam("postfix");
        if (owner == nullptr || getgrnam("postdrop") == nullptr) return "no postfix account or postdrop group";
        if (geteuid() != 0) return "a private Postfix master needs root";
        std::string templ = "/tmp/vorl-postfix-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
        root_ = templ;
        chmod(root_.c_str(), 0755);
        for (const char *d : {"/conf", "/queue", "/data", "/bin"}) fs::create_directories(root_ + d);
        if (chown((root_ + "/data").c_str(), owner->pw_uid, owner->pw_gid) != 0) return "cannot chown data/";
        postqueue_ = root_ + "/bin/postqueue";
        std::error_code ec;
        fs::copy_file("/usr/sbin/postqueue", postqueue_, ec);
        if (ec || chmod(postqueue_.c_str(), 0755) != 0) return "cannot copy postqueue";
        const std::string r = root_;
        bench_files::spill(conf() + "/main.cf",
                           "compatibility_level = 3.6\n"
                           "queue_directory = " + r + "/queue\n"
                           "data_directory = " + r + "/data\n"
                           "command_directory = /usr/sbin\n"
                           "daemon_directory = /usr/lib/postfix/sbin\n"
                           "shlib_directory = /usr/lib/postfix\n"
                           "meta_directory = /etc/postfix\n"
                           "mail_owner = postfix\n"
                           "setgid_group = postdrop\n"
                           "maillog_file = " + r + "/maillog\n"
                           "maillog_file_prefixes = " + r + "\n"
                           "myhostname = bench.example\n"
                           "mydomain = bench.example\n"
                           "myorigin = bench.example\n"
                           "mydestination =\n"
                           "inet_interfaces = loopback-only\n"
                           "inet_protocols = ipv4\n"
                           "mynetworks = 127.0.0.0/8\n"
                           "alias_maps =\n"
                           "alias_database =\n"
                           "local_recipient_maps =\n"
                           "default_transport = discard:bench\n"
                           "relay_transport = discard:bench\n"
                           "local_transport = discard:bench\n"
                           "smtpd_banner = bench.example ESMTP\n"
                           "smtpd_relay_restrictions = permit_mynetworks, reject\n"
                           "smtpd_recipient_restrictions =\n"
                           "biff = no\n"
                           // A released message waits for no timer.
                           "queue_run_delay = 1s\n"
                           "minimal_backoff_time = 1s\n"
                           "maximal_backoff_time = 2s\n" +
                               std::string(hold_new_mail ? "header_checks = regexp:" + r + "/conf/hold\n" : ""));
        bench_files::spill(conf() + "/hold", "/^/ HOLD\n");
        bench_files::spill(conf() + "/master.cf",
                           "benchsmtp unix n       -       n       -       -       smtpd\n"
                           "pickup    unix n       -       n       60      1       pickup\n"
                           "cleanup   unix n       -       n       -       0       cleanup\n"
                           "qmgr      unix n       -       n       300     1       qmgr\n"
                           "rewrite   unix -       -       n       -       -       trivial-rewrite\n"
                           "bounce    unix -       -       n       -       0       bounce\n"
                           "defer     unix -       -       n       -       0       bounce\n"
                           "trace     unix -       -       n       -       0       bounce\n"
                           "verify    unix -       -       n       -       1       verify\n"
                           "flush     unix n       -       n       1000?   0       flush\n"
                           "proxymap  unix -       -       n       -       -       proxymap\n"
                           "showq     unix n       -       n       -       -       showq\n"
                           "error     unix -       -       n       -       -       error\n"
                           "retry     unix -       -       n       -       -       error\n"
                           "discard   unix -       -       n       -       -       discard\n"
                           "anvil     unix -       -       n       -       1       anvil\n"
                           "scache    unix -       -       n       -       1       scache\n"
                           "postlog   unix-dgram n -       n       -       1       postlogd\n");
        if (!bench_process::run_quiet("/usr/sbin/postfix", {"postfix", "-c", conf(), "check"}) ||
            !bench_process::run_quiet("/usr/sbin/postfix", {"postfix", "-c", conf(), "start"}))
            return "the private Postfix did not start: " + last_log_line();
        started_ = true;
        const std::string pid = bench_files::slurp(queue() + "/pid/master.pid");
        master_pid_ = atoi(pid.c_str());
        return "";
    }

    // Polls (every millisecond) until the queue directories, or only
    // that one, hold count files; false with *why after 600 s from t0.
    bool wait_for_files(size_t count, const char *only, int64_t t0, std::string *why) const {
        const int64_t deadline = t0 + int64_t{600} * 1000000000;
        while (queued_files(only) != count) {
            if (bench_process::now_ns() > deadline) {
                *why = "the private Postfix did not reach " + std::to_string(count) + " queue files in 600 s";
                return false;
            }
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        return true;
    }

    std::string last_log_line() const {
        std::string log = bench_files::slurp(root_ + "/maillog");
        while (!log.empty() && log.back() == '\n') log.pop_back();
        return log.substr(log.rfind('\n') + 1);
    }

    // One SMTP session of messages, the commands of each message sent
    // together and their replies read afterwards.
    bool session(int messages, const std::string &sender, const std::vector<std::string> &recipients,
                 const std::string &data) const {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = queue() + "/public/benchsmtp";
        if (path.size() >= sizeof addr.sun_path) return close(fd), false;
        path.copy(addr.sun_path, path.size());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return close(fd), false;
        Replies in{fd};
        bool ok = in.next() == '2' && bench_process::write_all(fd, "EHLO bench.example\r\n") && in.next() == '2';
        std::string envelope = "MAIL FROM:<" + sender + ">\r\n";
        for (const std::string &r : recipients) envelope += "RCPT TO:<" + r + ">\r\n";
        envelope += "DATA\r\n";
        for (int i = 0; i < messages && ok; ++i) {
            ok = bench_process::write_all(fd, envelope);
            for (size_t k = 0; k < recipients.size() + 1 && ok; ++k) ok = in.next() == '2';
            ok = ok && in.next() == '3' && bench_process::write_all(fd, data) && in.next() == '2';
        }
        ok = ok && bench_process::write_all(fd, "QUIT\r\n");
        close(fd);
        return ok;
    }

    // The first character of each whole reply (its last line), read from
    // the socket through a buffer; 0 at the end of the stream.
    struct Replies {
        explicit Replies(int f) : fd(f) {}
        int fd;
        char buf[4096] = {};
        size_t at = 0, end = 0;
        int get() {
            if (at == end) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) return -1;
                at = 0;
                end = static_cast<size_t>(n);
            }
            return static_cast<unsigned char>(buf[at++]);
        }
        char next() {
            for (;;) {
                std::string line;
                for (int ch; (ch = get()) >= 0 && ch != '\n';) line += static_cast<char>(ch);
                if (line.size() < 4) return 0;
                if (line[3] != '-') return line[0];
            }
        }
    };

    static constexpr bool hold_new_mail = true;
    std::string root_, postqueue_, error_;
    bool started_ = false;
    pid_t master_pid_ = -1;
};

}  // namespace bench_postfix

#endif
