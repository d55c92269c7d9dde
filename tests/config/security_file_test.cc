// security_file_test.cc - the security configuration file: what the reader
// makes of option text with groups, includes and bad lines, as a table of
// cases; a missing file (no list, never looked for again) and one that
// exists but does not open; the files-read list; the read at start-up of a
// channel program and the read on first use of any other process on
// site-a; a bad line failing a channel program's start-up; the fatal exit
// of mm_security_options, its text, a retry after it and a first use with
// no configuration to read into; concurrent first callers, which share one
// list read from one open of the file (counted by the kernel through
// inotify).
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "os/fatal_exit.h"
#include "os/fixed_paths.h"
#include "support/debug_capture.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "util/option_value.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;

constexpr const char *kBadLine = "incorrect VORL security file";
constexpr const char *kUnreadable = "Unable to read VORL security file";
constexpr const char *kInvalid = "Security information is invalid\n";

// One record of an option list as text: "[name=value]" for a group
// header, "name=value" for an option.
std::vector<std::string> records(const option *list) {
    std::vector<std::string> out;
    for (const option *o = list; o != nullptr; o = o->link) {
        const std::string line = str(o->optname) + "=" + vorl::test::value_of(o);
        out.push_back(o->groupname ? "[" + line + "]" : line);
    }
    return out;
}

// The master record as start-up leaves it before the readers run, in a
// throwaway installation whose tailor file names table/security.cnf.
class SecurityFile : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.set_tailor("VORL_SECURITY_CONFIG_FILE", path());
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        mm_master_table = m_;
        mm_environment = {};
        mm_global_reply = {};
    }
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        dispose_options(&m_->security_options);
        free(m_);
        mm_master_table = nullptr;
        mm_environment = {};
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
    }

    std::string path() const { return inst_.table() + "/security.cnf"; }
    void write(const std::string &text) const { inst_.write_table("security.cnf", text); }
    static std::string reply_text() { return str(mm_global_reply.rp_line); }

    Installation inst_;
    mm_master_record *m_ = nullptr;
};

struct ReaderCase {
    const char *what;
    std::string text;
    std::vector<std::string> expected;  // the records read
    bool bad = false;                    // else 201 "incorrect VORL security file", no list
};

TEST_F(SecurityFile, OptionTextWithGroupsIncludesAndBadLines) {
    inst_.write_table("security_more", "MORE_OPTION=from the include file\n");
    inst_.write_table("security_groups", "[ruleset]\nX=1\n");
    inst_.write_table("security_group_value", "[ruleset=x]\n");
    const std::string long_name(81, 'N');
    const std::vector<ReaderCase> cases = {
        {"options, then groups with and without a value",
         "SASL_MECHANISMS=PLAIN LOGIN\n[ruleset=default]\nAUTH_METHOD=PLAIN\n[relay]\nAUTH_METHOD=CRAM-MD5\n",
         {"SASL_MECHANISMS=PLAIN LOGIN", "[ruleset=default]", "AUTH_METHOD=PLAIN", "[relay=]",
          "AUTH_METHOD=CRAM-MD5"}},
        {"comment lines of the three kinds and empty lines", "! a\n; b\n# c\n\nA=1\n\nB=2\n", {"A=1", "B=2"}},
        {"a value continued over a backslash", "KEY=first \\\nsecond\n", {"KEY=first second"}},
        {"an empty value and blanks inside the name", "EMPTY=\nTWO  WORDS=x\n", {"EMPTY=", "TWO WORDS=x"}},
        {"a carriage return at each line end", "A=1\r\n[g]\r\nB=2\r\n", {"A=1", "[g=]", "B=2"}},
        {"an include opened as a configuration file", "A=1\n<VORL_TABLE:security_more\nB=2\n",
         {"A=1", "MORE_OPTION=from the include file", "B=2"}},
        {"tailor references", "DIR=&/VORL_TABLE/x\n", {"DIR=" + inst_.table() + "/x"}},
        {"a name of 80 characters", std::string(80, 'N') + "=v\n", {std::string(80, 'N') + "=v"}},
        {"an empty file", "", {}},
        {"only comments", "! nothing configured yet\n", {}},

        {"a line without an equals sign", "SASL_MECHANISMS=PLAIN\nno equals sign here\n", {}, true},
        {"an empty name", "=value\n", {}, true},
        {"a name of 81 characters", long_name + "=v\n", {}, true},
        {"an include that does not open", "A=1\n<VORL_TABLE:no_such_file\n", {}, true},
        {"a group header in an include file", "A=1\n<VORL_TABLE:security_groups\n", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        mm_global_reply = {};
        const boolean ok = mm_read_security_file(TRUE);
        if (c.bad) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(mm_global_reply.rp_val, 201);
            EXPECT_EQ(reply_text(), kBadLine);
            EXPECT_EQ(m_->security_options, nullptr) << "no option of a rejected file is handed out";
        } else {
            EXPECT_TRUE(ok) << reply_text();
            EXPECT_EQ(records(m_->security_options), c.expected);
        }
    }
    // In an include file a bracketed name with a value is an option like any other.
    write("<VORL_TABLE:security_group_value\n");
    ASSERT_TRUE(mm_read_security_file(TRUE)) << reply_text();
    EXPECT_EQ(records(m_->security_options), std::vector<std::string>({"[ruleset=x]"}));
    EXPECT_FALSE(m_->security_options->groupname);
}

