/*
 * mutex.h - the pluggable mutex layer.
 *
 * An OS_MUTEX holds the platform mutex at its start, followed by the init
 * flag.  A zero-filled OS_MUTEX is valid and not yet created.  Every call
 * goes through the routines a program plugs into os_environment; until then
 * lock and unlock do nothing and create only sets init.
 */
#ifndef VORL_OS_MUTEX_H
#define VORL_OS_MUTEX_H

#include "vorl/base.h"

/* Room for the platform mutex (40 bytes on x86_64), 8-byte aligned. */
#define OS_MUTEX_PLATFORM_BYTES 40

typedef struct OS_MUTEX {
    uint64_t platform[OS_MUTEX_PLATFORM_BYTES / 8];
    int32_t init;
    int32_t pad;
} OS_MUTEX;

/* Routine types a program plugs in. */
typedef void (*os_create_mutex_routine)(OS_MUTEX *mutex);
typedef int (*os_lock_mutex_routine)(OS_MUTEX *mutex);
typedef int (*os_unlock_mutex_routine)(OS_MUTEX *mutex);
typedef void (*os_delete_mutex_routine)(OS_MUTEX *mutex);
typedef void (*os_centi_sleep_routine)(unsigned int hundredths);

VORL_BEGIN_DECLS

/* Runs the plugged create routine (when there is one) on a mutex whose init
 * is 0 and sets init to 1; does nothing when init is already set.  Race-free:
 * of several threads at once exactly one runs the create routine. */
VORL_API void os_create_mutex(OS_MUTEX *mutex);

/* Does nothing while no lock routine is plugged; otherwise creates the mutex
 * first when init is 0, then calls the lock routine with its address. */
VORL_API void os_lock_mutex(OS_MUTEX *mutex);

/* Calls the plugged unlock routine when there is one. */
VORL_API void os_unlock_mutex(OS_MUTEX *mutex);

/* When a delete routine is plugged and init is set, clears init and calls
 * the routine; otherwise does nothing. */
VORL_API void os_delete_mutex(OS_MUTEX *mutex);

VORL_END_DECLS

#endif
