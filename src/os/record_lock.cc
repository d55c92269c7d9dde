// record_lock.cc - whole-file record locks between processes.
//
// os_share_lock takes a read lock, os_excl_lock a write lock, os_un_lock
// releases either; none waits.  os_excl_stat_lock takes the write lock and
// then makes sure that the name still refers to the locked file (same
// device and inode), since another process may have replaced or deleted
// and re-created it between our open and our lock.  The locks belong to
// the process: its threads share them, and closing any descriptor of the
// file releases them.
//
// Results: 0 granted (err 0), 1 refused because another process holds a
// lock (err EAGAIN) or, for the identity check, the file was replaced
// (err 0), -1 any other failure (err the error number).  With
// os_environment.debug set, refusals and failures are traced through
// os_write_message, with the holder of a refused write lock.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/lookaside.h"

namespace {

bool debugging() { return os_environment.debug != 0; }

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// One non-blocking fcntl lock request; the error number, or 0 when granted.
int request_lock(int fd, short type) {
    struct flock lock = whole_file(type);
    return fcntl(fd, F_SETLK, &lock) == 0 ? 0 : errno;
}

int32_t refused(int error_number, int32_t *err) {
    *err = error_number;
    return error_number == EAGAIN ? 1 : -1;
}

// Traces who holds the lock that refused ours.
void trace_holder(int fd) {
    struct flock probe = whole_file(F_WRLCK);
    int status = fcntl(fd, F_GETLK, &probe);
    os_write_message("  GETLK status = %d", status);
    os_write_message("        pid    = %d", status == 0 ? static_cast<int>(probe.l_pid) : 0);
}

// The write lock of os_excl_lock and os_excl_stat_lock; failure_text names
// the caller in the trace.
int32_t write_lock(int fd, int32_t *err, const char *failure_text) {
    int error_number = request_lock(fd, F_WRLCK);
    if (error_number == 0) {
        *err = 0;
        return 0;
    }
    if (debugging()) {
        os_write_message(failure_text, error_number);
        trace_holder(fd);
    }
    return refused(error_number, err);
}

// Holds os_excl_lock_mutex for the life of the object.
struct ExclLockMutexHold {
    ExclLockMutexHold() { os_lock_mutex(&os_excl_lock_mutex); }
    ~ExclLockMutexHold() { os_unlock_mutex(&os_excl_lock_mutex); }
    ExclLockMutexHold(const ExclLockMutexHold &) = delete;
    ExclLockMutexHold &operator=(const ExclLockMutexHold &) = delete;
};

}  // namespace

int32_t os_share_lock(int32_t fd, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    int error_number = request_lock(fd, F_RDLCK);
    if (error_number == 0) {
        *err = 0;
        return 0;
    }
    if (debugging()) os_write_message("os_share_lock failed - %d", error_number);
    return refused(error_number, err);
}

int32_t os_excl_lock(int32_t fd, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    if (debugging()) os_write_message("os_excl_lock : fp = %d, pid = %d", fd, static_cast<int>(getpid()));
    ExclLockMutexHold hold;
    return write_lock(fd, err, "os_excl_lock failed - %d");
}

int32_t os_un_lock(int32_t fd, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    int error_number = request_lock(fd, F_UNLCK);
    *err = error_number;
    if (error_number == 0) return 0;
    if (debugging()) os_write_message("os_un_lock failed - %d", error_number);
    return -1;
}

int32_t os_excl_stat_lock(int32_t fd, const vstring *name, int32_t *err) {
    int32_t ignored;
    if (err == nullptr) err = &ignored;
    if (name == nullptr || vorl::text_length(*name) == 0) return -1;
    std::string path(name->body, static_cast<size_t>(vorl::text_length(*name)));
    if (debugging())
        os_write_message("os_excl_stat_lock : fp = %d, pid = %d, filename = %s", fd,
                         static_cast<int>(getpid()), path.c_str());
    ExclLockMutexHold hold;
    int32_t status = write_lock(fd, err, "os_excl_stat_lock failed - %d");
    if (status != 0) return status;

    struct stat opened {}, named {};
    if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0) {
        *err = errno;
        if (debugging()) os_write_message("os_excl_stat_lock stat failed - %d", *err);
        request_lock(fd, F_UNLCK);
        return -1;
    }
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        request_lock(fd, F_UNLCK);
        *err = 0;
        return 1;
    }
    *err = 0;
    return 0;
}
