// options_test.cc - the interface's option-file calls: a missing file
// means defaults, a file that exists but cannot be opened is an error, a
// malformed one keeps what was read before the bad line; look-ups leave
// the caller's output alone when the option is absent; a repeated option
// is walked in file order; and the logging of reads, whose echo and list
// never show a password.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/lifecycle_internal.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/api/database.h"
#include "vorl/status.h"
#include "vorl/util/options.h"

namespace {

// The descriptor points into the string given, which must stay alive and unresized while it is
// used. For an output, the string's size is the capacity.
api_descriptor desc(std::string &s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

// At 300 characters it is longer than every value capacity used below, so reading it in full
// always ends in a cut.
const std::string kLong(300, 'L');

// ROUTE appears three times, once in lower case and with OTHER in between, so a walk has to
// compare names without regard to case and step over other options. kLong must be defined above
// this line, since globals of one file are initialised in order.
const std::string kOptions = "NUMBER=42\nREAL=2.5\nTEXT=hello world\nNOTNUM=abc\nLONG=" + kLong +
                             "\nROUTE=first\nOTHER=x\nROUTE=second\nroute=third\n";

// A list that is not one, to see that a call nulls it.
option *const kStale = reinterpret_cast<option *>(16);

class ApiOptions : public ::testing::Test {
  protected:
    // The log mask is kept by the library and not by the fixture, so it is put back to 0 or the
    // next test's reads would be logged too.
    void TearDown() override {
        VORLoptionDispose(list_);
        VORLoptionLog(0);
    }
    // A read into a fresh list (the one before freed).
    int32_t read(const std::string &path) {
        VORLoptionDispose(list_);
        // The read must replace this mark even when it fails. If it did not, the next
        // VORLoptionDispose would be handed address 16 as a list.
        list_ = kStale;
        return VORLoptionRead(&list_, path.data(), static_cast<int>(path.size()));
    }
    // The path is taken by value because the descriptor needs a string that it can point into and
    // that is not const.
    int32_t read_desc(std::string path) {
        VORLoptionDispose(list_);
        list_ = kStale;
        api_descriptor d = desc(path);
        return VORL_option_read(&list_, &d);
    }
    // Returns the delivered value, or "untouched" when the call wrote neither a length nor a
    // value. A length still at -1 means that nothing was delivered, so an option with an empty
    // value would look different from an absent one.
    std::string get(const char *name, int capacity = 252, int32_t *status = nullptr) {
        char value[400];
        strcpy(value, "untouched");
        int length = -1;
        const int32_t s = VORLoptionGetString(list_, name, static_cast<int>(strlen(name)), value, &length, capacity);
        if (status != nullptr) *status = s;
        return length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(length));
    }

    vorl::test::TempDir dir_;
    option *list_ = nullptr;
};

// The lines of a debug text that end with text after a time stamp.
int stamped_lines(const std::string &debug, const std::string &text) {
    // Counts the lines that end in the text and are longer than it. A line that is exactly the
    // text has nothing in front of it, so it is not counted.
    std::istringstream lines(debug);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.size() > text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
    return n;
}

TEST_F(ApiOptions, AMissingFileMeansDefaults) {
    const std::string plain = dir_.write("plain.dat", "A=1\n");
    // The second path goes through a regular file as if it were a directory. Opening it fails with
    // ENOTDIR and not ENOENT, and must count as missing all the same.
    for (const std::string &path : {dir_.file("absent.dat"), plain + "/below.dat"}) {
        SCOPED_TRACE(path);
        // VORL__DONE tells a missing file from one that was read (VORL__OK), and the null list
        // then leaves every default in place.
        EXPECT_EQ(read(path), VORL__DONE);
        EXPECT_EQ(list_, nullptr);
        EXPECT_EQ(read_desc(path), VORL__DONE);
        EXPECT_EQ(list_, nullptr);
    }
}

// A file that is there but cannot be opened is an error, not defaults.
TEST_F(ApiOptions, AFileThatCannotBeOpenedIsAnError) {
    const std::string loop = dir_.file("loop.dat");
    // A symbolic link to itself exists but can never be opened: the system answers ELOOP, even to
    // root, so no permissions are needed to bring the error about.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    vorl::test::debug_capture capture;
    VORLoptionLog(1);
    EXPECT_EQ(read(loop), VORL__FOPN);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(read_desc(loop), VORL__FOPN);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(stamped_lines(capture.text(), "Unable to open the option file \"" + loop + "\"; error codes " +
                                                std::to_string(ELOOP) + " and 0"),
              1)
        << capture.text();

    // A directory is refused with the same status but with EISDIR in the log. Its path differs
    // from the link's, so the two counts cannot mix.
    EXPECT_EQ(read(dir_.path()), VORL__FOPN) << "a directory is no option file";
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(stamped_lines(capture.text(), "Unable to open the option file \"" + dir_.path() + "\"; error codes " +
                                                std::to_string(EISDIR) + " and 0"),
              1);
}

// As root the read runs in a child that has given its identity up to
// nobody's, since root opens a file of mode 000.
TEST_F(ApiOptions, AFileWithoutReadPermissionIsAnError) {
    const std::string closed = dir_.write("closed.dat", "A=1\n");
    // The child may run under another user, who must be able to pass through the directory.
    // Otherwise the open would fail on the directory and not on the mode of the file.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    // The child reports 0 for the expected refusal, 1 for any other outcome and 2 if it could not
    // change its identity. Using a child leaves this process its own rights for the later tests.
    const int result = vorl::test::in_child([&] {
        // The group has to be given up first, because after setuid the process no longer has the
        // right to change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
        return read(closed) == VORL__FOPN && list_ == nullptr ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(ApiOptions, AMalformedFileKeepsTheLinesReadBeforeTheBadOne) {
    const std::string path = dir_.write("bad.dat", "A=1\nB=2\nthis line has no equals sign\nC=3\n");
    EXPECT_EQ(read(path), VORL__NO);
    // c starts at -1 because the look-up of an option that was not read also returns VORL__OK;
    // only the unchanged value shows that C=3 was not reached.
    int a = 0, b = 0, c = -1;
    EXPECT_EQ(VORLoptionGetInteger(list_, "A", 1, &a), VORL__OK);
    EXPECT_EQ(VORLoptionGetInteger(list_, "B", 1, &b), VORL__OK);
    EXPECT_EQ(VORLoptionGetInteger(list_, "C", 1, &c), VORL__OK);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, -1) << "not read";
}

// Reading this process's memory from its start fails at once (EIO): a
// read error is no clean read.
TEST_F(ApiOptions, AReadErrorIsNoSuccess) { EXPECT_EQ(read("/proc/self/mem"), VORL__NO); }

TEST_F(ApiOptions, LookUpsLeaveTheOutputAloneWhenTheOptionIsAbsent) {
    ASSERT_EQ(read(dir_.write("site.dat", kOptions)), VORL__OK);
    // Each row gives what the two variables hold after the look-ups. They start at -5 and -0.5, so
    // those numbers mean "left alone": REAL=2.5 is no integer and leaves -5, while NUMBER=42 also
    // reads as the real 42.
    struct Case {
        const char *name;
        int integer;
        double real;
    } numbers[] = {
        {"NUMBER", 42, 42}, {"number", 42, 42}, {"REAL", -5, 2.5}, {"NOTNUM", -5, -0.5}, {"ABSENT", -5, -0.5}};
    for (const Case &c : numbers) {
        SCOPED_TRACE(c.name);
        int integer = -5;
        double real = -0.5;
        EXPECT_EQ(VORLoptionGetInteger(list_, c.name, static_cast<int>(strlen(c.name)), &integer), VORL__OK);
        EXPECT_EQ(VORLoptionGetReal(list_, c.name, static_cast<int>(strlen(c.name)), &real), VORL__OK);
        EXPECT_EQ(integer, c.integer);
        EXPECT_EQ(real, c.real);
    }
    int32_t status = 0;
    EXPECT_EQ(get("TEXT", 252, &status), "hello world");
    EXPECT_EQ(status, VORL__OK);
    EXPECT_EQ(get("ABSENT", 252, &status), "untouched");
    EXPECT_EQ(status, VORL__OK);
    // The value is cut to the 100 characters offered and still delivered, with VORL__STRTRU to say
    // so.
    EXPECT_EQ(get("LONG", 100, &status), kLong.substr(0, 100));
    EXPECT_EQ(status, VORL__STRTRU);

    std::string name = "LONG", value(50, ' ');
    api_descriptor n = desc(name), v = desc(value);
    os_uword length = 0;
    // In the descriptor form the value's descriptor gives the capacity, here 50, and length
    // returns how much of it was filled.
    EXPECT_EQ(vorl_option_get_string(list_, &n, &v, &length), VORL__STRTRU);
    EXPECT_EQ(length, 50);
    EXPECT_EQ(value, kLong.substr(0, 50));
    int32_t integer = 9;
    EXPECT_EQ(vorl_option_get_integer(list_, &n, &integer), VORL__OK);
    EXPECT_EQ(integer, 9) << "not a number";

    // A name of 253 characters is an error of the call, unlike an absent option, which gives
    // VORL__OK. Both leave the output alone.
    const std::string long_name(253, 'N');
    EXPECT_EQ(VORLoptionGetInteger(list_, long_name.data(), 253, &integer), VORL__STRTRUERR);
    EXPECT_EQ(get(long_name.c_str(), 252, &status), "untouched");
    EXPECT_EQ(status, VORL__STRTRUERR);
}

TEST_F(ApiOptions, ANullListHasNoOptions) {
    int integer = 3;
    double real = 1.5;
    EXPECT_EQ(VORLoptionGetInteger(nullptr, "NUMBER", 6, &integer), VORL__OK);
    EXPECT_EQ(VORLoptionGetReal(nullptr, "REAL", 4, &real), VORL__OK);
    // get() uses list_, which is still null here because this test reads no file.
    EXPECT_EQ(get("TEXT"), "untouched");
    EXPECT_EQ(integer, 3);
    EXPECT_EQ(real, 1.5);
    // The fixture relies on this too: read() and TearDown dispose of list_ even when it is null.
    EXPECT_EQ(VORLoptionDispose(nullptr), VORL__OK);
}

TEST_F(ApiOptions, TheContinuedCallWalksARepeatedOptionInFileOrder) {
    ASSERT_EQ(read(dir_.write("site.dat", kOptions)), VORL__OK);
    // Every value delivered until the position is null ("-" for a call
    // that delivered none).
    const auto walk = [&](const char *name) {
        std::vector<std::string> seen;
        // The walk moves its own copy of the list's head. The limit of 10 ends the loop if a call
        // should fail to move the position on.
        for (option *at = list_; at != nullptr && seen.size() < 10;) {
            char value[253];
            int length = -1;
            EXPECT_EQ(VORLoptionGetStringCont(&at, name, static_cast<int>(strlen(name)), value, &length, 252),
                      VORL__OK);
            seen.push_back(length < 0 ? "-" : std::string(value, static_cast<size_t>(length)));
        }
        return seen;
    };
    // The last ROUTE is the last line of the file, so the position becomes null together with the
    // value "third". After OTHER more lines follow, so one more call is needed that finds nothing
    // and adds "-".
    EXPECT_EQ(walk("ROUTE"), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(walk("OTHER"), (std::vector<std::string>{"x", "-"})) << "no more after it: the position ends null";
    EXPECT_EQ(walk("ABSENT"), (std::vector<std::string>{"-"}));

    std::vector<std::string> by_descriptor;
    std::string name = "route";
    api_descriptor n = desc(name);
    for (option *at = list_; at != nullptr && by_descriptor.size() < 10;) {
        std::string value(20, ' ');
        api_descriptor v = desc(value);
        // 0xFFFF marks a length that was not written, since a value buffer of 20 bytes can never
        // yield it.
        os_uword length = 0xFFFF;
        ASSERT_EQ(vorl_option_get_string_cont(&at, &n, &v, &length), VORL__OK);
        by_descriptor.push_back(length == 0xFFFF ? "-" : value.substr(0, length));
    }
    EXPECT_EQ(by_descriptor, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(get("ROUTE"), "first") << "the list itself stays whole";
}

// The reads' log: one stamped line per outcome, the reader's echo of the
// lines and its list of the options, passwords masked in both.
TEST_F(ApiOptions, LoggedReadsNeverShowAPassword) {
    const std::string path = dir_.write("secret.dat", "USER=bob\n"
                                                      "SMTP_PASSWORD=hunter2\n"
                                                      "ldap_Password=swordfish\n"
                                                      "LONG_PASSWORD=first-part\\\n"
                                                      "second-part\n"
                                                      "PLAIN=visible\n");
    vorl::test::debug_capture capture;
    // VORLoptionLog returns the mask that was set before: 0 here, then 1, then 3 at the end.
    EXPECT_EQ(VORLoptionLog(1), 0);
    EXPECT_TRUE(vorl::has_state(vorl::opt_log));
    ASSERT_EQ(read(path), VORL__OK);
    // Mask 3 is 1 for the log lines plus 2 for the list of options, so the second read logs all
    // that the first did and the list as well.
    EXPECT_EQ(VORLoptionLog(3), 1);
    ASSERT_EQ(read(path), VORL__OK);
    EXPECT_EQ(get("SMTP_PASSWORD"), "hunter2") << "only the log masks it";
    const std::string missing = dir_.file("missing.dat");
    EXPECT_EQ(read(missing), VORL__DONE);
    const std::string long_name(253, 'f');
    // The path is too long to be accepted, which brings out the third kind of log line, the one
    // for bad arguments.
    EXPECT_EQ(read(long_name), VORL__STRTRUERR);

    const std::string log = capture.text();
    // The file was read under mask 1 and under mask 3, so its opening line and each echoed line
    // must appear twice.
    EXPECT_EQ(stamped_lines(log, "Reading options from the option file \"" + path + "\""), 2) << log;
    EXPECT_EQ(stamped_lines(log, "Optional option file \"" + missing + "\" does not exist; using defaults"), 1);
    EXPECT_EQ(stamped_lines(log, "Attempt to read option file failed; bad call arguments supplied"), 1);
    EXPECT_EQ(stamped_lines(log, "input: PLAIN=visible"), 2) << "the lines are echoed";
    EXPECT_EQ(stamped_lines(log, "input: SMTP_PASSWORD=********"), 2);
    EXPECT_EQ(stamped_lines(log, "input: ldap_Password=********"), 2);
    EXPECT_NE(log.find("---- interpreted options start"), std::string::npos) << "mask 2 lists the options";
    EXPECT_NE(log.find("SMTP_PASSWORD=********\n"), std::string::npos);
    // The last two words come from one value continued with a backslash, so the mask must also
    // cover the line that does not carry the option's name.
    for (const char *secret : {"hunter2", "swordfish", "first-part", "second-part"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;

    EXPECT_EQ(VORLoptionLog(0), 3);
    EXPECT_FALSE(vorl::has_state(vorl::opt_log));
    // With the mask at 0 neither a read that succeeds nor one of a missing file may add to the
    // log, so comparing its size is enough.
    const size_t before = capture.text().size();
    ASSERT_EQ(read(path), VORL__OK);
    EXPECT_EQ(read(missing), VORL__DONE);
    EXPECT_EQ(capture.text().size(), before) << "nothing logged once switched off";
}

}  // namespace
