// files.cc - opening, creating, owning and closing the store's files.
//
// Every store Part opens its profile, message and format files here: a
// path of at most 252 characters, copied and ended by NUL (88 beyond,
// before anything touches the disk); one retry after the store's short
// wait; with creation, the missing directory levels are made (0700) when
// the first try fails, and files are created 0600.  New levels and files
// are given to the product account (tailor option VORL_USER) when its id
// is known; the account is looked up once per process.  Descriptors and
// streams are opened close-on-exec, so that a program the store starts
// never carries the store's locks along.
//
// Interface (vorl/mailcrib/files.h): MAILCRIB_set_owner,
// MAILCRIB_fset_owner, MAILCRIB_mkdir_tree, MAILCRIB_open_file_read,
// MAILCRIB_open_file_write, MAILCRIB_open_file_write_excl,
// MAILCRIB_fopen_file_read, MAILCRIB_fclose_file, MAILCRIB_close_file,
// MAILCRIB_truncate_file.  Diagnostics: none; failures are statuses.

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "mailcrib/files_internal.h"
#include "vorl/build_config.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/mutex.h"
#include "vorl/os/tailor.h"

namespace vorl::mailcrib {

namespace {

// The product account: state 0 not looked up, 1 known, -1 lookup failed.
std::atomic<int> account_state{0};
std::atomic<uid_t> account_uid{0};

struct InitMutexHold {
    InitMutexHold() { os_lock_mutex(&mailcrib_init_mutex); }
    ~InitMutexHold() { os_unlock_mutex(&mailcrib_init_mutex); }
    InitMutexHold(const InitMutexHold &) = delete;
    InitMutexHold &operator=(const InitMutexHold &) = delete;
};

void look_up_account() {
    vstring name;
    os_get_tailors("VORL_USER", &name);
    if (name.length <= 0) return;  // unknown for now; asked again next time
    std::string user(name.body, static_cast<size_t>(name.length));
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        account_uid.store(found->pw_uid);
        account_state.store(1);
    } else {
        account_state.store(-1);
    }
}

// A path of the open routines as a NUL-ended copy; false when it is
// longer than the store takes.
bool copy_path(const char *filespec, int32_t fslen, char (&path)[MAILCRIB_PATH_MAX + 1]) {
    if (fslen > MAILCRIB_PATH_MAX) return false;
    size_t n = filespec == nullptr || fslen <= 0 ? 0 : static_cast<size_t>(fslen);
    if (n > 0) memcpy(path, filespec, n);
    path[n] = '\0';
    return true;
}

int open_cloexec(const char *path, int flags, mode_t mode = 0) { return open(path, flags | O_CLOEXEC, mode); }

// One try of a write open; a file it may have created goes to the product
// account.
int try_open_write(const char *path, bool create, bool excl) {
    int flags = O_RDWR;
    if (create) flags |= O_CREAT | (excl ? O_EXCL : 0);
    int fd = open_cloexec(path, flags, 0600);
    if (fd >= 0 && create) MAILCRIB_fset_owner(fd);
    return fd;
}

bool same_file(int fd, const char *path) {
    struct stat by_name, by_fd;
    if (stat(path, &by_name) != 0 || fstat(fd, &by_fd) != 0) return false;
    return by_name.st_ino == by_fd.st_ino && by_name.st_dev == by_fd.st_dev;
}

}  // namespace

bool product_uid(uid_t *uid) {
    if (account_state.load() == 0) {
        InitMutexHold hold;
        if (account_state.load() == 0) look_up_account();
    }
    if (account_state.load() != 1) return false;
    *uid = account_uid.load();
    return true;
}

void retry_wait() {
    if (mailcrib_info.sleep != nullptr)
        mailcrib_info.sleep(VORL_MAILCRIB_RETRY_HUNDREDTHS);
    else
        os_centi_sleep(VORL_MAILCRIB_RETRY_HUNDREDTHS);
}

}  // namespace vorl::mailcrib

using vorl::mailcrib::copy_path;
using vorl::mailcrib::open_cloexec;
using vorl::mailcrib::retry_wait;

extern "C" {

void MAILCRIB_set_owner(const char *fspec, int32_t) {
    uid_t uid;
    if (fspec == nullptr || !vorl::mailcrib::product_uid(&uid)) return;
    if (fchownat(AT_FDCWD, fspec, uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) return;
}

void MAILCRIB_fset_owner(int fd) {
    uid_t uid;
    if (fd < 0 || !vorl::mailcrib::product_uid(&uid)) return;
    if (fchown(fd, uid, static_cast<gid_t>(-1)) != 0) return;
}

int32_t MAILCRIB_mkdir_tree(const char *dpath, int32_t dlen, int32_t create_dir) {
    if (dpath == nullptr || dlen <= 0) return MAILCRIB_OK;
    std::string dir(dpath, strnlen(dpath, static_cast<size_t>(dlen)));
    if (dir.empty()) return MAILCRIB_OK;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return MAILCRIB_OK;
    if (!create_dir) return MAILCRIB_ERR_DIRNOTFOUND;
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] != '/') continue;
        std::string level = dir.substr(0, i);
        if (mkdir(level.c_str(), 0700) == 0)
            MAILCRIB_set_owner(level.c_str(), 0);
        else if (errno != EEXIST)
            return MAILCRIB_ERR_DIRCREATE;
    }
    return MAILCRIB_OK;
}

