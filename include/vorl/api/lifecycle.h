/*
 * lifecycle.h - plugging a program's mutex routines into the library.
 *
 * A program that runs threads calls VORL_set_mutex (or its other name form,
 * VORLsetMutex, the same call) before it initialises the library.  The four
 * mutex routines receive the address of the library's own OS_MUTEX storage,
 * in which they keep their platform mutex; the sleep routine takes
 * hundredths of a second.
 *
 * Results: VORL__BAD when any of the four mutex routines is null;
 * VORL__NO once the configuration is loaded; otherwise VORL__OK.  A refused
 * call changes nothing.
 */
#ifndef VORL_API_LIFECYCLE_H
#define VORL_API_LIFECYCLE_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"

VORL_BEGIN_DECLS

/* Deletes the interface mutex when it was created (with the routines in
 * force until now), then stores the four routines for the interface mutex
 * and into os_environment, and the sleep routine as its centi_sleep_routine
 * when sleep is not null. */
VORL_API int32_t VORL_set_mutex(os_create_mutex_routine create, os_lock_mutex_routine lock,
                                os_unlock_mutex_routine unlock, os_delete_mutex_routine destroy,
                                os_centi_sleep_routine sleep);
VORL_API int32_t VORLsetMutex(os_create_mutex_routine create, os_lock_mutex_routine lock,
                              os_unlock_mutex_routine unlock, os_delete_mutex_routine destroy,
                              os_centi_sleep_routine sleep);

VORL_END_DECLS

#endif
