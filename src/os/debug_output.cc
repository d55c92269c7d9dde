// debug_output.cc - the debug output stream and the line writers on it.
//
// os_insure_open_output opens os_environment.output_file once per process:
// the file named by the environment variable VORL_OUTPUT (not read when the
// process runs with raised privileges) with "-" and a unique string
// appended, else the null device when output_null is set, else a copy of
// standard output.  The named file is always created new (O_EXCL,
// O_NOFOLLOW, permission 0600, so a planted file or link is never written
// through); when the name exists a new unique string is tried.  The stream
// is unbuffered and standard output and standard error go to it.  When
// nothing can be opened: operator message "Fatal error in
// os_insure_open_output()" and the fatal error exit.
//
// Every writer builds its whole line first and writes it in one call, so
// lines of different threads do not mix inside a line; write errors are
// ignored.  A writer reached while the stream is being opened (the tailor
// file loaded by the opening may trace) finds no stream and writes nothing.

#include "os/debug_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <time.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "os/error_text.h"
#include "os/fatal_exit.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/names.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/util/format.h"
#include "vorl/util/strings.h"

namespace vorl::os {
namespace {

// The process id, read once per process: every log line's prefix names
// it, and the system call is not free.  A child made by fork reads its
// own again.
std::atomic<pid_t> cached_pid{0};

void forget_pid() { cached_pid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t my_pid() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pid); });
    pid_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

namespace {

constexpr const char *month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Tries to create a new name more than once only when the name exists.
constexpr int unique_name_tries = 100;

thread_local bool opening_output = false;

struct opening_guard {
    opening_guard() { opening_output = true; }
    ~opening_guard() { opening_output = false; }
};

// Creates base + "-" + a unique string; null when it cannot.
FILE *create_named_output(const vstring &base) {
    for (int attempt = 0; attempt < unique_name_tries; ++attempt) {
        vstring unique;
        unique.length = 0;
        catuniquestring(&unique);
        std::string path(base.body, static_cast<size_t>(text_length(base)));
        path += '-';
        path.append(unique.body, static_cast<size_t>(text_length(unique)));

        os_lock_file_mutex();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        int error = errno;
        FILE *f = nullptr;
        if (fd >= 0) {
            (void)fchmod(fd, 0600);
            f = fdopen(fd, "w");
            if (f == nullptr) close(fd);
        }
        os_unlock_file_mutex();
        if (f != nullptr) return f;
        if (fd >= 0 || error != EEXIST) return nullptr;
    }
    return nullptr;
}

FILE *open_output_stream() {
    os_init_startup();
    vstring name;
    name.length = 0;
    FILE *f = nullptr;
    if (os_environment_trusted()) {
        vstring variable;
        initstrings(&variable, "VORL_OUTPUT");
        if (os_get_env(&variable, &name) && text_length(name) > 0) f = create_named_output(name);
    }
    if (os_environment.output_null) {
        if (f != nullptr) {
            os_environment.output_null = FALSE;
        } else {
            os_lock_file_mutex();
            f = fopen("/dev/null", "we");
            os_unlock_file_mutex();
        }
    }
    if (f == nullptr) {
        int fd = dup(STDOUT_FILENO);
        if (fd >= 0 && (f = fdopen(fd, "w")) == nullptr) close(fd);
    }
    return f;
}

}  // namespace

std::string debug_stamp(bool timeonly) {
    timespec now;
    tm local;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &local) == nullptr)
        return {};
    char buf[64];
    int n = 0;
    if (!timeonly)
        n = snprintf(buf, sizeof(buf), "%2d-%s-%d ", local.tm_mday, month_names[local.tm_mon % 12],
                     local.tm_year + 1900);
    snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), "%02d:%02d:%02d.%02d: ", local.tm_hour,
             local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 10000000));
    return buf;
}

void write_debug_text(FILE *stream, std::string_view text) {
    if (stream == nullptr || text.empty()) return;
    const int saved = errno;
    (void)fwrite(text.data(), 1, text.size(), stream);
    errno = saved;
}

}  // namespace vorl::os

namespace {

void output_line(std::string_view text, bool timeonly = false) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    std::string line = vorl::os::debug_stamp(timeonly);
    line.append(text);
    line += '\n';
    vorl::os::write_debug_text(stream, line);
}

// Formats into a line of at most 252 characters.
void format_line(vstring *line, const char *format, va_list va) {
    char buf[VSTRING_CAPACITY + 1];
    int outlen = 0;
    (void)vstrprintf(buf, sizeof(buf), &outlen, format, va);
    initstring(line, buf, outlen);
}

}  // namespace

extern "C" {

void os_insure_open_output(void) {
    if (os_environment.output_file != nullptr || vorl::os::opening_output) return;
    FILE *f;
    {
        vorl::os::opening_guard guard;
        f = vorl::os::open_output_stream();
    }
    if (f == nullptr) {
        vstring message;
        initstrings(&message, "Fatal error in os_insure_open_output()");
        os_sndopr(&message, 5);
        vorl::os::fatal_exit(1);
    }
    FILE *expected = nullptr;
    if (!__atomic_compare_exchange_n(&os_environment.output_file, &expected, f, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        fclose(f);  // another thread opened the stream first
        return;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    os_redirect_output(fileno(f));
}

FILE *os_output_file(void) {
    if (os_environment.output_proc != nullptr) {
        if (FILE *f = os_environment.output_proc()) return f;
    }
    os_insure_open_output();
    return os_environment.output_file;
}

void os_write_datetime(FILE *stream, boolean timeonly) {
    vorl::os::write_debug_text(stream, vorl::os::debug_stamp(timeonly != 0));
}

void os_output_message(const vstring *message) {
    if (message == nullptr) return;
    output_line({message->body, static_cast<size_t>(vorl::text_length(*message))});
}

void os_write_message(const char *format, ...) {
    vstring line;
    va_list va;
    va_start(va, format);
    format_line(&line, format, va);
    va_end(va);
    os_output_message(&line);
}

void os_write_error_message(boolean print_errno, const char *format, ...) {
    const int error_number = errno;
    vstring line;
    va_list va;
    va_start(va, format);
    format_line(&line, format, va);
    va_end(va);
    os_output_message(&line);
    if (!print_errno) return;
    if (const char *text = vorl::os::system_error_text(error_number)) {
        initstrings(&line, "          ERRNO Error: ");
        catvstrings(&line, text);
    } else {
        vorl::os::set_no_text_message(&line, error_number);
    }
    os_output_message(&line);
    errno = error_number;
}

void os_write_output_file(const char *text, int32_t length) {
    std::string_view s;
    if (text != nullptr && length > 0) s = {text, static_cast<size_t>(length)};
    if (s.ends_with('\n')) s.remove_suffix(s.ends_with("\r\n") ? 2 : 1);
    output_line(s, true);
}

void os_my_process(vstring *process) {
    if (process == nullptr) return;
    char buf[40];
    snprintf(buf, sizeof(buf), "%x.%x", static_cast<unsigned>(vorl::os::my_pid()),
             static_cast<unsigned>(p_thread_self_id_np()));
    initstrings(process, buf);
}

void os_redirect_output(int32_t descriptor) {
    fflush(stdout);
    fflush(stderr);
    if (descriptor != STDOUT_FILENO) (void)dup2(descriptor, STDOUT_FILENO);
    if (descriptor != STDERR_FILENO) (void)dup2(descriptor, STDERR_FILENO);
}

}  // extern "C"
