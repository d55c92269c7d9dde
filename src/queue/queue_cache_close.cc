// queue_cache_close.cc - opening and closing the queue cache of the process.
//
// The queue cache keeps nothing open between calls that a process must
// make sure of or release: opening it succeeds at once and closing it does
// nothing.
//
// Interface (vorl/queue_cache.h): os_insure_open_queue_cache,
// os_close_queue_cache.  Diagnostics: none.
#include "vorl/queue_cache.h"

boolean os_insure_open_queue_cache(void) { return TRUE; }

void os_close_queue_cache(void) {}
