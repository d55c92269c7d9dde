// strong_random.cc - the strong random pool and its seeding command.
//
// Interface (vorl/util/random.h): strongrandom, randomseed and the pool
// state md_random_current, md_random_seed, md_random_left.
//
// A refill digests with SHA-1: the boundary counter in octal (advanced
// under md_boundary_mutex), the RFC 822 date and time, the seed, and a
// 32-byte key from the kernel's random source, and puts the 20 raw bytes
// into the pool.  The seed is refreshed by randomseed at the first refill
// and then at every 2049th; the kernel key is drawn again with it and in a
// process that finds itself forked (the pool left by the parent is dropped
// there, so parent and child never hand out the same bytes).  So the pool
// never rests on the counter and the clock alone, even while the seeding
// command fails.
//
// The seeding command runs as "/bin/sh -c COMMAND" in its own process
// group, its standard output on a pipe read in pieces of up to 8192 bytes.
// When it has not finished after seed_command_seconds the whole group is
// killed.  In a privileged process it gets a fixed, clean environment.
//
// Diagnostics (operator messages, priority 4 for the seeding command and 3
// for the kernel source; also debug lines when os_environment.debug is on):
//   "Randomization procedure CMD could not be started"
//   "Randomization procedure CMD exited with status N"
//   "Randomization procedure CMD ended by signal N"
//   "Randomization procedure CMD killed after N seconds"
//   "Randomization procedure CMD wrote nothing"
//   "Kernel random source cannot be read"
#include "vorl/util/random.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "vorl/build_config.h"
#include "vorl/md.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

extern char **environ;

vstring md_random_current{};
vstring md_random_seed{};
int32_t md_random_left = 0;

