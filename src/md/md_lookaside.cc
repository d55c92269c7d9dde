// md_lookaside.cc - the process-wide state of the digest modules.
//
// Interface: md_boundary_count, md_boundary_mutex, md_random_mutex,
// md_init_lookaside_caches (vorl/md.h).  The counter starts at 0 when the
// library is loaded and is never reset; the mutexes are zero-filled (valid,
// not yet created) until start-up creates them.
//
// Diagnostics: none.

#include "vorl/md.h"

extern "C" {

VORL_API int32_t md_boundary_count = 0;
VORL_API OS_MUTEX md_boundary_mutex = {};
VORL_API OS_MUTEX md_random_mutex = {};

VORL_API void md_init_lookaside_caches(void) {
    os_create_mutex(&md_boundary_mutex);
    os_create_mutex(&md_random_mutex);
}

}  // extern "C"
