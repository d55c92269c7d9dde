// mutex.cc - the pluggable mutex layer.
//
// Every OS_MUTEX operation goes through the routines a program plugs into
// os_environment.  Until a lock routine is plugged, locking does nothing, so
// a single-threaded program pays nothing; creating only sets init.  The
// lazy creation on first lock is made race-free by claiming init with an
// atomic compare-and-swap: the thread that wins runs the create routine,
// and a thread that loses waits until creation is complete before it locks.
// Deleting clears init the same way, so only one caller runs the delete
// routine.  Nothing here fails or reports.

#include "vorl/os/mutex.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "os/mutex_internal.h"
#include "vorl/os/environment.h"

static_assert(sizeof(pthread_mutex_t) <= OS_MUTEX_PLATFORM_BYTES,
              "OS_MUTEX must hold the platform mutex");
static_assert(alignof(pthread_mutex_t) <= alignof(uint64_t), "OS_MUTEX alignment");
static_assert(offsetof(OS_MUTEX, platform) == 0, "the platform mutex lies at the start");

namespace vorl {

namespace {

// States of init: 0 not created, 1 created; kCreating while one thread runs
// the create routine.  Only 0 and 1 are ever seen once creation is done.
constexpr int32_t kCreating = 2;

std::atomic_ref<int32_t> init_of(OS_MUTEX *mutex) { return std::atomic_ref<int32_t>(mutex->init); }

}  // namespace

void create_mutex_once(OS_MUTEX *mutex, os_create_mutex_routine create) {
    auto init = init_of(mutex);
    int32_t expected = 0;
    if (init.compare_exchange_strong(expected, kCreating, std::memory_order_acq_rel)) {
        if (create != nullptr) create(mutex);
        init.store(1, std::memory_order_release);
        return;
    }
    // Another thread is running the create routine; it is short.
    while (init.load(std::memory_order_acquire) == kCreating) sched_yield();
}

bool mutex_created(OS_MUTEX *mutex) { return init_of(mutex).load(std::memory_order_acquire) == 1; }

bool mutex_claim_delete(OS_MUTEX *mutex) {
    int32_t expected = 1;
    return init_of(mutex).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

}  // namespace vorl

void os_create_mutex(OS_MUTEX *mutex) {
    if (vorl::mutex_created(mutex)) return;
    vorl::create_mutex_once(mutex, os_environment.create_mutex);
}

void os_lock_mutex(OS_MUTEX *mutex) {
    os_lock_mutex_routine lock = os_environment.lock_mutex;
    if (lock == nullptr) return;
    if (!vorl::mutex_created(mutex)) vorl::create_mutex_once(mutex, os_environment.create_mutex);
    lock(mutex);
}

void os_unlock_mutex(OS_MUTEX *mutex) {
    if (os_environment.unlock_mutex != nullptr) os_environment.unlock_mutex(mutex);
}

void os_delete_mutex(OS_MUTEX *mutex) {
    os_delete_mutex_routine destroy = os_environment.delete_mutex;
    if (destroy == nullptr) return;
    if (vorl::mutex_claim_delete(mutex)) destroy(mutex);
}
