// wkt_socket_tls_pending.cc - the TLS paths of reads and writes before the
// library carries TLS.
//
// No handshake exists yet, so no socket can be in TLS mode: a read or
// write that finds one marked so all the same fails (-1, ENOTSUP) and
// never reports bytes that did not pass.
//
// Internal (wkt/wkt_context.h): wkt_tls_read, wkt_tls_write,
// wkt_tls_pending.
#include <errno.h>

#include "wkt/wkt_context.h"

ssize_t wkt_tls_read(int, WKT_CONTEXT *, void *, size_t, int) {
    errno = ENOTSUP;
    return -1;
}

ssize_t wkt_tls_write(int, WKT_CONTEXT *, const void *, size_t) {
    errno = ENOTSUP;
    return -1;
}

bool wkt_tls_pending(const WKT_CONTEXT *c) { return c->tls_peeklen > 0; }
