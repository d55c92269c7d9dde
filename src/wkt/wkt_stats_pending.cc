// wkt_stats_pending.cc - trace and statistics hand-off before the
// dispatcher connection is built.
//
// Only sockets of a dispatcher connection are traced or counted for the
// dispatcher, and no such connection can exist yet: the trace and the
// statistics calls send nothing and keep nothing.  The statistics thread
// is not there: wkt_start_refresh_stats fails (-1) and starts nothing, so
// a worker goes on without it; wkt_stop_refresh_stats does nothing.
//
// Interface (vorl/wkt_socket.h): wkt_trace, wkt_enqueue_stats,
// wkt_force_refresh, wkt_start_refresh_stats, wkt_stop_refresh_stats.
// Diagnostics: none.
#include "vorl/wkt_socket.h"

void wkt_trace(int32_t, int32_t, const void *, int32_t) {}

void wkt_enqueue_stats(int32_t, uint32_t, uint32_t) {}

void wkt_force_refresh(void) {}

int wkt_start_refresh_stats(void) { return -1; }

void wkt_stop_refresh_stats(void) {}
