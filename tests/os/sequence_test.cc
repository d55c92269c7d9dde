// sequence_test.cc - sequence number files, the counter of the process, and
// the digit-text and shift helpers.
//
// Several processes draw at once (fork) and the numbers they got must
// tile the range the file moved over; a child killed with SIGKILL at
// random moments (fixed seed) must leave a file that still holds a number
// at least as high as any it handed out.  The helpers are checked against
// integer arithmetic.

#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/names.h"
#include "vorl/os/system.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;

using vorl::test::vs;

// The form a sequence file has after a draw: 12 characters, padded with blanks on the left and
// without a newline, so 51 stands after ten blanks.
std::string record(long value) {
    char text[16];
    snprintf(text, sizeof text, "%12ld", value);
    return text;
}

class SequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
    }
    std::string path() const { return inst_.table() + "/test.seq"; }
    // Draws from the file that path() names, with "VORL_TABLE:" standing for the installation's
    // table directory. group is how many numbers are taken; the result is the first of them, or -1
    // on failure.
    int32_t draw(int32_t group, bool check = false) {
        vstring name = vs("VORL_TABLE:test.seq");
        return os_get_sequence_number(&name, group, check ? TRUE : FALSE);
    }
    Installation inst_;
};

TEST_F(SequenceTest, FileValues) {
    // The file holds the last number handed out: from 41 a group of 10 returns 42 and leaves 51.
    // After 99999999 comes 0, so from 99999998 a group of 5 is 99999999, 0, 1, 2, 3. Groups below
    // 1 count as 1. Text that is not a plain number fails and is left as it was.
    struct Case {
        const char *contents;  // null: no file
        int32_t group, result;
        std::string after;
    } cases[] = {
        {nullptr, 1, 1, record(1)},
        {"", 1, 1, record(1)},
        {"          41", 10, 42, record(51)},
        {"    99999999", 1, 0, record(0)},
        {"99999999", 5, 0, record(4)},
        {"99999998", 5, 99999999, record(3)},
        {"41\n", 1, 42, record(42)},
        {"0000000000041\n", 1, 42, record(42)},
        {"7", 0, 8, record(8)},
        {"7", -4, 8, record(8)},
        {"abc", 1, -1, "abc"},
        {"-5", 1, -1, "-5"},
        {"4 1", 1, -1, "4 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents ? c.contents : "(no file)");
        unlink(path().c_str());
        if (c.contents) inst_.write_table("test.seq", c.contents);
        EXPECT_EQ(draw(c.group), c.result);
        EXPECT_EQ(read_file(path()), c.after);
    }
    struct stat st;
    unlink(path().c_str());
    draw(1);
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SequenceTest, MissingDirectoryFails) {
    vstring name = vs(inst_.root() + "/no/such/dir/x.seq");
    EXPECT_EQ(os_get_sequence_number(&name, 1, FALSE), -1);
}

TEST_F(SequenceTest, CounterOfTheProcess) {
    // An empty or null name draws from a counter in the process, and the result is its value
    // before the group is added: 0, 0+3, 3+5, 8+1. The 0 needs this to be the first such draw in
    // the process.
    vstring empty = vs("");
    EXPECT_EQ(os_get_sequence_number(&empty, 3, FALSE), 0);
    EXPECT_EQ(os_get_sequence_number(&empty, 5, FALSE), 3);
    EXPECT_EQ(os_get_sequence_number(nullptr, 1, TRUE), 8);
    EXPECT_EQ(os_get_sequence_number(&empty, 1, FALSE), 9);
}

TEST_F(SequenceTest, WriteCheckNeedsTheAccountsAccess) {
    inst_.write_table("test.seq", record(10));
    chmod(path().c_str(), 0600);
    EXPECT_EQ(draw(1, true), -1);  // no VORL_USER_USERNAME
    EXPECT_EQ(read_file(path()), record(10));
}

TEST_F(SequenceTest, WriteCheckPassesForTheOwner) {
    const struct passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    inst_.set_tailor("VORL_USER_USERNAME", me->pw_name);
    inst_.write_table("test.seq", record(10));
    chmod(path().c_str(), 0600);
    EXPECT_EQ(draw(1, true), 11);
    // With the write permission gone the check refuses, and the file keeps the 11 of the first
    // draw.
    chmod(path().c_str(), 0400);
    EXPECT_EQ(draw(1, true), -1);
    EXPECT_EQ(read_file(path()), record(11));
}

TEST_F(SequenceTest, ProcessesDrawingAtOnceGetDisjointNumbers) {
    constexpr int processes = 8, draws = 40;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            for (int i = 0; i < draws; ++i) {
                int32_t group = 1 + (p + i) % 3;
                int32_t pair[2] = {draw(group), group};
                // Eight bytes are below PIPE_BUF, so the pairs of different children do not mix in
                // the pipe. _exit leaves without running destructors or flushing output buffers
                // copied from the parent.
                if (write(pipe_fds[1], pair, sizeof pair) != sizeof pair) _exit(3);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    // The read loop ends at end of file, which comes once the last writer has closed; the parent's
    // own copy would keep it waiting. The pipe is emptied before waitpid, so that a child cannot
    // hang on a full one.
    close(pipe_fds[1]);
    std::vector<std::pair<int32_t, int32_t>> got;
    int32_t pair[2];
    while (read(pipe_fds[0], pair, sizeof pair) == sizeof pair) got.emplace_back(pair[0], pair[1]);
    close(pipe_fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(processes * draws));
    // Every draw succeeded and the groups tile 1 ... total exactly.
    std::sort(got.begin(), got.end());
    // In sorted order a group has to start where the one before it ended: (1,2), (3,1), (4,3)
    // would bring next to 7 and leave 6 in the file. A gap, an overlap or a -1 breaks the chain.
    int32_t next = 1;
    for (const auto &[first, group] : got) {
        ASSERT_EQ(first, next);
        next += group;
    }
    EXPECT_EQ(read_file(path()), record(next - 1));
}

TEST_F(SequenceTest, KilledDrawerLosesNothing) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    // Both carry over from round to round, as the file does, so a new child has to go on from the
    // number the last one left.
    int32_t highest_reported = 0, last_file_value = 0;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            for (;;) {
                int32_t n = draw(1);
                // The number is in the file before it is reported, so a kill in between loses the
                // report but not the number. The child leaves by itself just when a draw or write
                // fails, which the WIFSIGNALED check catches.
                if (n < 0 || write(pipe_fds[1], &n, sizeof n) != sizeof n) _exit(3);
            }
        }
        close(pipe_fds[1]);
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the drawer stopped by itself";
        int32_t n, previous = highest_reported;
        while (read(pipe_fds[0], &n, sizeof n) == sizeof n) {
            EXPECT_EQ(n, previous + 1);
            previous = n;
        }
        close(pipe_fds[0]);
        highest_reported = previous;
        const std::string contents = read_file(path());
        if (contents.empty()) {  // killed before the first number was written
            EXPECT_EQ(highest_reported, 0);
            continue;
        }
        ASSERT_EQ(contents.size(), 12u);
        int32_t value = static_cast<int32_t>(strtol(contents.c_str(), nullptr, 10));
        EXPECT_EQ(contents, record(value));
        EXPECT_GE(value, highest_reported);
        EXPECT_LE(value, highest_reported + 1);  // at most the one in flight
        EXPECT_GE(value, last_file_value);
        last_file_value = value;
        highest_reported = value;  // a number in flight is spent
    }
    // Without this, a run in which no child got as far as a number would pass. The draw after it
    // shows that the killed processes left nothing behind that stops the next one.
    EXPECT_GT(last_file_value, 0);
    EXPECT_EQ(draw(1), last_file_value + 1);
}

