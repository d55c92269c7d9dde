// thread_log_test.cc - per-thread log files in stream and Unix I/O mode,
// the server log, and the message writers' lines, copies and hex dumps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testkit.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/wkt_log.h"

namespace {

using vorl::test::read_file;
using vorl::test::TempDir;

// The unique ending of a log file's name: a hyphen and 14 digits or capitals.
const std::regex kUnique("-[0-9A-Z]{14}$");
// The day may be padded with a blank, and the time ends in hundredths of a second.
const char kDateStamp[] = R"([ 0-9]\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d\.\d\d: )";
const char kTimeStamp[] = R"(\d\d:\d\d:\d\d\.\d\d: )";

// The text is copied without a length check, so it must fit the body of a vstring. Bytes after it
// are zero.
vstring text(const std::string &s) {
    vstring v{};
    v.length = static_cast<int32_t>(s.size());
    memcpy(v.body, s.data(), s.size());
    return v;
}

// Whether line is a date-stamped line whose text matches the pattern rest.
bool stamped(const std::string &line, const std::string &rest) {
    // rest is used as a regular expression, so its special characters keep their meaning; the
    // whole line has to match.
    return std::regex_match(line, std::regex(std::string("^") + kDateStamp + rest + "$"));
}

std::vector<std::string> lines_of(const std::string &all) {
    std::vector<std::string> out;
    std::istringstream in(all);
    // A last line without a newline is counted like the others, so the number of lines does not
    // tell whether the file ended with one.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The files of dir whose names are base, "-" and a unique string.
std::vector<std::string> thread_files(const TempDir &dir, const std::string &base) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.path().c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(base + "-", 0) == 0 && std::regex_search(name, kUnique)) out.push_back(dir.file(name));
        }
        closedir(d);
    }
    // readdir gives names in no fixed order, so they are sorted to make the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// The open flags of a descriptor, as the system shows them.
long open_flags(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    // The flags are printed in octal. They include O_CLOEXEC, which F_GETFL does not report, hence
    // the detour through /proc.
    for (std::string word; in >> word;)
        if (word == "flags:" && in >> word) return std::stol(word, nullptr, 8);
    return -1;
}

std::string target_of(int fd) {
    char path[256];
    // The text has no zero byte at its end, so the string is built from the returned length.
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The errno of a connect refused on the loopback address.
int refused_connect() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size);
    close(listener);  // nothing listens at the port now
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_NE(connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The close below may change errno, so the connect's value is saved and put back: callers rely
    // on finding it there.
    const int error = errno;
    close(sd);
    errno = error;
    return error;
}

// The server log held in a file of the test's directory; the output
// procedure unplugged at the end.
class ThreadLog : public ::testing::Test {
  protected:
    void SetUp() override {
        os_environment.output_file = fopen(server_path_.c_str(), "w");
        ASSERT_NE(os_environment.output_file, nullptr);
        // Unbuffered, so that server_log sees each line in the file as soon as it is written,
        // without a flush.
        setvbuf(os_environment.output_file, nullptr, _IONBF, 0);
    }
    void TearDown() override {
        // The environment is shared by the whole process; a procedure left plugged in would carry
        // the next test's messages into thread logs.
        os_environment.output_proc = nullptr;
        wkt_write_server_output_nil();
    }
    // Everything the server log got.
    std::string server_log() const { return read_file(server_path_); }
    std::string base(const std::string &name) const { return dir_.file(name); }

    TempDir dir_;
    // Must be declared after dir_: members are initialised in order of declaration, and this one
    // is built from it.
    std::string server_path_ = dir_.file("server.log");
};

