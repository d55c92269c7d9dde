// passdb_crash_test.cc - a process killed while it changes passwords
// leaves the password database readable, every other user's entry as it
// was last written, and the user being written at the kill with the old or
// the new password.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sasl/passdb_fixture.h"

using namespace sasl_test;

namespace {

constexpr int kUsers = 40;

std::string user_of(int u) { return "crash" + std::to_string(u); }
std::string pass_of(int u, int round) { return "pw-" + std::to_string(u) + "-" + std::to_string(round); }

class SaslPassdbCrash : public PassdbCase {
protected:
    // The child changes every user's password round after round and
    // reports each change done on the pipe; it never returns.
    [[noreturn]] static void change_forever(sasl_conn_t *conn, const std::vector<int> &rounds, int report);
};

void SaslPassdbCrash::change_forever(sasl_conn_t *conn, const std::vector<int> &rounds, int report) {
    std::vector<int> round = rounds;
    for (;;) {
        for (int u = 0; u < kUsers; u++) {
            const std::string user = user_of(u), pass = pass_of(u, round[u] + 1);
            const int r = setpass(conn, "PLAIN", user.c_str(), pass.c_str(), nullptr, 0);
            if (r != SASL_OK) _exit(10);
            ++round[u];
            const int done[2] = {u, round[u]};
            if (write(report, done, sizeof done) != sizeof done) _exit(11);
        }
    }
}

TEST_F(SaslPassdbCrash, KilledWriterLeavesEveryEntryWhole) {
    start();
    sasl_conn_t *conn = connect("smtp");
    std::vector<int> rounds(kUsers, 0);
    for (int u = 0; u < kUsers; u++)
        ASSERT_EQ(setpass(conn, "PLAIN", user_of(u).c_str(), pass_of(u, 0).c_str(), nullptr, SASL_SET_CREATE),
                  SASL_OK);

    // Kills at changing points of the loop, each child going on from the
    // state the last one left.
    for (const int kill_after : {kUsers + 7, 2 * kUsers + 23, 3 * kUsers - 1}) {
        os_close_database(password_database);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            change_forever(conn, rounds, fds[1]);
        }
        close(fds[1]);
        int last_user = -1;
        for (int seen = 0; seen < kill_after; seen++) {
            pollfd p{fds[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 30000), 1) << "the writer stopped reporting";
            int done[2];
            ASSERT_EQ(read(fds[0], done, sizeof done), ssize_t(sizeof done)) << "the writer failed";
            rounds[done[0]] = done[1];
            last_user = done[0];
        }
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Reports the child wrote before it died.
        int done[2];
        while (read(fds[0], done, sizeof done) == ssize_t(sizeof done)) {
            rounds[done[0]] = done[1];
            last_user = done[0];
        }
        close(fds[0]);
        const int in_flight = (last_user + 1) % kUsers;

        std::string failure;
        const auto entries = raw_entries(db_base(), &failure);
        ASSERT_EQ(failure, "") << "killed after " << kill_after;
        ASSERT_EQ(entries.size(), size_t(kUsers));
        for (int u = 0; u < kUsers; u++) {
            const std::string name = user_of(u) + ".default.clear";
            ASSERT_EQ(entries.count(name), 1u) << name;
            const vstring record = vstr(entries.at(name)), n = vstr(name);
            vstring v;
            ASSERT_TRUE(md_extract_password_data(&n, &record, MD_PASSWORD_ENTRY_PASSWORD, &v)) << name;
            const std::string got = str_of(v);
            if (u == in_flight && got == pass_of(u, rounds[u] + 1)) {
                rounds[u]++; // the change was written, its report was not
                continue;
            }
            EXPECT_EQ(got, pass_of(u, rounds[u])) << name << " killed after " << kill_after;
        }
        // The library's own check agrees.
        for (int u = 0; u < kUsers; u++)
            EXPECT_EQ(plain_login(connect("smtp"), user_of(u), pass_of(u, rounds[u])), SASL_OK) << user_of(u);
    }
}

} // namespace
