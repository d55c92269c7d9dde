// x400_lookaside.cc - the mutex of the X.400 attribute-value list node
// cache.
//
// Interface (vorl/x400/lookaside.h): x400_avl_cache_mutex,
// x400_init_lookaside_caches.  Diagnostics: none.
#include "vorl/x400/lookaside.h"

OS_MUTEX x400_avl_cache_mutex = {};

void x400_init_lookaside_caches(void) { os_create_mutex(&x400_avl_cache_mutex); }
