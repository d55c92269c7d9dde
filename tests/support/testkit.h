// testkit.h - the test kit shared by every test executable.
//
// TempDir: a throwaway directory under a short temporary path, removed with
// everything in it when the object goes.  Installation: a throwaway
// installation of the system (tailor file, table, queue, log, lock and
// temporary directories; its VORL_CONFIG_DATA names a compiled configuration
// image in the table directory, which only image mode writes).  Peer: a separate program started for a test, with
// a wait until it is ready, a stop by pid and a hard time-out (free_port is
// in support/site_a.h).  VORL_REQUIRE_PEER: with CI=true a missing peer
// fails the test; elsewhere the test is skipped with the reason.
#ifndef VORL_TESTKIT_H
#define VORL_TESTKIT_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/site_a.h"

#include "vorl/util/strings.h"

namespace vorl::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes a file below the directory (creating its folders) and returns its path.
    std::string write(const std::string &name, const std::string &contents) const;

  private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

class Installation {
  public:
    Installation();
    const std::string &root() const { return dir_.path(); }
    std::string table() const { return dir_.file("table"); }
    std::string queue() const { return dir_.file("queue"); }
    std::string log() const { return dir_.file("log"); }
    std::string locks() const { return dir_.file("locks"); }
    std::string tmp() const { return dir_.file("tmp"); }
    // The message store's profile and message roots.
    std::string profiles() const { return dir_.file("mailcrib/profiles"); }
    std::string messages() const { return dir_.file("mailcrib/messages"); }
    std::string tailor_file() const { return dir_.file("etc/vorl_tailor"); }
    // Sets (or adds) a tailor option and rewrites the tailor file.
    void set_tailor(const std::string &name, const std::string &value);
    // Writes a file into the table directory and returns its path.
    std::string write_table(const std::string &name, const std::string &contents) const;
    // Lays the site-a installation out here (support/site_a.h; scale 1, 10
    // or 100 times the option file's lines) and points the library's tailor
    // file at this installation's.
    // The general, reverse and forward databases are written from
    // site-a's general_entries, reverse_entries and forward_entries, the
    // system and personal alias databases from system_alias_entries and
    // personal_alias_entries.
    void lay_site_a(int scale = 1, int ldap_port = 389);
    // Lays site-a out and starts the library's configuration on it
    // (start_configuration: from the text files, or in image mode from the
    // image compiled from them): success, or the start-up's reply text.
    ::testing::AssertionResult start_site_a(int scale = 1, int ldap_port = 389);

  private:
    void write_tailor() const;
    TempDir dir_;
    std::vector<std::pair<std::string, std::string>> tailor_;
};

// One bare installation per process, made by the first call, with the
// library's tailor file pointed at it (for state the library reads once per
// process, such as the queue prefix).
const Installation &process_installation();

// The URL contexts on the free list of a type, in list order.
std::vector<int32_t> url_free_list(int32_t type);

// Starts the library's configuration on the installation laid out: a
// fresh mm_environment, then mm_init; success, or the start-up's reply.
//
// Image mode (the run has VORL_TEST_CONFIG_IMAGE=1 in its environment):
// first the configuration image writer compiles the installation's
// configuration (the tailor file the library reads) into the file that
// VORL_CONFIG_DATA names, then mm_init starts from that image, and a
// start-up that did not map it is a failure.  When the writer fails (a
// configuration that does not start), the image is removed and the
// configuration starts from the text files, so a failing start-up gives
// the same answer in both modes.
::testing::AssertionResult start_configuration();

// True when the run starts configurations from a compiled image (above).
bool config_image_mode();

// Runs the configuration image writer on the tailor file into image;
// success, or the writer's output.
::testing::AssertionResult write_config_image(const std::string &tailor_file, const std::string &image);

class Peer {
  public:
    // Starts argv[0] with the arguments; the child's output goes to log_path
    // when one is given, else to /dev/null.
    explicit Peer(std::vector<std::string> argv, std::string log_path = "");
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Polls ready() until it is true, the child exits or the time-out passes.
    bool wait_ready(const std::function<bool()> &ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a TCP connect to 127.0.0.1:port succeeds.
    bool wait_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM, then SIGKILL after the grace period; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  private:
    pid_t pid_ = -1;
};

// Runs body in a forked child and returns its exit status (-1 when the
// child did not exit normally).
template <class F>
int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A vstring holding s, cut at 252 characters.
inline vstring vs(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// A bigvstring holding s, cut at 8192 characters.
inline bigvstring big(const std::string &s) {
    bigvstring b;
    biginitstring(&b, s.data(), static_cast<int32_t>(s.size()));
    return b;
}

// The text of any counted string.
template <class S>
std::string str(const S &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length));
}

// The standard output of a command without its trailing line ends.
std::string shell_line(const std::string &command);

// Polls ready() until it holds or the time-out passes: the one place where
// a test waits on another process or thread, always for a condition.
bool wait_until(const std::function<bool()> &ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when running under CI (CI=true in the environment).
bool in_ci();

// Finds a program on PATH; empty when absent.
std::string find_program(const std::string &name);

// Runs a shell command and returns its standard output; status receives the
// exit status.
std::string run_command(const std::string &command, int *status = nullptr);

}  // namespace vorl::test

// A missing peer fails the test in CI and skips it elsewhere.
#define VORL_REQUIRE_PEER(available, reason)                         \
    do {                                                             \
        if (!(available)) {                                          \
            if (::vorl::test::in_ci()) FAIL() << "peer missing: " << (reason); \
            GTEST_SKIP() << "peer missing: " << (reason);            \
        }                                                            \
    } while (0)

#endif
