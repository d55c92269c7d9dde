// buffered_output.cc - a buffered writer on afile handles, with afprintf.
//
// An AFILEBUF collects output in a buffer and writes it to its handle when
// the buffer is full, at flushes and, in line mode (AF_LINEBUF on the
// handle), after every line feed that afputc or afbufwrite stores.  The
// first failed write is kept in write_errno: every later output call fails
// with that code without writing, so a caller can write a whole file and
// check once.  Bytes that could not be written stay in the buffer.
//
// Records made by afnew are one allocation (record, buffer, one spare
// byte) and are remembered, so that affree frees exactly those and leaves
// records set up by afset over caller memory alone.
//
// afprintf knows "%%", "%.*s", "%s", "%v" (a vstring), "%c" and "%d" "%u"
// "%x" "%X" "%o" without flags or widths; any other directive aborts the
// process.  A null text prints "(null)"; a negative "%.*s" count prints
// nothing; a vstring's length word is cut into 0..capacity.
//
// Interface: afset, afnew, affree, afbopen, afbclose, afflush, afputc,
// afputs, afbufwrite, afprintf.
// Diagnostics: none beyond the handle's traces.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "afile/afile_internal.h"
#include "vorl/util/types.h"

using namespace vorl::afile;

namespace {

std::mutex made_mutex;
std::unordered_set<const AFILEBUF *> &made_by_afnew() {
    static auto *set = new std::unordered_set<const AFILEBUF *>;
    return *set;
}

size_t room(const AFILEBUF *b) { return static_cast<size_t>(b->end - b->pos); }
bool line_mode(const AFILEBUF *b) { return b->af != nullptr && (b->af->flags & AF_LINEBUF); }

// Fails with the sticky error when the record holds one.
bool in_error(AFILEBUF *b) {
    if (b->write_errno == 0) return false;
    errno = b->write_errno;
    return true;
}

// Writes bytes to the handle; a failed or short write becomes the record's
// sticky error.
int write_out(AFILEBUF *b, const char *bytes, size_t count) {
    ssize_t n = b->af != nullptr ? afwrite(b->af, bytes, count) : (errno = EBADF, -1);
    if (n == static_cast<ssize_t>(count)) return 0;
    b->write_errno = n < 0 && errno != 0 ? errno : EIO;
    errno = b->write_errno;
    return -1;
}

int flush(AFILEBUF *b) {
    if (b->pos == b->buf) return 0;
    if (write_out(b, b->buf, static_cast<size_t>(b->pos - b->buf)) < 0) return -1;
    b->pos = b->buf;
    return 0;
}

int buffered_write(AFILEBUF *b, const char *bytes, size_t count) {
    if (in_error(b)) return -1;
    if (count >= static_cast<size_t>(b->end - b->buf)) {
        if (flush(b) < 0) return -1;
        return write_out(b, bytes, count);
    }
    bool lines = line_mode(b);
    while (count > 0) {
        size_t n = std::min(count, room(b));
        if (lines) {
            const void *lf = memchr(bytes, '\n', n);
            if (lf != nullptr) n = static_cast<size_t>(static_cast<const char *>(lf) - bytes) + 1;
        }
        memcpy(b->pos, bytes, n);
        b->pos += n;
        bytes += n;
        count -= n;
        if ((b->pos == b->end || (lines && b->pos[-1] == '\n')) && flush(b) < 0) return -1;
    }
    return 0;
}

// Formats one number directive.
int number(AFILEBUF *b, char conversion, va_list *ap) {
    char text[24];
    int n;
    if (conversion == 'd') {
        n = snprintf(text, sizeof text, "%d", va_arg(*ap, int));
    } else {
        const char format[] = {'%', conversion, '\0'};
        n = snprintf(text, sizeof text, format, va_arg(*ap, unsigned int));
    }
    return buffered_write(b, text, static_cast<size_t>(n));
}

// One directive after "%"; advances *fmt past it.
int directive(AFILEBUF *b, const char **fmt, va_list *ap) {
    const char *f = *fmt;
    if (f[0] == '.' && f[1] == '*' && f[2] == 's') {
        *fmt = f + 3;
        int count = va_arg(*ap, int);
        const char *text = va_arg(*ap, const char *);
        if (count <= 0) return 0;
        if (text == nullptr) return buffered_write(b, "(null)", 6);
        return buffered_write(b, text, static_cast<size_t>(count));
    }
    *fmt = f + 1;
    switch (f[0]) {
    case '%': return buffered_write(b, "%", 1);
    case 's': {
        const char *text = va_arg(*ap, const char *);
        if (text == nullptr) text = "(null)";
        return buffered_write(b, text, strlen(text));
    }
    case 'v': {
        const vstring *v = va_arg(*ap, const vstring *);
        if (v == nullptr) return buffered_write(b, "(null)", 6);
        size_t n = static_cast<size_t>(std::clamp<int32_t>(v->length, 0, VSTRING_CAPACITY));
        return buffered_write(b, v->body, n);
    }
    case 'c': {
        char c = static_cast<char>(va_arg(*ap, int));
        return buffered_write(b, &c, 1);
    }
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'o': return number(b, f[0], ap);
    default: programming_error("afprintf directive not known", f[0] ? f : "(end of format)");
    }
}

}  // namespace