TEST_F(SecurityFile, TheListReadIsHandedOutAndDoitFalseOnlyClearsIt) {
    write("A=1\n");
    ASSERT_TRUE(mm_read_security_file(TRUE));
    const option *first = m_->security_options;
    EXPECT_EQ(mm_security_options(), first) << "read and valid: handed out as it is";

    write("A=2\n");
    EXPECT_TRUE(mm_read_security_file(FALSE));
    EXPECT_EQ(m_->security_options, nullptr);
    // Unread now: the next use reads the file again.
    EXPECT_EQ(records(mm_security_options()), std::vector<std::string>({"A=2"}));
}

TEST_F(SecurityFile, AMissingFileGivesNoListAndIsNotLookedForAgain) {
    mm_environment.force_config_read = TRUE;  // keep the files-read list
    EXPECT_TRUE(mm_read_security_file(TRUE));
    EXPECT_EQ(m_->security_options, nullptr);
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "VORL_SECURITY_CONFIG_FILE");
    EXPECT_EQ(mm_file_member_list->index, nullptr) << "a missing file is recorded with time 0";

    // A file that appears now, even a bad one, is not read: the list
    // stays what the missing file gave.
    write("no equals sign here\n");
    EXPECT_EQ(mm_security_options(), nullptr);
    EXPECT_EQ(mm_security_options(), nullptr);
}

TEST_F(SecurityFile, AFileReadIsRecordedWithItsModificationTime) {
    mm_environment.force_config_read = TRUE;
    write("A=1\n");
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    ASSERT_TRUE(mm_read_security_file(TRUE));
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "VORL_SECURITY_CONFIG_FILE");
    EXPECT_EQ(reinterpret_cast<intptr_t>(mm_file_member_list->index), static_cast<intptr_t>(st.st_mtime));
}

TEST_F(SecurityFile, AFileThatExistsButDoesNotOpenFailsWith170) {
    // A symbolic link to itself: it exists, and open fails with ELOOP.
    ASSERT_EQ(symlink(path().c_str(), path().c_str()), 0);
    const int fd = open(path().c_str(), O_RDONLY);
    const int expected_errno = errno;
    ASSERT_LT(fd, 0);
    ASSERT_NE(expected_errno, ENOENT);

    EXPECT_FALSE(mm_read_security_file(TRUE));
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply_text(), kUnreadable);
    EXPECT_EQ(mm_global_reply.os_val1, expected_errno);
    EXPECT_EQ(mm_global_reply.os_val2, 0);
    EXPECT_EQ(m_->security_options, nullptr);
}

