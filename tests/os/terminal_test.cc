// terminal_test.cc - terminal lines: lock files, line settings, software
// parity, reads with time-outs, the transcript and the write watchdog.
//
// Every line here is a pseudo-terminal: the library opens its slave side
// (named through VORL_DEVICE) and the test plays the far end on the master
// side.  Settings are read back twice, with tcgetattr on a descriptor of
// our own and with `stty -a -F`, an independent reader.  The pseudo-terminal
// driver always keeps eight data bits without hardware parity (and the C
// library may then report a request for seven bits and parity as EINVAL),
// so the flags asked for EVEN and ODD are checked on the computed settings,
// and their software half on the bytes that reach the master side.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <bitset>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/fixed_paths.h"
#include "os/terminal_internal.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/terminal.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace fs = std::filesystem;
using vorl::test::str;
using vorl::test::TempDir;
using vorl::test::vs;

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal: the master side for the test, the slave's name for the
// library, and a slave descriptor of our own to read the settings back.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;

    // A constructor cannot use gtest's ASSERT macros, so a failure returns early with slave still
    // at -1. SetUp then sees ok() return false, and a master opened before the failure is closed
    // by the destructor.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        name = ptsname(master);
        // Kept open for the life of the object: on Linux, reads on the master fail with EIO once
        // the last slave descriptor is closed, and the library closes its own. O_NOCTTY keeps the
        // line from becoming the test process's controlling terminal.
        slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }

    // Has to return void because a failing ASSERT_EQ returns without a value. That ends this
    // helper and marks the test as failed, but the calling test runs on.
    void send(const std::string &bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads from the master side until n bytes came or the time is up.
    std::string receive(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::string got;
        auto deadline = Clock::now() + timeout;
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            // Waiting in slices of 50 ms brings the loop back to the deadline even when the far
            // end is silent. When time runs out, the result is shorter than n, and callers notice
            // that by comparing it with the bytes they expect.
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            // Asking for no more than is still missing leaves later bytes in the terminal for the
            // next call: with n = 5 and 3 bytes received, at most 2 are read.
            ssize_t k = read(master, buf, std::min(sizeof buf, n - got.size()));
            if (k > 0) got.append(buf, static_cast<size_t>(k));
        }
        return got;
    }
    // Settings belong to the terminal and not to a descriptor, so what the library set through its
    // own descriptor shows up here. If tcgetattr fails, the zeroed structure is returned.
    termios settings() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    // The words of `stty -a -F`, split at blanks and semicolons.
    std::set<std::string> stty_words() const {
        std::string out = vorl::test::run_command("stty -a -F " + name + " 2>&1");
        // With the semicolons gone "baud;" becomes "baud", and whole words can be compared, which
        // keeps "ixon" and "-ixon" apart.
        for (char &c : out)
            if (c == ';' || c == '\n') c = ' ';
        std::set<std::string> words;
        std::istringstream in(out);
        for (std::string w; in >> w;) words.insert(w);
        return words;
    }
    std::string stty() const { return vorl::test::run_command("stty -a -F " + name + " 2>&1"); }
};

// An option list built from NAME=value pairs.
struct Options {
    // Starts null and grows through put_option_string, so Options{} is an empty list that a test
    // can fill itself. The destructor disposes of the list, so the object has to outlive the calls
    // that use the pointer.
    option *list = nullptr;
    Options(std::initializer_list<std::pair<const char *, const char *>> pairs) {
        for (auto &[name, value] : pairs) {
            vstring n = vs(name), v = vs(value);
            put_option_string(&list, &n, &v);
        }
    }
    ~Options() { dispose_options(&list); }
};

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

// Linux lists one entry per thread of the process there, so two counts show whether the watchdog
// thread came or went.
int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Writes a lock file holding pid as four bytes in our byte order.
void write_lock(const std::string &path, int32_t pid) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, &pid, sizeof pid), 4);
    close(fd);
}

// A process id that was just in use and no longer is.
pid_t dead_pid() {
    pid_t pid = fork();
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent, which
    // could print test output twice.
    if (pid == 0) _exit(0);
    // Reaping matters: until it is waited for, a dead child remains as a zombie whose id still
    // counts as existing for kill(2).
    waitpid(pid, nullptr, 0);
    return pid;
}

