// hold_list_test.cc - the hold list, and the creation time in message file
// names.
//
// The list file is read back directly; a std::set of names is the model for
// concurrent changes; std::stoull in base 36 is the oracle for the time
// digits.  The channels come from a main configuration that start-up reads
// on site-a.

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/os/afile.h"
#include "vorl/os/hold.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;
namespace fs = std::filesystem;

// Points the library at inst's tailor file and makes it read again.
void use_installation(const Installation &inst) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

// The channels the cases name: four of their own, one of 32 characters and
// the 32 that the concurrent processes hold and release.
std::vector<std::string> configured_channels() {
    std::vector<std::string> names = {"tcp_local", "tcp_localx", "local", "l", std::string(32, 'c')};
    for (int p = 0; p < 4; ++p)
        for (int n = 0; n < 8; ++n) names.push_back("p" + std::to_string(p) + "_" + std::to_string(n));
    return names;
}

// A main configuration: one rewrite rule, then a block per channel with
// one host each.
std::string main_configuration() {
    std::string text = "hold.example $U@hold.example\n";
    int host = 0;
    for (const std::string &name : configured_channels())
        text += "\n" + name + "\nhost" + std::to_string(++host) + ".hold.example\n";
    return text;
}

class HoldList : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        inst.lay_site_a();
        inst.write_table("vorl.cnf", main_configuration());
        inst.set_tailor("VORL_HOLD", hold);
        use_installation(inst);
        ASSERT_TRUE(vorl::test::start_configuration());
    }
    void TearDown() override {
        mm_end(TRUE);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    int32_t add(const std::string &name) { return os_change_hold_list(name.data(), static_cast<int32_t>(name.size()), 0); }
    int32_t remove(const std::string &name) {
        return os_change_hold_list(name.data(), static_cast<int32_t>(name.size()), 1);
    }
    std::string listed() {
        bigvstring list;
        EXPECT_EQ(os_get_hold_list(&list), 0);
        return std::string(list.body, static_cast<size_t>(list.length));
    }
    Installation inst;
    std::string hold = inst.table() + "/hold_list";
};

TEST_F(HoldList, AddAgainRemoveAndRemoveAgain) {
    EXPECT_EQ(listed(), "");
    EXPECT_EQ(add("TCP_Local"), 0);
    EXPECT_EQ(read_file(hold), "tcp_local\n");
    EXPECT_EQ(listed(), "\ntcp_local\n");
    EXPECT_EQ(add("tcp_local"), 1);
    EXPECT_EQ(remove("tcp_local"), 0);
    EXPECT_FALSE(fs::exists(hold));
    EXPECT_EQ(remove("tcp_local"), 1);
    EXPECT_FALSE(fs::exists(hold + ".NEW"));
}

TEST_F(HoldList, NamesAreFoundOnlyWhole) {
    inst.write_table("hold_list", "tcp_localx\nlocal");  // last line without its line feed
    EXPECT_EQ(listed(), "\ntcp_localx\nlocal\n");
    EXPECT_EQ(remove("tcp_local"), 1);
    EXPECT_EQ(remove("l"), 1);
    EXPECT_EQ(add("l"), 0);
    EXPECT_EQ(read_file(hold), "tcp_localx\nlocal\nl\n");
    EXPECT_EQ(remove("local"), 0);
    EXPECT_EQ(read_file(hold), "tcp_localx\nl\n");
    EXPECT_EQ(remove("tcp_localx"), 0);
    EXPECT_EQ(remove("l"), 0);
    EXPECT_FALSE(fs::exists(hold));
}

