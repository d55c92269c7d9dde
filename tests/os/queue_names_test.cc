// queue_names_test.cc - queue and scratch file names, the attempt counter,
// the channel of a file or a program, and free disk space.
//
// The unique string is pinned (process 1 at time 0, counter restarted), so
// a name is known byte for byte.  Base-36 counters are checked with
// strtol(..., 36), disk space against coreutils stat -f.

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "os/unique_string.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/system.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::Installation;

// Holds for the first name after pin_unique_string, since the counter moves on with further names.
constexpr const char *first_unique = "00000000100001";  // process 1, time 0, counter 1

using vorl::test::str;
using vorl::test::vs;

// A channel code is a fixed field of 32 characters whose end is not marked by a terminator: longer
// names are cut, shorter ones padded.
std::string chancode(const std::string &name, char pad = ' ') {
    std::string c = name.substr(0, 32);
    c.resize(32, pad);
    return c;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t fixed_clock() { return 0; }
int64_t fixed_pid() { return 1; }

class QueueNamesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        saved_ = os_environment;
    }
    // Null sources take the pinned clock and process number away again. Of os_environment just
    // debug and protect_on come back here, so a test that redirects output_file has to restore it
    // itself.
    void TearDown() override {
        vorl::os::set_unique_string_source_for_test(nullptr, nullptr);
        os_environment.debug = saved_.debug;
        os_environment.protect_on = saved_.protect_on;
    }
    void pin_unique_string() {
        vorl::os::set_unique_string_source_for_test(fixed_clock, fixed_pid);
        vorl::os::reset_unique_counter_for_test();
    }
    // subdir is read and written: a request such as -8 comes back as the number chosen. The check
    // on the body wants a NUL just past name.length, so that the name also works as a C string.
    std::string make(const std::string &channel, int32_t *subdir, int32_t count, bool spool,
                     int32_t *chanpos = nullptr) {
        std::string code = chancode(channel);
        vstring name;
        os_create_filename(code.data(), subdir, count, &name, chanpos, spool ? TRUE : FALSE);
        EXPECT_EQ(name.body[name.length], '\0');
        return str(name);
    }
    std::string queue() const { return inst_.queue() + "/"; }
    std::string scratch() const { return inst_.tmp() + "/"; }

    Installation inst_;
    os_environment_record saved_;
};

