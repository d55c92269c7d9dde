// afile_io.cc - reading, writing, seeking and mapping through afile handles.
//
// Thin wrappers of the system calls that retry interrupts and trace
// failures under debug bit 1.  afwrite continues after partial writes;
// afwritev writes a vector in pieces of at most the process-wide vector
// limit (halved when the system refuses a vector as too long).  afmapread
// maps the file read-only with room to grow and reuses a mapping long
// enough.
//
// Interface: afread, afwrite, afwritev, afseek, aftruncate, afsync,
// afquery, afmapread, afunmap.
// Diagnostics: failure traces; aftruncate on an AF_NOTRUNC handle and
// afmapread without AF_MAPPABLE are programming errors.

#include <errno.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include "afile/afile_internal.h"

using namespace vorl::afile;

namespace {

constexpr unsigned long kMapUnit = 8192;
constexpr int kSmallestLimit = 10;

bool closed(const AFILE *af) { return af == nullptr || af->fd == -1; }

// Writes the entries of iov[0..count) (count at most the limit) once;
// afterwards the written entries are empty and the partly written one is
// advanced.
void consume(struct iovec *iov, int count, size_t written) {
    for (int i = 0; i < count && written > 0; ++i) {
        size_t take = written < iov[i].iov_len ? written : iov[i].iov_len;
        iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + take;
        iov[i].iov_len -= take;
        written -= take;
    }
}

}  // namespace

extern "C" {

VORL_API ssize_t afread(AFILE *af, void *buf, size_t size) {
    if (size == 0) return 0;
    if (closed(af)) return errno = EBADF, -1;
    ssize_t n;
    do n = read(af->fd, buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) AF_TRACE_FAIL(debug_of(af), "read", af->fname);
    return n;
}

VORL_API ssize_t afwrite(AFILE *af, const void *buf, size_t count) {
    if (count == 0) return 0;
    if (closed(af)) return errno = EBADF, -1;
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(af->fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            AF_TRACE_FAIL(debug_of(af), "write", af->fname);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    af->stat_valid = 0;
    return static_cast<ssize_t>(done);
}

VORL_API ssize_t afwritev(AFILE *af, struct iovec *iov, int iovcnt) {
    if (iovcnt < 0 || (iovcnt > 0 && iov == nullptr)) return errno = EINVAL, -1;
    ssize_t total = 0;
    int first = 0;
    for (;;) {
        while (first < iovcnt && iov[first].iov_len == 0) ++first;
        if (first == iovcnt) break;
        if (closed(af)) return errno = EBADF, -1;
        int limit = writev_limit();
        int count = iovcnt - first < limit ? iovcnt - first : limit;
        ssize_t n = writev(af->fd, iov + first, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL && limit > kSmallestLimit) {
            halve_writev_limit(limit);
            continue;
        }
        if (n < 0) {
            AF_TRACE_FAIL(debug_of(af), "writev", af->fname);
            return -1;
        }
        if (n == 0) break;
        af->stat_valid = 0;
        consume(iov + first, count, static_cast<size_t>(n));
        total += n;
    }
    return total;
}

VORL_API int afseek(AFILE *af, off_t offset, int whence, off_t *result) {
    if (closed(af)) return errno = EBADF, -1;
    off_t at = lseek(af->fd, offset, whence);
    if (at < 0) return AF_TRACE_FAIL(debug_of(af), "lseek", af->fname), -1;
    if (result != nullptr) *result = at;
    return 0;
}

VORL_API int aftruncate(AFILE *af, off_t length) {
    if (closed(af)) return errno = EBADF, -1;
    if (af->flags & AF_NOTRUNC) programming_error("aftruncate on an AF_NOTRUNC handle", af->fname);
    af->stat_valid = 0;
    int rc;
    do rc = ftruncate(af->fd, length);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) AF_TRACE_FAIL(debug_of(af), "ftruncate", af->fname);
    return rc;
}

VORL_API int afsync(AFILE *af) {
    if (closed(af)) return errno = EBADF, -1;
    int rc;
    do rc = fsync(af->fd);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) AF_TRACE_FAIL(debug_of(af), "fsync", af->fname);
    return rc;
}

VORL_API int afquery(AFILE *af, off_t *size, os_system_time *mtime) {
    if (closed(af)) return errno = EBADF, -1;
    if (fstat(af->fd, &af->st) < 0) {
        af->stat_valid = 0;
        return AF_TRACE_FAIL(debug_of(af), "fstat", af->fname), -1;
    }
    af->stat_valid = 1;
    if (size != nullptr) *size = af->st.st_size;
    if (mtime != nullptr) *mtime = static_cast<os_system_time>(af->st.st_mtime);
    return 0;
}

VORL_API int afmapread(AFILE *af, unsigned long newlen, int flags, void **addr, unsigned long *len) {
    if (closed(af)) return errno = EBADF, -1;
    if ((af->flags & AF_MAPPABLE) == 0) programming_error("afmapread without AF_MAPPABLE", af->fname);
    if (newlen == 0) {
        if (afquery(af, nullptr, nullptr) < 0) return -1;
        newlen = static_cast<unsigned long>(af->st.st_size);
    }
    if (af->maplen < newlen) {
        if (af->mapaddr != nullptr) afunmap(af);
        if ((flags & 1) == 0) {
            if (newlen > ULONG_MAX - 2 * kMapUnit) return errno = ENOMEM, -1;
            newlen = (newlen + kMapUnit + kMapUnit - 1) / kMapUnit * kMapUnit;
        }
        void *p = mmap(nullptr, newlen, PROT_READ, MAP_SHARED | MAP_NORESERVE, af->fd, 0);
        if (p == MAP_FAILED) return AF_TRACE_FAIL(debug_of(af), "mmap", af->fname), -1;
        trace_map(debug_of(af), "  mmap", p, newlen, af->fname);
        af->mapaddr = p;
        af->maplen = newlen;
    }
    if (addr != nullptr) *addr = af->mapaddr;
    if (len != nullptr) *len = af->maplen;
    return 0;
}

VORL_API int afunmap(AFILE *af) {
    if (af == nullptr) return errno = EBADF, -1;
    int rc = 0;
    if (af->mapaddr != nullptr) {
        trace_map(debug_of(af), "munmap", af->mapaddr, af->maplen, af->fname);
        rc = munmap(af->mapaddr, af->maplen);
        if (rc < 0) AF_TRACE_FAIL(debug_of(af), "munmap", af->fname);
    }
    af->mapaddr = nullptr;
    af->maplen = 0;
    return rc;
}

}  // extern "C"
