// byte_stream_file.cc - files read or written by descriptor with shared or
// exclusive access (the byte-stream channels, the encoded file streams,
// message line files).
//
// Exclusive access is the identity-checked exclusive lock: a write record
// lock on the whole file, taken without waiting, after which the name must
// still refer to the opened file.  A writer whose file vanished between
// its open and its lock opens again (5 attempts in all), except in append
// mode.  Sizes are reported in 512-byte blocks, rounded up.
//
// Diagnostics: with os_environment.debug set, a failed os_open_file_write
// writes "os_open_file_write open failed: ..." or "... lock failed: ..."
// with os_write_message; nothing else is reported.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "os/cut_name.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/textfile.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kWriteAttempts = 5;
constexpr mode_t kNewFileMode = 0700;

int32_t *or_ignored(int32_t *err) {
    thread_local int32_t ignored;
    return err != nullptr ? err : &ignored;
}

vstring as_vstring(const std::string &path) {
    vstring v;
    initstring(&v, path.data(), static_cast<int32_t>(path.size()));
    return v;
}

// The identity-checked exclusive lock: 0, else the result of
// os_excl_stat_lock with *error_number set (EAGAIN for a replaced file).
int32_t lock_named(int fd, const std::string &path, int *error_number) {
    vstring name = as_vstring(path);
    int32_t e = 0;
    int32_t status = os_excl_stat_lock(fd, &name, &e);
    *error_number = status == 0 ? 0 : (e != 0 ? e : EAGAIN);
    return status;
}

int32_t size_in_blocks(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    long long blocks = (static_cast<long long>(st.st_size) + 511) / 512;
    return static_cast<int32_t>(std::min<long long>(blocks, INT32_MAX));
}

bool missing(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int open_flags(int32_t append) {
    if (append > 0) return O_RDWR | O_APPEND | O_CLOEXEC;
    if (append < 0) return O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    return O_RDWR | O_CREAT | O_CLOEXEC;
}

// Descriptors that take no synchronisation (pipes, sockets, some special
// files) report these; nothing was lost.
bool cannot_synchronise(int error_number) { return error_number == EINVAL || error_number == EROFS; }

void trace_write_failure(const char *format, const std::string &path, int error_number) {
    if (os_environment.debug)
        os_write_message(format, path.c_str(), error_number, static_cast<int>(geteuid()));
}

}  // namespace

int32_t os_open_file_read(const vstring *name, int32_t *fd, int32_t *err, boolean share, int32_t *size) {
    err = or_ignored(err);
    int32_t ignored_size;
    if (size == nullptr) size = &ignored_size;
    if (fd == nullptr) {
        *err = EINVAL;
        return OS_BSFILE_FAILED;
    }
    std::string path = vorl::os::cut_name(name, vorl::os::kNameCut251);
    if (path == "-") {
        int copy = dup(STDIN_FILENO);
        if (copy < 0) {
            *err = errno;
            return OS_BSFILE_FAILED;
        }
        *fd = copy;
        *size = -1;
        *err = 0;
        return OS_BSFILE_OPENED;
    }
    int opened = open(path.c_str(), (share ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (opened < 0) {
        *err = errno;
        return *err == ENOENT ? OS_BSFILE_NOT_FOUND : OS_BSFILE_FAILED;
    }
    if (!share) {
        int error_number = 0;
        if (lock_named(opened, path, &error_number) != 0) {
            close(opened);
            *err = error_number;
            return OS_BSFILE_NOT_LOCKED;
        }
    }
    *size = size_in_blocks(opened);
    *fd = opened;
    *err = 0;
    return OS_BSFILE_OPENED;
}

int32_t os_open_file_write(const vstring *name, int32_t *fd, int32_t *err, int32_t append, boolean share) {
    err = or_ignored(err);
    if (fd == nullptr) {
        *err = EINVAL;
        return 0;
    }
    std::string path = vorl::os::cut_name(name, vorl::os::kNameCut252);
    if (append > 0 && missing(path)) append = 0;
    for (int attempt = 1;; ++attempt) {
        int opened = open(path.c_str(), open_flags(append), kNewFileMode);
        if (opened < 0) {
            *err = errno;
            trace_write_failure("os_open_file_write open failed: (%s) - (%d), euid (%d)", path, *err);
            return 0;
        }
        int error_number = 0;
        if (share || lock_named(opened, path, &error_number) == 0) {
            *fd = opened;
            *err = 0;
            return 1;
        }
        close(opened);
        *err = error_number;
        if (error_number != ENOENT || append > 0 || attempt == kWriteAttempts) {
            trace_write_failure("os_open_file_write lock failed: (%s) - (%d), euid (%d)", path, error_number);
            return 0;
        }
    }
}

boolean os_read_file(int32_t fd, int32_t offset, int32_t size, int32_t *read_size, int32_t *err, char *buffer) {
    err = or_ignored(err);
    if (buffer == nullptr || offset < 0 || size < 0) {
        *err = EINVAL;
        return FALSE;
    }
    ssize_t n = read(fd, buffer + offset, static_cast<size_t>(size));
    if (n < 0) {
        *err = errno;
        return FALSE;
    }
    if (read_size != nullptr) *read_size = static_cast<int32_t>(n);
    *err = 0;
    return n > 0 ? TRUE : FALSE;
}

boolean os_write_file(int32_t fd, int32_t offset, int32_t length, int32_t *err, const char *buffer) {
    err = or_ignored(err);
    if (buffer == nullptr || offset < 0 || length < 0) {
        *err = EINVAL;
        return FALSE;
    }
    ssize_t n = write(fd, buffer + offset, static_cast<size_t>(length));
    if (n == length) {
        *err = 0;
        return TRUE;
    }
    *err = n < 0 ? errno : EIO;
    return FALSE;
}

boolean os_close_bsfile(int32_t fd, const vstring *name, int32_t *err, boolean delete_file) {
    err = or_ignored(err);
    *err = 0;
    if (delete_file) {
        std::string path = vorl::os::cut_name(name, vorl::os::kNameCut252);
        if (!path.empty() && unlink(path.c_str()) != 0) *err = errno;
    } else if (os_environment.mm_fsync && fsync(fd) != 0 && !cannot_synchronise(errno)) {
        // The data may not be on disk: a failure, though the descriptor
        // is closed all the same.
        *err = errno;
        close(fd);
        return FALSE;
    }
    if (close(fd) != 0) {
        *err = errno;
        return FALSE;
    }
    return TRUE;
}
