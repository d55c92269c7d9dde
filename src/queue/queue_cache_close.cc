// queue_cache_close.cc - closing the queue cache of the process.
//
// The queue cache keeps nothing open between calls that a process must
// release: closing it does nothing.
//
// Interface (vorl/queue_cache.h): os_close_queue_cache.  Diagnostics: none.
#include "vorl/queue_cache.h"

void os_close_queue_cache(void) {}
