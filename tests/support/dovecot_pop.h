// dovecot_pop.h - a private POP3 server from Debian's dovecot (dovecot-core
// and dovecot-pop3d), the oracle of the POP server's differential cases and
// its peer in the POP benchmark, and a writer of its maildirs.
//
// DovecotPop (accounts) makes a directory under /tmp and runs
// "dovecot -F -c CONFIG" in it: one pop3 listener on 127.0.0.1 at a free
// port, no other protocol, no SSL, plain-text logins allowed, passdb and
// userdb one passwd-file (plain passwords), mail in maildirs below the
// directory (mail_location maildir:ROOT/mail/USER), mail_fsync=always, and
// base_dir, state_dir and the log inside the directory.  It is ready when
// the port accepts a connection (waited for, bounded) and is stopped by
// its master's pid (SIGTERM, then the wait for its exit; SIGKILL after ten
// seconds).
//
// Identities: run by an ordinary user, every process runs as that user.
// Run as root (CI), dovecot refuses root for its login processes and its
// mail processes, so the login processes run as dovenull and the internal
// and mail processes as the dovecot account (both made by dovecot-core);
// the maildirs are owned by the mail account, and deliver() hands each
// file it writes to that account.
//
// deliver (user, name, text) writes one message into the user's maildir:
// tmp/NAME, fsynced, renamed to new/NAME (the maildir delivery), the text
// exactly as given.  empty (user) removes the maildir with dovecot's index
// files and makes it again empty, between the benchmark's iterations.
//
// No test framework here: the benchmark uses it as well.  error() is empty
// once the server listens, else why it does not (dovecot missing, its
// output and log).
#ifndef VORL_TESTS_SUPPORT_DOVECOT_POP_H
#define VORL_TESTS_SUPPORT_DOVECOT_POP_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/site_a.h"