// Changes go through update by rename: a handle opened before a change
// still reads the old list whole and sees that the name moved on.
TEST_F(HoldList, ChangesReplaceTheFileWhole) {
    EXPECT_EQ(add("local"), 0);
    AFILE *reader = nullptr;
    ASSERT_EQ(afopen(hold.c_str(), 0, AF_READ | AF_REOPEN, &reader), 0);
    EXPECT_EQ(add("tcp_local"), 0);
    int changed = 0;
    ASSERT_EQ(afchanged(reader, &changed, nullptr), 0);
    EXPECT_EQ(changed, 1);
    char buf[64] = {};
    EXPECT_EQ(afread(reader, buf, sizeof buf - 1), 6);
    EXPECT_STREQ(buf, "local\n");
    afclose(&reader);
    EXPECT_EQ(read_file(hold), "local\ntcp_local\n");
}

TEST_F(HoldList, AnEmptyFileIsAnEmptyList) {
    inst.write_table("hold_list", "");
    EXPECT_EQ(listed(), "");
    EXPECT_EQ(remove("local"), 1);
    EXPECT_FALSE(fs::exists(hold));
    inst.write_table("hold_list", "");
    EXPECT_EQ(add("local"), 0);
    EXPECT_EQ(read_file(hold), "local\n");
}

// Lines of 34 bytes (33 characters and a line feed) up to a given length.
std::string list_of(size_t bytes) {
    std::string text;
    for (int i = 0; text.size() + 34 < bytes; ++i) {
        std::string n = std::to_string(i);
        text += "n" + std::string(32 - n.size(), '0') + n + "\n";
    }
    return text + std::string(bytes - text.size() - 1, 'z') + "\n";
}

TEST_F(HoldList, TheListHoldsAtMost8191Bytes) {
    const std::string name32(32, 'c');
    const struct {
        size_t before;
        int32_t result;
    } cases[] = {{8160, -4}, {8159, -4}, {8158, 0}, {100, 0}};
    for (const auto &c : cases) {
        const std::string before = list_of(c.before);
        ASSERT_EQ(before.size(), c.before);
        inst.write_table("hold_list", before);
        EXPECT_EQ(add(name32), c.result) << c.before;
        EXPECT_EQ(read_file(hold), c.result == 0 ? before + name32 + "\n" : before) << c.before;
    }
    // A file longer than a list may be is never rewritten.
    const std::string oversized = "local\n" + list_of(9000);
    inst.write_table("hold_list", oversized);
    EXPECT_EQ(add("tcp_local"), -4);
    EXPECT_EQ(remove("local"), -1);
    EXPECT_EQ(read_file(hold), oversized);
}

TEST_F(HoldList, BadArgumentsAndUnknownChannels) {
    EXPECT_EQ(os_change_hold_list(nullptr, 5, 0), -2);
    EXPECT_EQ(os_change_hold_list("local", 0, 0), -2);
    EXPECT_EQ(add(std::string(33, 'c')), -2);
    EXPECT_EQ(add("tcp local"), -2);  // would break the one-name-per-line format
    EXPECT_EQ(add("tcp\nlocal"), -2);
    EXPECT_EQ(add("no_such_channel"), -5);
    EXPECT_FALSE(fs::exists(hold));
}

TEST_F(HoldList, WithoutTheOptionTheListIsEmptyAndCannotGrow) {
    Installation bare;
    use_installation(bare);
    EXPECT_EQ(listed(), "");
    EXPECT_EQ(remove("local"), 1);
    EXPECT_EQ(add("local"), -1);
    use_installation(inst);
}

TEST_F(HoldList, UnreadableListsFail) {
    fs::create_directory(hold);  // exists, but cannot be read as a list
    bigvstring list;
    EXPECT_EQ(os_get_hold_list(&list), -1);
    EXPECT_EQ(add("local"), -1);
    fs::remove(hold);
    inst.set_tailor("VORL_HOLD", inst.table() + "/missing_dir/hold_list");
    use_installation(inst);
    EXPECT_EQ(listed(), "");
    EXPECT_EQ(add("local"), -3);  // no directory to create the list in
}

