// da_lookaside.cc - the MIME module's service and cache mutexes.
//
// Interface (vorl/mime/lookaside.h): da_service_mutex, da_cache_mutex,
// da_init_lookaside_caches.  Diagnostics: none.
#include "vorl/mime/lookaside.h"

OS_MUTEX da_service_mutex = {};
OS_MUTEX da_cache_mutex = {};

void da_init_lookaside_caches(void) {
    os_create_mutex(&da_service_mutex);
    os_create_mutex(&da_cache_mutex);
}
