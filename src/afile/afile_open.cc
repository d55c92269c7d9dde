// afile_open.cc - opening, closing, locking and reopening afile handles.
//
// afopen takes a handle from the supply, opens the name (with ".NEW"
// appended for the update copy) and takes the requested lock, through the
// process lock table unless the handle is private.  aflock converts the
// lock; afreopen moves a reopenable handle to the file its name refers to
// now, keeping its lock kind; afchanged tells whether that would happen;
// afdup2 duplicates a handle without its lock.
//
// Safe forms: every exclusive creation, and every open of an update copy,
// uses O_EXCL and O_NOFOLLOW, so no file is ever created through a
// symbolic link; an update copy already at the name is removed first when
// it is left over from a crashed writer (no handle of this process has it
// open and no other process holds its lock), and refused (EEXIST) when a
// live update holds it.  Descriptors are opened close-on-exec.  A handle
// opened with AF_NOFOLLOW never follows a symbolic link at its name and
// accepts only a regular file there (EPERM otherwise), on every open of
// the handle; the open itself is non-blocking, so a pipe planted at the
// name cannot hold the caller.
//
// Interface: afopen, afclose, aflock, afreopen, afchanged, afdup2
// (exported); open_descriptor, open_system, close_traced, set_record_lock,
// remove_stale_update_copy (afile_internal.h).
// Diagnostics: traces under the debug bits; programming errors (both lock
// bits, AF_REOPEN with AF_NOTABLE, null arguments, a kind already held,
// a changed range, reopen without AF_REOPEN, afdup2 of a closed handle)
// stop the process.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "afile/afile_internal.h"

