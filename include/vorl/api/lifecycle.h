/*
 * lifecycle.h - plugging a program's mutex routines into the library, and
 * starting and ending it.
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
 *
 * VORL_initialize (ischannel) records whether the caller is a channel
 * program and loads the configuration once per process: VORL__OK at once
 * when it is loaded, else the code of the start-up's reply (a failure lets
 * a later call try again).  VORLinitialize also creates the interface
 * mutex and records ischannel as 0 or 1.  VORL_done / VORLdone end the
 * default dequeue context, shut the configuration down, close the queue
 * cache and the log files and delete the interface mutex; the result is
 * the code of the configuration's shutdown.  A program initialises again
 * after VORL_done and the configuration is read anew.
 *
 * VORL_abort_program / VORLabortProgram end the program through the
 * library's fatal error exit after writing, on the debug output stream, the
 * message cut to 40 characters ("???" for a descriptor without a pointer):
 * with error_code nonzero as "message, status = error_code.", else followed
 * by " -- " and the text of the default submission context's detailed reply
 * (the module-wide reply when there is none).  They do not return.
 */
#ifndef VORL_API_LIFECYCLE_H
#define VORL_API_LIFECYCLE_H

#include "vorl/api/descriptor.h"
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

VORL_API int32_t VORL_initialize(int32_t ischannel);
VORL_API int32_t VORLinitialize(int ischannel);
VORL_API int32_t VORL_done(void);
VORL_API int32_t VORLdone(void);

VORL_API void VORL_abort_program(const api_descriptor *message, int32_t error_code) __attribute__((noreturn));
VORL_API void VORLabortProgram(const char *message, int length, int error_code) __attribute__((noreturn));

VORL_END_DECLS

#endif
