/*
 * lookaside.h - the X.400 attribute-value list node cache.
 *
 * x400_init_lookaside_caches creates the cache's mutex; start-up calls it
 * once, before any thread builds an X.400 address.
 */
#ifndef VORL_X400_LOOKASIDE_H
#define VORL_X400_LOOKASIDE_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"

VORL_BEGIN_DECLS

VORL_API extern OS_MUTEX x400_avl_cache_mutex;
VORL_API void x400_init_lookaside_caches(void);

VORL_END_DECLS

#endif
