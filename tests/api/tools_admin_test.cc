// tools_admin_test.cc - administrator logins over the password database
// source (who may try, a refused password's pause and text, a socket that
// may not authenticate) and file access checks with their messages, for
// root and, where permissions decide, for the unprivileged test account.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/tools.h"
#include "vorl/mailcrib/command.h"
#include "vorl/md_password.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/status.h"
#include "vorl/unixdb/database.h"

namespace {

using clock_type = std::chrono::steady_clock;

// ---- administrator logins ----

sockaddr_in address(const char *dotted, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(dotted);
    return a;
}

// site-a with the password database as the only password source, holding
// root's and the product account's passwords.
class AdminValidate : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        inst_.set_tailor("VORL_PASSWORD_DATABASE", inst_.table() + "/password");
        inst_.write_table("security.cnf", "[RULESET=default]\nENABLE=PASSDB/*\n");
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        started_ = true;
        put("root.default.clear", "root-secret");
        put("vorltest.default.clear", "product-secret");
    }
    void TearDown() override {
        os_close_database(password_database);
        sasl_done();
        if (started_) VORL_done();
    }

    void put(const std::string &name, const std::string &password) {
        vstring n = vorl::test::vs(name), record = vorl::test::vs(""), secret = vorl::test::vs(password);
        ASSERT_TRUE(md_insert_password_data(&n, &record, MD_PASSWORD_ENTRY_PASSWORD, &secret));
        ASSERT_EQ(os_make_database_entry(password_database, &n, &record, TRUE, 1, FALSE, 0), 1) << name;
    }

    // admin_validate from 192.0.2.7 (PORT_ACCESS: the default ruleset) or
    // remote to the local 127.0.0.1:25;
    // *message and the time taken when asked.
    int validate(const std::string &user, const std::string &password, const char **message = nullptr,
                 double *seconds = nullptr, const char *remote = "192.0.2.7") {
        sockaddr_in local = address("127.0.0.1", 25), peer = address(remote, 4000);
        const auto start = clock_type::now();
        const int r = admin_validate(-1, reinterpret_cast<sockaddr *>(&local), sizeof local,
                                     reinterpret_cast<sockaddr *>(&peer), sizeof peer, user.data(),
                                     static_cast<int>(user.size()), password.data(),
                                     static_cast<int>(password.size()), "vorltest", 0, message);
        if (seconds != nullptr) *seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        return r;
    }

    vorl::test::Installation inst_;
    bool started_ = false;
};

TEST_F(AdminValidate, OnlyRootAndTheProductAccountAreChecked) {
    ASSERT_EQ(vorl_sasl_init("admin_validate_test"), SASL_OK);
    const char *message = "unset";
    double seconds = 0;
    EXPECT_EQ(validate("root", "root-secret", &message, &seconds), 0) << (message ? message : "");
    EXPECT_EQ(message, nullptr);
    EXPECT_LT(seconds, 0.9);
    EXPECT_EQ(validate("vorltest", "product-secret"), 0);
    for (const char *user : {"Root", "ROOT", "root2", "vorltest2", "vorlother", ""}) {
        message = "unset";
        EXPECT_EQ(validate(user, "root-secret", &message, &seconds), 2) << user;
        EXPECT_EQ(message, nullptr);
        EXPECT_LT(seconds, 0.9) << user;
    }
    // Every byte of the name counts.
    EXPECT_EQ(validate(std::string("root\0x", 6), "root-secret"), 2);
}

TEST_F(AdminValidate, ARefusedPasswordPausesAndGivesTheConnectionsText) {
    ASSERT_EQ(vorl_sasl_init("admin_validate_test"), SASL_OK);
    const char *message = nullptr;
    double seconds = 0;
    EXPECT_EQ(validate("root", "wrong-secret", &message, &seconds), 1);
    EXPECT_GE(seconds, 0.95);
    ASSERT_NE(message, nullptr);
    EXPECT_GT(std::strlen(message), 0u);
    EXPECT_EQ(std::string(message).find("wrong-secret"), std::string::npos) << message;
    // Without a place for the text the answer is the same.
    EXPECT_EQ(validate("vorltest", "root-secret", nullptr, &seconds), 1);
    EXPECT_GE(seconds, 0.95);
}

TEST_F(AdminValidate, NoConnectionGivesThree) {
    // Before the SASL layer starts, and from a peer that PORT_ACCESS refuses.
    double seconds = 0;
    EXPECT_EQ(validate("root", "root-secret", nullptr, &seconds), 3);
    ASSERT_EQ(vorl_sasl_init("admin_validate_test"), SASL_OK);
    EXPECT_EQ(validate("root", "root-secret", nullptr, &seconds, "192.0.2.66"), 3);
    EXPECT_LT(seconds, 0.9);
}

// ---- file access ----

struct reported {
    int severity;
    void *ctx;
    std::string text;
};

std::vector<reported> *messages_seen = nullptr;