// A live child that waits until it is killed.
struct Sleeper {
    pid_t pid;
    Sleeper() {
        pid = fork();
        if (pid == 0) {
            for (;;) pause();
        }
    }
    ~Sleeper() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// Gives a test a pseudo-terminal and a lock directory of its own. gtest builds a new fixture
// object for each test, but the library keeps state in globals such as os_environment, so SetUp
// and TearDown also reset what one test could hand to the next.
class TerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::terminal_lock_dir, locks.path().c_str());
        setenv("VORL_DEVICE", pty.name.c_str(), 1);
        os_environment.parity = os_parity_none;
        os_environment.debug = FALSE;
    }
    void TearDown() override {
        // Runs after a failed assertion too, so a line, lock or watchdog is not carried into the
        // next test; a test that has closed the line already just calls it twice. It comes before
        // the overrides are undone, while the lock directory is still the test's own.
        os_finishread();
        unsetenv("VORL_DEVICE");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::terminal_lock_dir, nullptr);
    }

    // os_initread with the given options; returns err_no.
    int32_t open_line(option *opts = nullptr, bool setspeed = true, const char *terminator = "\r",
                      bool transcribe = false) {
        vstring term = vs(terminator);
        int32_t index = 0, err = -1;
        // os_initread takes the address of the list head. This copy keeps the caller's pointer
        // unchanged, which Options needs for disposal.
        option *list = opts;
        // transcribe goes before setspeed here, the reverse of this helper's parameters. Both are
        // truth values, so swapped arguments would compile without complaint.
        os_initread(&term, FALSE, FALSE, transcribe, setspeed, 0, opts ? &list : nullptr, &index, nullptr, &err);
        return err;
    }
    std::string lock_path() const {
        // The last path component makes the name: a slave called /dev/pts/3 gives LCK..3.
        return locks.file("LCK.." + pty.name.substr(pty.name.rfind('/') + 1));
    }

    Pty pty;
    TempDir locks;
};

// ---- lock files ----

TEST_F(TerminalTest, OpenMakesLockFileWithOurPidAndCloseRemovesIt) {
    ASSERT_EQ(open_line(), 0);
    EXPECT_EQ(os_read_lockpid(lock_path().c_str()), getpid());
    struct stat st;
    ASSERT_EQ(stat(lock_path().c_str(), &st), 0);
    // The id is stored in binary, so the size is four bytes however many digits the pid has.
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(names_in(locks.path()), std::vector<std::string>{fs::path(lock_path()).filename()})
        << "the temporary file is gone";
    vstring device;
    os_get_device_name(&device);
    EXPECT_EQ(str(device), pty.name);

    os_finishread();
    EXPECT_EQ(os_environment.terminal_channel, 0);
    EXPECT_FALSE(fs::exists(lock_path()));
    os_get_device_name(&device);
    EXPECT_EQ(device.length, 0);
}

