// sasl_system_passwd.cc - setting a host account's password by running the
// system's passwd program on a pseudo-terminal and answering its prompts.
//
// Interface (sasl_system.h): sasl_system_setpass, unix_pw_kludge,
// passwd_match; for tests, passwd_dialogue_read (sasl_system_passwd.h).
//
// sasl_system_setpass finds the account with getpwnam_r and runs
// unix_pw_kludge only for exactly that account, so a name reaches the
// program's arguments only when it names an account.  unix_pw_kludge runs
// VORL_PASSWD_PROGRAM ("passwd", the user name) in a new session on the
// slave side of a fresh pseudo-terminal, in canonical mode without echo,
// under the account's own identity when an old password is given (so the
// program asks for it), and talks to it from the master side: each prompt
// is waited for with expect against a table of known prompts, each answer
// sent with writestring.  A passwd that refuses a password has its message
// (getemess) recorded as the error detail.
//
// Passwords are typed to a terminal whose line discipline acts on control
// characters (erase, kill, interrupt, end of file, line feed), so a password
// holding any byte below 0x20 or 0x7F, or longer than 255 bytes, is refused
// before the program runs.  Every read waits at most VORL_PASSWD_READ_SECONDS;
// a program that stays silent longer, or does not end that long after the
// dialogue, is killed and reaped, and the change fails as "Server busy --
// try again later.".  Only the child this call started is reaped; the
// master is opened close-on-exec and closed on every path, and the child
// closes every descriptor above its standard three before the program runs.
//
// Diagnostics: the error detail of the services table; log lines at the
// caller's log level (2 refusals, 6 the dialogue's reads and writes, never
// a password).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sasl/sasl_system.h"
#include "sasl/sasl_system_passwd.h"
#include "vorl/build_config.h"

namespace {

constexpr const char *kBusy = "Server busy -- try again later.";
constexpr size_t kTextRoom = 512; // the dialogue's text buffer
constexpr unsigned kMaxPassword = 255;

// ---- Prompt tables, each ended by an empty pattern ---------------------------------------
// The host's own passwd (pam_unix under the shadow suite) adds its
// "Current password:" prompts and its success line.

constexpr const char *kP1[] = {"Old password:",
                               "Old password: ",
                               "Enter login password: ",
                               "Enter login(NIS) password: ",
                               "Enter login(NIS+) password: ",
                               "Changing password for *.\nOld password:",
                               "Changing password for * on *.\nOld password:",
                               "Changing NIS password for * on *.\nOld password:",
                               "Changing password for *\n*'s Old password:",
                               "passwd:  Changing password for u29647\nOld password: ",
                               "Current password:",
                               "Changing password for *.\nCurrent password:",
                               ""};
constexpr const char *kP2[] = {"\nNew password:", "New password: ", "\n*'s New password:", ""};
constexpr const char *kP2Alt[] = {"New password:", "*'s New password:", ""};
constexpr const char *kP3[] = {"\nRe-enter new password:",
                               "\nRe-enter new  password:",
                               "\nRetype new password:",
                               "\nEnter the new password again:",
                               "\n*Re-enter *'s new password:",
                               "\nVerify:",
                               ""};
constexpr const char *kP4[] = {"\n",
                               "\npasswd (SYSTEM): passwd successfully changed for *\n",
                               "NIS(YP) passwd/attributes changed on *\n",
                               "NIS entry changed on *\n",
                               "\npasswd: password updated successfully\n",
                               "passwd: password updated successfully\n",
                               ""};

using table_t = const char *const *;

// ---- Logging -------------------------------------------------------------------------

template <class... Args>
void say(const sasl_utils_t *utils, int log_level, int level, const char *fmt, Args... args) {
    if (utils && utils->log && log_level >= level) utils->log(utils->conn, level, fmt, args...);
}

template <class... Args> void record(const sasl_utils_t *utils, unsigned flags, const char *fmt, Args... args) {
    if (utils && utils->seterror) utils->seterror(utils->conn, flags, fmt, args...);
}

// The detail of a resource failure: "Server busy ... (step error)".
void record_busy(const sasl_utils_t *utils, const char *step) {
    if (!step) {
        record(utils, 0, "%s", kBusy);
        return;
    }
    const int err = errno;
    char detail[256];
    std::snprintf(detail, sizeof detail, "%s (%s %s)", kBusy, step, std::strerror(err));
    record(utils, 0, "%s", detail);
}

// ---- Descriptors and the child ---------------------------------------------------------

// Waits up to the read limit for fd to become readable: 1 readable (or at
// its end), 0 the limit passed, -1 a failure.
int wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, VORL_PASSWD_READ_SECONDS * 1000);
        if (n >= 0) return n > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

