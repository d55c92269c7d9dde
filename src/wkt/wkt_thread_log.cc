// wkt_thread_log.cc - one log per thread and the shared server log.
//
// A server that runs a thread per connection names a base for per-thread
// log files; each thread that writes gets a file of its own, named by the
// base, "-" and a unique string, on its first line and closed when it
// ends, so that the lines of concurrent connections never interleave.
// Stream mode plugs the thread's stream into the operating-system layer as
// its output procedure, so that all debug output of the library lands
// there with the layer's stamps; Unix I/O mode writes whole lines with one
// write each and stamps them "hh:mm:ss.cc: " itself.
//
// The log directory may be shared with other users: a thread's file is
// opened close-on-exec and never through a symbolic link at its last name,
// as the layer opens its own output files.
//
// Lines that concern the process as a whole, and the failures to open a
// thread's file, go to the server log: the operating-system layer's own
// output stream, taken once, whose lines are serialised by
// wkt_server_output_mutex.
//
// Interface (vorl/wkt_log.h): wkt_write_thread_output_init,
// wkt_write_thread_unix_init, wkt_thread_output_file,
// wkt_write_thread_output_file, wkt_write_server_output_init,
// wkt_write_server_output_file, wkt_write_server_output_nil,
// wkt_disconnect, wkt_data_set, wkt_data_get, wkt_data_destruct.
// Diagnostics, on the server log: "Cannot create log file; discarding
// log", "Cannot set thread log file to null" (each with the error line),
// "Can't create log file '<name>': <error>", "Malloc failure; discarding
// log".
#include "vorl/wkt_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "vorl/enqueue/settings.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/names.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

vstring wkt_thread_log_file_name;
boolean wkt_unixio_mode = FALSE;
FILE *wkt_server_output_file = nullptr;
OS_MUTEX wkt_server_output_mutex;

namespace {

constexpr int kLongestLine = 253;
constexpr int kLongestPath = 251;

p_thread_key_t context_key;
int key_status = -1;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

// Set while the thread-end destructor runs: the key's value is gone then.
thread_local bool thread_ending = false;
// Set while the calling thread opens its log stream.
thread_local bool opening_stream = false;

void make_key() { key_status = p_thread_key_create(&context_key, wkt_data_destruct); }

int ensure_key() {
    pthread_once(&key_once, make_key);
    return key_status;
}

void set_base_name(const vstring *file_name) {
    vstring &base = wkt_thread_log_file_name;
    base.length = file_name == nullptr ? 0 : std::clamp(file_name->length, 0, VSTRING_CAPACITY);
    if (base.length > 0) memcpy(base.body, file_name->body, static_cast<size_t>(base.length));
    base.body[base.length] = '\0';
}

// The calling thread's context, made when it has none; null when it
// cannot be had.
wkt_thread_context *thread_context() {
    wkt_thread_context *context = nullptr;
    if (wkt_data_get(&context) != 0) return nullptr;
    if (context != nullptr) return context;
    context = static_cast<wkt_thread_context *>(malloc(sizeof *context));
    if (context == nullptr) return nullptr;
    context->rundown = wkt_disconnect;
    context->output_file = nullptr;
    context->output_fd = -1;
    if (wkt_data_set(&context) != 0) {
        free(context);
        return nullptr;
    }
    return context;
}

// Opens a new file for the calling thread: the base, "-" and a unique
// string, translated as a logical name.  The descriptor, or -1 with errno;
// *path gets the translated name.
int open_thread_file(std::string *path) {
    vstring name = wkt_thread_log_file_name;
    name.body[name.length] = '\0';
    catvstrings(&name, "-");
    catuniquestring(&name);
    vstring translated;
    resolve(&translated, &name, !os_environment_trusted() || os_environment.process_privileges != 0, FALSE);
    path->assign(translated.body, static_cast<size_t>(std::clamp(translated.length, 0, kLongestPath)));
    os_lock_file_mutex();
    const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int error = errno;
    os_unlock_file_mutex();
    errno = error;
    return fd;
}

// Opens the stream of the thread's log, or the null device when the file
// cannot be made.
FILE *open_thread_stream() {
    std::string path;
    const int fd = open_thread_file(&path);
    FILE *stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) close(fd);
        wkt_write_server_message(TRUE, "Cannot create log file; discarding log");
        os_lock_file_mutex();
        stream = fopen("/dev/null", "we");
        os_unlock_file_mutex();
        if (stream == nullptr) {
            wkt_write_server_message(TRUE, "Cannot set thread log file to null");
            return nullptr;
        }
    }
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

bool has_flag(const int32_t *flags, int32_t flag) { return flags != nullptr && (*flags & flag) != 0; }

std::string_view text_of(const vstring *line) {
    if (line == nullptr) return {};
    return {line->body, static_cast<size_t>(std::clamp(line->length, 0, kLongestLine))};
}

// Stamp, text and line end as the flags ask, as one piece of the stream.
void write_stream_line(FILE *stream, const vstring *line, const int32_t *flags) {
    if (stream == nullptr) return;
    const int saved = errno;
    const std::string_view text = text_of(line);
    flockfile(stream);
    if (!has_flag(flags, WKT_LINE_NO_STAMP)) os_write_datetime(stream, FALSE);
    if (!text.empty()) (void)fwrite(text.data(), 1, text.size(), stream);
    if (!has_flag(flags, WKT_LINE_NO_END)) (void)fputc('\n', stream);
    funlockfile(stream);
    errno = saved;
}

