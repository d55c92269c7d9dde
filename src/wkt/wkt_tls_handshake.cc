// wkt_tls_handshake.cc - starting and ending TLS on a socket.
//
// A handshake makes a connection object on the process's context, binds it
// to the descriptor and drives the TLS library's step until it reports a
// finished handshake.  Between steps it waits for whichever direction the
// library wants (readable when it wants to read, writable when it wants to
// write); the whole handshake has one deadline, handshake_seconds after its
// start.  Only a finished handshake puts the socket in TLS mode; on any
// other outcome the object is freed and the socket stays plain.
//
// Ending TLS sends the close notification once, without waiting for the
// peer's, and puts the socket back in plain mode whatever the outcome.
//
// Interface (vorl/wkt_tls.h): wkt_tls_connect, wkt_tls_accept,
// wkt_tls_shutdown.
// Diagnostics: the TLS library's errors of a failed handshake, one line
// each (wkt_tls_print_errors), or when it gave none one of
//   "TLS handshake not finished within N seconds"
//   "TLS handshake failed: <system error text>"
//   "TLS handshake ended by the peer"
// A server whose key does not match its certificate has those errors
// written as well.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "vorl/build_config.h"
#include "vorl/wkt_socket.h"
#include "vorl/wkt_tls.h"
#include "wkt/wkt_tls_state.h"

namespace {

constexpr int handshake_seconds = VORL_TEST_BUILD ? 5 : 30;

using Clock = std::chrono::steady_clock;

enum class Outcome { done, failed, io_failed, timed_out };

// Waits until sd is ready for events or the deadline passes.
Outcome wait_for(int sd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Outcome::timed_out;
        struct pollfd p = {sd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return Outcome::done;  // errors and hang-ups show in the next step
        if (n == 0) return Outcome::timed_out;
        if (errno != EINTR) return Outcome::io_failed;
    }
}

// Drives step (SSL_connect or SSL_accept) to the end of the handshake;
// *error gets errno of a failure of the connection itself.
Outcome drive(SSL *ssl, int sd, int (*step)(SSL *), int *error) {
    const auto deadline = Clock::now() + std::chrono::seconds(handshake_seconds);
    ERR_clear_error();
    for (;;) {
        errno = 0;
        const int r = step(ssl);
        if (r == 1) return Outcome::done;
        short events;
        switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ: events = POLLIN; break;
        case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
        case SSL_ERROR_SYSCALL: *error = errno; return Outcome::io_failed;
        default: return Outcome::failed;
        }
        const Outcome waited = wait_for(sd, events, deadline);
        if (waited != Outcome::done) {
            *error = errno;
            return waited;
        }
    }
}

// A connection object bound to sd, stored in its context; null (the
// context without one) when none can be made.
SSL *attach(WKT_CONTEXT *c, int sd) {
    if (c->ssl != nullptr && !c->use_tls) {  // a leftover of an unfinished TLS
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    if (c->use_tls) return nullptr;  // already in TLS mode
    SSL *ssl = wkt_tls_new_connection();
    if (ssl == nullptr) return nullptr;
    if (SSL_set_fd(ssl, sd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    c->ssl = ssl;
    c->tls_peeklen = 0;
    return ssl;
}

void detach(WKT_CONTEXT *c) {
    SSL_free(c->ssl);
    c->ssl = nullptr;
    c->use_tls = 0;
    c->tls_peeklen = 0;
}

// Logs why the handshake failed: the TLS library's errors, or when it
// queued none, what ended the handshake.
void log_failure(Outcome outcome, int error) {
    if (ERR_peek_error() != 0) {
        wkt_tls_print_errors();
        return;
    }
    char line[160];
    if (outcome == Outcome::timed_out)
        snprintf(line, sizeof line, "TLS handshake not finished within %d seconds", handshake_seconds);
    else if (outcome == Outcome::io_failed && error != 0)
        snprintf(line, sizeof line, "TLS handshake failed: %s", strerror(error));
    else
        snprintf(line, sizeof line, "TLS handshake ended by the peer");
    wkt_tls_log_line(line);
}

int fail(WKT_CONTEXT *c, int error) {
    wkt_tls_print_errors();
    if (c != nullptr && !c->use_tls) detach(c);
    errno = error;
    return -1;
}

// The client's (step SSL_connect) or the server's (SSL_accept) handshake.
int handshake(int sd, int (*step)(SSL *), bool server) {
    WKT_CONTEXT *c = wkt_context(sd);
    if (c == nullptr) return fail(nullptr, ENOTSUP);
    SSL *ssl = attach(c, sd);
    if (ssl == nullptr) return fail(c, ENOTSUP);
    int error = 0;
    const Outcome outcome = drive(ssl, sd, step, &error);
    if (outcome == Outcome::done) {
        c->use_tls = 1;
        return 0;
    }
    log_failure(outcome, error);
    if (!server) return fail(c, ENOTSUP);
    // A server keeps errno of a failed connection; after any other failure
    // it checks that its key belongs to its certificate.
    if (outcome == Outcome::io_failed) return fail(c, error != 0 ? error : ECONNABORTED);
    if (SSL_check_private_key(ssl) != 1) wkt_tls_print_errors();
    return fail(c, ENOTSUP);
}

}  // namespace

int wkt_tls_connect(int sd) { return handshake(sd, SSL_connect, false); }

int wkt_tls_accept(int sd) { return handshake(sd, SSL_accept, true); }

int wkt_tls_shutdown(int sd) {
    WKT_CONTEXT *c = wkt_context(sd);
    if (c == nullptr || !c->use_tls) return 0;
    int r = c->ssl != nullptr ? SSL_shutdown(c->ssl) : -1;
    detach(c);
    ERR_clear_error();
    return r == 1 ? 0 : -1;
}
