// wkt_tls_stub.cc - ending TLS before the TLS module is built.
//
// No handshake exists yet, so no socket can be in TLS mode: a socket in
// plain mode answers 0, as ending TLS does there.  A context marked as TLS
// all the same is put back to plain mode and the call fails (-1, ENOTSUP),
// never reporting a shutdown that did not happen.
//
// Interface (vorl/wkt_socket.h): wkt_tls_shutdown.
#include <errno.h>

#include "vorl/wkt_socket.h"

int wkt_tls_shutdown(int sd) {
    WKT_CONTEXT *c = wkt_context(sd);
    if (c == nullptr || !c->use_tls) return 0;
    c->use_tls = 0;
    c->ssl = nullptr;
    errno = ENOTSUP;
    return -1;
}
