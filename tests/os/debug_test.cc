// debug_test.cc - the debug output stream, operator messages, error texts,
// exit, daemon start, timers, the output-flush thread and the fatal exit.
//
// Whatever opens the debug output stream redirects the process's standard
// output, so those cases run in a forked child and the parent reads what
// the child left behind.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/fatal_exit.h"
#include "os/fixed_paths.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/build_config.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/status.h"
#include "vorl/util/debug.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace fs = std::filesystem;
using vorl::test::TempDir;

namespace {

using vorl::test::vs;

// Runs body in a forked child (which ends with status 0 when body returns)
// and returns the child's wait status.
int in_child(const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// A child's environment: no tailor file, debug output named into dir.
void use_debug_file(const TempDir &dir, const char *base = "x") {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, dir.file("no_tailor").c_str());
    setenv("VORL_OUTPUT", dir.file(base).c_str(), 1);
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The date part of a stamp for now, by the C library ("%e" pads the day
// with a blank).
std::string today() {
    time_t t = time(nullptr);
    tm local;
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof(buf), "%e-%b-%Y ", &local);
    return buf;
}

const std::regex date_stamp(R"(^([ 123][0-9]-[A-Z][a-z][a-z]-[0-9]{4} )[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9][0-9]: )");
const std::regex time_stamp(R"(^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9][0-9]: )");

// The text behind a date-and-time stamp; "<no stamp>" when there is none.
std::string after_date_stamp(const std::string &line) {
    std::smatch m;
    if (!std::regex_search(line, m, date_stamp)) return "<no stamp>";
    EXPECT_EQ(m[1].str(), today());
    return m.suffix();
}

std::string after_time_stamp(const std::string &line) {
    std::smatch m;
    if (!std::regex_search(line, m, time_stamp)) return "<no stamp>";
    return m.suffix();
}

TEST(DebugOutput, NamedFileIsNewPrivateAndCarriesEveryWriter) {
    TempDir dir;
    int status = in_child([&] {
        use_debug_file(dir);
        vstring world = vs("world");
        os_write_message("hello %d %v", 5, &world);
        printf("via stdout\n");
        fflush(stdout);
        fprintf(stderr, "via stderr\n");
        os_write_output_file("abc\r\n", 5);
        os_write_output_file("def\n", 4);
        os_write_output_file("jk\r", 3);
        os_write_message("%s", std::string(300, 'a').c_str());
        errno = ENOENT;
        os_write_error_message(TRUE, "open %s failed", "f");
        errno = 9999;
        os_write_error_message(TRUE, "odd");
        debug_write_line("line %s\n", "six");
        bigvstring big;
        biginitstrings(&big, "big");
        debug_write_bigvstring(&big, FALSE);
        debug_write_bigvstring(&big, TRUE);
        debug_output_image_info();
        vstring empty = vs("");
        errno = 2;
        os_exit(0, &empty);
    });
    EXPECT_EQ(exit_code(status), 1);

    auto names = files_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("x-[0-9A-Z]{14}"))) << names[0];
    struct stat st;
    ASSERT_EQ(stat(dir.file(names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    shortvstring ident, date;
    image_info(&ident, &date);
    auto lines = lines_of(vorl::test::read_file(dir.file(names[0])));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(after_date_stamp(lines[0]), "hello 5 world");
    EXPECT_EQ(lines[1], "via stdout");
    EXPECT_EQ(lines[2], "via stderr");
    EXPECT_EQ(after_time_stamp(lines[3]), "abc");
    EXPECT_EQ(after_time_stamp(lines[4]), "def");
    EXPECT_EQ(after_time_stamp(lines[5]), "jk\r");
    EXPECT_EQ(after_date_stamp(lines[6]), std::string(252, 'a'));
    EXPECT_EQ(after_date_stamp(lines[7]), "open f failed");
    EXPECT_EQ(after_date_stamp(lines[8]), std::string("          ERRNO Error: ") + strerror(ENOENT));
    EXPECT_EQ(after_date_stamp(lines[9]), "odd");
    EXPECT_EQ(after_date_stamp(lines[10]), "(No formatted text for errno = 9999)");
    EXPECT_EQ(after_date_stamp(lines[11]), "line six");
    EXPECT_EQ(lines[12], "big");
    EXPECT_EQ(after_date_stamp(lines[13]), "big");
    EXPECT_EQ(after_date_stamp(lines[14]), "VORL shared library version " + std::string(ident.body, ident.length) +
                                               " linked " + std::string(date.body, date.length));
    EXPECT_EQ(after_date_stamp(lines[15]), "Exit code = 0 (2) - ");
    EXPECT_EQ(lines[16], "");
}

TEST(DebugOutput, ExitTextFallsBackToTheStatusText) {
    struct Case {
        int32_t code;
        const char *reason;  // null: no reason at all
        std::string text;
    } cases[] = {
        {VORL__NO, nullptr, VORLerrorToText(VORL__NO)},
        {VORL__NO, "", VORLerrorToText(VORL__NO)},
        {VORL__NO, "going down", "going down"},
        {0, nullptr, ""},
    };
    for (const Case &c : cases) {
        TempDir dir;
        int status = in_child([&] {
            use_debug_file(dir);
            vstring reason = vs(c.reason ? c.reason : "");
            errno = 0;
            os_exit(c.code, c.reason ? &reason : nullptr);
        });
        EXPECT_EQ(exit_code(status), 1);
        auto names = files_in(dir.path());
        ASSERT_EQ(names.size(), 1u);
        auto lines = lines_of(vorl::test::read_file(dir.file(names[0])));
        ASSERT_FALSE(lines.empty());
        std::string want = "Exit code = " + std::to_string(c.code) + " (0) - " + c.text;
        EXPECT_EQ(after_date_stamp(lines[0]), want.substr(0, 252));
    }
}

bool same_device(int fd, const char *path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

TEST(DebugOutput, NullDeviceUnlessAFileIsNamed) {
    TempDir dir;
    EXPECT_EQ(exit_code(in_child([&] {
                  use_debug_file(dir);
                  unsetenv("VORL_OUTPUT");
                  os_environment.output_null = TRUE;
                  FILE *f = os_output_file();
                  if (f == nullptr || !same_device(fileno(f), "/dev/null")) _exit(2);
                  if (!same_device(STDOUT_FILENO, "/dev/null") || !same_device(STDERR_FILENO, "/dev/null")) _exit(3);
              })),
              0);
    EXPECT_EQ(exit_code(in_child([&] {
                  use_debug_file(dir);
                  os_environment.output_null = TRUE;
                  os_write_message("named");
                  if (os_environment.output_null) _exit(2);
              })),
              0);
    ASSERT_EQ(files_in(dir.path()).size(), 1u);
}

TEST(DebugOutput, FallsBackToACopyOfStandardOutput) {
    TempDir dir;
    std::string out = dir.file("stdout");
    EXPECT_EQ(exit_code(in_child([&] {
                  use_debug_file(dir);
                  setenv("VORL_OUTPUT", dir.file("missing/x").c_str(), 1);  // cannot be created
                  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  dup2(fd, STDOUT_FILENO);
                  close(fd);
                  os_write_message("to standard output");
              })),
              0);
    auto lines = lines_of(vorl::test::read_file(out));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_date_stamp(lines[0]), "to standard output");
}

TEST(DebugOutput, EnvironmentIsIgnoredWhenPrivileged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take a differing real user id";
    TempDir dir;
    std::string out = dir.file("stdout");
    EXPECT_EQ(exit_code(in_child([&] {
                  use_debug_file(dir);
                  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  dup2(fd, STDOUT_FILENO);
                  close(fd);
                  if (setresuid(65534, 0, 0) != 0) _exit(2);  // real user differs from effective
                  os_write_message("not into VORL_OUTPUT");
              })),
              0);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"stdout"});
    EXPECT_EQ(after_date_stamp(lines_of(vorl::test::read_file(out)).at(0)), "not into VORL_OUTPUT");
}

TEST(DebugOutput, UnopenableStreamIsFatal) {
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    TempDir dir;
    int status = in_child([&] {
        use_debug_file(dir);
        unsetenv("VORL_OUTPUT");
        close(STDOUT_FILENO);
        os_write_message("lost");
        _exit(0);  // not reached
    });
    EXPECT_EQ(exit_code(status), 1);
    EXPECT_EQ(catcher.next().value_or("<none>"), "<21>%VORL-W-Fatal error in os_insure_open_output()");
}

TEST(DebugOperator, MessagesReachTheSystemLogUnchanged) {
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    vstring empty = vs(""), percent = vs("disk at 100% (%s) %%"), bogus = vs(std::string(252, 'b'));
    bogus.length = 400;  // a length word beyond the capacity reads 252 characters
    os_sndopr(&empty, 3);
    os_sndopr(&percent, 3);
    os_sndopr(&bogus, 15);  // priority keeps its low three bits
    os_syslog(&percent, 0);
    EXPECT_EQ(catcher.next().value_or("<none>"), "<19>%VORL-W-disk at 100% (%s) %%");
    EXPECT_EQ(catcher.next().value_or("<none>"), "<23>%VORL-W-" + std::string(252, 'b'));
    EXPECT_EQ(catcher.next().value_or("<none>"), "<16>%VORL-W-disk at 100% (%s) %%");
}

TEST(DebugOperator, LogLinesGoWithoutThePrefixUpTo8192Characters) {
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    const std::string line = "07-Mar-2006 14:05:09.31 100% %s";
    const std::string longest(8192 + 10, 'l');
    os_syslog_line(line.data(), 0, 6);  // nothing sent
    os_syslog_line(line.data(), static_cast<int32_t>(line.size()), 6);
    os_syslog_line(longest.data(), static_cast<int32_t>(longest.size()), 3);
    os_syslog_line(line.data(), static_cast<int32_t>(line.size()), (4 << 3) | 2);  // a facility of its own
    EXPECT_EQ(catcher.next().value_or("<none>"), "<22>" + line);
    EXPECT_EQ(catcher.next().value_or("<none>"), "<19>" + std::string(8192, 'l'));
    EXPECT_EQ(catcher.next().value_or("<none>"), "<34>" + line);
}

TEST(DebugErrorText, SystemTextsAndFixedTexts) {
    vstring v;
    os_puterrmsg(&v, EACCES);
    EXPECT_EQ(std::string(v.body, v.length), strerror(EACCES));
    os_puterrmsg(&v, 9999);
    EXPECT_EQ(std::string(v.body, v.length), "(No formatted text for errno = 9999)");
    v = vs("open: ");
    caterrormessage(&v, ENOENT, FALSE);
    EXPECT_EQ(std::string(v.body, v.length), std::string("open: ") + strerror(ENOENT));
    v = vs("x=");
    catpascalmessage(&v, -5);
    EXPECT_EQ(std::string(v.body, v.length), "x=Unknown pascal status value -5");
    for (int32_t value : {0, 9, -1, int32_t{VORL__OK}}) EXPECT_EQ(statustoerror(value), 178029882);
    errno = EINTR;
    EXPECT_EQ(os_errno(), EINTR);

    os_my_process(&v);
    char want[64];
    snprintf(want, sizeof(want), "%x.%x", static_cast<unsigned>(getpid()), static_cast<unsigned>(p_thread_self_id_np()));
    EXPECT_EQ(std::string(v.body, v.length), want);
}

TEST(DebugImageInfo, BuildDateHasTheCompilerForm) {
    shortvstring ident, date;
    image_info(&ident, &date);
    EXPECT_GT(ident.length, 0);
    EXPECT_LE(ident.length, 39);
    EXPECT_EQ(ident.body[ident.length], '\0');
    ASSERT_EQ(date.length, 21);
    EXPECT_TRUE(std::regex_match(std::string(date.body, 21),
                                 std::regex(R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9], [A-Z][a-z][a-z] [ 123][0-9] [0-9]{4})")))
        << date.body;
    EXPECT_EQ(date.body[21], '\0');
}

TEST(DebugFatal, RecoveryPointCatchesTheInnermostAndUnwinds) {
    using vorl::os::fatal_exit;
    using vorl::os::with_recovery_point;
    struct Witness {
        int *count;
        ~Witness() { ++*count; }
    };
    int destroyed = 0, code = -1;
    EXPECT_EQ(with_recovery_point(
                  [&] {
                      Witness w{&destroyed};
                      fatal_exit(7);
                  },
                  &code),
              1);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(vorl::os::has_recovery_point());

    int inner = -1;
    EXPECT_EQ(with_recovery_point(
                  [&] {
                      EXPECT_TRUE(vorl::os::has_recovery_point());
                      EXPECT_EQ(with_recovery_point([] { fatal_exit(3); }, &inner), 1);
                  },
                  &code),
              0);
    EXPECT_EQ(inner, 3);
    EXPECT_EQ(code, 0);

    // Another thread has no recovery point of its own: its fatal exit ends
    // the process.
    EXPECT_EQ(exit_code(in_child([] {
                  with_recovery_point([] { std::thread([] { fatal_exit(4); }).join(); });
              })),
              1);
    EXPECT_EQ(exit_code(in_child([] { fatal_exit(0); })), 1);
}

// ---- timers ----

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Polls until the process has the given number of threads (a thread that
// has finished its work may take a moment to be gone).
bool threads_become(int n) {
    for (int i = 0; i < 500 && thread_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count() == n;
}

struct TimerWatch {
    static TimerWatch *current;
    std::mutex m;
    std::condition_variable cv;
    int fired = 0;
    os_timer_control *seen = nullptr;
    int32_t ticker_seen = 1;
    bool other_thread = false;
    std::thread::id test_thread = std::this_thread::get_id();
    std::function<void(os_timer_control *, int)> then;

    TimerWatch() { current = this; }
    ~TimerWatch() { current = nullptr; }

    static void timed_out(os_timer_control *control) {
        TimerWatch &w = *current;
        int n;
        {
            std::lock_guard lock(w.m);
            n = ++w.fired;
            w.seen = control;
            w.ticker_seen = control->ticker;
            w.other_thread = std::this_thread::get_id() != w.test_thread;
        }
        w.cv.notify_all();
        if (w.then) w.then(control, n);
    }

    bool wait_fired(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20 * VORL_TIMER_STEP_SECONDS), [&] { return fired >= n; });
    }
};
TimerWatch *TimerWatch::current = nullptr;

TEST(DebugTimer, FiresOnItsOwnThreadWhenTheTickerRunsOut) {
    TimerWatch w;
    os_timer_control control;
    const int base = thread_count();
    EXPECT_EQ(os_timer_initialize(&control, TimerWatch::timed_out), 1);
    EXPECT_EQ(control.ticker, 0);
    os_timer_set(&control, 2 * VORL_TIMER_STEP_SECONDS);
    ASSERT_TRUE(w.wait_fired(1));
    EXPECT_EQ(w.seen, &control);
    EXPECT_LE(w.ticker_seen, 0);
    EXPECT_TRUE(w.other_thread);
    EXPECT_TRUE(threads_become(base));
    EXPECT_EQ(w.fired, 1);
}

TEST(DebugTimer, ZeroOrLessNeverFiresAndItsThreadEnds) {
    TimerWatch w;
    os_timer_control control;
    const int base = thread_count();
    os_timer_initialize(&control, TimerWatch::timed_out);
    for (int32_t seconds : {0, -5}) {
        os_timer_set(&control, seconds);
        EXPECT_TRUE(threads_become(base));
    }
    EXPECT_EQ(w.fired, 0);
}

TEST(DebugTimer, StopEndsTheThreadBeforeItFires) {
    TimerWatch w;
    os_timer_control control;
    const int base = thread_count();
    os_timer_initialize(&control, TimerWatch::timed_out);
    os_timer_set(&control, 3 * VORL_TIMER_STEP_SECONDS);
    EXPECT_EQ(thread_count(), base + 1);
    os_timer_stop(&control);
    EXPECT_TRUE(threads_become(base));  // no thread left that could fire
    EXPECT_EQ(w.fired, 0);
    os_timer_stop(&control);  // stopping a stopped timer does nothing

    // Setting a running timer again replaces its thread.
    os_timer_set(&control, 100 * VORL_TIMER_STEP_SECONDS);
    os_timer_set(&control, VORL_TIMER_STEP_SECONDS);
    ASSERT_TRUE(w.wait_fired(1));
    EXPECT_TRUE(threads_become(base));
    EXPECT_EQ(w.fired, 1);
}

TEST(DebugTimer, TimedOutMayRearmOrStopItsOwnTimer) {
    TimerWatch w;
    w.then = [](os_timer_control *control, int n) {
        if (n < 3) os_timer_set(control, VORL_TIMER_STEP_SECONDS);
        else os_timer_stop(control);
    };
    os_timer_control control;
    const int base = thread_count();
    os_timer_initialize(&control, TimerWatch::timed_out);
    os_timer_set(&control, VORL_TIMER_STEP_SECONDS);
    ASSERT_TRUE(w.wait_fired(3));
    EXPECT_TRUE(threads_become(base));
    EXPECT_EQ(w.fired, 3);
}

// ---- the output-flush thread ----

option *options_from(const std::string &text) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    option *list = nullptr;
    EXPECT_TRUE(read_options(f, &list, 0));
    fclose(f);
    return list;
}

TEST(DebugFlush, RateZeroStartsNoThreadAndARateFlushesOnce) {
    TempDir dir;
    std::string path = dir.file("out");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IOFBF, 4096);
    os_environment.output_file = f;
    fputs("pending", f);