TEST_F(TerminalTest, ExistingLockIsTakenOverOnlyFromTheDeadOrOurselves) {
    Sleeper live;
    // A row gives the pid put into the lock file, the expected err_no and the pid found there
    // afterwards. Zero and negative ids address process groups in kill(2), so they must not pass
    // for a dead owner: -7 gives 11, and the file still holds -7.
    struct Case {
        const char *what;
        int32_t owner;
        int32_t err;          // expected err_no
        int32_t owner_after;  // lock file's pid afterwards
    } cases[] = {
        {"dead owner", static_cast<int32_t>(dead_pid()), 0, getpid()},
        {"our own pid", getpid(), 0, getpid()},
        {"live other process", live.pid, 11, live.pid},
        {"pid zero", 0, 11, 0},
        {"negative pid", -7, 11, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_lock(lock_path(), c.owner);
        EXPECT_EQ(open_line(), c.err);
        EXPECT_EQ(os_read_lockpid(lock_path().c_str()), c.owner_after);
        EXPECT_EQ(os_environment.terminal_channel != 0, c.err == 0);
        // rfind with start position 0 can match only at the beginning, so this checks that no name
        // starts with LTMP.
        for (const std::string &n : names_in(locks.path())) EXPECT_EQ(n.rfind("LTMP.", 0), std::string::npos) << n;
        os_finishread();
        // A refused open leaves the foreign lock in place, and it must be gone before the next
        // case writes its own.
        unlink(lock_path().c_str());
    }
}

TEST_F(TerminalTest, LineLockedByAnotherProcessIsRefusedAndLeavesNothing) {
    // The pipe tells the parent when the lock is held; without it open_line could run before the
    // child got that far.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(pty.name.c_str(), O_RDWR | O_NOCTTY);
        // Record locks belong to a process and do not conflict within it, so the holder has to be
        // a child. Length 0 covers everything from the current offset on.
        char ok = (fd >= 0 && lockf(fd, F_LOCK, 0) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    int before = thread_count();

    int32_t err = open_line();
    // POSIX lets a system report a record lock held by another process with either code.
    EXPECT_TRUE(err == EAGAIN || err == EACCES) << err;
    EXPECT_EQ(os_environment.terminal_channel, 0);
    EXPECT_TRUE(names_in(locks.path()).empty()) << "no lock or temporary file is left";
    EXPECT_EQ(thread_count(), before) << "no watchdog without a line";

    kill(holder, SIGKILL);
    // Waiting makes sure the holder is gone, and its lock with it, before the line is opened
    // again.
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(open_line(), 0) << "free once the holder is gone";
}

// The return value tells three outcomes apart: -1 when there is no lock file, the owner's pid when
// that is another process, and 0 once our own lock has been removed.
TEST_F(TerminalTest, UnlockRemovesOnlyOurOwnLock) {
    Sleeper live;
    const std::string dev = pty.name;
    EXPECT_EQ(os_ttyunlock_with_devname(dev.c_str(), FALSE), -1) << "no lock file";
    write_lock(lock_path(), live.pid);
    EXPECT_EQ(os_ttyunlock_with_devname(dev.c_str(), FALSE), live.pid);
    EXPECT_TRUE(fs::exists(lock_path()));
    write_lock(lock_path(), getpid());
    EXPECT_EQ(os_ttyunlock_with_devname(dev.c_str(), FALSE), 0);
    EXPECT_FALSE(fs::exists(lock_path()));

    // A lock file too short to hold an id.
    std::string short_lock = locks.write("LCK..short", "ab");
    EXPECT_EQ(os_read_lockpid(short_lock.c_str()), -1);
    EXPECT_EQ(os_read_lockpid(locks.file("LCK..none").c_str()), -1);
}

TEST_F(TerminalTest, SetUpFailures) {
    TempDir other;
    std::string plain = other.write("plain", "not a terminal");
    struct Case {
        const char *what;
        std::string device;
        int32_t err;
    } cases[] = {
        {"missing device", other.file("nothing"), ENOENT},
        {"not a terminal", plain, ENOTTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("VORL_DEVICE", c.device.c_str(), 1);
        EXPECT_EQ(open_line(), c.err);
        EXPECT_EQ(os_environment.terminal_channel, 0);
        EXPECT_TRUE(names_in(locks.path()).empty());
    }
    // With the valid device back, the index of 1 is the one argument that differs from an open
    // that succeeds. err starts at 0, so the 6 has to come from the call.
    setenv("VORL_DEVICE", pty.name.c_str(), 1);

    vstring term = vs("\r");
    int32_t index = 1, err = 0;
    os_initread(&term, FALSE, FALSE, FALSE, TRUE, 0, nullptr, &index, nullptr, &err);
    EXPECT_EQ(err, 6) << "a device index that is not 0";
    EXPECT_EQ(os_environment.terminal_channel, 0);
}

TEST_F(TerminalTest, TracesGoToTheDebugOutput) {
    TempDir out;
    // Empties the stdio buffers before the fork, so the child does not hold a second copy of
    // pending output.
    fflush(nullptr);
    pid_t pid = fork();
    // The debug flag, the output name and the fixed path are changed in the child alone and vanish
    // with it, so the parent keeps its own settings.
    if (pid == 0) {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, out.file("no_tailor").c_str());
        setenv("VORL_OUTPUT", out.file("x").c_str(), 1);
        os_environment.debug = TRUE;
        int32_t err = open_line();
        os_finishread();
        // _exit does not flush stdio, so the trace read by the parent must have been written out
        // by the library itself. Status 0 stands for a successful open.
        _exit(err == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> files = names_in(out.path());
    // The output's file name is taken from the directory and not assumed. A single entry also
    // means that no_tailor was not created.
    ASSERT_EQ(files.size(), 1u);
    std::string text = vorl::test::read_file(out.file(files[0]));
    const std::string lock = lock_path();
    for (const std::string &line : {
             std::string("os_initread called.\n"),
             "Opening device - " + pty.name + "\n",
             "os_ttylock - lockfile is " + lock + ", tmpfile is " + locks.path() + "/LTMP.",
             "os_ttylock - pid is " + std::to_string(pid) + "\n",
             std::string("os_ttylock - haslock is 1\n"),
             std::string("Performing tcgetattr on terminal\n"),
             std::string("struct termios returned:\n"),
             std::string("  c_cc[31] - 0x"),
             std::string("struct termios try to set:\n"),
             std::string("os_initread done.\n"),
             std::string("os_finishread called.\n"),
             "os_ttyunlock_with_devname - pid " + std::to_string(pid) + " now unlink file " + lock + "\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_TRUE(names_in(locks.path()).empty());
}

// ---- line settings ----

TEST_F(TerminalTest, RawModeReadBackWithTcgetattrAndStty) {
    Options opts{{"PARITY", "none"}, {"BAUDRATE", "9600"}, {"HOSTSYNC", "1"}, {"TTSYNC", "0"}};
    ASSERT_EQ(open_line(opts.list), 0);
    // Status flags belong to one open of the file, so the O_NONBLOCK on the test's own slave
    // descriptor does not show here.
    EXPECT_EQ(fcntl(os_environment.terminal_channel, F_GETFL) & O_NONBLOCK, 0) << "the line blocks";

    termios t = pty.settings();
    // Zero switches off line editing, echo and signal characters. The zero in c_oflag does the
    // same for output rewriting such as \n to \r\n, so packets pass unchanged.
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    // HOSTSYNC=1 shows as IXOFF, TTSYNC=0 as the missing IXON. ISTRIP is on because EIGHTBIT was
    // not given.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR | ISTRIP | IXOFF));
    EXPECT_EQ(t.c_cflag & (CREAD | HUPCL | CRTSCTS | CSIZE | PARENB),
              static_cast<tcflag_t>(CREAD | HUPCL | CRTSCTS | CS8));
    // VMIN 0 with VTIME 50 lets a read return empty after 50 tenths of a second, that is 5
    // seconds. The time-out test further down rests on this step.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 50);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));

    std::set<std::string> w = pty.stty_words();
    for (const char *word : {"-icanon", "-echo", "-isig", "-opost", "ignbrk", "ignpar", "istrip", "ixoff", "-ixon",
                             "-brkint", "-icrnl", "crtscts", "hupcl", "cread", "cs8", "-parenb", "9600"})
        EXPECT_TRUE(w.count(word)) << word << " in\n" << pty.stty();
    std::string out = pty.stty();
    EXPECT_NE(out.find("speed 9600 baud"), std::string::npos) << out;
    EXPECT_NE(out.find("min = 0"), std::string::npos) << out;
    EXPECT_NE(out.find("time = 50"), std::string::npos) << out;
}

TEST_F(TerminalTest, FlowControlAndEightBitOptions) {
    struct Case {
        std::vector<std::pair<const char *, const char *>> opts;
        bool setspeed;
        std::vector<const char *> words;
    } cases[] = {
        {{{"TTSYNC", "1"}, {"HOSTSYNC", "0"}}, true, {"ixon", "-ixoff", "istrip"}},
        {{{"EIGHTBIT", "1"}}, true, {"-istrip", "cs8", "-ixon", "-ixoff"}},
        {{{"EIGHTBIT", "0"}}, true, {"istrip"}},
        {{{"EIGHTBIT", "1"}}, false, {"istrip"}},  // EIGHTBIT needs setspeed
    };
    for (const Case &c : cases) {
        Options opts{};
        for (auto &[n, v] : c.opts) {
            vstring name = vs(n), value = vs(v);
            put_option_string(&opts.list, &name, &value);
        }
        SCOPED_TRACE(std::string(c.opts[0].first) + "=" + c.opts[0].second);
        // In the last row EIGHTBIT=1, which clears istrip in the second row, has no effect because
        // setspeed is false: the line still strips input to seven bits.
        ASSERT_EQ(open_line(opts.list, c.setspeed), 0);
        std::set<std::string> w = pty.stty_words();
        for (const char *word : c.words) EXPECT_TRUE(w.count(word)) << word << " in\n" << pty.stty();
        os_finishread();
    }
}

TEST_F(TerminalTest, BaudRatesMapToSpeedCodes) {
    // Some rates fall to the next lower code in the table: 7200 gives B4800, 3600 gives B2400 and
    // 2000 gives B1800. The last two rows, 57600 and 12345, end in B0.
    struct Case {
        const char *baudrate;
        speed_t code;
        const char *stty;
    } cases[] = {
        {"38400", B38400, "38400"}, {"19200", B19200, "19200"}, {"9600", B9600, "9600"}, {"7200", B4800, "4800"},
        {"4800", B4800, "4800"},    {"3600", B2400, "2400"},    {"2400", B2400, "2400"}, {"2000", B1800, "1800"},
        {"1800", B1800, "1800"},    {"1200", B1200, "1200"},    {"600", B600, "600"},    {"300", B300, "300"},
        {"150", B150, "150"},       {"134", B134, "134"},       {"110", B110, "110"},    {"75", B75, "75"},
        {"50", B50, "50"},          {"57600", B0, "0"},         {"12345", B0, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baudrate);
        Options opts{{"BAUDRATE", c.baudrate}};
        ASSERT_EQ(open_line(opts.list), 0);
        termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), c.code);
        EXPECT_EQ(cfgetispeed(&t), c.code);
        std::string out = pty.stty();
        EXPECT_NE(out.find(std::string("speed ") + c.stty + " baud"), std::string::npos) << out;
        os_finishread();
    }
}

TEST_F(TerminalTest, LineKeepsItsSpeedWithoutBaudrate) {
    termios t = pty.settings();
    // The line first gets a speed that the options do not ask for, so finding 2400 afterwards
    // shows that BAUDRATE=300 was passed over when setspeed is false.
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    // EVEN and ODD are missing because a pseudo-terminal may refuse them. BOGUS shows that an
    // unknown parity does not make the open fail.
    for (const char *parity : {"NONE", "MARK", "SPACE", "BOGUS"}) {
        SCOPED_TRACE(parity);
        Options opts{{"PARITY", parity}, {"BAUDRATE", "300"}};
        ASSERT_EQ(open_line(opts.list, /*setspeed=*/false), 0);
        EXPECT_EQ(cfgetospeed(&(t = pty.settings())), static_cast<speed_t>(B2400));
        EXPECT_NE(pty.stty().find("speed 2400 baud"), std::string::npos);
        os_finishread();
    }
}

// Works on a termios in memory without a device, so the EVEN and ODD flags are seen before a
// terminal driver can change them.
TEST(TerminalSettings, ParityFlagsOnTheComputedSettings) {
    using namespace vorl::os::terminal;
    struct Case {
        const char *parity;
        bool eightbit;
        os_parities soft;
        tcflag_t size_bits;  // CSIZE | PARENB | PARODD afterwards
    } cases[] = {
        {"NONE", false, os_parity_none, CS8},
        {"EVEN", false, os_parity_even, CS7 | PARENB},
        {"ODD", false, os_parity_odd, CS7 | PARENB | PARODD},
        {"MARK", false, os_parity_mark, CS6 | PARODD},  // unchanged
        {"SPACE", false, os_parity_space, CS6 | PARODD},
        {"BOGUS", false, os_parity_none, CS6 | PARODD},
        {"", false, os_parity_none, CS6 | PARODD},
        {"EVEN", true, os_parity_even, CS8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.parity) + (c.eightbit ? " eightbit" : ""));
        termios t{};
        // CS6 with PARODD is a start value that no applied parity produces, so rows expecting it
        // back show that the bits were left alone. In the plain EVEN row CS6 becomes CS7, PARODD
        // goes and PARENB comes. CLOCAL stands for an unrelated flag that must survive.
        t.c_cflag = CS6 | PARODD | CLOCAL;
        cfsetospeed(&t, B1200);
        cfsetispeed(&t, B1200);
        line_request r;
        r.parity = c.parity;
        r.eightbit = c.eightbit ? 1 : -1;
        EXPECT_EQ(apply_line_request(t, r, true), c.soft);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD), c.size_bits);
        EXPECT_EQ(t.c_cflag & (CREAD | HUPCL | CRTSCTS | CLOCAL), static_cast<tcflag_t>(CREAD | HUPCL | CRTSCTS | CLOCAL));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200)) << "speed kept";
    }
}

