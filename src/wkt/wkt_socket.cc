// wkt_socket.cc - blocking socket calls with a time-out over
// non-blocking descriptors.
//
// Every socket the layer makes, adopts or accepts is non-blocking; a call
// that must wait polls for the direction it needs, at most the
// descriptor's time-out each wait (0: no limit), so descriptors of any
// number are served.  Reads read once when poll reports data, also when
// it reports a hang-up beside it, so that a peer's last bytes are not
// lost; a hang-up or error with nothing to read is ECONNABORTED.  Writes
// go out in pieces of at most 1024 bytes with a wait for room before each
// further piece.  The plain paths count the bytes, copy them to the trace
// of a traced socket and pass the totals of a dispatcher connection on;
// sockets in TLS mode read and write through wkt_socket_tls.cc unless the
// flags carry WKT_FLAG_PLAIN.
//
// Interface (vorl/wkt_socket.h): the wkt_ socket calls.
// Diagnostics: -1 with errno: the system call's, ETIMEDOUT when a wait
// ran out, ECONNABORTED as above, EAGAIN after 10 reads found nothing,
// EBADF for a negative descriptor, ENOMEM when no context could be made.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "wkt/wkt_context.h"

namespace {

constexpr size_t kPiece = 1024;
constexpr int kReadRetries = 10;
constexpr int32_t kTraceReceived = 20;
constexpr int32_t kTraceSent = 18;

// The descriptor's context, or null with errno set.
WKT_CONTEXT *context_of(int sd) {
    WKT_CONTEXT *c = wkt_context(sd);
    if (c == nullptr) errno = sd < 0 ? EBADF : ENOMEM;
    return c;
}

int set_nonblocking(int sd, bool on) {
    const int fl = fcntl(sd, F_GETFL);
    if (fl < 0) return -1;
    const int want = on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK;
    return want == fl ? 0 : fcntl(sd, F_SETFL, want);
}

// Resets the entry of a descriptor the layer takes on and makes it
// non-blocking.
void take_on(int sd) {
    if (WKT_CONTEXT *c = wkt_context(sd)) wkt_context_reset(c);
    set_nonblocking(sd, true);
}

void pass_stats(const WKT_CONTEXT *c) {
    if (c->disp_conn != -1) wkt_enqueue_stats(c->disp_conn, c->bytes_read, c->bytes_sent);
}

ssize_t plain_read(int sd, WKT_CONTEXT *c, void *buffer, size_t length, int flags, struct sockaddr *from,
                   socklen_t *from_length) {
    ssize_t n = -1;
    for (int tries = 0;; ++tries) {
        const int ready = wkt_wait(sd, POLLIN, c->timeout);
        if (ready < 0) break;
        if (ready == 0) {
            errno = ETIMEDOUT;
            break;
        }
        if ((ready & POLLNVAL) != 0) {
            errno = EBADF;
            break;
        }
        if ((ready & POLLIN) == 0) {
            errno = ECONNABORTED;
            break;
        }
        n = from != nullptr || flags != 0 ? recvfrom(sd, buffer, length, flags, from, from_length)
                                          : read(sd, buffer, length);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || tries == kReadRetries) break;
    }
    if (n > 0) {
        if (c->trace) wkt_trace(kTraceReceived, c->disp_conn, buffer, static_cast<int32_t>(n));
        c->bytes_read += static_cast<uint32_t>(n);
    }
    pass_stats(c);
    return n;
}

ssize_t plain_write(int sd, WKT_CONTEXT *c, const char *buffer, size_t length, int flags,
                    const struct sockaddr *to, socklen_t to_length) {
    if (length == 0) return 0;
    if (c->trace) wkt_trace(kTraceSent, c->disp_conn, buffer, static_cast<int32_t>(length));
    size_t total = 0;
    bool failed = false;
    for (;;) {
        const size_t piece = length - total < kPiece ? length - total : kPiece;
        const ssize_t n = to != nullptr || flags != 0 ? sendto(sd, buffer + total, piece, flags, to, to_length)
                                                      : write(sd, buffer + total, piece);
        if (n >= 0) {
            total += static_cast<size_t>(n);
            if (total == length) break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failed = true;
            break;
        }
        const int ready = wkt_wait(sd, POLLOUT, c->timeout);
        if (ready <= 0 || (ready & (POLLERR | POLLNVAL)) != 0) {
            if (ready == 0) errno = ETIMEDOUT;
            if (ready > 0) errno = (ready & POLLNVAL) != 0 ? EBADF : ECONNABORTED;
            failed = true;
            break;
        }
        if ((ready & POLLHUP) != 0) break;
    }
    c->bytes_sent += static_cast<uint32_t>(total);
    pass_stats(c);
    return failed ? -1 : static_cast<ssize_t>(total);
}

