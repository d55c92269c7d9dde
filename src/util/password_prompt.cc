// password_prompt.cc - the terminal password prompt.
//
// The no-echo mode works on the POSIX terminal interface of standard input
// alone.  n_tkeyinit keeps the settings found (old), turns canonical input
// and every kind of echo off (newtty: one byte per read, no timer) and
// catches SIGHUP, SIGINT and SIGTSTP with quitsig and SIGCONT with
// contsig, keeping the handlers that were there; n_tkeydone puts both
// back.  The four signals are held off while either runs, so a signal never
// finds the settings and the handlers half changed.
//
// quitsig puts the old settings and the program's handler back and sends
// the signal again, letting it through at once: the process ends, stops or
// runs its own handler with the terminal as it was before the prompt.  When
// control comes back (the handler returned, or the process was continued),
// the prompt goes on, so echo is turned off and the signal caught again.
// A SIGTSTP that the program ignores is ignored here too.  contsig, after a
// suspension, turns echo off again and catches SIGTSTP again.
//
// Diagnostics: none; the result is the length read, or -1 when the prompt
// cannot be written.

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <initializer_list>

#include "vorl/util/password_prompt.h"

namespace vorl::util {
namespace {

// The state of the prompt in progress (valid between n_tkeyinit and
// n_tkeydone); the signal handlers read it.
int ttyfd = 0;
termios old;
termios newtty;
struct sigaction HUPproc, INTproc, TSTPproc, CONTproc;
volatile sig_atomic_t n_tcontflag = 0;

constexpr unsigned char kBackspace = 8, kDelete = 127, kKillLine = 21;

struct sigaction *saved_for(int sig) {
    switch (sig) {
        case SIGHUP: return &HUPproc;
        case SIGINT: return &INTproc;
        case SIGTSTP: return &TSTPproc;
        default: return &CONTproc;
    }
}

void catch_signal(int sig, void (*handler)(int), struct sigaction *previous) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, previous);
}

// Holds the four signals off (block) or lets them through again.
void hold_signals(bool block, sigset_t *saved) {
    if (!block) {
        sigprocmask(SIG_SETMASK, saved, nullptr);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGTSTP, SIGCONT}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, saved);
}

void quitsig(int sig);

void contsig(int) {
    int saved_errno = errno;
    tcsetattr(ttyfd, TCSADRAIN, &newtty);
    catch_signal(SIGTSTP, quitsig, nullptr);
    n_tcontflag = 1;
    errno = saved_errno;
}

void quitsig(int sig) {
    int saved_errno = errno;
    struct sigaction *saved = saved_for(sig);
    if (sig == SIGTSTP && !(saved->sa_flags & SA_SIGINFO) && saved->sa_handler == SIG_IGN) return;
    tcsetattr(ttyfd, TCSADRAIN, &old);
    sigaction(sig, saved, nullptr);
    raise(sig);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    // Still here: the prompt goes on.
    catch_signal(sig, quitsig, nullptr);
    tcsetattr(ttyfd, TCSADRAIN, &newtty);
    errno = saved_errno;
}

// Starts the no-echo mode: the line-speed bits of the control flags, or -1
// (nothing changed) when fd has no terminal settings.
int n_tkeyinit(int fd) {
    termios found;
    if (tcgetattr(fd, &found) != 0) return -1;
    sigset_t mask;
    hold_signals(true, &mask);
    ttyfd = fd;
    old = found;
    newtty = found;
    newtty.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    newtty.c_cc[VMIN] = 1;
    newtty.c_cc[VTIME] = 0;
    n_tcontflag = 0;
    catch_signal(SIGHUP, quitsig, &HUPproc);
    catch_signal(SIGINT, quitsig, &INTproc);
    catch_signal(SIGTSTP, quitsig, &TSTPproc);
    catch_signal(SIGCONT, contsig, &CONTproc);
    tcsetattr(fd, TCSAFLUSH, &newtty);
    hold_signals(false, &mask);
    return static_cast<int>(found.c_cflag & CBAUD);
}

void n_tkeydone() {
    sigset_t mask;
    hold_signals(true, &mask);
    sigaction(SIGHUP, &HUPproc, nullptr);
    sigaction(SIGINT, &INTproc, nullptr);
    sigaction(SIGTSTP, &TSTPproc, nullptr);
    sigaction(SIGCONT, &CONTproc, nullptr);
    tcsetattr(ttyfd, TCSAFLUSH, &old);
    hold_signals(false, &mask);
}

bool write_all(int fd, const char *text, int length) {
    while (length > 0) {
        ssize_t n = write(fd, text, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= static_cast<int>(n);
    }
    return true;
}

// Reads one line with the editing keys into buf: the length stored.
int read_line(char *buf, int buflen) {
    int length = 0;
    for (;;) {
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n' || c == '\r') break;
        if (c == kBackspace || c == kDelete) {
            if (length > 0) --length;
        } else if (c == kKillLine) {
            length = 0;
        } else if (length < buflen - 1) {
            buf[length++] = static_cast<char>(c);
        }
    }
    buf[length] = '\0';
    return length;
}

}  // namespace
}  // namespace vorl::util

extern "C" int os_get_password(char *buf, int buflen, const char *prompt, int prompt_len) {
    using namespace vorl::util;
    if (buf == nullptr || buflen < 1) return -1;
    if (prompt_len > 0 && (prompt == nullptr || !write_all(STDOUT_FILENO, prompt, prompt_len))) return -1;
    bool terminal = n_tkeyinit(STDIN_FILENO) != -1;
    int length = read_line(buf, buflen);
    if (terminal) n_tkeydone();
    write_all(STDOUT_FILENO, "\n", 1);
    return length;
}