namespace dovecot_pop {

struct Account {
    std::string user, password;
};

// Starts argv[0] with the arguments, its standard output and error into
// the file out; the child's pid, or -1.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &out) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

class DovecotPop {
  public:
    explicit DovecotPop(const std::vector<Account> &accounts) { error_ = start(accounts); }
    ~DovecotPop() {
        stop();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    DovecotPop(const DovecotPop &) = delete;
    DovecotPop &operator=(const DovecotPop &) = delete;

    const std::string &error() const { return error_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &root() const { return root_; }
    std::string maildir(const std::string &user) const { return root_ + "/mail/" + user; }
    std::string log() const { return slurp(root_ + "/dovecot.log"); }

    // True when both packages are installed.
    static bool installed() { return access(kProgram, X_OK) == 0 && access(kPop3, X_OK) == 0; }

    bool deliver(const std::string &user, const std::string &name, const std::string &text) const {
        const std::string dir = maildir(user);
        const std::string tmp = dir + "/tmp/" + name;
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = true;
        for (size_t at = 0; ok && at < text.size();) {
            const ssize_t n = write(fd, text.data() + at, text.size() - at);
            ok = n > 0;
            at += ok ? static_cast<size_t>(n) : 0;
        }
        ok = ok && fchown(fd, mail_uid_, mail_gid_) == 0 && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        return ok && rename(tmp.c_str(), (dir + "/new/" + name).c_str()) == 0;
    }

    bool empty(const std::string &user) const {
        std::error_code ec;
        std::filesystem::remove_all(maildir(user), ec);
        return make_maildir(user);
    }

    // Stops the server; its exit status (-1 when it was not running).
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = -1;
        if (!exits_within(pid_, 10000)) kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    static constexpr const char *kProgram = "/usr/sbin/dovecot";
    static constexpr const char *kPop3 = "/usr/lib/dovecot/pop3";

    static std::string slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void spill(const std::string &path, const std::string &text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    bool make_maildir(const std::string &user) const {
        const std::string dir = maildir(user);
        for (const std::string &d : {dir, dir + "/cur", dir + "/new", dir + "/tmp"})
            if ((mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) || chown(d.c_str(), mail_uid_, mail_gid_) != 0)
                return false;
        return true;
    }

    // The accounts that the three kinds of process run as (above).
    bool choose_identities(std::string *internal, std::string *login) {
        const passwd *self = getpwuid(geteuid());
        if (self == nullptr) return false;
        if (geteuid() != 0) {
            *internal = *login = self->pw_name;
            mail_uid_ = self->pw_uid;
            mail_gid_ = self->pw_gid;
            return true;
        }
        const passwd *mail = getpwnam("dovecot");
        const passwd *low = getpwnam("dovenull");
        if (mail == nullptr || low == nullptr) return false;
        *internal = mail->pw_name;
        *login = low->pw_name;
        mail_uid_ = mail->pw_uid;
        mail_gid_ = mail->pw_gid;
        return true;
    }

    std::string config(const std::string &internal, const std::string &login) const {
        const std::string r = root_;
        return "base_dir = " + r + "/run\n"
               "state_dir = " + r + "/state\n"
               "log_path = " + r + "/dovecot.log\n"
               "protocols = pop3\n"
               "listen = 127.0.0.1\n"
               "ssl = no\n"
               "disable_plaintext_auth = no\n"
               "auth_mechanisms = plain\n"
               "auth_failure_delay = 0\n"
               "default_internal_user = " + internal + "\n"
               "default_login_user = " + login + "\n"
               "first_valid_uid = 1\n"
               "first_valid_gid = 1\n"
               "mail_fsync = always\n"
               "mail_location = maildir:" + r + "/mail/%u\n"
               "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + r + "/passwd\n}\n"
               "userdb {\n  driver = passwd-file\n  args = " + r + "/passwd\n}\n"
               "service anvil {\n  chroot =\n}\n"
               "service pop3-login {\n  chroot =\n"
               "  inet_listener pop3 {\n    port = " + std::to_string(port_) + "\n  }\n}\n";
    }

    // Waits until child pid has ended or ms pass: true when it ended.  The
    // wait is on the process itself (a pidfd), so it ends the moment the
    // process does.
    static bool exits_within(pid_t pid, int ms) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return true;  // already reaped
        pollfd p{fd, POLLIN, 0};
        const bool ended = poll(&p, 1, ms) > 0;
        close(fd);
        return ended;
    }
    static bool accepts(int port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }

    std::string start(const std::vector<Account> &accounts) {
        if (!installed()) return "dovecot is not installed (Debian packages dovecot-core and dovecot-pop3d)";
        std::string internal, login;
        if (!choose_identities(&internal, &login)) return "the dovecot and dovenull accounts are missing";
        std::string templ = "/tmp/vorl-dovepop-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
        root_ = templ;
        // The login and mail processes must reach the directory.
        chmod(root_.c_str(), 0755);
        if (mkdir((root_ + "/mail").c_str(), 0755) != 0) return "cannot make the mail folder";
        std::string passwd;
        for (const Account &a : accounts) {
            passwd += a.user + ":{PLAIN}" + a.password + ":" + std::to_string(mail_uid_) + ":" +
                      std::to_string(mail_gid_) + "::" + maildir(a.user) + "::\n";
            if (!make_maildir(a.user)) return "cannot make the maildir of " + a.user;
        }
        spill(root_ + "/passwd", passwd);
        port_ = vorl::test::free_port();
        spill(root_ + "/dovecot.conf", config(internal, login));
        const std::string out = root_ + "/dovecot.out";
        pid_ = spawn({kProgram, "-F", "-c", root_ + "/dovecot.conf"}, out);
        if (pid_ < 0) return "fork failed";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts(port_)) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            if (pid_ < 0 || std::chrono::steady_clock::now() > deadline) {
                stop();
                return "dovecot did not listen: " + slurp(out) + slurp(root_ + "/dovecot.log");
            }
            exits_within(pid_, 10);  // the next try, or at once when it ended
        }
        return {};
    }

    std::string root_, error_;
    int port_ = -1;
    pid_t pid_ = -1;
    uid_t mail_uid_ = 0;
    gid_t mail_gid_ = 0;
};

}  // namespace dovecot_pop

#endif