    option *zero = options_from("VORL_OUTPUT_RATE=0\n");
    const int base = thread_count();
    os_start_output_timer_service(&zero);
    EXPECT_EQ(os_output_rate_delta, 0u);
    EXPECT_EQ(thread_count(), base);
    dispose_options(&zero);

    // No list: not configured.  With no stream open the thread ends at once.
    os_environment.output_file = nullptr;
    os_start_output_timer_service(nullptr);
    EXPECT_EQ(os_output_rate_delta, static_cast<os_system_time>(-1));
    EXPECT_TRUE(threads_become(base));
    os_environment.output_file = f;

    option *one = options_from("VORL_OUTPUT_RATE=1\n");
    os_start_output_timer_service(&one);
    EXPECT_EQ(os_output_rate_delta, 1u);
    dispose_options(&one);
    bool flushed = false;
    for (int i = 0; i < 1000 && !flushed; ++i) {
        flushed = vorl::test::read_file(path) == "pending";
        if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(flushed);
    os_environment.output_file = nullptr;
    fclose(f);
}

// ---- daemon start ----

TEST(DebugDaemon, ChildRunsInANewSessionInTheLogDirectory) {
    vorl::test::Installation inst;
    TempDir results;
    std::string report = results.file("report");
    int status = in_child([&] {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
        if (os_daemon_init() != 0) _exit(9);
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
        mode_t mask = umask(022);
        std::string text = std::to_string(getsid(0) == getpid()) + "\n" + cwd + "\n" + std::to_string(mask) + "\n";
        std::string tmp = report + ".tmp";
        FILE *out = fopen(tmp.c_str(), "w");
        fputs(text.c_str(), out);
        fclose(out);
        rename(tmp.c_str(), report.c_str());
        _exit(0);
    });
    EXPECT_EQ(exit_code(status), 0);  // the parent side ends with status 0
    for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto lines = lines_of(vorl::test::read_file(report));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(fs::canonical(lines[1]), fs::canonical(inst.log()));
    EXPECT_EQ(lines[2], "0");
}

}  // namespace