extern "C" {

VORL_API void afset(AFILEBUF *b, AFILE *af, char *buf, size_t size) {
    if (b == nullptr) return;
    b->af = af;
    b->write_errno = 0;
    b->buf = buf;
    b->pos = buf;
    b->end = buf + (buf != nullptr ? size : 0);
}

VORL_API int afnew(AFILE *af, size_t size, AFILEBUF **bp) {
    if (bp == nullptr) return errno = EINVAL, -1;
    *bp = nullptr;
    if (size == 0) size = 1;
    if (size > static_cast<size_t>(-1) - sizeof(AFILEBUF) - 1) return errno = ENOMEM, -1;
    auto *b = static_cast<AFILEBUF *>(malloc(sizeof(AFILEBUF) + size + 1));
    if (b == nullptr) return errno = ENOMEM, -1;
    try {
        std::lock_guard<std::mutex> guard(made_mutex);
        made_by_afnew().insert(b);
    } catch (...) {
        free(b);
        return errno = ENOMEM, -1;
    }
    afset(b, af, reinterpret_cast<char *>(b + 1), size);
    *bp = b;
    return 0;
}

VORL_API void affree(AFILEBUF **bp) {
    if (bp == nullptr || *bp == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(made_mutex);
        if (made_by_afnew().erase(*bp) == 0) return;
    }
    free(*bp);
    *bp = nullptr;
}

VORL_API int afbopen(const char *fname, int len, int flags, size_t size, AFILEBUF **bp) {
    if (bp == nullptr) return errno = EINVAL, -1;
    *bp = nullptr;
    AFILE *af = nullptr;
    if (afopen(fname, len, flags, &af) < 0) return -1;
    if (afnew(af, size, bp) < 0) {
        afclose(&af);
        return errno = ENOMEM, -1;
    }
    return 0;
}

VORL_API int afbclose(AFILEBUF **bp) {
    if (bp == nullptr || *bp == nullptr) return 0;
    AFILEBUF *b = *bp;
    int flushed = afflush(b);
    int flush_errno = errno;
    int closed = afclose(&b->af);
    affree(bp);
    if (flushed < 0) return errno = flush_errno, -1;
    return closed;
}

VORL_API int afflush(AFILEBUF *b) {
    if (b == nullptr) return errno = EINVAL, -1;
    if (in_error(b)) return -1;
    return flush(b);
}

VORL_API int afputc(AFILEBUF *b, int c) {
    if (b == nullptr) return errno = EINVAL, -1;
    if (in_error(b)) return -1;
    char ch = static_cast<char>(c);
    if (b->buf == b->end) return write_out(b, &ch, 1);
    if (b->pos == b->end && flush(b) < 0) return -1;
    *b->pos++ = ch;
    if (line_mode(b) && c == '\n') return flush(b);
    return 0;
}

VORL_API int afputs(AFILEBUF *b, const char *text) {
    if (b == nullptr || text == nullptr) return errno = EINVAL, -1;
    if (in_error(b)) return -1;
    if (b->buf == b->end) return write_out(b, text, strlen(text));
    for (; *text != '\0'; ++text) {
        if (b->pos == b->end && flush(b) < 0) return -1;
        *b->pos++ = *text;
    }
    if (b->pos == b->end) return flush(b);
    return 0;
}

VORL_API int afbufwrite(AFILEBUF *b, const void *bytes, size_t count) {
    if (b == nullptr || (bytes == nullptr && count > 0)) return errno = EINVAL, -1;
    return buffered_write(b, static_cast<const char *>(bytes), count);
}

VORL_API int afprintf(AFILEBUF *b, const char *format, ...) {
    if (b == nullptr || format == nullptr) return errno = EINVAL, -1;
    va_list ap;
    va_start(ap, format);
    const char *f = format;
    while (*f != '\0') {
        const char *pct = strchr(f, '%');
        size_t literal = pct ? static_cast<size_t>(pct - f) : strlen(f);
        if (literal > 0) buffered_write(b, f, literal);
        if (pct == nullptr) break;
        f = pct + 1;
        directive(b, &f, &ap);
    }
    va_end(ap);
    return in_error(b) ? -1 : 0;
}

}  // extern "C"
