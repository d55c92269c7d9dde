// ap_lookaside.cc - the mutex of the address layer's shared node pool.
//
// Interface (vorl/address/lookaside.h): ap_cache_mutex,
// ap_init_lookaside_caches.  Diagnostics: none.
#include "vorl/address/lookaside.h"

OS_MUTEX ap_cache_mutex = {};

void ap_init_lookaside_caches(void) { os_create_mutex(&ap_cache_mutex); }
