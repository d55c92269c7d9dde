// lookaside.cc - the operating-system layer's mutexes, their start-up, its
// sleeps, and its two machine-level helpers.
//
// os_init_lookaside_caches runs once at start-up, before the program starts
// threads.  It lets the time, identity and tailor-cache code create its
// mutexes (os_init_lookaside_caches_c, here too), then the keyed databases
// and the job controller client theirs, then creates the layer's own.
// Creating a mutex only sets init while no create routine is plugged.
//
// The sleeps go through the plugged sleep routine when a program set one
// (centi_sleep_routine, hundredths of a second), else through the system;
// a system sleep ends early when a signal arrives.  os_swap is the one
// atomic operation of the library.  Nothing here fails or reports.

#include "vorl/os/lookaside.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "vorl/os/environment.h"

OS_MUTEX os_file_mutex;
OS_MUTEX os_catuniquestring_mutex;
OS_MUTEX os_queue_cache_mm_mutex;
OS_MUTEX os_caterrormessage_mutex;
OS_MUTEX os_sndopr_mutex;
OS_MUTEX os_insure_open_cache_mutex;
OS_MUTEX os_get_sequence_number_mutex;
OS_MUTEX os_new_mutex;
OS_MUTEX os_get_tailor_mutex;

OS_MUTEX os_uid_mutex;
OS_MUTEX os_excl_lock_mutex;
OS_MUTEX os_time_mutex;
OS_MUTEX os_timezone_mutex;
OS_MUTEX os_get_tailor_c_mutex;

int32_t os_use_file_mutex;

void os_init_lookaside_caches_c(void) {
    for (OS_MUTEX *m : {&os_uid_mutex, &os_excl_lock_mutex, &os_time_mutex, &os_timezone_mutex,
                        &os_get_tailor_c_mutex})
        os_create_mutex(m);
}

void os_init_lookaside_caches(void) {
    os_init_lookaside_caches_c();
    os_init_lookaside_caches_db();
    os_init_lookaside_caches_jbc();
    for (OS_MUTEX *m : {&os_file_mutex, &os_catuniquestring_mutex, &os_queue_cache_mm_mutex,
                        &os_caterrormessage_mutex, &os_sndopr_mutex, &os_insure_open_cache_mutex,
                        &os_get_sequence_number_mutex, &os_new_mutex, &os_get_tailor_mutex})
        os_create_mutex(m);
}

void os_lock_file_mutex(void) {
    if (os_use_file_mutex != 0) os_lock_mutex(&os_file_mutex);
}

void os_unlock_file_mutex(void) {
    if (os_use_file_mutex != 0) os_unlock_mutex(&os_file_mutex);
}

void os_sleep(unsigned int seconds) {
    os_centi_sleep_routine sleeper = os_environment.centi_sleep_routine;
    if (sleeper == nullptr) {
        sleep(seconds);
        return;
    }
    // seconds x 100 may not fit the routine's argument: hand it over in parts.
    constexpr unsigned int kMostSeconds = UINT_MAX / 100;
    while (seconds > kMostSeconds) {
        sleeper(kMostSeconds * 100);
        seconds -= kMostSeconds;
    }
    sleeper(seconds * 100);
}

void os_centi_sleep(unsigned int hundredths) {
    os_centi_sleep_routine sleeper = os_environment.centi_sleep_routine;
    if (sleeper != nullptr)
        sleeper(hundredths);
    else
        csleep(hundredths);
}

void csleep(unsigned int hundredths) {
    struct timespec wait = {static_cast<time_t>(hundredths / 100),
                            static_cast<long>(hundredths % 100) * 10'000'000L};
    nanosleep(&wait, nullptr);
}

void os_pascal_init(void) {}

intptr_t os_pointer_to_integer(const void *p) { return reinterpret_cast<intptr_t>(p); }

int32_t os_swap(int32_t *word, int32_t value) {
    if (word == nullptr) return value;
    return std::atomic_ref<int32_t>(*word).exchange(value, std::memory_order_acq_rel);
}
