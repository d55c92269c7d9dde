// message_log_files_test.cc - the message log's files: one write(2) per
// line as strace(1) shows it, whole lines from four processes of eight
// threads each, the privileged opener (doing the work, declining, without
// its closing routine) and the result of closing the logs.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/log_kit.h"
#include "support/debug_capture.h"
#include "support/posix_mutexes.h"
#include "support/traced_child.h"
#include "vorl/os/environment.h"

namespace {

using logkit::Call;
using logkit::LogFileCase;
using logkit::Ops;
using logkit::Settings;

struct MessageLogFiles : LogFileCase {};

// A header whose Subject names the writer and is padded to length.
std::string tagged_subject(const std::string &tag, size_t length) {
    // The dash ends the tag, and the four-process case cuts the tag out again at the first dash,
    // so a tag must not contain one.
    std::string s = "Subject: " + tag + "-";
    // Tag "0.0.0" with length 100 gives the 15 characters "Subject: 0.0.0-" and 85 of "x". Without
    // the test a length below the prefix would wrap the unsigned subtraction; as it is, the
    // subject simply stays longer than asked.
    if (s.size() < length) s += std::string(length - s.size(), 'x');
    return s;
}

// One operation: two entries and a header of one long line.
bool write_operation(const std::string &tag, size_t subject_length) {
    TestHeader h;
    logkit::push_header(h, tagged_subject(tag, subject_length) + "\n");
    Ops ops;
    // Two entries here and one header line above make three lines per operation. The record counts
    // of 3, 6, 9 and 1152 in the cases below all rest on that.
    ops.add("tcp_local", "l", 'E', "a@x.example", tag + "@y.example", "");
    ops.add("tcp_local", "l", 'E', "a@x.example", tag + "@z.example", "");
    Call call;
    call.header = h;
    return call.make(ops) != 0;
}

TEST_F(MessageLogFiles, EachLineIsOneWriteOnTheAppendDescriptor) {
    const std::string strace = vorl::test::find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace (Debian package strace)");
    const std::string trace = dir.file("strace.log");
    int status = 0;
    // The lambda runs in the traced process, so its result comes back only as the exit status: 2
    // when either operation failed. The first subject of 8000 characters makes a line that a small
    // stdio buffer would have split into several writes.
    const bool traced = vorl::test::run_traced(
        strace, "trace=write,writev,pwrite64", trace,
        [] { return write_operation("one", 8000) && write_operation("two", 100) ? 0 : 2; }, &status);
    ASSERT_TRUE(traced);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The results of the calls on the log, in order, against the lines.
    const std::string canonical = std::filesystem::canonical(path).string();
    // Takes a traced line apart into call name, descriptor, the path behind the descriptor and the
    // result. From "812 write(5</tmp/m.log>, ...) = 8027" it keeps "write", the path and 8027; the
    // leading process id is optional.
    const std::regex call(R"(^(?:\d+ +)?(\w+)\((\d+)<([^>]*)>.*\) += (-?\d+))");
    std::vector<long> writes;
    std::istringstream in(vorl::test::read_file(trace));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // The path in the trace is the resolved one, hence the comparison with the canonical path.
        // Writes to other files, such as test output, drop out here.
        if (std::regex_search(l, m, call) && m[3] == canonical) {
            // writev and pwrite64 are traced as well, so that a log line sent by either of them
            // fails here instead of going unseen.
            EXPECT_EQ(m[1], "write") << l;
            writes.push_back(std::stol(m[4]));
        }
    }
    // getline strips the newline, so one is added back to get the number of bytes that a single
    // write of the line must return.
    std::vector<long> lines;
    std::istringstream file(text());
    for (std::string l; std::getline(file, l);) lines.push_back(static_cast<long>(l.size()) + 1);
    EXPECT_EQ(lines.size(), 6u);
    // Comparing both sequences element by element catches a line split over two writes (an extra
    // element), two lines joined in one (a missing element) and a short write (a different
    // number).
    EXPECT_EQ(writes, lines);
    // Index 2 is the header line of the first operation, after its two entries. It has the
    // subject's 8000 characters and the prefix on top.
    EXPECT_GT(lines.at(2), 8000);
}

