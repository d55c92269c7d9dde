// user_notice_test.cc - conditioning local user names, and notices on a
// user's terminal.  The logged-in user is played by a record in a login
// file of the test's own (utmpname) whose line is a pseudo-terminal the
// test reads back.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utmp.h>

#include <string>

#include <gtest/gtest.h>

#include "os/user_name.h"
#include "support/testkit.h"
#include "vorl/os/user_notice.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// Each row copies its input into a vstring, conditions it in place and checks the rewritten text,
// the returned length and both flags. The length counts only the user part, which ends at the
// first + or |: "jdoe+box" keeps its eight characters but returns 4, and "+box" returns 0. A
// leading _ blocks forwarding and delivery, while ` and ~ block forwarding alone.
TEST(UserNotice, ConditioningNames) {
    struct Case {
        const char *in;
        const char *out;
        int32_t user_length;
        bool block_forwarding, block_delivery;
    } cases[] = {
        {"\"j\\\"doe\"", "j\"doe", 5, false, false},
        {"\"a\\\\b c\"", "a\\b c", 5, false, false},
        {"\"\"", "\"\"", 2, false, false},  // two characters: not a quoted name
        {"_jdoe", "jdoe", 4, true, true},
        {"`jdoe", "jdoe", 4, true, false},
        {"~jdoe", "jdoe", 4, true, false},
        {"jdoe+box", "jdoe+box", 4, false, false},
        {"jdoe|pipe", "jdoe|pipe", 4, false, false},
        {"  j   doe  ", "j doe", 5, false, false},
        {"+box", "+box", 0, false, false},
        {"", "", 0, false, false},
    };
    for (const Case &k : cases) {
        vstring name = vs(k.in);
        vorl::os::UserNameFlags flags;
        EXPECT_EQ(vorl::os::condition_user_name(&name, &flags), k.user_length) << k.in;
        EXPECT_EQ(str(name), k.out) << k.in;
        EXPECT_EQ(flags.block_forwarding, k.block_forwarding) << k.in;
        EXPECT_EQ(flags.block_delivery, k.block_delivery) << k.in;
    }
}

class UserNoticeTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        // O_NOCTTY keeps the new pseudo-terminal from becoming the controlling terminal of the
        // test process. The slave side cannot be opened until grantpt and unlockpt have run, so
        // both come before its name is used.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const char *slave = ptsname(master);
        ASSERT_NE(slave, nullptr);
        // A login record names its line without the directory, so the five characters of "/dev/"
        // are skipped below: "/dev/pts/3" is stored as "pts/3".
        ASSERT_EQ(strncmp(slave, "/dev/", 5), 0);
        logins = dir.write("utmp", "");
        ASSERT_EQ(utmpname(logins.c_str()), 0);
        struct utmp entry {};
        entry.ut_type = USER_PROCESS;
        entry.ut_pid = getpid();
        strncpy(entry.ut_line, slave + 5, sizeof entry.ut_line);
        strncpy(entry.ut_user, "vorltest", sizeof entry.ut_user);
        setutent();
        ASSERT_NE(pututline(&entry), nullptr);
        endutent();
    }
    // The login file name is process-wide state, so it is put back for whatever runs next.
    // TearDown also runs after a failed SetUp, when master may still be -1.
    void TearDown() override {
        utmpname(_PATH_UTMP);
        if (master >= 0) close(master);
    }
    // Collects output until the text holds END, a read gives nothing, or 500 ms pass in silence. A
    // message sent by a test should therefore contain END, or the reader waits out the full
    // timeout.
    std::string read_terminal() {
        std::string out;
        struct pollfd p = {master, POLLIN, 0};
        char buf[512];
        while (poll(&p, 1, 500) == 1) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            if (out.find("END") != std::string::npos) break;
        }
        return out;
    }

    vorl::test::TempDir dir;
    std::string logins;
    int master = -1;
};

TEST_F(UserNoticeTerminal, LoggedInAndNot) {
    struct Case {
        const char *name;
        int32_t result;
    } cases[] = {
        {"vorltest", 1}, {"\"vorltest+box\"", 1}, {"_vorltest|x", 1}, {"nosuchuser", -1},
        {"vorltes", -1}, {"vorltest:x", -2},    {"a%b", -2},          {"b!c", -2},
        {"+box", 0},     {"  ", 0},
    };
    for (const Case &k : cases) {
        vstring name = vs(k.name);
        EXPECT_EQ(os_user_logged_in(&name), k.result) << k.name;
    }
}

// The reason starts as "stale" to prove that a successful send clears it. The name comes back
// conditioned, without its quotes, and of the escape sequence only the ESC byte is dropped, so
// "[2J" still appears as plain text.
TEST_F(UserNoticeTerminal, SendReachesTheTerminalOrSaysWhy) {
    bigvstring message;
    biginitstrings(&message, "Message from postmaster\033[2J END");
    vstring name = vs("\"vorltest+inbox\""), reason = vs("stale");
    ASSERT_TRUE(os_user_send(&name, &message, &reason));
    EXPECT_EQ(str(reason), "");
    EXPECT_EQ(str(name), "vorltest+inbox");
    const std::string seen = read_terminal();
    EXPECT_NE(seen.find("Message from postmaster[2J END"), std::string::npos) << seen;  // no escape

    struct Case {
        const char *name;
        const char *reason;
    } cases[] = {{"user@host:x", "Cannot send to a non-local user"},
                 {"|pipe", "User's name contains no useful info"},
                 {"nosuchuser", "Cannot send to terminal"}};
    for (const Case &k : cases) {
        name = vs(k.name);
        EXPECT_FALSE(os_user_send(&name, &message, &reason)) << k.name;
        EXPECT_EQ(str(reason), k.reason) << k.name;
    }
}

}  // namespace