TEST_F(QueueNamesTest, NamesByteForByte) {
    // subdir_after is what the caller's variable holds afterwards: 3007 prints as "007", its last
    // three digits, but stays 3007.
    struct Case {
        const char *channel;
        int32_t subdir, count;
        bool spool;
        std::string dir, tail;  // name = dir + channel part + tail
        int32_t subdir_after;
    };
    const std::string u = first_unique, q = queue(), t = scratch();
    // The count picks the ending: 0 to 255 print as two hex digits (10 gives ".0A"), 256 to 511
    // give ".HELD", 512 to 767 ".BAD", and 768 a bare dot. Of the negative counts, -1 has no
    // ending, -2 puts a ".TMP" name under /tmp/, -3 puts the channel in front of the unique string
    // in the scratch directory, and -4 keeps ".TMP" in the queue. A "$" channel gets no directory
    // of its own and shows "$" as "-"; a blank one gives no directory at all.
    const Case cases[] = {
        {"tcp_local", 5, 0, false, q, "tcp_local/005/ZZ" + u + ".00", 5},
        {"tcp_local", 5, 10, false, q, "tcp_local/005/ZZ" + u + ".0A", 5},
        {"tcp_local", 5, 255, false, q, "tcp_local/005/ZZ" + u + ".FF", 5},
        {"tcp_local", 5, 256, false, q, "tcp_local/005/ZZ" + u + ".HELD", 5},
        {"tcp_local", 5, 511, false, q, "tcp_local/005/ZZ" + u + ".HELD", 5},
        {"tcp_local", 5, 512, false, q, "tcp_local/005/ZZ" + u + ".BAD", 5},
        {"tcp_local", 5, 767, false, q, "tcp_local/005/ZZ" + u + ".BAD", 5},
        {"tcp_local", 5, 768, false, q, "tcp_local/005/ZZ" + u + ".", 5},
        {"tcp_local", 5, -1, false, q, "tcp_local/005/ZZ" + u, 5},
        {"tcp_local", 5, -4, false, q, "tcp_local/005/ZZ" + u + ".TMP", 5},
        {"tcp_local", -1, 0, false, q, "tcp_local/ZZ" + u + ".00", -1},
        {"tcp_local", 999, 0, true, q, "tcp_local/999/spool/ZZ" + u + ".00", 999},
        {"tcp_local", -1, 0, true, q, "tcp_local/spool/ZZ" + u + ".00", -1},
        {"tcp_local", 3007, 0, false, q, "tcp_local/007/ZZ" + u + ".00", 3007},
        {"tcp_local", 5, -2, false, "/tmp/", "tcp_local/005/ZZ" + u + ".TMP", 5},
        {"$SERV-IN$", -1, -2, false, "/tmp/", "-SERV-IN-" + u + ".TMP", -1},
        {"$SERV-INFO$", -1, 0, false, t, "-SERV-INFO-_" + u + ".00", -1},
        {"$SERV-OUT$", -1, -1, false, t, "-SERV-OUT-_" + u, -1},
        {"tcp_local", 5, -3, false, t, "tcp_local." + u, 5},
        {" ", 5, 0, false, "", u + ".00", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " count " + std::to_string(c.count));
        pin_unique_string();
        // chanpos starts at -7 so that an unwritten result fails. The expected value is the length
        // of the directory part, which is 0 for the blank channel.
        int32_t subdir = c.subdir, chanpos = -7;
        EXPECT_EQ(make(c.channel, &subdir, c.count, c.spool, &chanpos), c.dir + c.tail);
        EXPECT_EQ(subdir, c.subdir_after);
        EXPECT_EQ(chanpos, static_cast<int32_t>(c.dir.size()));
    }
}

TEST_F(QueueNamesTest, ChannelPaddedWithNulsAsWithBlanks) {
    pin_unique_string();
    std::string code = chancode("tcp_local", '\0');
    int32_t subdir = -1;
    vstring name;
    os_create_filename(code.data(), &subdir, 0, &name, nullptr, FALSE);
    EXPECT_EQ(str(name), queue() + "tcp_local/ZZ" + first_unique + ".00");
}

TEST_F(QueueNamesTest, SpecialNamesPreferTheSpecialScratchDirectory) {
    inst_.set_tailor("VORL_SPEC_TMP", inst_.root() + "/spec/");
    pin_unique_string();
    int32_t subdir = -1;
    EXPECT_EQ(make("$SERV-IN$", &subdir, 0, false), inst_.root() + "/spec/-SERV-IN-_" + first_unique + ".00");
}

TEST_F(QueueNamesTest, ChosenSubdirectoryIsTheHashOfTheUniqueString) {
    std::set<int32_t> seen;
    for (int i = 0; i < 200; ++i) {
        // A request of -8 asks for a choice among 8 subdirectories, 0 to 7. The unique string is
        // left unpinned so that the 200 names differ.
        int32_t subdir = -8;
        std::string name = make("tcp_local", &subdir, 0, false);
        ASSERT_GE(subdir, 0);
        ASSERT_LE(subdir, 7);
        char digits[8];
        snprintf(digits, sizeof digits, "%03d", subdir);
        const std::string head = queue() + "tcp_local/" + digits + "/ZZ";
        ASSERT_EQ(name.substr(0, head.size()), head);
        // The 14 characters after "ZZ" are the unique string. Hashing them again must give the
        // directory, so the place of a file can be worked out from its name.
        vstring unique = vs(name.substr(head.size(), 14));
        EXPECT_EQ(static_cast<int32_t>(sy_hash(&unique, 16) % 8), subdir);
        seen.insert(subdir);
    }
    // A choice stuck on a few numbers would pass the range checks above but fail here.
    EXPECT_GT(seen.size(), 4u);
}

