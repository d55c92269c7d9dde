/*
 * lookaside.h - the address layer's shared free list of parse-tree nodes.
 *
 * ap_init_lookaside_caches creates the mutex that guards the shared node
 * pool; start-up calls it once, before any thread parses an address.
 */
#ifndef VORL_ADDRESS_LOOKASIDE_H
#define VORL_ADDRESS_LOOKASIDE_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"

VORL_BEGIN_DECLS

VORL_API extern OS_MUTEX ap_cache_mutex;
VORL_API void ap_init_lookaside_caches(void);

VORL_END_DECLS

#endif