ssize_t read_some(int fd, char *into, size_t room) {
    for (;;) {
        const ssize_t n = read(fd, into, room);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool write_all(int fd, const char *bytes, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, bytes, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void pause_briefly() {
    timespec ts{VORL_PASSWD_PAUSE_MILLISECONDS / 1000, (VORL_PASSWD_PAUSE_MILLISECONDS % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Whether the child ends within the read limit (it is not reaped here).
bool ends_in_time(pid_t pid) {
#ifdef SYS_pidfd_open
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        const int ready = wait_readable(pfd);
        close(pfd);
        return ready == 1;
    }
#endif
    // Without process descriptors: look every 10 milliseconds.
    siginfo_t info{};
    for (int i = 0; i < VORL_PASSWD_READ_SECONDS * 100; ++i) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return true;
        if (info.si_pid == pid) return true;
        timespec ts{0, 10000000L};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Reaps the child, killing it first when told to or when it does not end
// in time: its wait status, or -1 when it was killed or cannot be reaped.
int reap_child(pid_t pid, bool kill_now) {
    const bool killed = kill_now || !ends_in_time(pid);
    if (killed) kill(pid, SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return killed || r != pid ? -1 : status;
}

// The child's side: the terminal becomes its standard streams and its
// controlling terminal, then the program runs.  Only async-signal-safe
// calls: the parent may run threads.
[[noreturn]] void run_child(int master, const char *slave_name, const char *user, bool as_user, uid_t uid,
                            gid_t gid) {
    if (setsid() < 0) _exit(1);
    const int slave = open(slave_name, O_RDWR);
    if (slave < 0) _exit(1);
    // STREAMS modules (ptem, ldterm) do not exist on this system; the
    // pseudo-terminal is a terminal as it stands.
    ioctl(slave, TIOCSCTTY, 0);
    close(master);
    if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) _exit(1);
    if (slave > 2) close(slave);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) < 0)
#endif
        for (int fd = 3; fd < 1024; ++fd) close(fd);
    termios tio{};
    if (tcgetattr(0, &tio) < 0) _exit(1);
    tio.c_lflag |= ICANON;
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    tio.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (tcsetattr(0, TCSANOW, &tio) < 0) _exit(1);
    if (as_user) {
        if (setgroups(1, &gid) < 0 || setgid(gid) < 0 || setuid(uid) < 0) _exit(1);
    }
    char arg0[] = "passwd";
    char *argv[] = {arg0, const_cast<char *>(user), nullptr};
    execv(VORL_PASSWD_PROGRAM, argv);
    _exit(1);
}

// ---- The dialogue ----------------------------------------------------------------------

int match(const char *text, const char *pattern) {
    while (*text && *pattern && *pattern != '*') {
        const auto t = static_cast<unsigned char>(*text), p = static_cast<unsigned char>(*pattern);
        if (std::tolower(t) != std::tolower(p)) return 0;
        ++text;
        ++pattern;
    }
    while (*text && std::strchr("\t\n\v\f\r ", *text)) ++text;
    if (!*text) return *pattern ? 1 : 2;
    if (!*pattern) return 0;
    // A "*": the rest of the pattern at each remaining position of the
    // text, so the text must show where the "*" ends.
    ++pattern;
    for (; *text; ++text)
        if (const int r = match(text, pattern)) return r;
    return 0;
}

// The best result of any pattern of the table against the text.
int match_table(const char *text, table_t table) {
    int best = 0;
    for (; **table; ++table) {
        const int r = match(text, *table);
        if (r > best) best = r;
        if (best == 2) break;
    }
    return best;
}

// Waits for a prompt of the table: 1 found, 0 the text cannot become one
// (or the program ended), -1 a read waited past the limit.  The text read
// stays in buf (NUL-terminated) for getemess.
int expect(int fd, table_t table, char *buf, const sasl_utils_t *utils, int log_level) {
    size_t len = 0;
    buf[0] = '\0';
    while (len < kTextRoom - 1) {
        const int ready = wait_readable(fd);
        if (ready <= 0) return ready == 0 ? -1 : 0;
        const ssize_t n = read_some(fd, buf + len, kTextRoom - 1 - len);
        if (n <= 0) return 0;
        say(utils, log_level, 6, "expect: read %d bytes; \"%.*s\"", static_cast<int>(n), static_cast<int>(n),
            buf + len);
        len += static_cast<size_t>(n);
        buf[len] = '\0';
        const int r = match_table(buf, table);
        if (r == 2) return 1;
        if (r == 0) return 0;
    }
    return 0;
}

// Cuts the text in buf at the first complete match of a pattern of the
// table, reading more while none is found; line feeds and tabs become
// blanks.
void getemess(int fd, table_t table, char *buf, const sasl_utils_t *utils, int log_level) {
    size_t len = std::strlen(buf);
    for (;;) {
        for (table_t p = table; **p; ++p)
            for (size_t pos = 0; pos < len; ++pos)
                if (match(buf + pos, *p) == 2) {
                    buf[pos] = '\0';
                    len = pos;
                    goto found;
                }
        if (len > kTextRoom - 2 || wait_readable(fd) != 1) break;
        const ssize_t n = read_some(fd, buf + len, kTextRoom - 1 - len);
        if (n <= 0) break;
        say(utils, log_level, 6, "emess: read %d bytes; \"%.*s\"", static_cast<int>(n), static_cast<int>(n),
            buf + len);
        len += static_cast<size_t>(n);
        buf[len] = '\0';
    }
found:
    if (len >= kTextRoom - 1) return;
    for (char *c = buf; *c; ++c)
        if (*c == '\n' || *c == '\t') *c = ' ';
}

bool writestring(int fd, const char *text, unsigned len, const sasl_utils_t *utils, int log_level) {
    say(utils, log_level, 6, "writestring: X bytes; \"XXXXXXX\"");
    return write_all(fd, text, len) && write_all(fd, "\n", 1);
}

// The program refused: its message becomes the error detail.
int refused(int fd, const char *user, char *buf, const sasl_utils_t *utils, int log_level) {
    getemess(fd, kP2, buf, utils, log_level);
    say(utils, log_level, 2, "talktochild: user \"%s\" got error \"%s\"", user, buf);
    const char *detail = buf;
    while (*detail && std::strchr("\t\n\v\f\r ", *detail)) ++detail;
    record(utils, 1, "%s", detail);
    return 0;
}

// 1 when the program reported success, 0 when the dialogue failed, -1
// when the program stayed silent past the read limit.
int talktochild(int fd, const char *user, const char *oldpass, unsigned oldlen, const char *newpass,
                unsigned newlen, const sasl_utils_t *utils, int log_level) {
    char buf[kTextRoom];
    int r;
    if (oldpass) {
        if ((r = expect(fd, kP1, buf, utils, log_level)) <= 0) return r;
        if (!writestring(fd, oldpass, oldlen, utils, log_level)) return 0;
        if ((r = expect(fd, kP2, buf, utils, log_level)) < 0) return r;
        if (r == 0) return refused(fd, user, buf, utils, log_level);
    } else if ((r = expect(fd, kP2Alt, buf, utils, log_level)) <= 0) {
        return r;
    }
    if (!writestring(fd, newpass, newlen, utils, log_level)) return 0;
    if ((r = expect(fd, kP3, buf, utils, log_level)) < 0) return r;
    if (r == 0) return refused(fd, user, buf, utils, log_level);
    if (!writestring(fd, newpass, newlen, utils, log_level)) return 0;
    pause_briefly();
    return expect(fd, kP4, buf, utils, log_level);
}

// Whether a password can be typed to the program's terminal as it is.
bool typeable(const char *pass, unsigned len) {
    if (len > kMaxPassword) return false;
    for (unsigned i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(pass[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

unsigned length_of(const char *text, unsigned len) { return text && len == 0 ? std::strlen(text) : len; }

// Opens the master of a fresh pseudo-terminal and names its slave; -1
// (with the detail recorded) on failure.
int open_terminal(char *slave_name, size_t room, const sasl_utils_t *utils) {
    const int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master <= 0) {
        record_busy(utils, "ptmx");
        if (master == 0) close(master);
        return -1;
    }
    const char *step = grantpt(master) < 0     ? "grantpt"
                       : unlockpt(master) < 0  ? "unlockpt"
                       : ptsname_r(master, slave_name, room) != 0 ? "ptsname"
                                                                  : nullptr;
    if (step) {
        record_busy(utils, step);
        close(master);
        return -1;
    }
    return master;
}

} // namespace

int passwd_match(const char *text, const char *pattern) {
    if (!text || !pattern) return 0;
    return match(text, pattern);
}

int unix_pw_kludge(const struct passwd *pw, const char *oldpass, unsigned oldlen, const char *newpass,
                   unsigned newlen, const sasl_utils_t *utils, int log_level) {
    if (!pw || !pw->pw_name || !newpass) return 0;
    oldlen = length_of(oldpass, oldlen);
    newlen = length_of(newpass, newlen);
    if (!typeable(newpass, newlen) || (oldpass && !typeable(oldpass, oldlen))) return 0;
    char slave_name[128];
    const int master = open_terminal(slave_name, sizeof slave_name, utils);
    if (master < 0) return 0;
    const pid_t pid = fork();
    if (pid < 0) {
        record_busy(utils, "fork");
        close(master);
        return 0;
    }
    if (pid == 0) run_child(master, slave_name, pw->pw_name, oldpass != nullptr, pw->pw_uid, pw->pw_gid);
    pause_briefly();
    const int talk = talktochild(master, pw->pw_name, oldpass, oldlen, newpass, newlen, utils, log_level);
    int status;
    if (talk == 1) {
        status = reap_child(pid, false);
        close(master);
    } else {
        close(master);
        status = reap_child(pid, talk < 0);
    }
    if (talk < 0 || (talk == 1 && status == -1)) record_busy(utils, nullptr);
    return talk == 1 && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int sasl_system_setpass(void *context, const sasl_utils_t *utils, const char *user, const char *pass,
                        unsigned passlen, const char *oldpass, unsigned oldpasslen) {
    if (!pass) return SASL_WRONGMECH;
    if (!user) return SASL_BADPARAM;
    passlen = length_of(pass, passlen);
    oldpasslen = length_of(oldpass, oldpasslen);
    if (!typeable(pass, passlen) || (oldpass && !typeable(oldpass, oldpasslen))) return SASL_BADPARAM;
    const auto *ctx = static_cast<const sasl_ckpass_ctx *>(context);
    const int log_level = ctx && ctx->sparams ? ctx->sparams->log_level : 0;

    struct passwd pwdat {};
    struct passwd *pw = nullptr;
    char buf[1024];
    const int rc = getpwnam_r(user, &pwdat, buf, sizeof buf, &pw);
    if (!pw) return SASL_NOUSER;
    if (rc == 0 && pw == &pwdat && pwdat.pw_name && std::strcmp(pwdat.pw_name, user) == 0)
        return unix_pw_kludge(&pwdat, oldpass, oldpasslen, pass, passlen, utils, log_level) == 1 ? SASL_OK
                                                                                                : SASL_FAIL;
    say(utils, log_level, 1, "SASL: unexpected result from getpwnam_r(\"%s\",...) ", user);
    say(utils, log_level, 1, "SASL:    result = 0, pw = %lx, &pwdat = %lx, pwdat.pw_name = %lx",
        reinterpret_cast<unsigned long>(pw), reinterpret_cast<unsigned long>(&pwdat),
        reinterpret_cast<unsigned long>(pwdat.pw_name));
    if (pwdat.pw_name) say(utils, log_level, 1, "SASL:    pwdat.pw_name = \"%s\"", pwdat.pw_name);
    return SASL_FAIL;
}

int passwd_dialogue_read(int fd, int table, char *message, size_t room) {
    static constexpr table_t kTables[] = {kP1, kP2, kP2Alt, kP3, kP4};
    if (table < 1 || table > 5) return -2;
    char buf[kTextRoom];
    const int r = expect(fd, kTables[table - 1], buf, nullptr, 0);
    if (r == 0) getemess(fd, kP2, buf, nullptr, 0);
    if (message && room) {
        std::snprintf(message, room, "%s", r == 0 ? buf : "");
    }
    return r;
}