// Processes adding and removing names at once lose no change.
TEST_F(HoldList, ConcurrentChangesFromProcessesAreAllKept) {
    constexpr int kProcesses = 4, kNames = 8;
    std::set<std::string> model;
    for (int p = 0; p < kProcesses; ++p)
        for (int n = 0; n < kNames; ++n) {
            std::string name = "p" + std::to_string(p) + "_" + std::to_string(n);
            if (n % 3 != 0) model.insert(name);
        }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            for (int n = 0; n < kNames; ++n) ok &= add("p" + std::to_string(p) + "_" + std::to_string(n)) == 0;
            for (int n = 0; n < kNames; n += 3) ok &= remove("p" + std::to_string(p) + "_" + std::to_string(n)) == 0;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> names;
    std::string text = read_file(hold);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_TRUE(names.insert(text.substr(at, nl - at)).second) << "listed twice";
        at = nl + 1;
    }
    EXPECT_EQ(names, model);
}

TEST(HoldFileName, SplitsDirectoryNameAndExtension) {
    const struct {
        const char *path;
        int32_t length;
        const char *name;
        boolean extension;
    } cases[] = {{"/q/x/ZZab.01", -1, "ZZab", 1}, {"abc", -1, "abc", 0},     {"/q/x/", -1, "", 0},
                 {"a.b.c", -1, "a.b", 1},         {"dir.d/file", -1, "file", 0}, {"/q/x/ZZab.01", 7, "ZZ", 0},
                 {".hidden", -1, "", 1},          {"", 0, "", 0}};
    for (const auto &c : cases) {
        int32_t length = c.length < 0 ? static_cast<int32_t>(strlen(c.path)) : c.length;
        const char *name = nullptr;
        int32_t name_length = -1;
        boolean extension = -1;
        ASSERT_EQ(os_get_filename(c.path, length, &name, &name_length, &extension), 0);
        EXPECT_EQ(std::string(name, static_cast<size_t>(name_length)), c.name) << c.path;
        EXPECT_EQ(extension, c.extension) << c.path;
    }
    EXPECT_EQ(os_get_filename(nullptr, 3, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(os_get_filename("a/b", 3, nullptr, nullptr, nullptr), 0);
}

TEST(HoldFileName, CreationTimeFromTheUniqueString) {
    // Attempt counter, 14-character unique string, suffix.  The time digits
    // are the unique string's characters 1-4 and 10-12 (0-based 0-3, 9-11).
    const struct {
        const char *unique;
        const char *digits;
    } cases[] = {{"1000xxxxx000qq", "1000000"}, {"0ZZZa0000bzz00", "0ZZZBZZ"}, {"0000000000000q", "0000000"},
                 {"zzzzzzzzzzzzzz", ""},        {"0a#Z!00000.0_0", "0A0Z000"}};
    for (const auto &c : cases) {
        vstring name;
        std::string path = std::string("/q/tcp_local/ZZ") + c.unique + ".00";
        initstrings(&name, path.c_str());
        os_system_time when = 7;
        EXPECT_TRUE(os_get_message_file_date(&name, &when));
        if (*c.digits == '\0') {
            EXPECT_EQ(when, UINT32_MAX) << c.unique;  // beyond 32 bits: the largest time
        } else {
            EXPECT_EQ(when, std::stoull(c.digits, nullptr, 36)) << c.unique;
        }
    }
    vstring one;
    initstrings(&one, "ZZ10000000000000.00");
    os_system_time when = 0;
    os_file_age(&one, 2, &when);
    EXPECT_EQ(when, 2176782336u);  // 36 to the sixth power
    os_file_age(&one, 2, nullptr);
    // Short names read missing digits as 0.
    initstrings(&one, "ZZ1");
    os_file_age(&one, 2, &when);
    EXPECT_EQ(when, 2176782336u);
    os_file_age(&one, 200, &when);
    EXPECT_EQ(when, 0u);
}

}  // namespace
