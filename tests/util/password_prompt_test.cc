// password_prompt_test.cc - the terminal password prompt.
//
// The prompt runs in a child whose standard input and output are the slave
// side of a pseudo-terminal; the test types on the master side, sends the
// child its signals and watches the settings through a slave descriptor of
// its own.  The child has a process group of its own inside the test's
// session, as a shell's job would, so that a suspension really stops it.
// What the master side receives is everything the terminal showed.
//
// The test never sleeps to let the child get somewhere: it waits for what
// it needs to see.  The kernel tells how far the child got: the bytes and
// the read calls it has made (/proc/<pid>/io) and the call it is blocked in
// (/proc/<pid>/syscall); the program's own handler reports on a pipe.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "support/testkit.h"
#include "vorl/util/password_prompt.h"

namespace {

constexpr const char kPrompt[] = "Password: ";

// Set by the child's own SIGINT handler: it ran, and whether echo was on.
// It writes a byte to handler_report (when set) as it returns.
volatile sig_atomic_t handler_ran = 0;
volatile sig_atomic_t echo_in_handler = -1;
int handler_report = -1;

void own_sigint_handler(int) {
    termios t;
    handler_ran = 1;
    echo_in_handler = tcgetattr(0, &t) == 0 ? ((t.c_lflag & ECHO) != 0) : -2;
    if (handler_report >= 0) (void)!write(handler_report, "h", 1);
}

// A counter of /proc/<pid>/io ("rchar": bytes read, "syscr": read calls);
// -1 when it cannot be read.
long long io_count(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long long value;
    while (in >> name >> value)
        if (name == field + ":") return value;
    return -1;
}

// True while pid is blocked in a read of its standard input.
bool blocked_reading_input(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string call, fd;
    return in >> call >> fd && call == std::to_string(SYS_read) && fd == "0x0";
}

// Waits until fd has a byte to read, and reads it.
bool read_byte(int fd, int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1;
}

bool same_settings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// One prompt in a child on a fresh pseudo-terminal.
class Prompt {
  public:
    // setup runs in the child before the prompt.
    explicit Prompt(int buflen = 64, const std::function<void()> &setup = {}) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string name = ptsname(master_);
        slave_ = open(name.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0 || pipe(result_) != 0) return;
        fcntl(master_, F_SETFL, O_NONBLOCK);
        tcgetattr(slave_, &before_);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) run_child(name, buflen, setup);
        close(result_[1]);
    }
    ~Prompt() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, result_[0]})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const termios &before() const { return before_; }
    termios now() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

    // Waits until ready() holds, taking in what the terminal shows meanwhile.
    bool wait_until(const std::function<bool()> &ready) {
        return vorl::test::wait_until(
            [&] {
                drain();
                return ready();
            },
            std::chrono::seconds(5));
    }
    // Waits until the terminal's echo is off (or on again).
    bool wait_echo(bool on) {
        return wait_until([&] { return ((now().c_lflag & ECHO) != 0) == on; });
    }
    void type(const std::string &keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Types keys and waits until the child has read them: the terminal took
    // them in with the settings of the moment.
    bool type_and_wait_read(const std::string &keys) {
        long long before = io_count(pid_, "rchar");
        type(keys);
        return before >= 0 && wait_until([&] { return io_count(pid_, "rchar") >= before + (long long)keys.size(); });
    }
    void hang_up() {
        close(master_);
        master_ = -1;
    }
    // Waits for the child to end (or stop, with stopped); its wait status.
    int wait(bool stopped = false) {
        int status = -1;
        bool ended = vorl::test::wait_until([&] {
            drain();
            return waitpid(pid_, &status, WNOHANG | (stopped ? WUNTRACED : 0)) == pid_;
        });
        if (!ended) return -1;
        reaped_ = !WIFSTOPPED(status);
        drain();
        return status;
    }
    // The child's answer: "length:text".
    std::string result() {
        if (!reaped_) return "(still running)";
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(result_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Everything the terminal showed.
    const std::string &shown() const { return shown_; }

  private:
    [[noreturn]] void run_child(const std::string &name, int buflen, const std::function<void()> &setup) {
        setpgid(0, 0);
        close(master_);  // so that the test's hang-up is the only one that counts
        close(slave_);
        close(result_[0]);
        int fd = open(name.c_str(), O_RDWR | O_NOCTTY);
        dup2(fd, 0);
        dup2(fd, 1);
        if (setup) setup();
        char buf[256];
        int n = os_get_password(buf, buflen, kPrompt, sizeof kPrompt - 1);
        std::string answer = std::to_string(n) + ":" + (n >= 0 ? std::string(buf) : "");
        if (handler_ran) answer += "|handler echo=" + std::to_string(echo_in_handler);
        (void)!write(result_[1], answer.data(), answer.size());
        _exit(0);
    }
    // Takes in everything the child has written so far: a read of the
    // master side passes on what the child wrote before it reports that
    // there is nothing (EAGAIN).
    void drain() {
        if (master_ < 0) return;
        char buf[256];
        for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) shown_.append(buf, static_cast<size_t>(n));
    }

    int master_ = -1, slave_ = -1;
    int result_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
    termios before_{};
    std::string shown_;
};

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

TEST(PasswordPrompt, ReadsWithoutEchoEditsAndRestores) {
    struct Case {
        std::string keys;
        int buflen;
        std::string answer;
    } cases[] = {
        {"abc\bd\r", 64, "3:abd"},
        {"abc\x15xy\r", 64, "2:xy"},
        {"abcdef\r", 4, "3:abc"},
        {"ab\x7f\x7f\x7fz\n", 64, "1:z"},
        {"\r", 64, "0:"},
        {"s3cr3t\rrest", 64, "6:s3cr3t"},
        {"x\r", 1, "0:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        Prompt p(c.buflen);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.wait_echo(false));
        p.type(c.keys);
        EXPECT_EQ(exit_code(p.wait()), 0);
        EXPECT_EQ(p.result(), c.answer);
        EXPECT_EQ(p.shown(), std::string(kPrompt) + "\r\n") << "the prompt and a line feed, nothing typed";
        EXPECT_TRUE(same_settings(p.before(), p.now())) << "settings restored after Enter";
    }
}

TEST(PasswordPrompt, StandardInputThatIsNotATerminal) {
    struct Case {
        std::string input;
        std::string answer;
    } cases[] = {
        {"abc\bd", "3:abd"},
        {"", "0:"},
        {"line\nnext\n", "4:line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), (ssize_t)c.input.size());
        close(in[1]);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            char buf[64];
            int n = os_get_password(buf, sizeof buf, kPrompt, sizeof kPrompt - 1);
            std::string answer = "=" + std::to_string(n) + ":" + buf;
            (void)!write(1, answer.data(), answer.size());
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        int status;
        waitpid(pid, &status, 0);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(out[0]);
        EXPECT_EQ(got, std::string(kPrompt) + "\n=" + c.answer);
    }
}

TEST(PasswordPrompt, EndOfInputOnAHungUpTerminal) {
    Prompt p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.wait_echo(false));
    p.hang_up();
    EXPECT_EQ(exit_code(p.wait()), 0);
    EXPECT_EQ(p.result(), "0:");
}

TEST(PasswordPrompt, UnwritablePromptFails) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(1);  // nowhere to write the prompt
        char buf[8] = "x";
        int n = os_get_password(buf, sizeof buf, kPrompt, sizeof kPrompt - 1);
        _exit(n == -1 ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(exit_code(status), 0);
    char buf[4];
    EXPECT_EQ(os_get_password(buf, 0, "", 0), -1) << "no room even for the NUL";
}

TEST(PasswordPrompt, InterruptAndHangUpRestoreTheTerminalAndStillEndTheProgram) {
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Prompt p;
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.wait_echo(false));
        ASSERT_TRUE(p.type_and_wait_read("sec"));
        kill(p.pid(), sig);
        int status = p.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(same_settings(p.before(), p.now()));
        EXPECT_EQ(p.shown().find("sec"), std::string::npos) << p.shown();
    }
}

