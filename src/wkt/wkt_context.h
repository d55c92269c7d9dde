// wkt_context.h - the socket layer's own view of its context table.
//
// wkt_context_reset puts a context into the reset state: no time-out, no
// trace, no dispatcher connection (-1), no counts, plain mode, nothing
// peeked.
#ifndef VORL_SRC_WKT_CONTEXT_H
#define VORL_SRC_WKT_CONTEXT_H

#include "vorl/wkt_socket.h"

void wkt_context_reset(WKT_CONTEXT *c);

#endif
