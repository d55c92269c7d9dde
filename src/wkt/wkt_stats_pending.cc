// wkt_stats_pending.cc - trace and statistics hand-off before the
// dispatcher connection is built.
//
// Only sockets of a dispatcher connection are traced or counted for the
// dispatcher, and no such connection can exist yet: the trace and the
// statistics calls send nothing and keep nothing.
//
// Interface (vorl/wkt_socket.h): wkt_trace, wkt_enqueue_stats,
// wkt_force_refresh.  Diagnostics: none.
#include "vorl/wkt_socket.h"

void wkt_trace(int32_t, int32_t, const void *, int32_t) {}

void wkt_enqueue_stats(int32_t, uint32_t, uint32_t) {}

void wkt_force_refresh(void) {}