// ---- parity ----

// The byte a parity sends, computed from the bit count.
unsigned char expected_parity(int parity, unsigned char b) {
    // Parity covers the low seven bits, so bit 7 is dropped before counting. For example 'a' is
    // 0x61 with three one bits: even and mark send 0xE1, odd and space send 0x61.
    unsigned char low = b & 0x7f;
    bool odd = std::bitset<8>(low).count() % 2 == 1;
    switch (parity) {
        case os_parity_mark: return b | 0x80;
        case os_parity_space: return low;
        case os_parity_even: return odd ? (low | 0x80) : low;
        case os_parity_odd: return odd ? low : (low | 0x80);
        default: return b;
    }
}

TEST(TerminalParity, TablesAgreeWithBitCounts) {
    for (int p = 0; p < 5; p++)
        for (int b = 0; b < 256; b++)
            ASSERT_EQ(os_parity_table[p][b], expected_parity(p, static_cast<unsigned char>(b))) << p << " " << b;
    // Counts over all eight bits, parity bit included, and so checks the property itself without
    // leaning on expected_parity.
    for (int b = 0; b < 256; b++) {
        EXPECT_EQ(std::bitset<8>(os_parity_table[os_parity_even][b]).count() % 2, 0u) << b;
        EXPECT_EQ(std::bitset<8>(os_parity_table[os_parity_odd][b]).count() % 2, 1u) << b;
    }
}