TEST_F(ThreadLog, EightThreadsWriteEightFilesOfTheirOwn) {
    const vstring name = text(base("thread.log"));
    wkt_write_thread_output_init(&name);
    // The init call plugs this procedure into the environment, which is how os_write_message,
    // knowing nothing of threads, ends up in the calling thread's file.
    EXPECT_EQ(os_environment.output_proc, &wkt_thread_output_file);
    constexpr int kThreads = 8;
    std::latch all_open(kThreads);
    std::vector<long> flags(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            os_write_message("thread %d debug line", i);
            wkt_write_message(nullptr, FALSE, "thread %d message", i);
            // Taken inside the thread, because the procedure returns the file of whoever calls it.
            // Each thread fills its own element, so no lock is needed.
            flags[i] = open_flags(fileno(wkt_thread_output_file()));
            // No thread can end and free its descriptor before the others have opened theirs, so
            // the eight files must truly exist side by side.
            all_open.arrive_and_wait();  // every file open at once
            os_write_message("thread %d last line", i);
        });
    }
    for (auto &t : threads) t.join();

    const auto files = thread_files(dir_, "thread.log");
    ASSERT_EQ(files.size(), 8u);
    std::vector<int> owners;
    const std::regex line_re(std::string("^") + kDateStamp + R"(thread (\d) (debug line|message|last line)$)");
    for (const auto &file : files) {
        SCOPED_TRACE(file);
        const auto lines = lines_of(read_file(file));
        ASSERT_EQ(lines.size(), 3u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, line_re)) << lines[0];
        const std::string owner = m[1];
        owners.push_back(std::stoi(owner));
        for (const auto &line : lines) {
            ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
            EXPECT_EQ(m[1], owner);
        }
    }
    std::sort(owners.begin(), owners.end());
    // Sorted, the owners are 0 to 7 once each: no thread has two files and none shares one.
    EXPECT_EQ(owners, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The log directory may be shared: no descriptor survives an exec, no
    // symbolic link is followed at the last name.
    for (long f : flags) {
        EXPECT_NE(f & O_CLOEXEC, 0) << std::oct << f;
        EXPECT_NE(f & O_NOFOLLOW, 0) << std::oct << f;
    }
    // Nothing was reported here, so no thread had trouble opening its file.
    EXPECT_EQ(server_log(), "");
}

TEST_F(ThreadLog, UnixIoModeStampsCutsAndFlags) {
    const vstring none{};
    // With an empty base name there is no file to open, so the write below drops its line and
    // returns 0.
    wkt_write_thread_unix_init(&none);
    const vstring dropped = text("no base name");
    const int32_t plain = 0;
    EXPECT_EQ(wkt_write_thread_output_file(&dropped, &plain), 0);

    const vstring name = text(base("unix.log"));
    wkt_write_thread_unix_init(&name);
    EXPECT_TRUE(wkt_unixio_mode);
    struct Write {
        int32_t flags;
        std::string text;
        int32_t result;
    };
    const std::string longest(253, 'x');
    // Flag 1 leaves out the stamp and 2 the newline; the result is the number of bytes written. A
    // stamp is 13 characters, so "first" gives 13 + 5 + 1 = 19 and "open" 13 + 4 = 17. A line is
    // cut to 253 bytes with stamp and newline counted in: of 253 x's, 239 remain beside both, 252
    // beside the newline alone and 253 beside neither.
    const Write writes[] = {{0, "first", 19},       {1, "plain", 6},           {2, "open", 17},
                            {3, " joined", 7},      {1, " end", 5},            {0, longest, 253},
                            {1, longest, 253},      {3, longest, 253}};
    std::thread writer([&] {
        for (const auto &w : writes) {
            const vstring line = text(w.text);
            EXPECT_EQ(wkt_write_thread_output_file(&line, &w.flags), w.result) << w.flags << " " << w.text;
        }
    });
    writer.join();
    const auto files = thread_files(dir_, "unix.log");
    ASSERT_EQ(files.size(), 1u);
    const std::string ts = kTimeStamp;
    const std::regex whole("^" + ts + "first\nplain\n" + ts + "open joined end\n" + ts + std::string(239, 'x') +
                           "\n" + std::string(252, 'x') + "\n" + std::string(253, 'x') + "$");
    EXPECT_TRUE(std::regex_match(read_file(files[0]), whole)) << read_file(files[0]);
    EXPECT_EQ(server_log(), "");
}