// mm_security_options after a reading that fails: the text on the debug
// output and the fatal error exit, which ends the process with status 1.
TEST_F(SecurityFile, AFailingFirstUseWritesItsTextAndTakesTheFatalExit) {
    write("SASL_MECHANISMS=PLAIN\nno equals sign here\n");
    vorl::test::debug_capture debug;
    const int status = vorl::test::in_child([] {
        (void)mm_security_options();
        return 0;  // not reached
    });
    EXPECT_EQ(status, 1);
    const std::string text = debug.text();
    EXPECT_NE(text.find(kInvalid), std::string::npos) << text;
}

TEST_F(SecurityFile, AFailedFirstUseHandsOutNothingWhenUsedAgain) {
    // Under a recovery point the fatal exit returns here; the rejected
    // file's first option must not become the list of a later use.
    write("SASL_MECHANISMS=PLAIN\nno equals sign here\n");
    vorl::test::debug_capture debug;
    int code = 0;
    EXPECT_EQ(vorl::os::with_recovery_point([] { (void)mm_security_options(); }, &code), 1);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(m_->security_options, nullptr);
    EXPECT_EQ(vorl::os::with_recovery_point([] { (void)mm_security_options(); }, &code), 1)
        << "the second use read the file again and failed again";

    write("SASL_MECHANISMS=PLAIN\n");
    const option *list = nullptr;
    EXPECT_EQ(vorl::os::with_recovery_point([&] { list = mm_security_options(); }), 0);
    EXPECT_EQ(records(list), std::vector<std::string>({"SASL_MECHANISMS=PLAIN"}));
    const std::string text = debug.text();
    size_t count = 0;
    for (size_t at = text.find(kInvalid); at != std::string::npos; at = text.find(kInvalid, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << text;
}

TEST_F(SecurityFile, WithoutAConfigurationFirstUseHasNowhereToReadInto) {
    write("A=1\n");
    mm_master_table = nullptr;
    vorl::test::debug_capture debug;
    EXPECT_EQ(vorl::os::with_recovery_point([] { (void)mm_security_options(); }), 1);
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_NE(debug.text().find(kInvalid), std::string::npos);
    mm_master_table = m_;
}

// ---- on site-a ----

class SiteASecurity : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
        os_environment.jacket_access = FALSE;
    }
    void TearDown() override {
        os_environment.jacket_access = FALSE;
        vorl::test::posix_mutexes::unplug();
    }
    std::string path() const { return inst_.table() + "/security.cnf"; }
    void write(const std::string &text) const { inst_.write_table("security.cnf", text); }
    static std::string reply_text() { return str(mm_global_reply.rp_line); }
    // The options of site-a's security file, in its order.
    static std::vector<std::string> site_a_records(const std::string &root) {
        const std::string image = "IMAGE=" + root + "/lib/sasl_test_source.so";
        return {"[AUTH_SOURCE=SPARESRC]",
                image,
                "FUNCTION=test_source_init",
                "[RULESET=default]",
                "LOG_LEVEL=1",
                "ENABLE=TESTSRC/*,POPPROXY/*",
                "[RULESET=smtp]",
                "ENABLE=TESTSRC/CRAM-MD5,TESTSRC/PLAIN,POPPROXY/PLAIN",
                "[RULESET=submission]",
                "ENABLE=TESTSRC/PLAIN,POPPROXY/PLAIN,TESTSRC/CRAM-MD5",
                "RESTRICT=PLAIN:56",
                "[AUTH_SOURCE=POPPROXY]",
                "SERVER=127.0.0.1:1110",
                "USER_PREFIX=site-a-",
                "[AUTH_SOURCE=TESTSRC]",
                image,
                "FUNCTION=test_source_init",
                "[CLIENT_AUTH=default]",
                "MECHANISMS=CRAM-MD5 PLAIN",
                "USER=site-a-relay",
                "PASSWORD=site-a-relay-secret"};
    }

    Installation inst_;
};

