// db_lock.cc - taking and releasing the lock file of a keyed database.
//
// The lock is an fcntl write lock over the whole file, so it holds between
// processes only; the threads of one process are kept apart by the caller's
// mutex.  Interface and messages: db_lock.h.

#include "unixdb/db_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error_text.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"

namespace vorl::unixdb {

namespace {

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however it grows
    return lock;
}

// Opens the lock file for writing; a file created here gets exactly
// kLockFileMode, whatever the umask.  The lock file is nearly always there
// already, so the plain open is tried first: one open instead of two.
int open_lock_file(const std::string &lock_name) {
    for (;;) {
        int fd = open(lock_name.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno != ENOENT) return -1;
        fd = open(lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLockFileMode);
        if (fd >= 0) {
            (void)fchmod(fd, kLockFileMode);
            return fd;
        }
        if (errno != EINTR && errno != EEXIST) return -1;
        // created by another process between the two opens: open it again
    }
}

bool try_lock(int fd) {
    struct flock lock = whole_file(F_WRLCK);
    int rc;
    do rc = fcntl(fd, F_SETLK, &lock);
    while (rc < 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

std::string lock_error_text(int error_number) {
    if (const char *text = vorl::os::system_error_text(error_number)) return text;
    return "(No formatted text for errno = " + std::to_string(error_number) + ")";
}

int take_lock_file(const std::string &lock_name) {
    int fd = open_lock_file(lock_name);
    if (fd < 0) {
        std::string text = lock_error_text(errno);
        os_write_message("failure accessing lock file %s -- %s", lock_name.c_str(), text.c_str());
        return -1;
    }
    if (lock_descriptor(fd, lock_name)) return fd;
    int error_number = errno;
    close(fd);
    errno = error_number;
    return -1;
}

bool lock_descriptor(int fd, const std::string &lock_name) {
    for (int attempt = 1;; ++attempt) {
        if (try_lock(fd)) return true;
        int error_number = errno;
        if (attempt >= kLockAttempts) {
            std::string text = lock_error_text(error_number);
            os_write_message("unable to obtain exclusive lock on %s -- %s", lock_name.c_str(),
                             text.c_str());
            errno = error_number;
            return false;
        }
        // The system's sleep, not the plugged one: a plugged sleep may count
        // whole seconds only and so not wait at all.
        csleep(kLockRetryMilliseconds / 10);
    }
}

bool try_lock_descriptor(int fd) { return try_lock(fd); }

void unlock_descriptor(int fd, const char *who, bool report) {
    if (fd < 0) return;
    struct flock lock = whole_file(F_UNLCK);
    int rc;
    do rc = fcntl(fd, F_SETLKW, &lock);
    while (rc < 0 && errno == EINTR);
    if (rc < 0 && report) {
        std::string text = lock_error_text(errno);
        os_write_message("%sunable to free exclusive lock -- %s", who ? who : "", text.c_str());
    }
}

void release_lock_file(int fd, const char *who, bool report) {
    if (fd < 0) return;
    unlock_descriptor(fd, who, report);
    close(fd);
}

}  // namespace vorl::unixdb
