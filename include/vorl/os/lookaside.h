/*
 * lookaside.h - the process-wide mutexes of the operating-system layer,
 * their start-up, the layer's sleeps and its two machine-level helpers.
 *
 * os_init_lookaside_caches creates, once at start-up and before the program
 * starts threads, the mutexes of the time, identity and tailor-cache code,
 * those of the keyed databases, the job controller client's wake-up mutex
 * and then the layer's own, in that order.  Every mutex here is a zero
 * filled OS_MUTEX at load and works through the pluggable layer (mutex.h).
 */
#ifndef VORL_OS_LOOKASIDE_H
#define VORL_OS_LOOKASIDE_H

#include "vorl/os/mutex.h"

VORL_BEGIN_DECLS

/* The layer's own mutexes, created last by os_init_lookaside_caches in this
 * order: file opening and closing (only while os_use_file_mutex is set),
 * the unique-string counter, the queue reader's cache, the shared
 * error-text buffer, operator messages, the queue directory opening, the
 * in-process sequence counter, the allocation tracking list and the cached
 * queue directory name. */
VORL_API extern OS_MUTEX os_file_mutex;
VORL_API extern OS_MUTEX os_catuniquestring_mutex;
VORL_API extern OS_MUTEX os_queue_cache_mm_mutex;
VORL_API extern OS_MUTEX os_caterrormessage_mutex;
VORL_API extern OS_MUTEX os_sndopr_mutex;
VORL_API extern OS_MUTEX os_insure_open_cache_mutex;
VORL_API extern OS_MUTEX os_get_sequence_number_mutex;
VORL_API extern OS_MUTEX os_new_mutex;
VORL_API extern OS_MUTEX os_get_tailor_mutex;

/* The mutexes of the cached identities, the exclusive file locks, calendar
 * conversions, the zone text and the cached queue directory prefix; created
 * by os_init_lookaside_caches_c in this order. */
VORL_API extern OS_MUTEX os_uid_mutex;
VORL_API extern OS_MUTEX os_excl_lock_mutex;
VORL_API extern OS_MUTEX os_time_mutex;
VORL_API extern OS_MUTEX os_timezone_mutex;
VORL_API extern OS_MUTEX os_get_tailor_c_mutex;

/* pbl_mutex, held around every single call into the key-file library, and
 * mutex_initialized, 1 once pbl_mutex has been created.  The slot mutex of
 * each keyed database is the mutex field of its os_db_list slot
 * (vorl/unixdb/database.h). */
VORL_API extern OS_MUTEX pbl_mutex;
VORL_API extern int32_t mutex_initialized;

/* The job controller client's mutex around sending wake-up datagrams. */
VORL_API extern OS_MUTEX os_wake_deliver_mutex;

/* Nonzero: file opening and closing in this layer take os_file_mutex.
 * 0 at load; only a calling program sets it. */
VORL_API extern int32_t os_use_file_mutex;

/* Start-up of the layer's mutexes (order above). */
VORL_API void os_init_lookaside_caches(void);
VORL_API void os_init_lookaside_caches_c(void);
/* Creates the slot mutexes of databases 3 to 25 and, once per process,
 * pbl_mutex; those of databases 0 to 2 are created on their first lock. */
VORL_API void os_init_lookaside_caches_db(void);
/* Creates os_wake_deliver_mutex. */
VORL_API void os_init_lookaside_caches_jbc(void);

/* Lock and unlock os_file_mutex while os_use_file_mutex is nonzero;
 * otherwise do nothing. */
VORL_API void os_lock_file_mutex(void);
VORL_API void os_unlock_file_mutex(void);

/* Sleeps whole seconds: through the plugged sleep routine (given seconds x
 * 100 hundredths) when there is one, else through the system. */
VORL_API void os_sleep(unsigned int seconds);
/* Sleeps hundredths of a second: the plugged sleep routine, else csleep. */
VORL_API void os_centi_sleep(unsigned int hundredths);
/* Sleeps hundredths x 10,000 microseconds through the system. */
VORL_API void csleep(unsigned int hundredths);

/* Initialisation hook run before routines are plugged; nothing to do here. */
VORL_API void os_pascal_init(void);

/* The pointer's value as an integer wide enough to hold it. */
VORL_API intptr_t os_pointer_to_integer(const void *p);

/* One atomic exchange: stores value into *word and returns what it held.
 * The word must be 4-byte aligned.  A null word holds nothing and gives
 * value back, so a test-and-set lock on it never reads as free. */
VORL_API int32_t os_swap(int32_t *word, int32_t value);

VORL_END_DECLS

#endif