TEST_F(MessageLogFiles, FourProcessesOfEightThreadsLeaveEveryLineWhole) {
    vorl::test::posix_mutexes::plug();
    int32_t status = 0;
    // Called once before the fork, so that the four children start from the same initialised
    // state. The result is ignored, as this case needs only the lines and no counters.
    log_init(FALSE, 0, &status);
    constexpr int processes = 4, threads = 8, operations = 12;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        // The threads are started inside the child because fork copies only the calling thread.
        if (pid == 0) {
            std::vector<std::thread> workers;
            std::atomic<bool> ok{true};
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    for (int i = 0; i < operations; ++i) {
                        const std::string tag = std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(i);
                        // Spreads the subject lengths over 100 to 8099, so that short and long
                        // lines compete. For p 3, t 7 and i 11 the sum is 11559, the remainder
                        // 3559 and the length 3659. The check further down repeats this formula,
                        // and both must change together.
                        if (!write_operation(tag, 100 + (static_cast<size_t>(p * 977 + t * 131 + i * 701) % 8000)))
                            ok = false;
                    }
                });
            // The workers hold references to ok and to p, so they must have ended before ok is
            // read and the process leaves.
            for (auto &w : workers) w.join();
            // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
            // parent, and keeps the child from running on into the remaining tests.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    vorl::test::posix_mutexes::unplug();

    const auto records = logkit::grammar(path, Settings{});
    // 4 processes, 8 threads and 12 operations make 384 operations and 1152 records. The grammar
    // has to read each of them, so a torn line shows here or in the text comparison below.
    ASSERT_EQ(records.size(), static_cast<size_t>(processes * threads * operations * 3));
    std::set<std::string> headers;
    for (const auto &r : records)
        if (r.at("kind") == "header") {
            const std::string &t = r.at("text");
            // "Subject: " is 9 characters long. In "Subject: 2.5.11-xxx" the dash is at 15, which
            // leaves the six characters "2.5.11".
            const std::string tag = t.substr(9, t.find('-') - 9);
            // Reads a single digit, and the substr(2) below relies on the same width, so the
            // number of processes must stay at ten or fewer.
            const int p = tag[0] - '0';
            // stoi stops at the next dot: "5.11" gives 5.
            const int th = std::stoi(tag.substr(2));
            const int i = std::stoi(tag.substr(tag.rfind('.') + 1));
            // Rebuilding the whole subject from its own tag proves that no byte of another writer
            // got into the line and that none was lost.
            EXPECT_EQ(t, tagged_subject(tag, 100 + (static_cast<size_t>(p * 977 + th * 131 + i * 701) % 8000)));
            headers.insert(tag);
        }
    // A set drops duplicates, so this count is reached only if each operation left its own header.
    EXPECT_EQ(headers.size(), static_cast<size_t>(processes * threads * operations));
}

TEST(MessageLogInit, CreatesTheFourMutexesAndFindsNoCounterSectionsToAttach) {
    // Sections are keyed by the low bits of their key files' inodes, so the
    // case waits out the shared-memory cases that create sections.
    const std::string lock = std::string(VORL_BINARY_DIR) + "/share_tests.lock";
    const int serial = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(serial, 0);
    // Blocks until the other holder is done. The lock belongs to the open descriptor and goes with
    // the close at the end of the case.
    ASSERT_EQ(flock(serial, LOCK_EX), 0);
    // The order counts: the list is compared element by element with the mutexes created, so it
    // also states the sequence in which log_init creates them.
    OS_MUTEX *const mutexes[] = {&log_mutex, &log_sequence_mutex, &log_header_option_mutex, &log_init_mutex};
    // Clears the marks that earlier cases in this process may have left, so that log_init finds
    // all four still to be created.
    for (OS_MUTEX *m : mutexes) m->init = 0;
    vorl::test::posix_mutexes::plug();
    int32_t status = 0;
    EXPECT_FALSE(log_init(FALSE, 0, &status));
    EXPECT_EQ(status, ENOENT);  // no section: counting stays off
    EXPECT_EQ(vorl::test::posix_mutexes::created, std::vector<OS_MUTEX *>(std::begin(mutexes), std::end(mutexes)));
    vorl::test::posix_mutexes::unplug();
    close(serial);
}

// The privileged opener's image in place of the one the tailor names.
void use_opener(const char *image) {
    // Must run before the child's first log operation: once the library has been loaded, a new
    // file in its place no longer decides which routines are called.
    std::filesystem::copy_file(image, logkit::installation().root() + "/priv_opener.so",
                               std::filesystem::copy_options::overwrite_existing);
}