TEST_F(SiteASecurity, AChannelProgramReadsTheFileAtStartUp) {
    os_environment.jacket_access = TRUE;
    ASSERT_TRUE(vorl::test::start_configuration());
    const option *list = mm_master_table->security_options;
    EXPECT_EQ(records(list), site_a_records(inst_.root()));
    // The groups are found as SASL looks for them.
    vstring pattern, name, value;
    initstrings(&pattern, "ruleset");
    option *group = nullptr;
    get_option_group_handle(mm_master_table->security_options, &pattern, &name, &value, &group);
    EXPECT_EQ(str(value), "default");

    // Start-up's list is the one handed out; the file is not read again.
    write("SASL_MECHANISMS=NONE\n");
    EXPECT_EQ(mm_security_options(), list);
}

TEST_F(SiteASecurity, AnyOtherProcessReadsTheFileOnFirstUse) {
    ASSERT_TRUE(vorl::test::start_configuration());
    EXPECT_EQ(mm_master_table->security_options, nullptr) << "start-up does not read it";
    write("SASL_MECHANISMS=CHANGED AFTER START-UP\n");
    const option *list = mm_security_options();
    EXPECT_EQ(records(list), std::vector<std::string>({"SASL_MECHANISMS=CHANGED AFTER START-UP"}));
    EXPECT_EQ(mm_security_options(), list);
}

TEST_F(SiteASecurity, WithoutTheFileAChannelProgramStartsAndGetsNoList) {
    ASSERT_EQ(unlink(path().c_str()), 0);
    os_environment.jacket_access = TRUE;
    ASSERT_TRUE(vorl::test::start_configuration());
    EXPECT_EQ(mm_master_table->security_options, nullptr);
    write("no equals sign here\n");
    EXPECT_EQ(mm_security_options(), nullptr) << "a missing file is not looked for again";
}

TEST_F(SiteASecurity, ALineWithoutEqualsFailsAChannelProgramsStartUp) {
    write("SASL_MECHANISMS=PLAIN\n[ruleset=default]\nAUTH_METHOD PLAIN\n");
    os_environment.jacket_access = TRUE;
    mm_environment = {};
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), kBadLine);

    // Any other process does not read the file at start-up, so it starts.
    os_environment.jacket_access = FALSE;
    EXPECT_TRUE(vorl::test::start_configuration());
}

// Counts the opens of one file through inotify: the kernel's own count,
// independent of the library.
class OpenCounter {
  public:
    explicit OpenCounter(const std::string &path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) watch_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenCounter() {
        if (fd_ >= 0) close(fd_);
    }
    OpenCounter(const OpenCounter &) = delete;
    OpenCounter &operator=(const OpenCounter &) = delete;
    bool ready() const { return fd_ >= 0 && watch_ >= 0; }
    // The opens queued so far (the events are queued by the open itself).
    int opens() {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if (e->mask & IN_OPEN) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return count_;
    }

  private:
    int fd_ = -1;
    int watch_ = -1;
    int count_ = 0;
};

TEST_F(SiteASecurity, ConcurrentFirstCallersShareOneListReadOnce) {
    vorl::test::posix_mutexes::plug();
    ASSERT_TRUE(vorl::test::start_configuration());
    EXPECT_EQ(vorl::config::mm_security_mutex.init, 1) << "start-up creates the mutex";
    OpenCounter counter(path());
    ASSERT_TRUE(counter.ready()) << "inotify: " << strerror(errno);

    constexpr int kThreads = 8;
    std::vector<const option *> got(kThreads, nullptr);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[size_t(i)] = mm_security_options();
        });
    for (auto &t : threads) t.join();

    EXPECT_EQ(counter.opens(), 1) << "the file was opened more than once";
    ASSERT_NE(got[0], nullptr);
    for (const option *p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(records(got[0]), site_a_records(inst_.root()));
}

}  // namespace
