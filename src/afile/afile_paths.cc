// afile_paths.cc - names, paths and directories of the locking file layer.
//
// afmkpath creates a directory with its missing parents (mode 0700 plus the
// directory bits of the permission flags); afopendir, afreaddir and
// afclosedir read a directory without "." and ".."; afdelete, afexists,
// afrmdir, afgetsize and afmovedir are the system calls with interrupts
// retried.
//
// Interface: afmkpath, afopendir, afreaddir, afclosedir, afdelete,
// afexists, afrmdir, afgetsize, afmovedir.
// Diagnostics: failures traced under the process-wide debug bit 1 (the
// directory reader under its own bits copied at open); ENAMETOOLONG,
// EEXIST and ENOTDIR from afmkpath.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "afile/afile_internal.h"

using namespace vorl::afile;

namespace {

// Each read or write permission also brings the matching search bit, since a directory without it
// cannot be entered: AF_GROUP_READ alone gives 0700 | 0050 = 0750. The process umask still applies
// when mkdir uses the result.
int directory_mode(int flags) {
    int mode = 0700;
    if (flags & AF_ALL_READ) mode |= 0055;
    if (flags & AF_ALL_WRITE) mode |= 0033;
    if (flags & AF_GROUP_READ) mode |= 0050;
    if (flags & AF_GROUP_WRITE) mode |= 0030;
    return mode;
}

// The whole call is repeated on EINTR, so it must return a negative value with errno set on
// failure and be harmless to run again.
template <class Call>
int retrying(Call call) {
    int rc;
    do rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Follows symbolic links, so a link to a directory counts. A failing stat overwrites errno, so
// callers must test errno before calling.
bool is_directory(const char *name) {
    struct stat st;
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

VORL_API int afmkpath(const char *dirname, int flags) {
    if (dirname == nullptr) return errno = EINVAL, -1;
    size_t n = strlen(dirname);
    if (n >= AF_NAME_MAX - 1) return errno = ENAMETOOLONG, -1;
    char path[AF_NAME_MAX];
    memcpy(path, dirname, n + 1);
    while (n > 1 && path[n - 1] == '/') path[--n] = '\0';
    int mode = directory_mode(flags);
    int bits = debug_setting();
    // Cuts the path at each separator in turn and creates that prefix. Starting at 1 skips a
    // leading slash, and the second of two adjacent slashes is passed over: "/a//b/c" makes "/a",
    // then "/a//b", and leaves the full path to the mkdir after the loop.
    for (size_t i = 1; i < n; ++i) {
        if (path[i] != '/' || path[i - 1] == '/') continue;
        path[i] = '\0';
        int rc = retrying([&] { return mkdir(path, mode); });
        // A parent that already exists is accepted, also when another process created it a moment
        // ago.
        bool ok = rc == 0 || (errno == EEXIST && is_directory(path));
        if (!ok) AF_TRACE_FAIL(bits, "mkdir", path);
        path[i] = '/';
        // The last mkdir still runs after a failed parent, and its errno is what the caller sees.
        if (!ok) break;
    }
    // Only a directory created here returns 0. One that already stood there gives -1 with EEXIST,
    // which make_parent relies on to tell that case from a new parent.
    if (retrying([&] { return mkdir(path, mode); }) == 0) return 0;
    if (errno == EEXIST) errno = is_directory(path) ? EEXIST : ENOTDIR;
    AF_TRACE_FAIL(bits, "mkdir", path);
    return -1;
}

VORL_API int afopendir(const char *dirname, AFDIR **dirp) {
    if (dirname == nullptr || dirp == nullptr) return errno = EINVAL, -1;
    *dirp = nullptr;
    auto *d = static_cast<AFDIR *>(calloc(1, sizeof(AFDIR)));
    if (d == nullptr) return errno = ENOMEM, -1;
    // This copy may be cut short; it only names the directory in traces, while opendir gets the
    // full name.
    snprintf(d->dirname, sizeof d->dirname, "%s", dirname);
    d->dir = opendir(dirname);
    if (d->dir == nullptr) {
        AF_TRACE_FAIL(debug_setting(), "opendir", d->dirname);
        int saved = errno;
        free(d);
        return errno = saved, -1;
    }
    trace_open(debug_setting(), "opendir", d->dirname);
    *dirp = d;
    return 0;
}

VORL_API int afreaddir(AFDIR *dir, const char **name, int *len) {
    if (dir == nullptr || dir->dir == nullptr) return errno = EBADF, -1;
    for (;;) {
        // readdir returns null both at the end and on an error, so errno is cleared before each
        // call. The caller sees -1 with errno 0 at the end.
        errno = 0;
        struct dirent *e = readdir(dir->dir);
        if (e == nullptr) {
            if (errno != 0) AF_TRACE_FAIL(debug_setting(), "readdir", dir->dirname);
            return -1;
        }
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        dir->dent = e;
        // The name points into the directory stream's own entry, so it must be copied to outlive
        // the next afreaddir or afclosedir.
        if (name != nullptr) *name = n;
        if (len != nullptr) *len = static_cast<int>(strlen(n));
        return 0;
    }
}

VORL_API void afclosedir(AFDIR **dirp) {
    if (dirp == nullptr || *dirp == nullptr) return;
    AFDIR *d = *dirp;
    *dirp = nullptr;
    trace_open(debug_setting(), "closedir", d->dirname);
    if (d->dir != nullptr) closedir(d->dir);
    free(d);
}

VORL_API int afdelete(const char *fname) {
    if (fname == nullptr) return errno = EINVAL, -1;
    int rc = retrying([&] { return unlink(fname); });
    if (rc < 0) AF_TRACE_FAIL(debug_setting(), "unlink", fname);
    return rc;
}

// Returns 0 when the name exists and -1 otherwise, so it must not be used as a truth value. A
// dangling symbolic link counts as absent.
VORL_API int afexists(const char *fname) {
    if (fname == nullptr) return errno = EINVAL, -1;
    struct stat st;
    int rc = retrying([&] { return stat(fname, &st); });
    if (rc < 0) AF_TRACE_FAIL(debug_setting(), "stat", fname);
    return rc;
}

VORL_API int afrmdir(const char *dirname) {
    if (dirname == nullptr) return errno = EINVAL, -1;
    int rc = retrying([&] { return rmdir(dirname); });
    if (rc < 0) AF_TRACE_FAIL(debug_setting(), "rmdir", dirname);
    return rc;
}

// On failure *size is left untouched.
VORL_API int afgetsize(const char *fname, off_t *size) {
    if (fname == nullptr) return errno = EINVAL, -1;
    struct stat st;
    int rc = retrying([&] { return stat(fname, &st); });
    if (rc < 0) return AF_TRACE_FAIL(debug_setting(), "stat", fname), -1;
    if (size != nullptr) *size = st.st_size;
    return 0;
}

VORL_API int afmovedir(const char *oldname, const char *newname) {
    if (oldname == nullptr || newname == nullptr) return errno = EINVAL, -1;
    int rc = retrying([&] { return rename(oldname, newname); });
    if (rc < 0) AF_TRACE_FAIL(debug_setting(), "rename", oldname);
    return rc;
}

}  // extern "C"