TEST_F(TerminalTest, SoftwareParityOnTheWire) {
    std::string text;
    // NUL is left out, which makes 127 bytes. \r and \n are among them and reach the master
    // changed by parity alone, since output processing is off.
    for (int c = 1; c < 128; c++) text += static_cast<char>(c);
    struct Case {
        const char *option;  // PARITY option, or none
        os_parities parity;  // set afterwards, where the line has no hardware parity
    } cases[] = {
        {"MARK", os_parity_mark},
        {"SPACE", os_parity_space},
        {nullptr, os_parity_even},
        {nullptr, os_parity_odd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parity);
        Options opts{};
        if (c.option) {
            vstring n = vs("PARITY"), v = vs(c.option);
            put_option_string(&opts.list, &n, &v);
        }
        ASSERT_EQ(open_line(opts.list, true, "\r"), 0);
        if (!c.option) os_set_parity(c.parity);
        int p = os_get_parity();
        ASSERT_EQ(p, c.parity);
        vstring packet = vs(text);
        os_writeport(&packet, nullptr);
        // os_writeport appends the terminator for sending and then takes it off, so the caller's
        // packet is back at 127 bytes while 128 reach the wire.
        EXPECT_EQ(packet.length, static_cast<int32_t>(text.size())) << "terminator taken off again";
        std::string wire = pty.receive(text.size() + 1);
        ASSERT_EQ(wire.size(), text.size() + 1);
        std::string want;
        // The terminator gets parity as well: \r is 0x0D with three one bits, so even sends 0x8D
        // and odd sends 0x0D.
        for (char c : text + "\r") want += static_cast<char>(expected_parity(p, static_cast<unsigned char>(c)));
        EXPECT_EQ(wire, want);
        os_finishread();
    }
}

