// jbc_init.cc - the job controller client's start-up mutex.
//
// os_wake_deliver_mutex is held around the creation of the wake-up socket
// and each wake-up datagram sent to the job controller.
// os_init_lookaside_caches_jbc creates it; the operating-system layer's
// start-up calls it once, after the database mutexes and before the layer's
// own.  No failure.

#include "vorl/os/lookaside.h"

OS_MUTEX os_wake_deliver_mutex;

void os_init_lookaside_caches_jbc(void) { os_create_mutex(&os_wake_deliver_mutex); }