// Unix I/O mode: the line, stamped with the local time, in one write.
int32_t write_unix_line(wkt_thread_context *context, const vstring *line, const int32_t *flags) {
    if (context->output_fd < 0) {
        if (wkt_thread_log_file_name.length <= 0) return 0;
        std::string path;
        context->output_fd = open_thread_file(&path);
        if (context->output_fd < 0) {
            wkt_write_server_message(FALSE, "Can't create log file '%s': %m", path.c_str());
            return 0;
        }
    }
    std::string out;
    if (!has_flag(flags, WKT_LINE_NO_STAMP)) {
        timespec now;
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
        tm local;
        if (localtime_r(&now.tv_sec, &local) == nullptr) return 0;
        char stamp[32];
        snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%02d: ", local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(now.tv_nsec / 10000000));
        out = stamp;
    }
    // The whole line, its end included, is at most 253 characters.
    const bool end = !has_flag(flags, WKT_LINE_NO_END);
    const size_t room = kLongestLine - out.size() - (end ? 1 : 0);
    out.append(text_of(line).substr(0, room));
    if (end) out += '\n';
    return static_cast<int32_t>(write(context->output_fd, out.data(), out.size()));
}

}  // namespace

extern "C" {

void wkt_write_thread_output_init(const vstring *file_name) {
    set_base_name(file_name);
    os_environment.output_proc = wkt_thread_output_file;
}

void wkt_write_thread_unix_init(const vstring *file_name) {
    set_base_name(file_name);
    wkt_unixio_mode = TRUE;
}

FILE *wkt_thread_output_file(void) {
    // A debug line written while the thread's file is being opened (the
    // tailor file read by the translation may trace) finds no stream here.
    if (opening_stream) return nullptr;
    wkt_thread_context *context = thread_context();
    if (context == nullptr) return nullptr;
    if (context->output_file == nullptr) {
        opening_stream = true;
        context->output_file = open_thread_stream();
        opening_stream = false;
    }
    return context->output_file;
}

int32_t wkt_write_thread_output_file(const vstring *line, const int32_t *flags) {
    if (!wkt_unixio_mode) {
        write_stream_line(os_output_file(), line, flags);
        return 0;
    }
    const int saved = errno;
    wkt_thread_context *context = thread_context();
    int32_t result = 0;
    if (context == nullptr) {
        wkt_write_server_message(FALSE, "Malloc failure; discarding log");
    } else {
        result = write_unix_line(context, line, flags);
    }
    errno = saved;
    return result;
}

FILE *wkt_write_server_output_init(void) {
    if (os_environment.output_proc != nullptr) {
        static const char kText[] = "The server log is bound after an output procedure was plugged";
        mm_abort_program_int(nullptr, kText, sizeof kText - 1, 0);
    }
    os_lock_mutex(&wkt_server_output_mutex);
    if (wkt_server_output_file == nullptr) {
        os_insure_open_output();
        wkt_server_output_file = os_environment.output_file;
    }
    FILE *stream = wkt_server_output_file;
    os_unlock_mutex(&wkt_server_output_mutex);
    return stream;
}

void wkt_write_server_output_file(const vstring *line, const int32_t *flags) {
    os_lock_mutex(&wkt_server_output_mutex);
    if (wkt_server_output_file == nullptr) {
        os_insure_open_output();
        wkt_server_output_file = os_environment.output_file;
    }
    write_stream_line(wkt_server_output_file, line, flags);
    if (wkt_server_output_file != nullptr) fflush(wkt_server_output_file);
    os_unlock_mutex(&wkt_server_output_mutex);
}

void wkt_write_server_output_nil(void) {
    os_lock_mutex(&wkt_server_output_mutex);
    FILE *stream = wkt_server_output_file;
    wkt_server_output_file = nullptr;
    if (stream != nullptr && os_environment.output_file == stream) os_environment.output_file = nullptr;
    os_unlock_mutex(&wkt_server_output_mutex);
    os_close_file(stream);
}

void wkt_disconnect(wkt_thread_context **context) {
    if (context == nullptr || *context == nullptr) return;
    wkt_thread_context *c = *context;
    os_close_file(c->output_file);
    if (c->output_fd >= 0) close(c->output_fd);
    free(c);
    *context = nullptr;
    if (!thread_ending && ensure_key() == 0) p_thread_setspecific(context_key, nullptr);
}

int wkt_data_set(wkt_thread_context **context) {
    if (const int status = ensure_key()) return status;
    return p_thread_setspecific(context_key, context != nullptr ? *context : nullptr);
}

int wkt_data_get(wkt_thread_context **context) {
    if (const int status = ensure_key()) return status;
    if (context != nullptr) *context = static_cast<wkt_thread_context *>(p_thread_getspecific(context_key));
    return 0;
}

void wkt_data_destruct(void *context) {
    auto *c = static_cast<wkt_thread_context *>(context);
    if (c == nullptr || c->rundown == nullptr) return;
    thread_ending = true;
    c->rundown(&c);
    thread_ending = false;
}

}  // extern "C"
