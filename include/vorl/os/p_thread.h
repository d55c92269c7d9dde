/*
 * p_thread.h - thread-specific data, a recursive global lock, thread
 * identifiers and a timed delay, over the platform's threads.
 *
 * The layer keeps its own key table: a key is an index into it, and each
 * key holds one value per thread slot.  A thread takes the lowest free slot
 * on its first use of thread-specific data and gives it back when it ends;
 * at that point every non-null value it stored is passed to its key's
 * destructor.  p_thread_init sets the layer up once per process; every call
 * of the layer does so itself, and gives the calling thread its identifier
 * (1, 2, 3 ... in the order in which threads first use the layer).
 *
 * Results are 0 or an error number of the platform: EINVAL (22) for a key
 * that is not in the table, ENOMEM when a table cannot grow, or the error
 * of a failed platform set-up.  p_thread_set_mutex plugs the platform's
 * mutexes into the library and returns the status code of that plugging.
 */
#ifndef VORL_OS_P_THREAD_H
#define VORL_OS_P_THREAD_H

#include "vorl/base.h"

/* An index into the layer's key table. */
typedef int32_t p_thread_key_t;

/* A key's destructor, given a thread's non-null value when the thread ends. */
typedef void (*p_thread_destructor_t)(void *value);

VORL_BEGIN_DECLS

/* Sets the layer up once per process and gives the calling thread its
 * identifier when it has none.  Returns 0, or the error number of a failed
 * set-up (every later call then fails the same way). */
VORL_API int p_thread_init(void);

/* Creates a key with the destructor (may be null) and stores its index in
 * *key: the lowest free entry of the key table, which doubles when full. */
VORL_API int p_thread_key_create(p_thread_key_t *key, p_thread_destructor_t destructor);

/* Removes a key; values still stored under it are not passed to its
 * destructor.  EINVAL for an index without a key. */
VORL_API int p_thread_key_delete(p_thread_key_t key);

/* Stores the calling thread's value under key; EINVAL when the key index is
 * beyond the key table or names no key. */
VORL_API int p_thread_setspecific(p_thread_key_t key, const void *value);

/* The calling thread's value under key; null when the key index is beyond
 * the table, names no key, or the thread stored no value. */
VORL_API void *p_thread_getspecific(p_thread_key_t key);

/* The recursive global lock: a thread that holds it may take it again, and
 * releases it to others with its last unlock.  Unlocking a lock the thread
 * does not hold does nothing. */
VORL_API void p_thread_lock_global_np(void);
VORL_API void p_thread_unlock_global_np(void);

/* The calling thread's identifier. */
VORL_API int p_thread_self_id_np(void);

/* Waits seconds plus nanoseconds (0 to 999,999,999); 0 when the time has
 * passed, else the platform error number (EINVAL for nanoseconds out of
 * range). */
VORL_API int p_thread_delay_np(int seconds, int nanoseconds);

/* A destructor that does nothing. */
VORL_API void p_thread_null_dest_np(void *value);

/* Sets the layer up and plugs the platform's mutexes (and the socket
 * layer's wkt_sleep as sleep routine) through VORLsetMutex; returns that
 * call's status code. */
VORL_API int32_t p_thread_set_mutex(void);

VORL_END_DECLS

#endif
