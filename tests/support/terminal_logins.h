// terminal_logins.h - logged-in users for tests: pseudo-terminals read back
// at their master side, and login records of a file of the test's own
// (pointed at with utmpname before add_login; _PATH_UTMP again after).
//
// Pty: a pseudo-terminal in raw mode, so that what is written to it
// arrives unchanged; its slave side stays open while it lives.  line is
// the terminal's name below /dev/ (empty when it could not be made);
// drain() gives what was written to it since the last call: a write to the
// slave side is readable at the master before the write returns, so no
// wait is needed.  add_login(user, line, type): one login record.
#ifndef VORL_TEST_TERMINAL_LOGINS_H
#define VORL_TEST_TERMINAL_LOGINS_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <string>

#include <gtest/gtest.h>

namespace vorl::test {

struct Pty {
    int master = -1;
    int slave = -1;
    std::string line;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const std::string name = ptsname(master);
        slave = open(name.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) return;
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        fcntl(master, F_SETFL, O_NONBLOCK);
        line = name.substr(5);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    std::string drain() const {
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

inline void add_login(const char *user, const std::string &line, short type = USER_PROCESS) {
    struct utmp entry {};
    entry.ut_type = type;
    entry.ut_pid = getpid();
    strncpy(entry.ut_user, user, sizeof entry.ut_user);
    strncpy(entry.ut_line, line.c_str(), sizeof entry.ut_line);
    strncpy(entry.ut_id, line.c_str() + (line.size() > 4 ? line.size() - 4 : 0), sizeof entry.ut_id);
    setutent();
    ASSERT_NE(pututline(&entry), nullptr);
    endutent();
}

}  // namespace vorl::test

#endif