TEST(SequenceHelperTest, IncrementDigitText) {
    for (int width : {1, 2, 4}) {
        int limit = width == 1 ? 10 : width == 2 ? 100 : 10000;
        for (int n = 0; n < limit; ++n) {
            char text[8], expected[8];
            snprintf(text, sizeof text, "%0*d", width, n);
            // The number wraps within its width: "99" becomes "00".
            snprintf(expected, sizeof expected, "%0*d", width, (n + 1) % limit);
            os_increment(text, width);
            ASSERT_STREQ(text, expected) << n;
        }
    }
    char eight[] = "00000009";
    os_increment(eight, 8);
    EXPECT_STREQ(eight, "00000010");
    char high[] = "a\xff";  // characters above "9" carry like a nine
    os_increment(high, 2);
    EXPECT_STREQ(high, "00");
    // A null text must be tolerated; it is enough that the call returns.
    os_increment(nullptr, 3);
}

TEST(SequenceHelperTest, ShiftCountModulo32) {
    const uint32_t values[] = {0u, 1u, 0x80000000u, 0xdeadbeefu, 0xffffffffu};
    for (uint32_t v : values)
        for (int32_t count = -70; count <= 70; ++count) {
            // % keeps the sign in C++, so -1 % 32 is -1 and adding 32 gives 31; the second % turns
            // a 32 back into 0.
            uint64_t shift = static_cast<uint64_t>(((count % 32) + 32) % 32);
            ASSERT_EQ(rshift(v, count), static_cast<uint32_t>(uint64_t{v} >> shift)) << v << " " << count;
        }
}

TEST(SequenceHelperTest, LowerCaseEveryByte) {
    char text[256], expected[256];
    for (int c = 0; c < 256; ++c) {
        text[c] = static_cast<char>(c);
        expected[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    // The text starts with a NUL byte, so the length and not a terminator has to set the end. The
    // result is the number of bytes, and those outside "A" to "Z" stay as they are, including the
    // ones from 128 up.
    EXPECT_EQ(os_to_lower_case(text, 256), 256);
    EXPECT_EQ(memcmp(text, expected, 256), 0);
    EXPECT_EQ(os_to_lower_case(text, 0), 0);
}

}  // namespace
