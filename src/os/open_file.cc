// open_file.cc - opening stream files by logical name, and the stream
// helpers.
//
// os_open_file_crab (short form os_open_file) translates the logical name,
// opens the file with the flags of the open mode (table below), makes a
// stream of it, takes the mode's whole-file record lock and reports the
// modification time and size for the modes that report them.  Results: 1
// opened, 0 no such file or directory, -1 any other failure; the error
// number goes to errno1 (open, stream) or errno2 (lock).  The open itself
// runs with the file mutex held; paths under "/vorl/" are opened, and
// exclusive locks taken, with privileges enabled.
//
// Two rules keep other processes' files whole: a mode that both locks and
// truncates opens without truncating and truncates only once the lock is
// granted, so a refused lock leaves the contents alone; and the scratch
// files of create_temporary, whose names can be foreseen, are created
// exclusively (never through a symbolic link) and made again under a new
// unique name when the name is taken.
//
// Also here: closing (with a flush to disk when mm_fsync is set), deleting
// by name, flushing, rewinding, truncating and appending.  With
// os_environment.debug set, every step traces a stamped line to the debug
// output stream.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

#include "os/error_text.h"
#include "util/vstring_impl.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/names.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr int most_path = 251;
constexpr int scratch_attempts = 100;
constexpr mode_t new_file_permission = 0600;
constexpr std::string_view privileged_prefix = "/vorl/";

enum class Lock { none, shared, exclusive };

// What an open mode does.  truncate: empty the file (at the open when the
// mode takes no lock, else once the lock is granted).
struct ModeRule {
    int flags;
    const char *stream_mode;
    Lock lock;
    bool truncate;
    bool reports_mtime;
    bool reports_size;
};

constexpr int write_new = O_WRONLY | O_CREAT;
constexpr int update_new = O_RDWR | O_CREAT;
constexpr int append_new = O_WRONLY | O_APPEND | O_CREAT;

constexpr ModeRule mode_rules[] = {
    /* read_only */ {O_RDONLY, "r", Lock::shared, false, true, true},
    /* read_exclusive */ {O_RDWR, "r+", Lock::exclusive, false, false, true},
    /* create */ {write_new, "w", Lock::none, true, false, false},
    /* create_stream */ {write_new, "w", Lock::none, true, false, false},
    /* create_exclusive */ {write_new, "w", Lock::exclusive, true, false, false},
    /* create_exclusive_stream */ {update_new, "w", Lock::exclusive, true, false, false},
    /* create_temporary */ {update_new, "w+", Lock::exclusive, false, false, false},
    /* create_unformatted */ {write_new, "w", Lock::none, true, false, false},
    /* append_shared */ {append_new, "a", Lock::none, false, true, false},
    /* append_exclusive */ {append_new, "a", Lock::exclusive, false, true, false},
    /* readdist */ {O_RDONLY, "r", Lock::shared, false, true, true},
    /* replace_exclusive */ {write_new, "w", Lock::exclusive, true, false, false},
    /* replace_exclusive_stream */ {write_new, "w", Lock::exclusive, true, false, false},
    /* readconfig */ {O_RDONLY, "r", Lock::shared, false, true, true},
    /* read_stream */ {O_RDWR, "r+", Lock::none, false, true, false},
    /* create_variable */ {write_new, "w", Lock::none, true, false, false},
    /* create_exclusive_variable */ {update_new, "w", Lock::exclusive, true, false, false},
};
static_assert(sizeof mode_rules / sizeof mode_rules[0] == create_exclusive_variable + 1);

// Holds the file mutex (while os_use_file_mutex is set) for its life.
class FileMutexHold {
  public:
    FileMutexHold() { os_lock_file_mutex(); }
    ~FileMutexHold() { release(); }
    void release() {
        if (held_) os_unlock_file_mutex();
        held_ = false;
    }
    FileMutexHold(const FileMutexHold &) = delete;
    FileMutexHold &operator=(const FileMutexHold &) = delete;

  private:
    bool held_ = true;
};

// Enables privileges for its life when asked to.
class PrivilegeHold {
  public:
    explicit PrivilegeHold(bool wanted) : on_(wanted) {
        if (on_) os_enable_privileges(FALSE);
    }
    ~PrivilegeHold() {
        if (on_) os_disable_privileges();
    }
    PrivilegeHold(const PrivilegeHold &) = delete;
    PrivilegeHold &operator=(const PrivilegeHold &) = delete;

  private:
    bool on_;
};

std::string_view text_of(const vstring &s) { return {s.body, static_cast<size_t>(vorl::text_length(s))}; }

bool is_privileged_path(std::string_view path) { return path.starts_with(privileged_prefix); }

const char *error_text(int error_number) {
    const char *text = vorl::os::system_error_text(error_number);
    return text ? text : "(no text)";
}

void close_stream(FILE *stream) {
    FileMutexHold hold;
    fclose(stream);
}

int32_t not_found_or_failure(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR ? 0 : -1;
}

int32_t blocks_of(off_t size) {
    if (size <= 512) return 1;
    off_t blocks = size / 512;
    return blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
}

