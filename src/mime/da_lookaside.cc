// da_lookaside.cc - the MIME module's mutexes, and flushing its caches.
//
// Interface (vorl/mime/lookaside.h): da_service_mutex, da_cache_mutex,
// da_init_lookaside_caches, da_flush_lookaside_caches.
//
// Each cache is emptied under da_cache_mutex on its own, one after the
// other (pending lines, part descriptions, chunks), and its records are
// freed with the mutex released.
//
// Diagnostics: none.
#include "mime/chunk_internal.h"
#include "mime/da_describe_internal.h"
#include "mime/da_walk_internal.h"
#include "vorl/mime/lookaside.h"

OS_MUTEX da_service_mutex = {};
OS_MUTEX da_cache_mutex = {};

void da_init_lookaside_caches(void) {
    os_create_mutex(&da_service_mutex);
    os_create_mutex(&da_cache_mutex);
}

void da_flush_lookaside_caches(void) {
    vorl::mime::flush_pending_lines_cache();
    vorl::mime::flush_describe_cache();
    vorl::mime::flush_chunk_cache();
}