TEST_F(TerminalTest, SetParityRefusesUnknownValues) {
    // The return value is the former parity. For the refused 7 that is the parity still in force,
    // and nothing changes.
    EXPECT_EQ(os_set_parity(os_parity_even), os_parity_none);
    EXPECT_EQ(os_set_parity(7), os_parity_even);
    EXPECT_EQ(os_get_parity(), os_parity_even);
    os_set_parity(os_parity_none);
}

// ---- reading ----

os_term_info terminators(const std::string &bytes) {
    os_term_info t{};
    for (size_t i = 0; i < bytes.size(); i++) t.term[i] = static_cast<unsigned char>(bytes[i]);
    return t;
}

TEST_F(TerminalTest, PacketsEndAtATerminatorOrAtTheirLength) {
    ASSERT_EQ(open_line(), 0);
    pty.send("hello\rworld\nabcdef\r");
    os_term_info terms = terminators("\r\n");
    vstring packet;
    int32_t rc = -1;
    EXPECT_EQ(os_readport(5, &packet, nullptr, &terms, 2, &rc), 1);
    EXPECT_EQ(rc, OS_READ_TERMINATED);
    EXPECT_EQ(str(packet), "hello");
    EXPECT_EQ(os_readport(5, &packet, nullptr, &terms, 2, &rc), 1);
    EXPECT_EQ(str(packet), "world");

    char buf[8];
    int32_t len = -1;
    // A limit of 3 cuts "abcdef" at "abc" with OS_READ_FULL. The next call goes on with "def" and
    // meets \r within its limit of 8, hence OS_READ_TERMINATED.
    EXPECT_EQ(os_read_port(5, &terms, 2, 3, &len, buf), OS_READ_FULL);
    EXPECT_EQ(std::string(buf, len), "abc");
    EXPECT_EQ(os_read_port(5, &terms, 2, 8, &len, buf), OS_READ_TERMINATED);
    EXPECT_EQ(std::string(buf, len), "def");
}