void collect(int severity, void *ctx, const char *t1, int l1, const char *t2, int l2, const char *t3, int l3,
             const char *t4, int l4) {
    std::string text;
    for (auto [t, l] : {std::pair{t1, l1}, std::pair{t2, l2}, std::pair{t3, l3}, std::pair{t4, l4}})
        if (t != nullptr) text.append(t, static_cast<size_t>(l));
        else EXPECT_EQ(l, 0);
    messages_seen->push_back({severity, ctx, text});
}

// The answer for name and the messages given, as "answer|message|...".
std::string check(const std::string &name, bool write) {
    std::vector<reported> seen;
    messages_seen = &seen;
    int ctx = 0;
    command_info cmd{&ctx, collect};
    const int r = admin_check_access(&cmd, "user", 4, name.c_str(), static_cast<int>(name.size()), write, nullptr);
    std::string out = std::to_string(r);
    for (const reported &m : seen) {
        EXPECT_EQ(m.severity, 1);
        EXPECT_EQ(m.ctx, &ctx);
        out += "|" + m.text;
    }
    // Without a routine: the same answer and nothing to report to.
    EXPECT_EQ(admin_check_access(nullptr, nullptr, 0, name.c_str(), static_cast<int>(name.size()), write, nullptr),
              r);
    EXPECT_EQ(admin_check_access2(nullptr, nullptr, nullptr, 0, name.c_str(), static_cast<int>(name.size()), write,
                                  nullptr),
              r);
    messages_seen = nullptr;
    return out;
}

struct access_row {
    std::string name;
    bool write;
    std::string want;
};

class AdminCheckAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);
        readable_ = dir_.write("readable", "x");
        ::chmod(readable_.c_str(), 0644);
        closed_ = dir_.write("closed", "x");
        ::chmod(closed_.c_str(), 0600);
        dir_.write("ro/.keep", "");
        ro_ = dir_.file("ro");
        ::chmod(ro_.c_str(), 0555);
    }
    void TearDown() override { ::chmod(ro_.c_str(), 0755); }

    vorl::test::TempDir dir_;
    std::string readable_, closed_, ro_;
};

TEST_F(AdminCheckAccess, AnswersAndMessagesOfTheRunningIdentity) {
    const std::string missing = dir_.file("missing");
    const access_row rows[] = {
        {readable_, false, "0"},
        {readable_, true, "0"},
        {missing, false, "2|Unable to read the file \"" + missing + "\"; the file does not exist"},
        {missing, true, "0"},
        {"vorl-no-such-file", true,
         "1|Write access to the file \"vorl-no-such-file\" is not permitted; No such file or directory"},
        {"/vorl-no-such-dir", true,
         "1|Write access to the file \"/vorl-no-such-dir\" is not permitted; No such file or directory"},
        {dir_.file("no/dir/new"), true,
         "1|Write access to the directory \"" + dir_.file("no/dir/new") +
             "\" is not permitted; No such file or directory"},
        {"", false, "1|Read access to the file \"\" is not permitted; No such file or directory"},
        {"", true, "1|Write access to the file \"\" is not permitted; No such file or directory"},
    };
    for (const access_row &r : rows) EXPECT_EQ(check(r.name, r.write), r.want) << r.name << " " << r.write;
}

// Runs the rows as the unprivileged test account in a child; the lines of
// the rows that came out otherwise.
std::string as_other_account(const std::vector<access_row> &rows) {
    const passwd *pw = ::getpwnam("vorlother");
    int pipe_fds[2];
    if (pw == nullptr || ::pipe(pipe_fds) != 0) return "no account";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) out = "cannot switch";
        for (const access_row &r : rows) {
            const std::string got = check(r.name, r.write);
            if (got != r.want) out += r.name + ": " + got + "\n";
        }
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST_F(AdminCheckAccess, PermissionsRefuseTheUnprivilegedAccount) {
    if (::geteuid() != 0 || ::getpwnam("vorlother") == nullptr) {
        if (vorl::test::in_ci()) FAIL() << "CI runs as root with the account vorlother";
        GTEST_SKIP() << "needs root and the account vorlother (scripts/setup-accounts)";
    }
    const std::string fresh = ro_ + "/new";
    const std::vector<access_row> rows = {
        {readable_, false, "0"},
        {readable_, true, "1|Write access to the file \"" + readable_ + "\" is not permitted; Permission denied"},
        {closed_, false, "1|Read access to the file \"" + closed_ + "\" is not permitted; Permission denied"},
        {fresh, true, "1|Write access to the directory \"" + fresh + "\" is not permitted; Permission denied"},
        {fresh, false, "2|Unable to read the file \"" + fresh + "\"; the file does not exist"},
    };
    EXPECT_EQ(as_other_account(rows), "");
    // Root passes where permissions stop the account.
    EXPECT_EQ(check(fresh, true), "0");
    EXPECT_EQ(check(closed_, false), "0");
}

}  // namespace