TEST_F(QueueNamesTest, DirectoryMadeOnlyForLaterTries) {
    // Counts 0 and 256 open their ranges and make no directory, while 1 and 257 are later tries
    // and do. A count of -1 makes none, and protect_on holds back even a later try such as 3.
    struct Case {
        int32_t count;
        bool protect, made;
    } cases[] = {{0, false, false}, {1, false, true}, {256, false, false},
                 {257, false, true}, {-1, false, false}, {3, true, false}};
    // A fresh number for each case, so that a directory made by one cannot pass for the work of
    // another.
    int32_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        os_environment.protect_on = c.protect ? TRUE : FALSE;
        int32_t subdir = ++n;
        make("tcp_local", &subdir, c.count, false);
        char digits[8];
        snprintf(digits, sizeof digits, "%03d", n);
        EXPECT_EQ(is_dir(queue() + "tcp_local/" + digits), c.made);
    }
    // The last case left protect_on set, which would keep the next call from making a directory.
    os_environment.protect_on = FALSE;
    const std::string trace = inst_.root() + "/trace";
    os_environment.output_file = fopen(trace.c_str(), "w");
    os_environment.debug = TRUE;
    int32_t subdir = 12;
    make("big_chan", &subdir, 2, true);
    // Debugging goes off before the stream is closed, so that no trace line goes to a closed file.
    // output_file is then put back by hand because TearDown leaves it alone.
    os_environment.debug = FALSE;
    fclose(os_environment.output_file);
    os_environment.output_file = saved_.output_file;
    EXPECT_TRUE(is_dir(queue() + "big_chan/012/spool"));
    EXPECT_NE(vorl::test::read_file(trace).find(": os_create_dir returns 0\n"), std::string::npos);
}