TEST_F(TerminalTest, BigPacketsAndSingleBytes) {
    ASSERT_EQ(open_line(), 0);
    std::string big(3000, 'x');
    pty.send(big + "\r" + "q");
    os_term_info terms = terminators("\r");
    bigvstring packet;
    int32_t term_no = 1;
    EXPECT_EQ(os_readbigport(5, &packet, nullptr, &terms, &term_no), 1);
    EXPECT_EQ(str(packet), big);
    EXPECT_EQ(term_no, 1) << "unchanged on success";
    char ch = 0;
    int32_t e = -1;
    EXPECT_EQ(os_readchar(5, &ch, nullptr, &e), 1);
    EXPECT_EQ(ch, 'q');
    EXPECT_EQ(e, 0);
}

TEST_F(TerminalTest, EveryByteOfAnEightBitLineIsData) {
    Options opts{{"EIGHTBIT", "1"}};
    ASSERT_EQ(open_line(opts.list), 0);
    // As a signed char 0xff is -1 and could be taken for an error or end mark. It comes first
    // here, so such a mix-up would spoil the packet at once.
    const std::string data = "\xff\x80\xfe\x01!";
    pty.send(data + "\r");
    os_term_info terms = terminators("\r");
    char buf[16];
    int32_t len = -1;
    EXPECT_EQ(os_read_port(5, &terms, 1, sizeof buf, &len, buf), OS_READ_TERMINATED);
    EXPECT_EQ(std::string(buf, len), data);

    pty.send("\xff");
    int32_t err = 0;
    EXPECT_EQ(os_read_termbuf(5, &err), 255);
    pty.send("\xff");
    char ch = 0;
    EXPECT_EQ(os_read_char(&ch, 5), OS_READ_TERMINATED);
    EXPECT_EQ(static_cast<unsigned char>(ch), 0xff);
}

TEST_F(TerminalTest, WithParityBytesAndTerminatorsAreCutToSevenBits) {
    // EIGHTBIT turns ISTRIP off, so bit 7 gets past the terminal driver and the library itself has
    // to cut it. 0xE1 becomes 0x61, 'a', and 0x8D becomes 0x0D, the terminator.
    Options opts{{"PARITY", "MARK"}, {"EIGHTBIT", "1"}};
    ASSERT_EQ(open_line(opts.list), 0);
    ASSERT_EQ(os_get_parity(), os_parity_mark);
    os_term_info terms = terminators("\r");
    char buf[16];
    int32_t len = -1;
    pty.send("\xe1\xe2\x8d");  // a, b and a carriage return, all with bit 7
    EXPECT_EQ(os_read_port(5, &terms, 1, sizeof buf, &len, buf), OS_READ_TERMINATED);
    EXPECT_EQ(std::string(buf, len), "ab");

    // Uncut, 0x8D could not match the received 0x0D. The call changes the caller's array, so a set
    // that is used again stays cut.
    os_term_info high = terminators("\x8d");  // the caller's terminator has bit 7 set
    pty.send("c\r");
    EXPECT_EQ(os_read_port(5, &high, 1, sizeof buf, &len, buf), OS_READ_TERMINATED);
    EXPECT_EQ(std::string(buf, len), "c");
    EXPECT_EQ(high.term[0], '\r') << "cut in the caller's set";

    pty.send("\xc4");
    char ch = 0;
    int32_t e = -1;
    EXPECT_EQ(os_readchar(5, &ch, nullptr, &e), 1);
    EXPECT_EQ(ch, 'D');
}

