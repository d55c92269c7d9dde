/*
 * lookaside.h - the free-node cache of X.400 attribute-value lists.
 *
 * x400_init_lookaside_caches creates the cache's mutex; start-up calls it
 * once, before any thread builds an X.400 address.  The cache keeps at
 * most 201 spare nodes (avpl_cache, linked through link, avpl_cache_use
 * of them); taking and giving back (vorl/x400/avpl.h) hold the mutex.
 */
#ifndef VORL_X400_LOOKASIDE_H
#define VORL_X400_LOOKASIDE_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"
#include "vorl/x400/avpl.h"

VORL_BEGIN_DECLS

VORL_API extern OS_MUTEX x400_avl_cache_mutex;
VORL_API extern ORattrvalue *avpl_cache;
VORL_API extern int32_t avpl_cache_use;
VORL_API void x400_init_lookaside_caches(void);

VORL_END_DECLS

#endif