TEST_F(QueueNamesTest, IncrementCountsDown) {
    // The two characters after the last "/" are a base-36 number that goes down by one: "ZA"
    // (35*36+10) becomes "Z9", and "10" (36) becomes "0Z" (35). Lower case is read, but upper case
    // is written. With hold, the ending becomes ".HELD"; a name without an ending gets none, and a
    // dot in a directory name does not count as one.
    struct Case {
        const char *before, *after;
        bool hold;
    } cases[] = {
        {"q/tcp_local/ZZ00000000100001.00", "q/tcp_local/ZY00000000100001.00", false},
        {"q/tcp_local/ZA00000000100001.00", "q/tcp_local/Z900000000100001.00", false},
        {"q/tcp_local/1000000000100001.00", "q/tcp_local/0Z00000000100001.00", false},
        {"q/tcp_local/0100000000100001.00", "q/tcp_local/0000000000100001.00", false},
        {"q/tcp_local/zz00000000100001.00", "q/tcp_local/ZY00000000100001.00", false},
        {"ZZ00000000100001.00", "ZY00000000100001.00", false},
        {"q/tcp_local/ZZ00000000100001.00", "q/tcp_local/ZY00000000100001.HELD", true},
        {"q/tcp_local/ZZ00000000100001.HELD", "q/tcp_local/ZY00000000100001.HELD", true},
        {"q.d/tcp_local/ZZ00000000100001", "q.d/tcp_local/ZY00000000100001", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        vstring name = vs(c.before);
        int32_t result = os_increment_filename(&name, FALSE, c.hold ? TRUE : FALSE);
        EXPECT_EQ(str(name), c.after);
        std::string after = c.after;
        std::string counter = after.substr(after.rfind('/') + 1, 2);
        // The result is the number of steps down from "ZZ": that is 35*36+35 = 1295, so "ZY"
        // (1294) gives 1 and "00" gives 1295.
        EXPECT_EQ(result, 1295 - strtol(counter.c_str(), nullptr, 36));
    }
}

TEST_F(QueueNamesTest, IncrementStopsAtZeroOrNonDigits) {
    // 1296, one above the highest ordinary result, says that no step was possible: the counter is
    // at "00", holds a character that is not a base-36 digit, or is too short. The hold ending may
    // still change. An empty name gives 0.
    struct Case {
        const char *before, *after;
        bool hold;
        int32_t result;
    } cases[] = {
        {"q/c/0000000000100001.00", "q/c/0000000000100001.00", false, 1296},
        {"q/c/0000000000100001.05", "q/c/0000000000100001.HELD", true, 1296},
        {"q/c/!Z00000000100001.00", "q/c/!Z00000000100001.00", false, 1296},
        {"q/c/Z", "q/c/Z", false, 1296},
        {"q/c/", "q/c/", false, 1296},
        {"", "", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        vstring name = vs(c.before);
        EXPECT_EQ(os_increment_filename(&name, FALSE, c.hold ? TRUE : FALSE), c.result);
        EXPECT_EQ(str(name), c.after);
    }
}

TEST_F(QueueNamesTest, IncrementRenamesOnDisk) {
    const std::string dir = queue() + "tcp_local/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string old_path = dir + "ZZ00000000100001.00";
    FILE *f = fopen(old_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("message", f);
    fclose(f);

    vstring name = vs(old_path);
    EXPECT_EQ(os_increment_filename(&name, TRUE, TRUE), 1);
    EXPECT_EQ(str(name), dir + "ZY00000000100001.HELD");
    EXPECT_EQ(access(old_path.c_str(), F_OK), -1);
    EXPECT_EQ(vorl::test::read_file(str(name)), "message");

    // A file that is not there: the old name comes back.
    vstring missing = vs(dir + "ZZ00000000100002.00");
    // This comes to 1296 - 1294 = 2, where the successful step from "ZZ" above gave 1.
    EXPECT_EQ(os_increment_filename(&missing, TRUE, FALSE), 1296 - strtol("ZY", nullptr, 36));
    EXPECT_EQ(str(missing), dir + "ZZ00000000100002.00");

    // At "00" only the hold suffix changes, on disk as in the name.
    const std::string spent = dir + "0000000000100003.07";
    fclose(fopen(spent.c_str(), "w"));
    vstring held = vs(spent);
    EXPECT_EQ(os_increment_filename(&held, TRUE, TRUE), 1296);
    EXPECT_EQ(str(held), dir + "0000000000100003.HELD");
    EXPECT_EQ(access(str(held).c_str(), F_OK), 0);
}

TEST_F(QueueNamesTest, ChannelOfAFile) {
    // The channel is what stands between the queue prefix and the file name, less a "spool" level
    // and a three-digit subdirectory; a subdir of -1 means there was none. Outside the queue the
    // directory path takes its place, as in "/elsewhere/chan". Names over 32 characters are cut.
    struct Case {
        std::string path, channel;
        int32_t subdir;
        std::string nameext;
    } cases[] = {
        {queue() + "tcp_local/012/ZZ00000000100001.00", "tcp_local", 12, "ZZ00000000100001.00"},
        {queue() + "tcp_local/ZZ00000000100001.00", "tcp_local", -1, "ZZ00000000100001.00"},
        {queue() + "tcp_local/spool/ZZ1.00", "tcp_local", -1, "ZZ1.00"},
        {queue() + "tcp_local/003/spool/ZZ1.00", "tcp_local", 3, "ZZ1.00"},
        {queue() + "ZZ1.00", "", -1, "ZZ1.00"},
        {queue() + std::string(40, 'c') + "/ZZ1", std::string(32, 'c'), -1, "ZZ1"},
        {"ZZ00000000100001.00", "", -1, "ZZ00000000100001.00"},
        {"/elsewhere/chan/007/ZZ1", "/elsewhere/chan", 7, "ZZ1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        vstring path = vs(c.path), nameext;
        // Prefilled with "x", and subdir with 99, so that a result left unwritten or not padded
        // with blanks shows up.
        std::string channel(32, 'x');
        int32_t subdir = 99;
        os_filename_to_channel(&path, &nameext, channel.data(), &subdir);
        EXPECT_EQ(channel, chancode(c.channel));
        EXPECT_EQ(subdir, c.subdir);
        EXPECT_EQ(str(nameext), c.nameext);
    }
}

TEST_F(QueueNamesTest, FileToChannelInvertsCreate) {
    // -20 lets os_create_filename choose, so the number found is compared with the one written
    // back to subdir and not with the request. 41 is the case that goes through "spool".
    for (int32_t request : {-1, 0, 41, 999, -20}) {
        SCOPED_TRACE(request);
        int32_t subdir = request;
        vstring name = vs(make("tcp_local", &subdir, 0, request == 41));
        vstring nameext;
        std::string channel(32, 'x');
        int32_t found = 99;
        os_filename_to_channel(&name, &nameext, channel.data(), &found);
        EXPECT_EQ(channel, chancode("tcp_local"));
        EXPECT_EQ(found, subdir);
    }
}

TEST_F(QueueNamesTest, QueuePrefixPath) {
    EXPECT_STREQ(os_get_vorl_queue_dir_prefix_path(), queue().c_str());
    EXPECT_STREQ(vorl_queue_dir_prefix_path, queue().c_str());
}

TEST_F(QueueNamesTest, ChannelOfTheProgram) {
    // Accepted values come back in lower case, cut to 32 characters: the 36 letters lose their
    // last four. Empty, ".", ".." and values with a slash are refused, while dots inside a name,
    // as in "x..y", pass. On refusal the field is filled with blanks.
    struct Case {
        const char *value;  // null: unset
        bool ok;
        std::string channel;
    } cases[] = {
        {nullptr, false, ""},
        {"TCP_Local", true, "tcp_local"},
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", true, "abcdefghijklmnopqrstuvwxyzabcdef"},
        {"", false, ""},
        {"..", false, ""},
        {".", false, ""},
        {"../tcp_local", false, ""},
        {"a/b", false, ""},
        {"x..y", true, "x..y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("VORL_CHANNEL", c.value, 1);
        else
            unsetenv("VORL_CHANNEL");
        std::string channel(32, 'x');
        EXPECT_EQ(os_my_channel(channel.data()) != 0, c.ok);
        EXPECT_EQ(channel, chancode(c.channel));
    }
    // The environment outlives the test, so the last value is removed for those that follow.
    unsetenv("VORL_CHANNEL");
}

// Free space in 512-byte units by coreutils: available blocks times the
// fundamental block size.
int64_t stat_units(const std::string &path) {
    int status = 0;
    std::string out = vorl::test::run_command("stat -f -c '%a %S' '" + path + "'", &status);
    if (status != 0) return -1;
    long long blocks = 0, size = 0;
    if (sscanf(out.c_str(), "%lld %lld", &blocks, &size) != 2) return -1;
    // 1000 available blocks of 4096 bytes make 8000 units. The cap matches the int32_t results of
    // os_queue_space_available.
    return std::min<int64_t>(blocks * size / 512, INT32_MAX);
}

TEST_F(QueueNamesTest, FreeSpaceAgreesWithStat) {
    for (const std::string &path : {queue(), std::string("/"), std::string("/dev/shm")}) {
        SCOPED_TRACE(path);
        vstring p = vs(path);
        // Measured before and after the library's call, so that a change between the two readings
        // widens the accepted range.
        int64_t before = stat_units(path);
        int64_t ours = os_disk_space_available(&p);
        int64_t after = stat_units(path);
        ASSERT_GE(before, 0);
        // Other processes write meanwhile: allow 64 MiB of drift.
        EXPECT_GE(ours, std::min(before, after) - 131072);
        EXPECT_LE(ours, std::max(before, after) + 131072);
    }
    vstring missing = vs(inst_.root() + "/no/such/dir");
    EXPECT_EQ(os_disk_space_available(&missing), -1);

    int32_t queue_space = -5, tmp_space = -5;
    os_queue_space_available(&queue_space, &tmp_space);
    EXPECT_NEAR(queue_space, stat_units(queue()), 131072);
    EXPECT_NEAR(tmp_space, stat_units(scratch()), 131072);
}

}  // namespace