namespace {

constexpr content_encodings binary_encoding = 21;
constexpr int32_t refills_per_seed = 2048;
constexpr int32_t boundary_wrap = 10000000;
constexpr int seed_command_seconds = VORL_TEST_BUILD ? 2 : 5;
constexpr int seed_failure_priority = 4;
constexpr int kernel_failure_priority = 3;
constexpr char default_command[] = VORL_ROOT_PREFIX "/vorl/bin/randomization.sh";
constexpr int32_t kernel_key_length = 32;

vstring kernel_key{};  // empty until drawn
pid_t pool_pid = 0;    // the process that filled the pool

// The RFC 822 date and time of the second date_second, made once a second:
// making it takes far longer than the digest it is fed to.
vstring date_text{};
time_t date_second = -1;

struct Lock {
    explicit Lock(OS_MUTEX *m) : m_(m) { os_lock_mutex(m_); }
    ~Lock() { os_unlock_mutex(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    OS_MUTEX *m_;
};

void report(int priority, const std::string &text) {
    vstring message;
    initstring(&message, text.data(), static_cast<int32_t>(text.size()));
    os_sndopr(&message, priority);
    if (os_environment.debug) os_write_message("%s", message.body);
}

// Fills kernel_key from getrandom, or /dev/urandom where the call is missing.
bool draw_kernel_key() {
    unsigned char key[kernel_key_length];
    size_t got = 0;
    while (got < sizeof key) {
        const ssize_t n = getrandom(key + got, sizeof key - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    if (got < sizeof key) {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        for (got = 0; fd >= 0 && got < sizeof key;) {
            const ssize_t n = read(fd, key + got, sizeof key - got);
            if (n > 0) got += static_cast<size_t>(n);
            else if (n == 0 || errno != EINTR) break;
        }
        if (fd >= 0) close(fd);
    }
    if (got < sizeof key) {
        report(kernel_failure_priority, "Kernel random source cannot be read");
        return false;
    }
    initstring(&kernel_key, reinterpret_cast<const char *>(key), kernel_key_length);
    explicit_bzero(key, sizeof key);
    return true;
}

// ---- the seeding command ----

struct SeedRun {
    bool started = false;
    bool timed_out = false;
    int status = -1;    // wait status, -1 when not had
    size_t output = 0;  // bytes read
};

std::string seed_command() {
    vstring value;
    if (os_get_tailors("VORL_RANDOMIZATION_PROCEDURE", &value) && value.length > 0)
        return std::string(value.body, static_cast<size_t>(value.length));
    return default_command;
}

pid_t spawn_shell(const std::string &command, int out_fd) {
    static char sh_name[] = "sh", dash_c[] = "-c";
    static char clean_path[] = "PATH=/usr/bin:/bin", clean_shell[] = "SHELL=/bin/sh";
    char *clean_env[] = {clean_path, clean_shell, nullptr};
    std::string text = command;
    char *argv[] = {sh_name, dash_c, text.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    char **envp = os_environment_trusted() ? environ : clean_env;
    if (posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

using Clock = std::chrono::steady_clock;

int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Feeds the command's output to md until end of file or the deadline.
bool read_output(int fd, Clock::time_point deadline, md_type *md, SeedRun *run) {
    bigvstring piece;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, millis_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = read(fd, piece.body, BIGVSTRING_CAPACITY);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        piece.length = static_cast<int32_t>(n);
        md_bigvstring(md, &piece, FALSE);
        run->output += static_cast<size_t>(n);
    }
}

// Reaps the command, killing its process group at the deadline.
void reap(pid_t pid, Clock::time_point deadline, SeedRun *run) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, run->timed_out ? 0 : WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;  // not ours to reap (SIGCHLD ignored)
        if (millis_left(deadline) == 0) {
            run->timed_out = true;
            kill(-pid, SIGKILL);
            continue;
        }
        const timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    run->status = status;
}

SeedRun run_seed_command(const std::string &command, md_type *md) {
    SeedRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    const pid_t pid = spawn_shell(command, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return run;
    }
    run.started = true;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seed_command_seconds);
    if (!read_output(fds[0], deadline, md, &run)) {
        run.timed_out = true;
        kill(-pid, SIGKILL);
    }
    close(fds[0]);
    reap(pid, deadline, &run);
    if (run.timed_out) kill(-pid, SIGKILL);  // whatever of the group is left
    return run;
}

void report_seed_run(const std::string &command, const SeedRun &run) {
    const std::string head = "Randomization procedure " + command;
    if (!run.started) report(seed_failure_priority, head + " could not be started");
    else if (run.timed_out)
        report(seed_failure_priority,
               head + " killed after " + std::to_string(seed_command_seconds) + " seconds");
    else if (run.status >= 0 && WIFSIGNALED(run.status))
        report(seed_failure_priority, head + " ended by signal " + std::to_string(WTERMSIG(run.status)));
    else if (run.status >= 0 && WEXITSTATUS(run.status) != 0)
        report(seed_failure_priority,
               head + " exited with status " + std::to_string(WEXITSTATUS(run.status)));
    else if (run.output == 0)
        report(seed_failure_priority, head + " wrote nothing");
}

// ---- the pool ----

void append_boundary_count(vstring *work) {
    Lock lock(&md_boundary_mutex);
    char digits[16];
    const int n = snprintf(digits, sizeof digits, "%o", static_cast<unsigned>(md_boundary_count));
    catnchar(work, digits, n);
    md_boundary_count = (md_boundary_count < 0 ? 0 : md_boundary_count + 1) % boundary_wrap;
}

void refresh_seed(const vstring &work) {
    md_random_seed.length = 20;
    catvstring(&md_random_seed, &work);
    randomseed(&md_random_seed);
    md_random_left = refills_per_seed;
    draw_kernel_key();  // a failure keeps the previous key
}

void refill() {
    md_type md;
    md_init(&md, sha);
    vstring work;
    work.length = 0;
    append_boundary_count(&work);
    const time_t now = time(nullptr);
    if (now != date_second || date_text.length == 0) {
        date_text.length = 0;
        os_catdatetime(&date_text);
        date_second = now;
    }
    catvstring(&work, &date_text);
    md_vstring(&md, &work, FALSE);
    if (md_random_left <= 0) refresh_seed(work);
    else --md_random_left;
    md_vstring(&md, &md_random_seed, FALSE);
    md_vstring(&md, &kernel_key, FALSE);
    md_encode(&md, binary_encoding, FALSE, &md_random_current);
}

}  // namespace

void strongrandom(vstring *randval, int32_t randlen) {
    if (randval == nullptr) return;
    randval->length = 0;
    Lock lock(&md_random_mutex);
    const pid_t self = getpid();
    if (pool_pid != self) {
        md_random_current.length = 0;
        kernel_key.length = 0;
        pool_pid = self;
    }
    if (kernel_key.length != kernel_key_length && !draw_kernel_key()) return;
    for (int32_t i = 0; i < randlen; ++i) {
        if (md_random_current.length <= 0 || md_random_current.length > VSTRING_CAPACITY) refill();
        if (md_random_current.length <= 0) {  // the digest gave nothing
            randval->length = 0;
            return;
        }
        catchar(randval, md_random_current.body[--md_random_current.length]);
    }
}

int32_t randomseed(vstring *buff) {
    if (buff == nullptr) return -1;
    md_type md;
    md_init(&md, sha);
    md_vstring(&md, buff, FALSE);
    buff->length = 0;
    const std::string command = seed_command();
    const SeedRun run = run_seed_command(command, &md);
    report_seed_run(command, run);
    if (run.output > 0) md_encode(&md, binary_encoding, FALSE, buff);
    explicit_bzero(&md, sizeof md);
    if (run.timed_out || run.status < 0 || !WIFEXITED(run.status)) return -1;
    return WEXITSTATUS(run.status);
}