TEST(PasswordPrompt, ProgramsOwnInterruptHandlerRunsWithEchoOnAndThePromptGoesOn) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    Prompt p(64, [&] {
        handler_report = report[1];
        signal(SIGINT, own_sigint_handler);
    });
    close(report[1]);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.wait_echo(false));
    kill(p.pid(), SIGINT);
    EXPECT_TRUE(read_byte(report[0])) << "the program's handler ran";
    close(report[0]);
    ASSERT_TRUE(p.wait_echo(false)) << "echo off again once the handler returned";
    p.type("pw\r");
    EXPECT_EQ(exit_code(p.wait()), 0);
    EXPECT_EQ(p.result(), "2:pw|handler echo=1");
    EXPECT_TRUE(same_settings(p.before(), p.now()));
    EXPECT_EQ(p.shown(), std::string(kPrompt) + "\r\n");
}

TEST(PasswordPrompt, SuspendRestoresEchoAndResumeTurnsItOffAgain) {
    Prompt p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.wait_echo(false));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(p.type_and_wait_read("a"));
        kill(p.pid(), SIGTSTP);
        int status = p.wait(/*stopped=*/true);
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
        EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
        EXPECT_TRUE(same_settings(p.before(), p.now())) << "the shell gets the terminal as it was";
        kill(p.pid(), SIGCONT);
        ASSERT_TRUE(p.wait_echo(false)) << "echo off again after resume";
    }
    p.type("c\r");
    EXPECT_EQ(exit_code(p.wait()), 0);
    EXPECT_EQ(p.result(), "3:aac") << "the read went on";
    EXPECT_TRUE(same_settings(p.before(), p.now()));
    EXPECT_EQ(p.shown(), std::string(kPrompt) + "\r\n");
}

TEST(PasswordPrompt, SuspendThatTheProgramIgnoresIsIgnored) {
    Prompt p(64, [] { signal(SIGTSTP, SIG_IGN); });
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.wait_echo(false));
    ASSERT_TRUE(p.wait_until([&] { return blocked_reading_input(p.pid()); }));
    long long reads = io_count(p.pid(), "syscr");
    kill(p.pid(), SIGTSTP);
    // The signal broke into the read, and the child is reading again.
    ASSERT_TRUE(p.wait_until([&] { return io_count(p.pid(), "syscr") > reads && blocked_reading_input(p.pid()); }));
    int status = 0;
    EXPECT_EQ(waitpid(p.pid(), &status, WNOHANG | WUNTRACED), 0) << "not stopped";
    EXPECT_EQ(p.now().c_lflag & ECHO, 0u) << "echo stays off";
    p.type("ok\r");
    EXPECT_EQ(exit_code(p.wait()), 0);
    EXPECT_EQ(p.result(), "2:ok");
}

}  // namespace