// The directory of scratch files, ending with a slash.
std::string scratch_directory() {
    vstring dir;
    if (!os_get_tailors("VORL_SCRATCH", &dir) || vorl::text_length(dir) == 0) return "/tmp/";
    std::string text(text_of(dir));
    if (text.back() != '/') text += '/';
    return text;
}

std::string scratch_name(const std::string &dir) {
    vstring name;
    name.length = 0;
    catuniquestring(&name);
    catvstrings(&name, ".00");
    return (dir + std::string(text_of(name))).substr(0, most_path);
}

// Everything one open needs to know and to report.
struct OpenRequest {
    int32_t mode;
    const ModeRule *rule;
    bool trace;
    bool no_create;
    bool scratch;             // create_temporary without a name: make a scratch file
    std::string scratch_dir;  // translated before the file mutex is taken
    std::string path;
    int32_t *errno1;
    int32_t *errno2;
};

// Opens the descriptor (file mutex held by the caller); -1 with the error
// number in *error_number.
int open_descriptor(OpenRequest &request, int *error_number) {
    int flags = request.rule->flags;
    if (request.no_create) flags &= ~O_CREAT;
    if (request.rule->truncate && request.rule->lock == Lock::none) flags |= O_TRUNC;
    PrivilegeHold privileges(is_privileged_path(request.scratch ? request.scratch_dir : request.path));
    int fd = -1;
    if (!request.scratch) {
        fd = open(request.path.c_str(), flags, new_file_permission);
        *error_number = fd < 0 ? errno : 0;
        return fd;
    }
    *error_number = EEXIST;
    for (int attempt = 0; attempt < scratch_attempts && *error_number == EEXIST; ++attempt) {
        request.path = scratch_name(request.scratch_dir);
        fd = open(request.path.c_str(), flags | O_EXCL | O_NOFOLLOW, new_file_permission);
        *error_number = fd < 0 ? errno : 0;
    }
    return fd;
}

// Opens and makes the stream; 1, or the result of the failure.
int32_t open_stream(OpenRequest &request, FILE **f) {
    if (request.trace) {
        lock_debug_mutex();
        debug_write_line("  Trying to open/create the file \"%.*s\"\n", static_cast<int>(request.path.size()),
                         request.path.data());
        debug_write_line("  os_use_file_mutex: %x\n", static_cast<unsigned>(os_use_file_mutex));
        unlock_debug_mutex();
    }
    FileMutexHold hold;
    int error_number = 0;
    int fd = open_descriptor(request, &error_number);
    if (fd < 0) {
        *request.errno1 = error_number;
        hold.release();
        if (request.trace)
            debug_write_line("  Cannot open() the file \"%s\"; %s (%s=%d).\n", request.path.c_str(),
                             error_text(error_number), "errno", error_number);
        return not_found_or_failure(error_number);
    }
    *f = fdopen(fd, request.rule->stream_mode);
    if (*f == nullptr) {
        error_number = errno;
        *request.errno1 = error_number;
        close(fd);
        hold.release();
        if (request.trace)
            debug_write_line("  Cannot fdopen() the file \"%s\"; %s (%s=%d).\n", request.path.c_str(),
                             error_text(error_number), "errno", error_number);
        return not_found_or_failure(error_number);
    }
    return 1;
}

// Takes the mode's lock and truncates after it; false (stream closed) when
// either fails.
bool lock_stream(OpenRequest &request, FILE **f) {
    int fd = fileno(*f);
    int32_t status = 0, err = 0;
    if (request.rule->lock == Lock::shared) {
        status = os_share_lock(fd, &err);
    } else if (request.rule->lock == Lock::exclusive) {
        vstring name;
        initstring(&name, request.path.data(), static_cast<int32_t>(request.path.size()));
        PrivilegeHold privileges(true);
        status = os_excl_stat_lock(fd, &name, &err);
    }
    if (status != 0) {
        if (request.trace) debug_write_line("  Attempt to lock the file failed.\n");
        *request.errno2 = err;
    } else if (request.rule->truncate && request.rule->lock != Lock::none && ftruncate(fd, 0) != 0) {
        *request.errno1 = errno;
        if (request.trace) debug_write_line("  Cannot truncate the file \"%s\".\n", request.path.c_str());
        status = -1;
    } else {
        return true;
    }
    close_stream(*f);
    *f = nullptr;
    return false;
}

void report(const OpenRequest &request, FILE *f) {
    struct stat st {};
    bool known = fstat(fileno(f), &st) == 0;
    if (request.rule->reports_mtime && known) *request.errno1 = static_cast<int32_t>(st.st_mtime);
    if (request.rule->reports_size) *request.errno2 = known ? blocks_of(st.st_size) : 0;
}

// The environment may name files unless the process is privileged (or,
// for configuration files, has merely set up its privileges).
bool environment_skipped(int32_t mode) {
    if (!os_environment_trusted() || os_environment.process_privileges != 0) return true;
    return mode == readconfig && os_environment.privileges_initialized != 0;
}

