/*
 * lookaside.h - the MIME module's service and cache mutexes.
 *
 * da_init_lookaside_caches creates both; start-up calls it once, before
 * any thread converts content.
 */
#ifndef VORL_MIME_LOOKASIDE_H
#define VORL_MIME_LOOKASIDE_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"

VORL_BEGIN_DECLS

VORL_API extern OS_MUTEX da_service_mutex;
VORL_API extern OS_MUTEX da_cache_mutex;
VORL_API void da_init_lookaside_caches(void);

VORL_END_DECLS

#endif