namespace vorl::afile {

namespace {

constexpr char kUpdateSuffix[] = ".NEW";
constexpr int kUpdateSuffixLength = 4;

int creation_mode(int flags) {
    int mode = 0600;
    if (flags & AF_ALL_READ) mode |= 0044;
    if (flags & AF_ALL_WRITE) mode |= 0022;
    if (flags & AF_GROUP_READ) mode |= 0040;
    if (flags & AF_GROUP_WRITE) mode |= 0020;
    return mode;
}

int open_flags(int flags) {
    int o = O_CLOEXEC;
    if ((flags & AF_READ) && (flags & AF_WRITE))
        o |= O_RDWR;
    else if (flags & AF_WRITE)
        o |= O_WRONLY;
    else
        o |= O_RDONLY;
    if (flags & AF_CREATE) o |= O_CREAT;
    if (flags & AF_APPEND) o |= O_APPEND;
    if (flags & AF_TRUNCATE) o |= O_TRUNC;
    if (flags & AF_EXCL_CREATE) o |= O_EXCL | O_NOFOLLOW;
    if (flags & AF_UPDATE_NEW) o |= O_NOFOLLOW;
    if (flags & AF_NOFOLLOW) o |= O_NOFOLLOW | O_NONBLOCK;
    return o;
}

int open_retrying(const char *name, int oflags, int mode) {
    int fd;
    do fd = open(name, oflags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates the parent of name for AF_MKPATH; false (with the code to report)
// when the open cannot be tried again.
bool make_parent(const char *name, int flags, int open_errno) {
    const char *slash = strrchr(name, '/');
    if (slash == nullptr || slash == name) return errno = open_errno, false;
    char parent[AF_NAME_MAX];
    size_t n = static_cast<size_t>(slash - name);
    memcpy(parent, name, n);
    parent[n] = '\0';
    if (afmkpath(parent, flags) == 0) return true;
    if (errno == EEXIST) errno = open_errno;
    return false;
}

void lock_request(struct flock *fl, int type) {
    memset(fl, 0, sizeof *fl);
    fl->l_type = static_cast<short>(type);
    fl->l_whence = SEEK_SET;
    fl->l_start = 0;
    fl->l_len = 0;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

int set_record_lock(int fd, int type, int cmd) {
    struct flock fl;
    lock_request(&fl, type);
    int rc;
    do rc = fcntl(fd, cmd, &fl);
    while (rc < 0 && errno == EINTR);
    return rc;
}

int close_traced(int fd, int bits, const char *what, const char *name) {
    trace_open(bits, what, name);
    if (close(fd) == 0) return 0;
    AF_TRACE_FAIL(bits, "close", name);
    return -1;
}

// The descriptor of a regular file at path that is still the one lstat saw,
// opened read-write without following a link; -1 otherwise.
static int open_same_file(const char *path, const struct stat &ls) {
    int fd = open_retrying(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat fs;
    if (fstat(fd, &fs) < 0 || !same_file(fs, ls)) {
        close(fd);
        return errno = EEXIST, -1;
    }
    return fd;
}

int remove_stale_update_copy(const char *path, int bits) {
    struct stat ls;
    if (lstat(path, &ls) < 0) {
        if (errno == ENOENT) return 0;
        AF_TRACE_FAIL(bits, "stat", path);
        return -1;
    }
    if (!S_ISREG(ls.st_mode)) {
        // Not an update copy at all (a link, a pipe): removed, never opened.
        if (unlink(path) < 0 && errno != ENOENT) return AF_TRACE_FAIL(bits, "unlink", path), -1;
        return 0;
    }
    if (table_knows(ls.st_dev, ls.st_ino)) return errno = EEXIST, -1;
    int fd = open_same_file(path, ls);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    // Under the copy's own lock: a live writer holds it, and of several
    // processes that find the same stale copy only one removes it, and only
    // while the name still refers to it.
    struct stat again;
    bool stale = set_record_lock(fd, F_WRLCK, F_SETLK) == 0 && lstat(path, &again) == 0 && same_file(again, ls);
    int rc = 0;
    if (!stale) {
        errno = EEXIST;
        rc = -1;
    } else if (unlink(path) < 0 && errno != ENOENT) {
        AF_TRACE_FAIL(bits, "unlink", path);
        rc = -1;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

// Makes the update copy at name so that it appears already locked: an
// unnamed file in the directory is locked and then linked to the name
// (which fails when anything stands there).  Where the file system cannot
// make unnamed files, the copy is created with O_EXCL and O_NOFOLLOW.
static int create_update_copy(const char *name, int oflags, int mode, int bits) {
    if (remove_stale_update_copy(name, bits) < 0) return -1;
    int access = oflags & O_ACCMODE;
    if (access != O_RDONLY) {
        char dir[AF_NAME_MAX];
        const char *slash = strrchr(name, '/');
        if (slash == nullptr)
            snprintf(dir, sizeof dir, ".");
        else
            snprintf(dir, sizeof dir, "%.*s", slash == name ? 1 : static_cast<int>(slash - name), name);
        int fd = open_retrying(dir, O_TMPFILE | access | O_CLOEXEC, mode);
        if (fd >= 0) {
            char self[64];
            snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            if (set_record_lock(fd, F_WRLCK, F_SETLK) == 0 &&
                linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
                return fd;
            int saved = errno;
            close(fd);
            // Without /proc the link cannot be made: fall back.
            if (saved != ENOENT && saved != EPERM) return errno = saved, -1;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return -1;
        }
    }
    return open_retrying(name, (oflags | O_CREAT | O_EXCL | O_NOFOLLOW) & ~O_TRUNC, mode);
}

// For AF_NOFOLLOW: keeps fd when it is a regular file (and takes the
// non-blocking mode off again), else closes it; EPERM for another kind.
static int regular_only(int fd) {
    struct stat st;
    int saved = 0;
    if (fstat(fd, &st) < 0)
        saved = errno;
    else if (!S_ISREG(st.st_mode))
        saved = EPERM;
    else if (int fl = fcntl(fd, F_GETFL); fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        saved = errno;
    if (saved == 0) return fd;
    close(fd);
    errno = saved;
    return -1;
}

int open_descriptor(const char *name, int flags, int bits) {
    int oflags = open_flags(flags);
    int mode = creation_mode(flags);
    bool update_copy = (flags & AF_UPDATE_NEW) && (flags & AF_CREATE);
    int fd = update_copy ? create_update_copy(name, oflags, mode, bits) : open_retrying(name, oflags, mode);
    if (fd < 0 && !update_copy && (flags & AF_MKPATH)) {
        int open_errno = errno;
        if (make_parent(name, flags, open_errno)) fd = open_retrying(name, oflags, mode);
    }
    if (fd >= 0 && (flags & AF_NOFOLLOW)) fd = regular_only(fd);
    if (fd < 0) AF_TRACE_FAIL(bits, "open", name);
    return fd;
}

int open_system(AFILE *af) {
    if (af->fd != -1) return errno = EINVAL, -1;
    int fd = open_descriptor(af->fname, af->flags, debug_of(af));
    if (fd < 0) return -1;
    trace_open(debug_of(af), "open", af->fname);
    af->fd = fd;
    af->flags &= ~kFirstOpenOnly;
    return 0;
}

namespace {

int private_lock(AFILE *af, int lock_type, bool nowait) {
    int type = lock_type == AF_EXLOCK ? F_WRLCK : lock_type == AF_SHLOCK ? F_RDLCK : F_UNLCK;
    if (set_record_lock(af->fd, type, nowait ? F_SETLK : F_SETLKW) < 0) {
        AF_TRACE_FAIL(debug_of(af), "fcntl", af->fname);
        return -1;
    }
    af->flags = (af->flags & ~kLockBits) | lock_type;
    return 0;
}

// Opens a handle whose fd is -1 and takes the lock its flags ask for.
int open_now(AFILE *af) {
    if (af->flags & AF_PRIVATE) {
        int wanted = af->flags & kLockBits;
        if (open_system(af) < 0) return -1;
        af->flags &= ~kLockBits;
        if (wanted && aflock(af, wanted, af->lstart, af->llen) < 0) {
            int saved = errno;
            close_traced(af->fd, debug_of(af), "close", af->fname);
            af->fd = -1;
            return errno = saved, -1;
        }
    } else if (hash_lock_update(af, kOpen, false) < 0) {
        return -1;
    }
    if ((af->flags & AF_REOPEN) && (af->flags & AF_EXLOCK) && afreopen(af, nullptr) < 0) {
        AF_TRACE_FAIL(debug_of(af), "afreopen", af->fname);
        return -1;
    }
    return 0;
}

// Closes the descriptor of an open handle and takes it off the table; the
// handle itself stays allocated.
int close_handle(AFILE *af) {
    if (af->mapaddr != nullptr) afunmap(af);
    if (af->fd == -1) return 0;
    int rc;
    if (af->flags & AF_PRIVATE) {
        rc = close_traced(af->fd, debug_of(af), "close", af->fname);
        af->fd = -1;
    } else {
        rc = hash_lock_update(af, kClose, false);
    }
    af->flags &= ~kLockBits;
    return rc;
}

void start_handle(AFILE *af, int flags) {
    af->fd = -1;
    af->stat_valid = 0;
    af->flags = flags;
    af->lstart = 0;
    af->llen = 0;
    af->next = nullptr;
    af->intern_flags = debug_setting() & kDebugMask;
    af->mapaddr = nullptr;
    af->maplen = 0;
    af->flen = 0;
    af->fname[0] = '\0';
}

// Copies the name (and the update suffix) into the handle; EINVAL when it
// would not stay below AF_NAME_MAX.
int set_name(AFILE *af, const char *fname, int len) {
    size_t n = len > 0 ? strnlen(fname, static_cast<size_t>(len)) : strlen(fname);
    size_t extra = (af->flags & AF_UPDATE_NEW) ? kUpdateSuffixLength : 0;
    if (n + extra >= AF_NAME_MAX) return errno = EINVAL, -1;
    memcpy(af->fname, fname, n);
    memcpy(af->fname + n, kUpdateSuffix, extra);
    af->fname[n + extra] = '\0';
    af->flen = static_cast<int>(n + extra);
    return 0;
}

}  // namespace

}  // namespace vorl::afile

using namespace vorl::afile;

extern "C" {

VORL_API int afopen(const char *fname, int len, int flags, AFILE **afp) {
    if ((flags & AF_EXLOCK) && (flags & AF_SHLOCK)) programming_error("both lock kinds asked for", fname);
    if ((flags & AF_REOPEN) && (flags & AF_NOTABLE)) programming_error("AF_REOPEN with AF_NOTABLE", fname);
    if (fname == nullptr || afp == nullptr) programming_error("null argument to afopen", "");
    *afp = nullptr;
    if (private_mode() || (flags & AF_NOTABLE)) flags |= AF_PRIVATE;
    if (flags & AF_UPDATE_NEW) flags = (flags | AF_EXLOCK) & ~AF_SHLOCK;
    AFILE *af = take_handle();
    if (af == nullptr) return errno = ENOMEM, -1;
    start_handle(af, flags);
    if (set_name(af, fname, len) < 0 || open_now(af) < 0) {
        int saved = errno;
        afclose(&af);
        return errno = saved, -1;
    }
    *afp = af;
    return 0;
}

VORL_API int afclose(AFILE **afp) {
    if (afp == nullptr || *afp == nullptr) return 0;
    AFILE *af = *afp;
    *afp = nullptr;
    int rc = close_handle(af);
    int saved = errno;
    release_handle(af);
    errno = saved;
    return rc;
}

VORL_API int aflock(AFILE *af, int lock_type, off_t start, off_t len) {
    if (af == nullptr || af->fd == -1) return errno = EBADF, -1;
    bool nowait = ((lock_type | af->flags) & AF_NOWAIT) != 0;
    lock_type &= ~AF_NOWAIT;
    if (lock_type == 0) {
        af->lstart = af->llen = 0;
    } else if (lock_type == AF_EXLOCK || lock_type == AF_SHLOCK) {
        if (af->flags & lock_type) programming_error("lock kind already held", af->fname);
        if ((af->flags & kLockBits) && (af->lstart != start || af->llen != len))
            programming_error("lock range differs from the one held", af->fname);
        af->lstart = start;
        af->llen = len;
    } else {
        return errno = EINVAL, -1;
    }
    if (af->flags & AF_PRIVATE) return private_lock(af, lock_type, nowait);
    int op = lock_type == 0 ? kUnlock : lock_type == AF_EXLOCK ? kExclusive : kShared;
    return hash_lock_update(af, op, nowait);
}

static int reopen_private(AFILE *af) {
    int fd = open_descriptor(af->fname, af->flags, debug_of(af));
    if (fd < 0) return -1;
    if (af->mapaddr != nullptr) afunmap(af);
    close_traced(af->fd, debug_of(af), "reopen close", af->fname);
    af->fd = fd;
    af->stat_valid = 0;
    int held = af->flags & kLockBits;
    af->flags &= ~kLockBits;
    if (held && aflock(af, held, af->lstart, af->llen) < 0) return -1;
    return 0;
}

VORL_API int afreopen(AFILE *af, int *did_it) {
    if (af == nullptr) return errno = EBADF, -1;
    if ((af->flags & AF_REOPEN) == 0) programming_error("afreopen without AF_REOPEN", af->fname);
    int did = 0;
    if (did_it != nullptr) *did_it = 0;
    for (;;) {
        if (!af->stat_valid) {
            if (fstat(af->fd, &af->st) < 0) return AF_TRACE_FAIL(debug_of(af), "fstat", af->fname), -1;
            af->stat_valid = 1;
        }
        struct stat now;
        if (stat(af->fname, &now) < 0) return AF_TRACE_FAIL(debug_of(af), "stat", af->fname), -1;
        if (same_file(now, af->st)) break;
        trace_reopen(debug_of(af), af->fname);
        did = 1;
        if (did_it != nullptr) *did_it = 1;
        int rc = (af->flags & AF_PRIVATE) ? reopen_private(af) : hash_lock_update(af, kReopen, false);
        if (rc < 0) return -1;
    }
    if (did && af->mapaddr != nullptr) afunmap(af);
    return 0;
}

VORL_API int afchanged(AFILE *af, int *changed, os_system_time *mtime) {
    if (af == nullptr || changed == nullptr || (af->flags & AF_REOPEN) == 0) return errno = EINVAL, -1;
    *changed = 0;
    if (!af->stat_valid || mtime != nullptr) {
        if (fstat(af->fd, &af->st) < 0) return AF_TRACE_FAIL(debug_of(af), "fstat", af->fname), -1;
        af->stat_valid = 1;
        if (mtime != nullptr) *mtime = static_cast<os_system_time>(af->st.st_mtime);
    }
    struct stat now;
    if (stat(af->fname, &now) < 0) return AF_TRACE_FAIL(debug_of(af), "stat", af->fname), -1;
    *changed = same_file(now, af->st) ? 0 : 1;
    return 0;
}

VORL_API int afdup2(AFILE *oldaf, AFILE **newaf) {
    if (oldaf == nullptr || oldaf->fd == -1) programming_error("afdup2 of a closed handle", oldaf ? oldaf->fname : "");
    if (newaf == nullptr || *newaf == oldaf) return errno = EINVAL, -1;
    AFILE *af = *newaf;
    if (af != nullptr) {
        close_handle(af);
    } else if ((af = take_handle()) == nullptr) {
        return errno = ENOMEM, -1;
    }
    *newaf = af;
    memcpy(af, oldaf, sizeof *af);
    af->flags &= ~kLockBits;
    af->intern_flags &= kDebugMask;
    af->next = nullptr;
    af->mapaddr = nullptr;
    af->maplen = 0;
    af->fd = fcntl(oldaf->fd, F_DUPFD_CLOEXEC, 0);
    if (af->fd < 0) {
        af->fd = -1;
        AF_TRACE_FAIL(debug_of(af), "fcntl", af->fname);
        return -1;
    }
    if (af->flags & AF_PRIVATE) return 0;
    return hash_lock_update(af, kDuplicate, false);
}

}  // extern "C"
