// commands_test.cc - running commands, the environment, local accounts and
// logged-in users.
//
// Arguments are shown by coreutils printf ("[%s]" per argument); accounts
// and groups are checked against the C library's password and group
// databases; logged-in users come from a login-record file of the test's
// own (utmpname) whose lines are pseudo-terminals, read back at the master
// side.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/terminal_logins.h"
#include "support/testkit.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/system.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::add_login;
using vorl::test::Pty;
using vorl::test::read_file;
using vorl::test::TempDir;

using vorl::test::str;
using vorl::test::vs;

// Runs os_exec_command with standard output going to a file; the output.
std::string exec_capturing(const std::string &line, int32_t *result, int32_t *err, std::string *compressed = nullptr) {
    TempDir dir;
    const std::string out = dir.file("out");
    // Text still buffered by the test program has to go out first, or it would end up in the
    // captured file.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The command inherits descriptor 1, so it is pointed at the file only for the call. saved
    // keeps the real output, which is put back straight afterwards.
    dup2(fd, 1);
    close(fd);
    vstring command = vs(line);
    *result = os_exec_command(&command, err);
    dup2(saved, 1);
    close(saved);
    // os_exec_command rewrites the line it is given, so the caller can ask to see what became of
    // it.
    if (compressed) *compressed = str(command);
    return read_file(out);
}

TEST(CommandsTest, ExecPassesArgumentsExactly) {
    // No shell is involved, so $HOME, backquotes and ";" reach the program as plain text. Quotes
    // hold an argument together, "" is an empty argument, and an unclosed quote runs to the end of
    // the line. On failure result is -1 and err tells why: the exit status (3), 128 plus the
    // signal (137 for a kill), or the errno when the program could not be started.
    struct Case {
        std::string line, output;
        int32_t result, err;
    } cases[] = {
        {"  /usr/bin/printf   [%s]   a  \"b c\"   d  ", "[a][b c][d]", 0, 0},
        {"/usr/bin/printf [%s] a \"\" d", "[a][][d]", 0, 0},
        {"/usr/bin/printf [%s] \"b c", "[b c]", 0, 0},
        {"/usr/bin/printf\t[%s]\n$HOME `id` ;x", "[$HOME][`id`][;x]", 0, 0},
        {"/bin/sh -c \"exit 3\"", "", -1, 3},
        {"/bin/sh -c \"kill -9 $$\"", "", -1, 128 + 9},
        {"printf x", "", -1, ENOENT},  // the command path is not searched
        {"/no/such/program", "", -1, ENOENT},
        {"/etc/passwd", "", -1, EACCES},
        {"   ", "", -1, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // 99 is a value no case expects, so the call has to set both.
        int32_t result = 99, err = 99;
        EXPECT_EQ(exec_capturing(c.line, &result, &err), c.output);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.err);
    }
}

TEST(CommandsTest, ExecCompressesTheLineInPlace) {
    int32_t result, err;
    std::string compressed;
    exec_capturing(" \t/bin/true  a \n\n \"b   c\"  ", &result, &err, &compressed);
    // Runs of blanks, tabs and newlines shrink to one blank and the ends are trimmed. This happens
    // inside quotes as well: the three blanks between b and c become one.
    EXPECT_EQ(compressed, "/bin/true a \"b c\"");
    EXPECT_EQ(result, 0);
}

TEST(CommandsTest, CopyAndCpMeanTheSystemCopy) {
    TempDir dir;
    const std::string from = dir.write("from", "payload");
    // These words work without a path, unlike the bare printf above, and their case does not
    // matter.
    for (const char *word : {"cp", "CoPy"}) {
        SCOPED_TRACE(word);
        const std::string to = dir.file(std::string("to-") + word);
        vstring command = vs(std::string(word) + " " + from + " " + to);
        int32_t err = 99;
        EXPECT_EQ(os_exec_command(&command, &err), 0);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(read_file(to), "payload");
    }
}