TEST_F(ThreadLog, UncreatableDirectoryGivesTheNullDeviceAndServerLines) {
    const vstring name = text(base("missing/thread.log"));
    wkt_write_thread_output_init(&name);
    std::string device;
    std::thread writer([&] {
        os_write_message("lost line");
        // The second request for the file gets the null device again and reports nothing more: the
        // server log below holds one pair of lines, not two.
        device = target_of(fileno(wkt_thread_output_file()));
    });
    writer.join();
    EXPECT_EQ(device, "/dev/null");
    const auto lines = lines_of(server_log());
    ASSERT_EQ(lines.size(), 2u) << server_log();
    EXPECT_TRUE(stamped(lines[0], "Cannot create log file; discarding log")) << lines[0];
    EXPECT_TRUE(stamped(lines[1], "          ERRNO Error: No such file or directory")) << lines[1];
}

// Unix I/O mode in a directory that does not exist: every line tried
// fails to open the file, is reported on the server log and dropped,
// while the copy buffer shows what the lines were.
TEST_F(ThreadLog, MessageWritersKeepErrnoAndBoundTheirCopy) {
    const vstring name = text(base("missing/unix.log"));
    wkt_write_thread_unix_init(&name);
    // Filled with X so that a write past the end of the text would leave a trace; untouched_after
    // skips the text and its zero byte and looks at the rest.
    std::vector<char> copy(WKT_MESSAGE_COPY_SIZE, 'X');
    const auto filled = [&] { return std::string(copy.data()); };
    const auto untouched_after = [&](size_t used) {
        return std::all_of(copy.begin() + static_cast<long>(used) + 1, copy.end(), [](char c) { return c == 'X'; });
    };

    ASSERT_EQ(refused_connect(), ECONNREFUSED);
    wkt_write_message(copy.data(), TRUE, "connect to %s failed", "127.0.0.1");
    // Opening the log file failed in between with another error, so errno must have been saved and
    // restored by the writer.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(filled(), "connect to 127.0.0.1 failed    Error: Connection refused");
    const std::regex cannot("^" + std::string(kDateStamp) + "Can't create log file '" + base("missing/unix.log") +
                            "-[0-9A-Z]{14}': No such file or directory$");
    auto lines = lines_of(server_log());
    // One report for the message and one for its error line, as each of them tries to open the
    // file anew.
    ASSERT_EQ(lines.size(), 2u) << server_log();
    for (const auto &line : lines) EXPECT_TRUE(std::regex_match(line, cannot)) << line;

    // The message is cut to 253 characters, the error line behind it.
    std::fill(copy.begin(), copy.end(), 'X');
    // errno still holds the refused connect, as the call before preserved it; that is where the
    // error text of this one comes from.
    wkt_write_message(copy.data(), TRUE, "%s", std::string(300, 'a').c_str());
    const std::string cut = std::string(253, 'a') + "    Error: Connection refused";
    EXPECT_EQ(filled(), cut);
    EXPECT_TRUE(untouched_after(cut.size()));

    // The conditional writer fills the copy and writes nothing.
    std::fill(copy.begin(), copy.end(), 'X');
    wkt_write_message_cond(0, copy.data(), TRUE, "quiet %d", 1);
    EXPECT_EQ(filled(), "quiet 1    Error: Connection refused");
    EXPECT_TRUE(untouched_after(filled().size()));
    // 2 from the first message and 2 from the long one; the conditional writer, called with 0, has
    // added none.
    EXPECT_EQ(lines_of(server_log()).size(), 4u);
    EXPECT_EQ(errno, ECONNREFUSED);

    // A number the system has no text for, which selects the other wording, without the "Error:"
    // prefix.
    errno = 4095;
    wkt_write_message_cond(0, copy.data(), TRUE, "odd");
    EXPECT_EQ(filled(), "odd(No formatted text for errno = 4095)");

    errno = ECONNREFUSED;
    wkt_write_server_message(TRUE, "server %s", "line");
    lines = lines_of(server_log());
    // The 4 reports from before and the two lines written now: the message and its error line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(stamped(lines[4], "server line")) << lines[4];
    EXPECT_TRUE(stamped(lines[5], "          ERRNO Error: Connection refused")) << lines[5];
}

