// file_copy.cc - copying a file, by hard link where possible.
//
// afcopyfile links the source to the destination; when that fails it maps
// the source and writes it whole into the destination, created when
// missing (exclusively unless replace is set).  The destination is not
// touched before the source is mapped, never opened through a symbolic
// link, and refused when it is the source itself (a copy onto itself would
// truncate what is being read).  A short write or a failed close deletes
// the destination and reports the error.
//
// Interface: afcopyfile.
// Diagnostics: the handles' traces; the error code in errno.

#include <errno.h>
#include <unistd.h>

#include "afile/afile_internal.h"

namespace {

// Closes the handles of a copy on every way out of it.
struct CopyHandles {
    AFILE *source = nullptr;
    AFILE *destination = nullptr;
    ~CopyHandles() {
        int saved = errno;
        afclose(&source);
        afclose(&destination);
        errno = saved;
    }
};

int fail_and_delete(const char *dst, int code) {
    afdelete(dst);
    return errno = code, -1;
}

// Opens the destination read-write: created exclusively when missing;
// with replace an existing one is opened as it stands, and refused unless
// its name is a regular file that is the opened one (never a symbolic
// link).  Nothing is truncated here.
int open_destination(const char *dst, int replace, AFILE **afp) {
    const int flags = AF_READ | AF_WRITE | AF_NOWAIT;
    if (afopen(dst, 0, flags | AF_CREATE | AF_EXCL_CREATE, afp) == 0) return 0;
    if (!replace || errno != EEXIST) return -1;
    if (afopen(dst, 0, flags, afp) < 0) return -1;
    struct stat byname, byfd;
    if (lstat(dst, &byname) < 0 || fstat((*afp)->fd, &byfd) < 0) {
        int saved = errno;
        afclose(afp);
        return errno = saved, -1;
    }
    if (!S_ISREG(byname.st_mode) || byname.st_ino != byfd.st_ino || byname.st_dev != byfd.st_dev) {
        afclose(afp);
        return errno = S_ISLNK(byname.st_mode) ? ELOOP : EINVAL, -1;
    }
    return 0;
}

}  // namespace

extern "C" {

VORL_API int afcopyfile(const char *src, const char *dst, int replace) {
    if (src == nullptr || dst == nullptr) return errno = EINVAL, -1;
    if (link(src, dst) == 0) return 0;
    CopyHandles h;
    void *addr = nullptr;
    unsigned long len = 0;
    if (afopen(src, 0, AF_READ | AF_MAPPABLE | AF_NOWAIT, &h.source) < 0) return -1;
    if (afmapread(h.source, 0, 1, &addr, &len) < 0) return -1;
    if (open_destination(dst, replace, &h.destination) < 0) return -1;
    struct stat out;
    if (fstat(h.destination->fd, &out) < 0) return -1;
    if (out.st_ino == h.source->st.st_ino && out.st_dev == h.source->st.st_dev) return errno = EINVAL, -1;
    if (aftruncate(h.destination, 0) < 0) return fail_and_delete(dst, errno);
    ssize_t n = afwrite(h.destination, addr, len);
    int write_errno = n < 0 ? errno : EIO;
    afclose(&h.source);
    int closed = afclose(&h.destination);
    int close_errno = errno;
    if (n != static_cast<ssize_t>(len)) return fail_and_delete(dst, write_errno);
    if (closed < 0) return fail_and_delete(dst, close_errno);
    return 0;
}

}  // extern "C"