int32_t opener_count(const char *name) {
    // RTLD_NOLOAD yields a handle only for a library already in the process, so the counter comes
    // from the instance the log uses and asking never loads it. A result of -1 means not loaded,
    // or no such symbol.
    void *h = dlopen((logkit::installation().root() + "/priv_opener.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto *n = h != nullptr ? static_cast<int32_t *>(dlsym(h, name)) : nullptr;
    return n != nullptr ? *n : -1;
}

// Each variant runs in a child, whose resolution starts unset.
TEST_F(MessageLogFiles, ThePrivilegedOpenerOpensAndClosesTheLog) {
    const std::string priv = dir.file("priv.log");
    setenv("VORL_TEST_PRIV_LOG", priv.c_str(), 1);
    const int code = vorl::test::in_child([&] {
        use_opener(VORL_PRIV_OPENER_FULL);
        // Set in the child only, so the parent's environment is left as it was. The distinct
        // return codes tell which step failed.
        os_environment.protect_on = TRUE;
        if (!write_operation("a", 50) || !write_operation("b", 50)) return 1;
        // Two operations but one open: the log stays open between calls until log_close_log.
        if (opener_count("priv_open_calls") != 1) return 2;
        if (!log_close_log() || opener_count("priv_close_calls") != 1) return 3;
        if (!write_operation("c", 50) || opener_count("priv_open_calls") != 2) return 4;
        log_close_log();
        return 0;
    });
    EXPECT_EQ(code, 0);
    // Three operations of three lines each, all in the opener's file; the ordinary log stays
    // empty.
    EXPECT_EQ(logkit::grammar(priv, Settings{}).size(), 9u);
    EXPECT_EQ(text(), "");
    unsetenv("VORL_TEST_PRIV_LOG");
}

TEST_F(MessageLogFiles, ADecliningOpenerLeavesTheWorkToTheLibrary) {
    const int code = vorl::test::in_child([&] {
        use_opener(VORL_PRIV_OPENER_DECLINE);
        os_environment.protect_on = TRUE;
        if (!write_operation("a", 50)) return 1;
        if (!log_close_log()) return 2;
        // Both routines were called once and declined, yet the write and the close succeeded, so
        // the library did the work itself, in the ordinary log.
        if (opener_count("priv_open_calls") != 1 || opener_count("priv_close_calls") != 1) return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(logkit::grammar(path, Settings{}).size(), 3u);
}

TEST_F(MessageLogFiles, AMissingClosingRoutineIsResolvedOnceAndTheLibraryCloses) {
    const std::string priv = dir.file("priv.log");
    setenv("VORL_TEST_PRIV_LOG", priv.c_str(), 1);
    vorl::test::debug_capture debug;
    const int code = vorl::test::in_child([&] {
        use_opener(VORL_PRIV_OPENER_OPEN_ONLY);
        os_environment.protect_on = TRUE;
        os_environment.debug = TRUE;
        // Two rounds are needed to show that the failed lookup is remembered: the second close
        // must not search for the routine again.
        for (int round = 0; round < 2; ++round) {
            if (!write_operation("r" + std::to_string(round), 50)) return 1;
            if (!log_close_log()) return 2;
        }
        // Writes out the buffered debug text before the child ends; the parent counts the messages
        // in it.
        fflush(os_environment.output_file);
        return opener_count("priv_open_calls") == 2 ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    const std::string d = debug.text();
    size_t failed = 0;
    for (size_t at = d.find("dlsym failed"); at != std::string::npos; at = d.find("dlsym failed", at + 1)) ++failed;
    EXPECT_EQ(failed, 1u) << d;
    EXPECT_EQ(logkit::grammar(priv, Settings{}).size(), 6u);
    unsetenv("VORL_TEST_PRIV_LOG");
}

TEST_F(MessageLogFiles, ClosingGivesTheConnectionLogsResult) {
    const std::string connection = dir.file("connection.log");
    setenv("VORL_PRIMARY_CONNECTION_LOG", connection.c_str(), 1);
    log_debug_control(TRUE);
    vorl::test::debug_capture debug;
    // A failed close of the message log alone: still true.
    ASSERT_TRUE(log_open_log(0));
    ASSERT_TRUE(log_open_log(1));
    // Closes the descriptor underneath the stream, so that the later close of the stream fails
    // with EBADF.
    close(fileno(log_file[0]));
    EXPECT_TRUE(log_close_log());
    EXPECT_FALSE(log_open[0]);
    EXPECT_NE(debug.text().find("\aError closing logfile!\n"), std::string::npos);
    // A failed close of the connection log: false, and both count as closed.
    ASSERT_TRUE(log_open_log(0));
    ASSERT_TRUE(log_open_log(1));
    close(fileno(log_file[1]));
    EXPECT_FALSE(log_close_log());
    EXPECT_FALSE(log_open[1]);
    // With neither log open there is nothing to fail, so the result is true again.
    EXPECT_TRUE(log_close_log());
    // The next entry opens the message log again.
    EXPECT_TRUE(write_operation("again", 50));
    EXPECT_EQ(logkit::grammar(path, Settings{}).size(), 3u);
    unsetenv("VORL_PRIMARY_CONNECTION_LOG");
}

}  // namespace
