// fat_exec_test.cc - FAT_ExecChannel in a forked child: the programs it
// refuses, the environment the program gets, and the exit status of an
// exec that fails.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fat_fixture.h"
#include "vorl/build_config.h"

namespace vorl::test {
namespace {

class FatExec : public FatPeerTest {
  protected:
    JbcPeerOptions options() const override {
        JbcPeerOptions o;
        o.exec = {{"l", "l_prog"}};
        return o;
    }
    void SetUp() override {
        FatPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The product account of this installation is the account running
        // the test, so that a program it owns may be run.
        const passwd *pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        inst_.set_tailor("VORL_USER", pw->pw_name);
    }
    // Points the job controller's program name at path.
    void program_is(const std::string &path) {
        inst_.set_tailor("l_prog", path);
        reload_tailor();
    }
    std::string script(const std::string &name, const std::string &text, mode_t mode) {
        const std::string path = dir_.write(name, text);
        chmod(path.c_str(), mode);
        return path;
    }
    // FAT_ExecChannel in a child: its exit status, or 200 + the index of
    // the status code when it returned one other than expected.
    int exec_in_child(const char *channel, int32_t expected) {
        return in_child([&] {
            const int32_t st = FAT_ExecChannel(channel, 0, 1);
            return st == expected ? 0 : 200;
        });
    }
    TempDir dir_;
};

TEST_F(FatExec, RefusesProgramsThatAreNotSafeToRun) {
    const std::string body = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char *what;
        std::string path;
    };
    std::vector<Case> cases = {
        {"group-writable", script("g", body, 0775)},
        {"world-writable", script("w", body, 0757)},
        {"a relative path", "bin/l_master"},
        {"a directory", dir_.path()},
        {"missing", dir_.file("none")},
    };
    if (geteuid() == 0) {
        const std::string other = script("other", body, 0755);
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another account", other});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        program_is(c.path);
        peer_->clear_mark();
        EXPECT_EQ(exec_in_child("l", 178029162), 0);
        EXPECT_EQ(err_.take(), "Refusing to run " + c.path + " for channel l\n");
        EXPECT_EQ(commands(), (std::vector<std::string>{"a:l: ", "j:l:1"}));
    }
    // Refused before anything is sent: a channel holding "/".
    peer_->clear_mark();
    EXPECT_EQ(exec_in_child("../l", 178029994), 0);
    // A channel that the job controller does not know (on a connection
    // opened for a known one): a's "Z" ends it.
    EXPECT_EQ(in_child([] {
                  if (FAT_Hold("l", 0) != 178028571) return 1;
                  return FAT_ExecChannel("nosuch", 0, 1) == 178029298 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"Q:l", "a:nosuch: "}));
    EXPECT_EQ(err_.take(), "Channel nosuch is not defined\n");
    // j's own "Z".
    arm("reply a");
    arm("reply Z");
    EXPECT_EQ(exec_in_child("l", 178029298), 0);
    EXPECT_EQ(err_.take(), "Channel l is not defined\n");
}

TEST_F(FatExec, RunsTheProgramWithTheChannelsEnvironment) {
    const std::string out = dir_.file("environment");
    program_is(script("prog", "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > " + out + "\n", 0755));
    const int status = in_child([&] {
        setenv("VORL_CHANNEL", "old", 1);
        setenv("VORL_CHANNEL_OPTION", "old", 1);
        setenv("VORL_SCRIPT_FILE", "kept", 1);
        for (int i = 0; i < 600; ++i) setenv(("VORL_FILL_" + std::to_string(i)).c_str(), "x", 1);
        FAT_ExecChannel("l", 0, 0);
        return 99;
    });
    ASSERT_EQ(status, 0);
    std::vector<std::string> entries;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) entries.push_back(line);
    // 512 entries at most, the terminating one included.
    EXPECT_EQ(entries.size(), 511u);
    const std::string dir = VORL_EXEC_CHANNEL_TABLE_DIR;
    const std::vector<std::string> added(entries.end() - 4, entries.end());
    EXPECT_EQ(added, (std::vector<std::string>{"VORL_CHANNEL=l", "VORL_CHANNEL_OPTION=" + dir + "l_option",
                                               "VORL_SCRIPT_FILE=" + dir + "l_script", "VORL_EXECCHANNEL=YES"}));
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "VORL_CHANNEL=old"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "VORL_CHANNEL_OPTION=old"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "VORL_SCRIPT_FILE=kept"), 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"a:l: ", "j:l:0"}));
}

// Run as an ordinary account, the case above already runs a program of the
// product account (the test's own); run as root, it runs root's.
TEST_F(FatExec, AProgramOwnedByTheProductAccountRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "the product account is the test's own account: shown above";
    inst_.set_tailor("VORL_USER", "nobody");
    const std::string out = dir_.file("ran");
    const std::string prog = script("nobodys", "#!/bin/sh\necho ran > " + out + "\n", 0755);
    ASSERT_EQ(chown(prog.c_str(), 65534, 65534), 0);
    program_is(prog);
    EXPECT_EQ(exec_in_child("l", 178028571), 0);
    EXPECT_EQ(read_file(out), "ran\n");
    EXPECT_EQ(err_.take(), "");
}

TEST_F(FatExec, AnExecThatFailsExitsWith127) {
    program_is(script("junk", "not a program\n", 0755));
    EXPECT_EQ(exec_in_child("l", 178028571), 127);
    EXPECT_EQ(err_.take(), "");
}

}  // namespace
}  // namespace vorl::test