TEST(CommandsTest, ExecLeavesOtherChildrenAlone) {
    pid_t other = fork();
    // _exit leaves without running the exit handlers or flushing the buffers copied from the
    // parent.
    if (other == 0) _exit(7);
    siginfo_t info{};
    // WNOWAIT waits for the child to end but leaves its status uncollected. If os_exec_command
    // waited for just any child, it could take this one, and the waitpid below would fail.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    vstring command = vs("/bin/true");
    int32_t err = 99;
    EXPECT_EQ(os_exec_command(&command, &err), 0);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(CommandsTest, ShellRunsTheCommandAndIgnoresItsStatus) {
    TempDir dir;
    const std::string out = dir.file("out");
    vstring command = vs("echo one > " + out + "; exit 3");
    int32_t err = 99;
    // Unlike os_exec_command, a status of 3 from the command still counts as success; the file
    // shows that it ran.
    EXPECT_EQ(os_system_command(&command, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read_file(out), "one\n");
    EXPECT_EQ(os_system_command_str(&err, ("echo two >> " + out).c_str()), 0);
    EXPECT_EQ(read_file(out), "one\ntwo\n");
}

TEST(CommandsTest, EnvironmentFromANode) {
    bigvstringl node{};
    biginitstrings(&node.val, "from the node");
    bigvstringl next{};
    biginitstrings(&next.val, " and not the chain");
    // Only the node passed in supplies the value, and the text of the linked node must not be
    // appended.
    node.link = &next;
    vstring name = vs("VORL_TEST_NODE"), value;
    EXPECT_EQ(os_set_env_list(&name, &node), 0);
    EXPECT_STREQ(getenv("VORL_TEST_NODE"), "from the node");
    os_del_env(&name);
    // Asking for a variable that is gone still returns true; the empty value is what shows its
    // absence.
    EXPECT_TRUE(os_get_env(&name, &value));
    EXPECT_EQ(value.length, 0);
}

TEST(UsersTest, MailboxOwner) {
    const struct passwd *root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Copied at once, because getpwnam may reuse its storage on the next call, and one follows two
    // lines below.
    const std::string root_home = root->pw_dir;
    const uid_t root_uid = root->pw_uid;
    // A system may really have an account named ROOT, and the expected result has to allow for
    // that.
    const bool upper_exists = getpwnam("ROOT") != nullptr;
    // 2 means the account was found, 0 that it was not, and 8 that nothing stands before the
    // separator. Quotes, a leading "~" and the part from "+" on are dropped before the lookup.
    // With user_case 0 "ROOT+box" finds root, while with 1 the name is looked up as written.
    struct Case {
        const char *name;
        int32_t user_case;
        int32_t result;
    } cases[] = {
        {"root", 0, 2},          {"\"root\"", 0, 2},       {"~root", 0, 2},
        {"root+box", 0, 2},      {"ROOT+box", 0, 2},       {"ROOT", 1, upper_exists ? 2 : 0},
        {"+box", 0, 8},          {"", 0, 0},               {"\"\"", 0, 0},
        {"no_such_user_q2", 0, 0},
    };
    os_mailer_configuration config{};
    config.subaddress_char[0] = '+';
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config.user_case = c.user_case;
        // The old contents show what a failed lookup does to its results: home is emptied, but uid
        // keeps its value.
        vstring name = vs(c.name), home = vs("stale");
        uid_t uid = 12345;
        EXPECT_EQ(os_user_exists(&name, &config, &home, nullptr, &uid, nullptr), c.result);
        EXPECT_EQ(str(home), c.result == 2 ? root_home : "");
        EXPECT_EQ(uid, c.result == 2 ? root_uid : 12345u);
    }
    // Without a separator the whole name is the account.
    config.subaddress_char[0] = '\0';
    vstring plus = vs("root+box"), home;
    EXPECT_EQ(os_user_exists(&plus, &config, &home, nullptr, nullptr, nullptr), 0);
}

TEST(UsersTest, GroupMembership) {
    vstring empty = vs(""), someone = vs("someone");
    EXPECT_EQ(os_user_info(&empty, &someone), 2);
    vstring nogroup = vs("no_such_group_q2");
    EXPECT_EQ(os_user_info(&nogroup, &someone), -1);
    // With this flag on, an empty user name gets 2 even though the group does not exist.
    os_environment.jacket_access = TRUE;
    EXPECT_EQ(os_user_info(&nogroup, &empty), 2);
    os_environment.jacket_access = FALSE;

    // A group with listed members, from the group database.
    std::string group, member;
    setgrent();
    while (const struct group *g = getgrent())
        if (g->gr_mem && g->gr_mem[0]) {
            // The names are copied because the entry belongs to the library and later group
            // lookups may overwrite it.
            group = g->gr_name;
            member = g->gr_mem[0];
            break;
        }
    endgrent();
    if (group.empty()) GTEST_SKIP() << "no group with listed members";
    // Membership has to be found whatever the case of the user name, so the member is also asked
    // for in capitals.
    std::string shouted = member;
    for (char &ch : shouted) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    vstring g = vs(group), m = vs(member), s = vs(shouted), stranger = vs("no_such_user_q2");
    EXPECT_EQ(os_user_info(&g, &m), 1);
    EXPECT_EQ(os_user_info(&g, &s), 1);
    EXPECT_EQ(os_user_info(&g, &stranger), 0);
}

TEST(UsersTest, TheCaller) {
    const struct passwd *me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    // node starts with a text in it, so a length of 0 shows that the call emptied it.
    vstring name, home, node = vs("x");
    os_my_username(&name);
    EXPECT_EQ(str(name), me->pw_name);
    EXPECT_TRUE(os_get_home_dir(&home));
    EXPECT_EQ(str(home), me->pw_dir);
    os_my_node(&node);
    EXPECT_EQ(node.length, 0);
}

TEST(UsersTest, LoggedInUsersAndTheirTerminals) {
    TempDir dir;
    const std::string records = dir.write("utmp", "");
    // Sends the C library's login-record functions to the test's own file, so the users really
    // logged in play no part. It has to come before the first add_login.
    ASSERT_EQ(utmpname(records.c_str()), 0);
    Pty alice_tty, al_tty, gone_tty, dave_tty;
    ASSERT_FALSE(alice_tty.line.empty());
    add_login("alice", alice_tty.line, USER_PROCESS);
    add_login("al", al_tty.line, USER_PROCESS);
    // The record of a session that has ended; its user must count as not logged in and get no
    // message.
    add_login("gone", gone_tty.line, DEAD_PROCESS);
    add_login("dave", "../dev/" + dave_tty.line, USER_PROCESS);

    struct Case {
        const char *user;
        int32_t on;
    } cases[] = {{"alice", 1}, {"al", 1}, {"alic", -1}, {"alicex", -1}, {"gone", -1}, {"", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        vstring user = vs(c.user);
        EXPECT_EQ(os_user_on_system(&user), c.on);
    }

    bigvstring message;
    // Escape, bell, delete and the byte 1 must be dropped, while tab, carriage return and newline
    // pass. Only the control bytes go, so the printable rest of the escape sequence, "]0;owned",
    // still arrives.
    const char text[] = "hi\x1b]0;owned\x07 there\r\n\tend\x7f\x01";
    // The length is passed explicitly, and the - 1 leaves out the NUL that ends the literal.
    biginitstring(&message, text, sizeof text - 1);
    vstring alice = vs("alice"), carol = vs("carol"), gone = vs("gone");
    EXPECT_EQ(os_user_sendterminal(&alice, &message), 1);
    EXPECT_EQ(alice_tty.drain(), "hi]0;owned there\r\n\tend");
    EXPECT_EQ(al_tty.drain(), "");  // a name that merely begins alike
    EXPECT_EQ(os_user_sendterminal(&carol, &message), -1);
    EXPECT_EQ(os_user_sendterminal(&gone, &message), -1);
    EXPECT_EQ(gone_tty.drain(), "");
    vstring dave = vs("dave");  // a line that climbs out of /dev is not written
    EXPECT_EQ(os_user_sendterminal(&dave, &message), -1);
    EXPECT_EQ(dave_tty.drain(), "");
}

}  // namespace