TEST_F(TerminalTest, ReadsTimeOutInFiveSecondSteps) {
    ASSERT_EQ(open_line(), 0);
    os_term_info terms = terminators("\r");
    vstring packet;
    int32_t rc = -1;
    auto start = Clock::now();
    // The limit is rounded up to the five-second wait of one read. The bounds of 4.5 and 9.5 leave
    // room for timer slack, yet rule out both an instant return and a second step.
    EXPECT_EQ(os_readport(1, &packet, nullptr, &terms, 1, &rc), 0);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(rc, OS_READ_TIMEOUT);
    EXPECT_EQ(packet.length, 0);
    EXPECT_GE(waited, 4.5) << "a limit of 1 second is one 5-second step";
    EXPECT_LT(waited, 9.5) << "and only one";
}

TEST_F(TerminalTest, NoLineNoRead) {
    // No line is open, so the channel is 0. That is also the descriptor number of standard input,
    // and the calls must report EBADF instead of using it.
    int32_t err = 0;
    EXPECT_EQ(os_read_termbuf(5, &err), OS_TERMBUF_ERROR);
    EXPECT_EQ(err, EBADF);
    vstring text = vs("x");
    EXPECT_EQ(os_write_port(&text), EBADF);
}

TEST_F(TerminalTest, TranscriptHoldsPacketsAsLinesFlushedAtTheRate) {
    const std::string path = locks.file("transcript");
    FILE *transcript = fopen(path.c_str(), "w");
    ASSERT_NE(transcript, nullptr);
    // Full buffering with 4096 bytes holds both short lines back, so text found in the file got
    // there by a flush. setvbuf has to come before the first output on the stream.
    setvbuf(transcript, nullptr, _IOFBF, 4096);
    os_set_flush_rate(2);
    os_transcript_lines = 0;
    ASSERT_EQ(open_line(nullptr, true, "\r", /*transcribe=*/true), 0);

    vstring ping = vs("PING");
    os_writeport(&ping, transcript);
    EXPECT_EQ(pty.receive(5), "PING\r");
    EXPECT_EQ(os_transcript_lines, 1);
    EXPECT_EQ(vorl::test::read_file(path), "") << "not flushed after the first line";

    pty.send("PONG\r");
    os_term_info terms = terminators("\r");
    vstring packet;
    int32_t rc;
    ASSERT_EQ(os_readport(5, &packet, transcript, &terms, 1, &rc), 1);
    EXPECT_EQ(os_transcript_lines, 2);
    // A sent packet is recorded with its terminator, PING\r and then \n, a received one without.
    // The second line reaches the rate of 2, which brings the flush.
    EXPECT_EQ(vorl::test::read_file(path), "PING\r\nPONG\n") << "flushed after the second";
    fclose(transcript);
    os_set_flush_rate(32);
}

// ---- the watchdog ----

TEST_F(TerminalTest, WatchdogStartsOnceAndStopsWithTheLine) {
    int before = thread_count();
    ASSERT_EQ(open_line(nullptr, true, "\r"), 0);
    EXPECT_EQ(thread_count(), before + 1);
    ASSERT_EQ(open_line(nullptr, true, "\r\n"), 0) << "again, with the line open";
    EXPECT_EQ(thread_count(), before + 1) << "still one watchdog";
    EXPECT_EQ(str(os_environment.terminator), "\r\n");
    os_finishread();
    // Counted right after the call, so os_finishread has to wait until the thread has ended and
    // not merely ask it to stop.
    EXPECT_EQ(thread_count(), before);
    EXPECT_FALSE(vorl::os::terminal::watchdog_running());
}

TEST_F(TerminalTest, WatchdogRestartsSuspendedOutput) {
    ASSERT_EQ(open_line(), 0);
    // Suspension acts on the terminal, so setting it through the test's descriptor also stops
    // output written through the library's.
    ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    vstring text = vs("resumed");
    int32_t status = -1;
    // The write cannot finish while output is stopped, hence a thread of its own; this one plays
    // the far end.
    std::thread writer([&] { status = os_write_port(&text); });
    EXPECT_EQ(pty.receive(7, std::chrono::milliseconds(500)), "") << "output is suspended";
    // The 20 seconds are an upper limit: receive returns as soon as the seven bytes of "resumed"
    // are there.
    EXPECT_EQ(pty.receive(7, std::chrono::seconds(20)), "resumed");
    // status is written by the other thread, so it may be read only after the join.
    writer.join();
    EXPECT_EQ(status, 0);
}

}  // namespace
