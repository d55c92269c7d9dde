// list_lock_test.cc - mailing-list read and update locks, in one process
// and between processes (fork), and the refusal of list names that would
// leave the lock directory.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/list_lock.h"
#include "vorl/os/tailor.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::vs;

class ListLock : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir);
        inst.set_tailor("VORL_POSTDESK_MAIL_DIR", dir + "/");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
        dispose_options(&os_tailor_options);
    }
    void TearDown() override {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
    }
    bool exists(const std::string &name) const { return fs::exists(dir + "/" + name); }
    bool lock(const std::string &list, bool read) {
        vstring name = vs(list);
        return os_lock_list(&name, read ? TRUE : FALSE, nullptr) != 0;
    }
    int32_t unlock(const std::string &list, bool read) {
        vstring name = vs(list);
        return os_unlock_list(&name, read ? TRUE : FALSE);
    }
    // Runs body in a child process; its truth value comes back.
    static bool in_child(const std::function<bool()> &body) {
        const pid_t pid = fork();
        if (pid == 0) _exit(body() ? 0 : 1);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    vorl::test::Installation inst;
    std::string dir = inst.root() + "/postdesk";
};

TEST_F(ListLock, ReadLockHoldsOffTheUpdateLock) {
    EXPECT_EQ(unlock("staff", true), 0);  // no lock yet
    EXPECT_EQ(unlock("staff", false), 0);
    ASSERT_TRUE(lock("staff", true));
    EXPECT_TRUE(exists("staff.dis-LOCKED"));
    EXPECT_TRUE(lock("staff", true));  // readers share
    EXPECT_FALSE(lock("staff", false));
    EXPECT_FALSE(exists("staff.dis-UPDATE-LOCK"));
    EXPECT_TRUE(lock("other", false));  // another list is not held off
    EXPECT_EQ(unlock("staff", true), 0);
    EXPECT_FALSE(exists("staff.dis-LOCKED"));
    ASSERT_TRUE(lock("staff", false));
    EXPECT_TRUE(exists("staff.dis-UPDATE-LOCK"));
    EXPECT_EQ(unlock("staff", false), 0);
    EXPECT_FALSE(exists("staff.dis-UPDATE-LOCK"));
    EXPECT_EQ(unlock("other", false), 0);
}

TEST_F(ListLock, LocksHoldBetweenProcesses) {
    ASSERT_TRUE(in_child([&] { return lock("team", true); }));  // the child exits; its lock stays
    EXPECT_FALSE(lock("team", false));
    EXPECT_FALSE(in_child([&] { return lock("team", false); }));
    ASSERT_TRUE(in_child([&] { return unlock("team", true) == 0; }));
    EXPECT_FALSE(exists("team.dis-LOCKED"));
    EXPECT_TRUE(in_child([&] { return lock("team", false); }));
    EXPECT_TRUE(exists("team.dis-UPDATE-LOCK"));
    EXPECT_EQ(unlock("team", false), 0);
}

TEST_F(ListLock, NamesOutsideTheDirectoryAreRefused) {
    const std::string with_nul("ab\0cd", 5);
    // 218 characters fit the logical name of the read lock, but not the
    // path the lock directory makes of it.
    ASSERT_GT(dir.size() + 1 + 218 + 11, 251u);
    const std::string names[] = {"",      "a/b",    "..", "x..y", "../escape", "/abs", with_nul, std::string(240, 'n'),
                                 std::string(218, 'm')};
    for (const std::string &n : names) {
        vstring name;
        initstring(&name, n.data(), static_cast<int32_t>(n.size()));
        for (bool read : {true, false}) {
            EXPECT_FALSE(os_lock_list(&name, read ? TRUE : FALSE, nullptr)) << n;
            EXPECT_EQ(os_unlock_list(&name, read ? TRUE : FALSE), -1) << n;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(exists("../escape.dis-LOCKED"));
    EXPECT_FALSE(os_lock_list(nullptr, TRUE, nullptr));
    EXPECT_TRUE(lock(std::string(40, 'k'), true));  // a long name that fits is fine
    EXPECT_EQ(unlock(std::string(40, 'k'), true), 0);
}

}  // namespace
