// update_rename.cc - replacing a shared file whole by update by rename.
//
// The writer holds the exclusive lock on NAME and has brought its handle to
// the current file; afupdateBegin opens the update copy NAME.NEW (created
// exclusively, never through a symbolic link; a stale copy left by a
// crashed writer is removed first), the writer puts the whole new content
// into it, and afupdateEnd flushes it to disk, renames it over NAME and
// flushes the directory.  Readers hold the old file or the new one, never a
// mix; a reader with a reopenable handle moves over with afreopen.  Without
// an old handle (afupdateCreate) the rename never replaces a file that
// appeared at NAME meanwhile.  A failed flush or rename cancels the update:
// the copy is deleted and NAME stays as it was.
//
// The lock kind the old handle held before the update is remembered in its
// intern_flags (bits AF_EXLOCK/AF_SHLOCK) and given back on cancel, or to
// the new handle when the update ends.
//
// Interface: afupdateBegin, afupdateEnd, afupdateCancel, afupdateCreate,
// afupdateDelete, afcloseDelete; (afile_internal.h) sync_directory, for
// the other writers that replace a file by rename.
// Diagnostics: failures traced under debug bit 1; handles without
// AF_REOPEN, an update copy that is not one, or a handle without the
// exclusive lock are programming errors.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "afile/afile_internal.h"

using namespace vorl::afile;