int32_t MAILCRIB_open_file_read(int *fd, const char *filespec, int32_t fslen) {
    char path[MAILCRIB_PATH_MAX + 1];
    if (fd != nullptr) *fd = -1;
    if (!copy_path(filespec, fslen, path)) return MAILCRIB_ERR_TOOLONG;
    if (fd == nullptr) return MAILCRIB_ERR_OPEN;
    int got = open_cloexec(path, O_RDONLY);
    if (got < 0 && errno != ENOENT && errno != ENOTDIR) {
        retry_wait();
        got = open_cloexec(path, O_RDONLY);
    }
    *fd = got;
    return got < 0 ? MAILCRIB_ERR_OPEN : MAILCRIB_OK;
}

int32_t MAILCRIB_open_file_write(int *fd, const char *filespec, int32_t fslen, int32_t create, int32_t dlen,
                                 int32_t, int32_t excl) {
    char path[MAILCRIB_PATH_MAX + 1];
    if (fd != nullptr) *fd = -1;
    if (!copy_path(filespec, fslen, path)) return MAILCRIB_ERR_TOOLONG;
    if (fd == nullptr) return MAILCRIB_ERR_OPEN;
    const bool creating = create != 0, exclusive = excl != 0;
    int got = vorl::mailcrib::try_open_write(path, creating, exclusive);
    if (got < 0 && creating && MAILCRIB_mkdir_tree(path, dlen < fslen ? dlen : fslen, 1) == MAILCRIB_OK)
        got = vorl::mailcrib::try_open_write(path, creating, exclusive);
    if (got < 0) {
        retry_wait();
        got = vorl::mailcrib::try_open_write(path, creating, exclusive);
    }
    *fd = got;
    return got < 0 ? MAILCRIB_ERR_OPEN : MAILCRIB_OK;
}

int32_t MAILCRIB_open_file_write_excl(int *fd, lock_block *lock, const char *filespec, int32_t fslen,
                                      int32_t wait, int32_t create, int32_t excl, int32_t dlen) {
    char path[MAILCRIB_PATH_MAX + 1];
    if (fd != nullptr) *fd = -1;
    if (!copy_path(filespec, fslen, path)) return MAILCRIB_ERR_TOOLONG;
    if (fd == nullptr || lock == nullptr) return MAILCRIB_ERR_OPEN;
    for (int pass = 0;; ++pass) {
        MAILCRIB_init_lock(lock, filespec, fslen);
        int got;
        int32_t status = MAILCRIB_open_file_write(&got, filespec, fslen, create, dlen, 0, excl);
        if (status != MAILCRIB_OK) {
            lock->fd = -1;  // never standard input
            return status;
        }
        lock->fd = got;
        status = MAILCRIB_lock(lock, MAILCRIB_LOCK_EXCLUSIVE, 0, 0, wait);
        if (status != MAILCRIB_OK) {
            close(got);
            lock->state = 1;
            lock->fd = -1;
            return status;
        }
        if (vorl::mailcrib::same_file(got, path)) {
            *fd = got;
            return MAILCRIB_OK;
        }
        // Replaced by a rename while we waited: the lock is on a file the
        // path no longer names.
        close(got);
        lock->state = 1;
        lock->fd = -1;
        if (wait != 1 || pass > 0) return MAILCRIB_ERR_LOCK;
    }
}

int32_t MAILCRIB_fopen_file_read(FILE **stream, const char *filespec, int32_t fslen) {
    char path[MAILCRIB_PATH_MAX + 1];
    if (stream != nullptr) *stream = nullptr;
    if (!copy_path(filespec, fslen, path)) return MAILCRIB_ERR_TOOLONG;
    if (stream == nullptr) return MAILCRIB_ERR_OPEN;
    FILE *got = fopen(path, "re");
    if (got == nullptr) {
        retry_wait();
        got = fopen(path, "re");
    }
    *stream = got;
    return got == nullptr ? MAILCRIB_ERR_OPEN : MAILCRIB_OK;
}

int32_t MAILCRIB_fclose_file(FILE *stream) {
    if (stream == nullptr) return MAILCRIB_OK;
    return fclose(stream) == 0 ? MAILCRIB_OK : MAILCRIB_ERR_CLOSE;
}

int32_t MAILCRIB_close_file(int fd, lock_block *lock) {
    // Only what was open for writing has anything to flush.
    const int mode = fcntl(fd, F_GETFL);
    bool ok = mode >= 0 && ((mode & O_ACCMODE) == O_RDONLY || fsync(fd) == 0);
    if (close(fd) != 0) ok = false;
    if (lock != nullptr) {
        lock->state = 1;
        lock->fd = -1;
    }
    return ok ? MAILCRIB_OK : MAILCRIB_ERR_CLOSE;
}

int32_t MAILCRIB_truncate_file(lock_block *lock, uint32_t len) {
    if (lock == nullptr || ftruncate(lock->fd, static_cast<off_t>(len)) != 0) return MAILCRIB_ERR_WRITE;
    return MAILCRIB_OK;
}

}  // extern "C"
