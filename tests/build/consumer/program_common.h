/*
 * program_common.h - what the interface's C examples share: POSIX mutexes
 * for the library, the name form in use, and printing a call's status.
 *
 * The mutex routines keep a pthread mutex in the OS_MUTEX storage the
 * library passes in; plug_mutexes hands them to VORL_set_mutex (or its
 * camel twin).  camel is 1 when the program runs the camel form of the
 * calls; CALL picks the form for a call whose arguments are the same in
 * both.  report prints "what: status text" and is true for a success.
 */
#ifndef VORL_CONSUMER_PROGRAM_COMMON_H
#define VORL_CONSUMER_PROGRAM_COMMON_H

#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "vorl/api/lifecycle.h"
#include "vorl/status.h"

_Static_assert(sizeof(pthread_mutex_t) <= sizeof(((OS_MUTEX *)0)->platform),
               "a POSIX mutex fits into OS_MUTEX");

static pthread_mutex_t *platform(OS_MUTEX *m) { return (pthread_mutex_t *)m->platform; }
static void create_mutex(OS_MUTEX *m) { pthread_mutex_init(platform(m), NULL); }
static int lock_mutex(OS_MUTEX *m) { return pthread_mutex_lock(platform(m)); }
static int unlock_mutex(OS_MUTEX *m) { return pthread_mutex_unlock(platform(m)); }
static void delete_mutex(OS_MUTEX *m) { pthread_mutex_destroy(platform(m)); }
static void centi_sleep(unsigned int hundredths) {
    struct timespec t = {hundredths / 100, (long)(hundredths % 100) * 10000000L};
    nanosleep(&t, NULL);
}

static int camel;
#define CALL(underscore_form, camel_form, ...) (camel ? camel_form(__VA_ARGS__) : underscore_form(__VA_ARGS__))

static int report(const char *what, int32_t status) {
    printf("%s: %s\n", what, VORLerrorToText(status));
    return VORL_STATUS_IS_SUCCESS(status);
}

static int32_t plug_mutexes(void) {
    return CALL(VORL_set_mutex, VORLsetMutex, create_mutex, lock_mutex, unlock_mutex, delete_mutex, centi_sleep);
}

#endif
