// wkt_context.h - the socket layer's own view of its context table.
//
// wkt_context_reset puts a context into the reset state: no time-out, no
// trace, no dispatcher connection (-1), no counts, plain mode, nothing
// peeked.
//
// wkt_wait polls sd for events, waiting at most timeout seconds (0: no
// limit) and repeating the wait after a signal: the events poll reported,
// 0 when the time ran out, -1 with errno when poll failed.
//
// wkt_tls_read and wkt_tls_write are the TLS paths of the reads and
// writes (flags without WKT_FLAG_PLAIN): results as those calls give.
// wkt_tls_pending is true when decrypted bytes wait to be read.
#ifndef VORL_SRC_WKT_CONTEXT_H
#define VORL_SRC_WKT_CONTEXT_H

#include "vorl/wkt_socket.h"

void wkt_context_reset(WKT_CONTEXT *c);
int wkt_wait(int sd, short events, uint32_t timeout);
ssize_t wkt_tls_read(int sd, WKT_CONTEXT *c, void *buffer, size_t length, int flags);
ssize_t wkt_tls_write(int sd, WKT_CONTEXT *c, const void *buffer, size_t length);
bool wkt_tls_pending(const WKT_CONTEXT *c);

#endif
