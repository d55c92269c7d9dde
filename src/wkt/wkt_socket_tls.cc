// wkt_socket_tls.cc - reads and writes of a socket in TLS mode.
//
// A read with flags MSG_PEEK fills the context's peek buffer from TLS
// when it is empty (up to 128 bytes) and copies from it without consuming;
// an ordinary read takes what the peek buffer holds first, and only when
// it is empty reads TLS straight into the caller's buffer.  A write hands
// the whole buffer to TLS.  Whenever TLS must wait for the socket, the
// wait polls the direction TLS asks for (readable or writable), at most
// the descriptor's time-out (0: no limit), so a stalled peer cannot hold
// a thread.  The TLS paths neither trace nor count bytes.
//
// Internal (wkt/wkt_context.h): wkt_tls_read, wkt_tls_write,
// wkt_tls_pending.  Diagnostics: -1 with errno: ETIMEDOUT when a wait ran
// out, the system's errno after a failure of the socket, EPROTO after a
// TLS protocol failure; 0 at the end of the TLS stream.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "wkt/wkt_context.h"

namespace {

// One TLS read or write (op) repeated through its waits: its positive
// result, 0 at the end of the stream, or -1 with errno.
template <typename Op>
int tls_call(int sd, WKT_CONTEXT *c, Op op) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int n = op(c->ssl);
        if (n > 0) return n;
        const int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const int ready = wkt_wait(sd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, c->timeout);
            if (ready < 0) return -1;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e != SSL_ERROR_SYSCALL || errno == 0) errno = EPROTO;
        return -1;
    }
}

int clamp(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

int tls_read(int sd, WKT_CONTEXT *c, void *buffer, size_t length) {
    return tls_call(sd, c, [&](SSL *ssl) { return SSL_read(ssl, buffer, clamp(length)); });
}

}  // namespace

ssize_t wkt_tls_read(int sd, WKT_CONTEXT *c, void *buffer, size_t length, int flags) {
    if (c->ssl == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    if (flags == MSG_PEEK && c->tls_peeklen <= 0) {
        const int n = tls_read(sd, c, c->tls_peek, sizeof c->tls_peek);
        if (n < 1) return n;
        c->tls_peeklen = n;
    }
    if (c->tls_peeklen > 0) {
        const size_t have = static_cast<size_t>(c->tls_peeklen);
        const size_t n = length < have ? length : have;
        memcpy(buffer, c->tls_peek, n);
        if (flags != MSG_PEEK) {
            memmove(c->tls_peek, c->tls_peek + n, have - n);
            c->tls_peeklen = static_cast<int32_t>(have - n);
        }
        return static_cast<ssize_t>(n);
    }
    return tls_read(sd, c, buffer, length);
}

ssize_t wkt_tls_write(int sd, WKT_CONTEXT *c, const void *buffer, size_t length) {
    if (c->ssl == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    const char *p = static_cast<const char *>(buffer);
    size_t total = 0;
    while (total < length) {
        const int n = tls_call(sd, c, [&](SSL *ssl) { return SSL_write(ssl, p + total, clamp(length - total)); });
        if (n <= 0) {
            if (n == 0) errno = EPIPE;
            return -1;
        }
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

bool wkt_tls_pending(const WKT_CONTEXT *c) {
    return c->tls_peeklen > 0 || (c->ssl != nullptr && SSL_pending(c->ssl) > 0);
}