// connect bounded by the descriptor's time-out; the socket is
// non-blocking here.
int connect_bounded(int sd, const struct sockaddr *address, socklen_t address_length, uint32_t timeout) {
    if (connect(sd, address, address_length) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    const int ready = wkt_wait(sd, POLLOUT, timeout);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

int wkt_wait(int sd, short events, uint32_t timeout) {
    const unsigned long long ms = timeout * 1000ULL;
    const int wait = timeout == 0 ? -1 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    for (;;) {
        struct pollfd p = {sd, events, 0};
        const int r = poll(&p, 1, wait);
        if (r > 0) return p.revents;
        if (r == 0 || errno != EINTR) return r;
    }
}

int wkt_socket(int domain, int type, int protocol) {
    const int sd = socket(domain, type, protocol);
    if (sd < 0) return -1;
    take_on(sd);
    signal(SIGPIPE, SIG_IGN);
    return sd;
}

int wkt_assign(int sd) {
    take_on(sd);
    signal(SIGPIPE, SIG_IGN);
    return sd;
}

int wkt_accept(int sd, struct sockaddr *address, socklen_t *address_length) {
    set_nonblocking(sd, false);
    int fd;
    do {
        fd = accept(sd, address, address_length);
    } while (fd < 0 && (errno == EPROTO || errno == ECONNABORTED));
    const int saved = errno;
    if (fd >= 0) take_on(fd);
    set_nonblocking(sd, true);
    errno = saved;
    return fd;
}

int wkt_bind(int sd, const struct sockaddr *address, socklen_t address_length) {
    return bind(sd, address, address_length);
}

int wkt_listen(int sd, int backlog) { return listen(sd, backlog); }

int wkt_connect(int sd, const struct sockaddr *address, socklen_t address_length) {
    const WKT_CONTEXT *c = wkt_context(sd);
    const uint32_t timeout = c != nullptr ? c->timeout : 0;
    int r;
    if (timeout != 0) {
        set_nonblocking(sd, true);
        r = connect_bounded(sd, address, address_length, timeout);
    } else {
        set_nonblocking(sd, false);
        r = connect(sd, address, address_length);
    }
    const int saved = errno;
    set_nonblocking(sd, true);
    errno = saved;
    return r;
}

ssize_t wkt_recvfrom(int sd, void *buffer, size_t length, int flags, struct sockaddr *from,
                     socklen_t *from_length) {
    WKT_CONTEXT *c = context_of(sd);
    if (c == nullptr) return -1;
    const bool plain = (flags & WKT_FLAG_PLAIN) != 0;
    flags &= ~WKT_FLAG_PLAIN;
    if (c->use_tls && !plain) return wkt_tls_read(sd, c, buffer, length, flags);
    return plain_read(sd, c, buffer, length, flags, from, from_length);
}

ssize_t wkt_recv(int sd, void *buffer, size_t length, int flags) {
    return wkt_recvfrom(sd, buffer, length, flags, nullptr, nullptr);
}

ssize_t wkt_sendto(int sd, const void *buffer, size_t length, int flags, const struct sockaddr *to,
                   socklen_t to_length) {
    WKT_CONTEXT *c = context_of(sd);
    if (c == nullptr) return -1;
    const bool plain = (flags & WKT_FLAG_PLAIN) != 0;
    flags &= ~WKT_FLAG_PLAIN;
    if (c->use_tls && !plain) return wkt_tls_write(sd, c, buffer, length);
    return plain_write(sd, c, static_cast<const char *>(buffer), length, flags, to, to_length);
}

ssize_t wkt_send(int sd, const void *buffer, size_t length, int flags) {
    return wkt_sendto(sd, buffer, length, flags, nullptr, 0);
}

ssize_t wkt_recvmsg(int sd, struct msghdr *message, int flags) {
    if (wkt_wait(sd, POLLIN, 0) < 0) return -1;
    return recvmsg(sd, message, flags);
}

ssize_t wkt_sendmsg(int sd, const struct msghdr *message, int flags) { return sendmsg(sd, message, flags); }

int wkt_tryread(int sd) {
    const WKT_CONTEXT *c = context_of(sd);
    if (c == nullptr && sd < 0) return -1;
    if (c != nullptr && c->use_tls && wkt_tls_pending(c)) return 1;
    struct pollfd p = {sd, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (r <= 0) return r;
    if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int wkt_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout) {
    return select(nfds, readfds, writefds, exceptfds, timeout);
}

int wkt_close(int sd) {
    if (const WKT_CONTEXT *c = wkt_context(sd)) {
        if (c->disp_conn != -1) wkt_force_refresh();
        if (c->use_tls) wkt_tls_shutdown(sd);
    }
    return close(sd);
}

int wkt_shutdown(int sd, int how) {
    const WKT_CONTEXT *c = wkt_context(sd);
    if (how > 0 && c != nullptr && c->use_tls) wkt_tls_shutdown(sd);
    return shutdown(sd, how);
}

int wkt_set_blocking(int sd) {
    const int fl = fcntl(sd, F_GETFL);
    return fl < 0 ? -1 : fcntl(sd, F_SETFL, fl & ~O_NONBLOCK);
}

void wkt_set_timeout(int sd, uint32_t seconds) {
    if (WKT_CONTEXT *c = wkt_context(sd)) c->timeout = seconds;
}

void wkt_set_dispatcher(int sd, int32_t connection) {
    if (WKT_CONTEXT *c = wkt_context(sd)) c->disp_conn = connection;
}

WKT_CONTEXT *wkt_set_trace(int sd) {
    WKT_CONTEXT *c = wkt_context(sd);
    if (c != nullptr && c->disp_conn != -1) c->trace = 1;
    return c;
}

boolean wkt_is_tls(int sd) {
    const WKT_CONTEXT *c = wkt_context(sd);
    return c != nullptr && c->use_tls ? 1 : 0;
}

int wkt_getpeername(int sd, struct sockaddr *address, socklen_t *address_length) {
    return getpeername(sd, address, address_length);
}

int wkt_getsockname(int sd, struct sockaddr *address, socklen_t *address_length) {
    return getsockname(sd, address, address_length);
}

int wkt_setsockopt(int sd, int level, int name, const void *value, socklen_t value_length) {
    return setsockopt(sd, level, name, value, value_length);
}

int wkt_getsockopt(int sd, int level, int name, void *value, socklen_t *value_length) {
    return getsockopt(sd, level, name, value, value_length);
}