namespace {

constexpr char kSuffix[] = ".NEW";
constexpr int kSuffixLength = 4;

int remembered(const AFILE *af) { return af->intern_flags & kRememberedMask; }
void remember(AFILE *af, int kind) { af->intern_flags = (af->intern_flags & ~kRememberedMask) | kind; }

bool is_update_copy(const AFILE *af) {
    return af->flen > kSuffixLength && strcmp(af->fname + af->flen - kSuffixLength, kSuffix) == 0;
}

// True when the update copy's name still refers to the handle's file.
bool still_ours(const AFILE *af) {
    struct stat byname, byfd;
    return lstat(af->fname, &byname) == 0 && fstat(af->fd, &byfd) == 0 && byname.st_ino == byfd.st_ino &&
           byname.st_dev == byfd.st_dev;
}

// Puts a handle's lock to kind (0, AF_SHLOCK or AF_EXLOCK) unless it holds
// that already.
int set_lock_kind(AFILE *af, int kind) {
    if ((af->flags & kLockBits) == kind) return 0;
    return aflock(af, kind, af->lstart, af->llen);
}

int rename_retrying(const char *from, const char *to) {
    int rc;
    do rc = rename(from, to);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Renames without replacing an existing target; EEXIST when there is one.
int rename_noreplace(const char *from, const char *to) {
    int rc;
    do rc = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    while (rc < 0 && errno == EINTR);
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
    // A file system without the flag: a hard link never replaces either.
    if (link(from, to) < 0) return -1;
    unlink(from);
    return 0;
}

}  // namespace

// Flushes the directory that holds name, so that a rename survives a crash
// of the machine.
int vorl::afile::sync_directory(const char *name, int bits) {
    char dir[AF_NAME_MAX];
    const char *slash = strrchr(name, '/');
    if (slash == nullptr) {
        snprintf(dir, sizeof dir, ".");
    } else {
        size_t n = slash == name ? 1 : static_cast<size_t>(slash - name);
        if (n >= sizeof dir) return errno = ENAMETOOLONG, AF_TRACE_FAIL(bits, "open", name), -1;
        memcpy(dir, name, n);
        dir[n] = '\0';
    }
    int fd;
    do fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return AF_TRACE_FAIL(bits, "open", dir), -1;
    int rc;
    do rc = fsync(fd);
    while (rc < 0 && errno == EINTR);
    // Directories that cannot be flushed (some file systems) are not a fault.
    if (rc < 0 && (errno == EINVAL || errno == EROFS)) rc = 0;
    if (rc < 0) AF_TRACE_FAIL(bits, "fsync", dir);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

namespace {

// Ends the update once the copy is renamed over target.
int adopt(AFILE **oldafp, AFILE **newafp, const char *target, int keepold) {
    AFILE *newaf = *newafp;
    snprintf(newaf->fname, sizeof newaf->fname, "%s", target);
    newaf->flen = static_cast<int>(strlen(newaf->fname));
    newaf->flags &= ~AF_UPDATE_NEW;
    int rc = sync_directory(target, debug_of(newaf));
    int saved = errno;
    AFILE *oldaf = oldafp ? *oldafp : nullptr;
    if (oldaf != nullptr) {
        int kind = remembered(oldaf);
        remember(oldaf, 0);
        if (keepold) {
            afclose(newafp);
        } else {
            if (kind != AF_EXLOCK) set_lock_kind(newaf, kind);
            afclose(oldafp);
        }
    }
    errno = saved;
    return rc;
}

}  // namespace

extern "C" {

VORL_API int afupdateBegin(AFILE *oldaf, AFILE **newaf) {
    if (oldaf == nullptr || newaf == nullptr) return errno = EINVAL, -1;
    *newaf = nullptr;
    if ((oldaf->flags & AF_REOPEN) == 0) programming_error("update of a handle without AF_REOPEN", oldaf->fname);
    if (oldaf->flen + kSuffixLength >= AF_NAME_MAX) return errno = EINVAL, -1;
    int held = oldaf->flags & kLockBits;
    if (!(held & AF_EXLOCK) && aflock(oldaf, AF_EXLOCK, oldaf->lstart, oldaf->llen) < 0) return -1;
    remember(oldaf, held);
    if (afreopen(oldaf, nullptr) < 0) return -1;
    int flags = (oldaf->flags & (AF_READ | AF_APPEND | AF_PRIVATE)) | AF_WRITE | AF_CREATE | AF_TRUNCATE |
                AF_EXLOCK | (oldaf->flags & ~(AF_NOWAIT - 1)) | AF_UPDATE_NEW;
    flags &= ~(AF_EXCL_CREATE | AF_SHLOCK);
    return afopen(oldaf->fname, oldaf->flen, flags, newaf);
}

VORL_API int afupdateEnd(AFILE **oldafp, AFILE **newafp, int keepoldflag) {
    AFILE *newaf = newafp ? *newafp : nullptr;
    AFILE *oldaf = oldafp ? *oldafp : nullptr;
    if (newaf == nullptr || newaf->fd == -1 || !is_update_copy(newaf) || !(newaf->flags & AF_EXLOCK) ||
        !(newaf->flags & AF_REOPEN))
        programming_error("afupdateEnd without an exclusive update copy", newaf ? newaf->fname : "");
    if (oldaf != nullptr && (oldaf->fd == -1 || !(oldaf->flags & AF_EXLOCK) || !(oldaf->flags & AF_REOPEN)))
        programming_error("afupdateEnd with an old handle not locked exclusively", oldaf->fname);
    char target[AF_NAME_MAX];
    if (oldaf != nullptr)
        snprintf(target, sizeof target, "%s", oldaf->fname);
    else
        snprintf(target, sizeof target, "%.*s", newaf->flen - kSuffixLength, newaf->fname);
    int bits = debug_of(newaf);
    if (!still_ours(newaf)) {
        // Someone removed or replaced the update copy: nothing of ours to
        // rename, and nothing of ours to delete.
        afclose(newafp);
        afupdateCancel(oldaf, nullptr);
        return errno = ESTALE, -1;
    }
    int rc = afsync(newaf);
    if (rc == 0) {
        rc = oldaf != nullptr ? rename_retrying(newaf->fname, target) : rename_noreplace(newaf->fname, target);
        if (rc < 0) AF_TRACE_FAIL(bits, "rename", newaf->fname);
    }
    if (rc < 0) {
        int saved = errno;
        afupdateCancel(oldaf, newafp);
        return errno = saved, -1;
    }
    return adopt(oldafp, newafp, target, keepoldflag);
}

VORL_API void afupdateCancel(AFILE *oldaf, AFILE **newafp) {
    int saved = errno;
    if (newafp != nullptr && *newafp != nullptr) {
        AFILE *newaf = *newafp;
        if (newaf->fd != -1 && is_update_copy(newaf) && still_ours(newaf) && unlink(newaf->fname) < 0)
            AF_TRACE_FAIL(debug_of(newaf), "unlink", newaf->fname);
        afclose(newafp);
    }
    if (oldaf != nullptr && oldaf->fd != -1) {
        int kind = remembered(oldaf);
        remember(oldaf, 0);
        if (kind != AF_EXLOCK && (oldaf->flags & AF_EXLOCK)) set_lock_kind(oldaf, kind);
    }
    errno = saved;
}

VORL_API int afupdateCreate(const char *fname, int len, int flags, AFILE **newafp) {
    if (newafp == nullptr) return errno = EINVAL, -1;
    flags |= AF_UPDATE_NEW | AF_REOPEN | AF_EXLOCK | AF_EXCL_CREATE | AF_CREATE;
    if (afopen(fname, len, flags, newafp) < 0) return -1;
    AFILE *newaf = *newafp;
    char target[AF_NAME_MAX];
    snprintf(target, sizeof target, "%.*s", newaf->flen - kSuffixLength, newaf->fname);
    struct stat st;
    if (lstat(target, &st) == 0) {
        afupdateCancel(nullptr, newafp);
        return errno = EEXIST, -1;
    }
    return 0;
}

VORL_API int afupdateDelete(const char *fname) {
    AFILE *af = nullptr;
    if (afopen(fname, 0, AF_READ | AF_WRITE | AF_EXLOCK | AF_REOPEN | AF_NOTRUNC, &af) < 0) return -1;
    if (afreopen(af, nullptr) == 0 && unlink(af->fname) < 0) AF_TRACE_FAIL(debug_of(af), "unlink", af->fname);
    return afclose(&af);
}

VORL_API int afcloseDelete(AFILE **afp) {
    if (afp == nullptr || *afp == nullptr) return 0;
    AFILE *af = *afp;
    int rc;
    do rc = unlink(af->fname);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) AF_TRACE_FAIL(debug_of(af), "unlink", af->fname);
    return afclose(afp);
}

}  // extern "C"