std::string translated_path(const vstring &name, bool no_env, bool trace) {
    if (vorl::text_length(name) == 0) return {};
    vstring value;
    resolve(&value, &name, no_env, trace);
    return std::string(text_of(value).substr(0, most_path));
}

}  // namespace

int32_t os_open_file_crab(FILE **f, void **rab, vstring *filename, int32_t mode, int32_t alq, int32_t *errno1,
                          int32_t *errno2) {
    (void)alq;
    int32_t ignored1, ignored2;
    OpenRequest request{};
    request.errno1 = errno1 ? errno1 : &ignored1;
    request.errno2 = errno2 ? errno2 : &ignored2;
    request.trace = os_environment.debug &&
                    ((os_environment.output_proc == nullptr && os_environment.output_file != nullptr) ||
                     rab != nullptr);
    vstring empty{};
    if (filename == nullptr) filename = &empty;
    if (filename->length >= OS_OPEN_NO_CREATE) {
        filename->length -= OS_OPEN_NO_CREATE;
        request.no_create = mode == append_shared || mode == append_exclusive;
    }
    if (request.trace)
        debug_write_line("os_open_file called: filename=\"%.*s\"; mode=%d.\n", vorl::text_length(*filename),
                         filename->body, mode);
    if (rab) *rab = nullptr;
    *request.errno1 = 0;
    *request.errno2 = 0;
    if (f == nullptr) return -1;
    *f = nullptr;
    os_init_startup();
    if (mode < 0 || mode > create_exclusive_variable) {
        if (request.trace)
            debug_write_line("  Unrecognized mode %d passed to os_open_file; this is an internal coding error.\n",
                             mode);
        return -1;
    }
    request.mode = mode;
    request.rule = &mode_rules[mode];
    request.path = translated_path(*filename, environment_skipped(mode), request.trace);
    request.scratch = mode == create_temporary && request.path.empty();
    if (request.scratch) request.scratch_dir = scratch_directory();

    int32_t status = open_stream(request, f);
    if (status != 1) return status;
    if (!lock_stream(request, f)) return -1;
    if (mode == create_temporary) {
        PrivilegeHold privileges(is_privileged_path(request.path));
        unlink(request.path.c_str());
    }
    report(request, *f);
    return 1;
}

int32_t os_open_file(FILE **f, vstring *filename, int32_t mode, int32_t alq, int32_t *errno1, int32_t *errno2) {
    return os_open_file_crab(f, nullptr, filename, mode, alq, errno1, errno2);
}

void os_close_file(FILE *stream) {
    if (stream == nullptr) return;
    // A stream opened only for reading has nothing to put on disk: syncing
    // it would only cost the device a flush.
    if (os_environment.mm_fsync) {
        const int fd = fileno(stream);
        const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        if (flags == -1 || (flags & O_ACCMODE) != O_RDONLY) {
            fflush(stream);
            fsync(fd);
        }
    }
    close_stream(stream);
}

int32_t os_delete_file_with_name(FILE *stream, const vstring *name) {
    os_init_startup();
    vstring empty{};
    if (name == nullptr) name = &empty;
    bool trace = os_environment.debug != 0;
    if (trace)
        debug_write_line("os_delete_file_with_name called for \"%.*s\"\n", vorl::text_length(*name), name->body);
    vstring value;
    resolve(&value, name, !os_environment_trusted() || os_environment.process_privileges != 0, trace);
    std::string path(text_of(value));
    bool deletable = !path.empty() && path.size() <= most_path;
    int deletion = deletable && unlink(path.c_str()) != 0 ? errno : 0;
    int closing = 0;
    if (stream != nullptr) {
        FileMutexHold hold;
        if (fclose(stream) != 0) closing = errno;
    }
    if (deletion != 0) deletion = unlink(path.c_str()) != 0 ? errno : 0;
    return deletion != 0 ? deletion : closing;
}

void os_flush_file(FILE *stream) {
    if (stream) fflush(stream);
}

void os_flush_file_crab(FILE *stream, void *rab) {
    (void)rab;
    os_flush_file(stream);
}

void os_reset_file(FILE *stream) {
    if (stream == nullptr) return;
    fflush(stream);
    if (fseek(stream, 0, SEEK_SET) != 0) debug_write_line("Error %d resetting file with fseek\n", errno);
}

void os_rewrite_file(FILE *stream) {
    if (stream == nullptr) return;
    fflush(stream);
    rewind(stream);
    (void)!ftruncate(fileno(stream), 0);
}

void os_rewrite_file_crab(FILE *stream, void *rab) {
    (void)rab;
    os_rewrite_file(stream);
}

boolean extendhugevstring(FILE *stream, const vstring *filename, const hugevstring *text) {
    (void)filename;
    if (stream == nullptr || text == nullptr) return FALSE;
    if (fflush(stream) != 0) return FALSE;
    int fd = fileno(stream);
    size_t length = static_cast<size_t>(vorl::text_length(*text));
    if (lseek(fd, 0, SEEK_END) < 0) return FALSE;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text->body + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FALSE;
        done += static_cast<size_t>(n);
    }
    return TRUE;
}