// In the thread's log: the error line as a line of its own after a failed
// connect, and a hex dump of 20 bytes, whose short second line keeps the
// character column of the first.
TEST_F(ThreadLog, ErrorLinesAndHexDumpsInTheThreadLog) {
    const vstring name = text(base("dump.log"));
    wkt_write_thread_output_init(&name);
    std::thread writer([] {
        // Called inside the writer thread because errno belongs to a thread; called outside, its
        // value would not reach the message below.
        refused_connect();
        wkt_write_message(nullptr, TRUE, "connect failed");
        const unsigned char bytes[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                         'K', 'L', 'M', 'N', 'O', 'P', 0x01, 0x80, 'q', 'r'};
        wkt_write_message_hex_dump(bytes, 20, "> ", "Dump of %d bytes", 20);
        wkt_write_message_simple("after the dump");
    });
    writer.join();
    const auto files = thread_files(dir_, "dump.log");
    ASSERT_EQ(files.size(), 1u);
    const auto lines = lines_of(read_file(files[0]));
    // Two lines for the failed connect, a heading, two rows of the dump and the closing message.
    // The rows carry no stamp.
    ASSERT_EQ(lines.size(), 6u) << read_file(files[0]);
    EXPECT_TRUE(stamped(lines[0], "connect failed")) << lines[0];
    EXPECT_TRUE(stamped(lines[1], "    Error: Connection refused")) << lines[1];
    EXPECT_TRUE(stamped(lines[2], "Dump of 20 bytes")) << lines[2];
    EXPECT_EQ(lines[3], "     >  41424344 45464748 494A4B4C 4D4E4F50  ABCDEFGHIJKLMNOP");
    // A full row has four groups of 8 digits with 3 blanks between them, 35 characters. One group
    // takes 8, so 27 blanks bring the characters to the same column. The bytes 0x01 and 0x80 are
    // not printable and show as dots.
    EXPECT_EQ(lines[4], "     >  01807172" + std::string(27, ' ') + "  ..qr");
    EXPECT_TRUE(stamped(lines[5], "after the dump")) << lines[5];
}

TEST_F(ThreadLog, ServerLogBindsToTheLayersStreamUntilAnOutputProcedureIsPlugged) {
    FILE *stream = os_environment.output_file;
    EXPECT_EQ(wkt_write_server_output_init(), stream);
    const vstring line = text("whole line");
    const int32_t plain = 0, bare = WKT_LINE_NO_STAMP | WKT_LINE_NO_END;
    wkt_write_server_output_file(&line, &plain);
    wkt_write_server_output_file(&line, &bare);
    // The first write has stamp and newline; the second, with both flags set, adds the bare text
    // and leaves the line open.
    EXPECT_TRUE(std::regex_match(server_log(), std::regex(std::string("^") + kDateStamp + "whole line\nwhole line$")))
        << server_log();
    // Lets go of the stream in the layer and in the environment alike. TearDown makes the same
    // call again, so it has to work when nothing is bound.
    wkt_write_server_output_nil();
    EXPECT_EQ(wkt_server_output_file, nullptr);
    EXPECT_EQ(os_environment.output_file, nullptr);

    const vstring name = text(base("late.log"));
    wkt_write_thread_output_init(&name);
    // With an output procedure plugged in, the call ends the process with code 1. EXPECT_EXIT runs
    // it in a child, so this process goes on to TearDown.
    EXPECT_EXIT(wkt_write_server_output_init(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
