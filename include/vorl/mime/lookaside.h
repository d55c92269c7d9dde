/*
 * lookaside.h - the MIME module's mutexes and the start and flush of its
 * caches.
 *
 * da_init_lookaside_caches creates da_service_mutex (held while a
 * conversion service runs) and da_cache_mutex (the caches of free chunks,
 * pending-line records and part descriptions); start-up calls it once,
 * before any thread converts content.  da_flush_lookaside_caches gives
 * every cached record back to the heap.
 */
#ifndef VORL_MIME_LOOKASIDE_H
#define VORL_MIME_LOOKASIDE_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"

VORL_BEGIN_DECLS

VORL_API extern OS_MUTEX da_service_mutex;
VORL_API extern OS_MUTEX da_cache_mutex;
VORL_API void da_init_lookaside_caches(void);
VORL_API void da_flush_lookaside_caches(void);

VORL_END_DECLS

#endif
