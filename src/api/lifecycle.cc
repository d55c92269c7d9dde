// lifecycle.cc - the interface's state bits, its own mutex and the plugging
// of a program's mutex routines.
//
// vorl_state holds one bit for each part of the library the interface has
// started (mm: the configuration is loaded); it is changed and read only
// under the interface mutex, which is held for nothing else meanwhile.  The
// interface mutex uses the routines VORL_set_mutex stored for it, or the
// operating-system layer's mutex calls while none are stored; its lazy
// creation is the layer's race-free one.
//
// VORL_set_mutex refuses with VORL__BAD when a mutex routine is missing and
// with VORL__NO once the configuration is loaded, changing nothing; else it
// plugs the routines and returns VORL__OK.

#include "vorl/api/lifecycle.h"

#include "api/lifecycle_internal.h"
#include "os/mutex_internal.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/status.h"

namespace vorl {

api_mutex_record api_mutex;

namespace {

vorl_states vorl_state;

}  // namespace

void mutex_create() {
    if (api_mutex.create_mutex_addr != nullptr)
        create_mutex_once(&api_mutex.mutex, api_mutex.create_mutex_addr);
    else
        os_create_mutex(&api_mutex.mutex);
}

void mutex_lock() {
    if (api_mutex.lock_mutex_addr == nullptr) {
        os_lock_mutex(&api_mutex.mutex);
        return;
    }
    if (!mutex_created(&api_mutex.mutex)) create_mutex_once(&api_mutex.mutex, api_mutex.create_mutex_addr);
    api_mutex.lock_mutex_addr(&api_mutex.mutex);
}

void mutex_unlock() {
    if (api_mutex.unlock_mutex_addr != nullptr)
        api_mutex.unlock_mutex_addr(&api_mutex.mutex);
    else
        os_unlock_mutex(&api_mutex.mutex);
}

void mutex_delete() {
    if (!mutex_created(&api_mutex.mutex)) return;
    if (api_mutex.delete_mutex_addr != nullptr) {
        if (mutex_claim_delete(&api_mutex.mutex)) api_mutex.delete_mutex_addr(&api_mutex.mutex);
        return;
    }
    os_delete_mutex(&api_mutex.mutex);
    mutex_claim_delete(&api_mutex.mutex);  // not created from now on, also without a routine
}

void add_state(vorl_states bits) {
    api_guard guard;
    vorl_state |= bits;
}

void remove_state(vorl_states bits) {
    api_guard guard;
    vorl_state &= ~bits;
}

bool has_state(vorl_states bits) {
    api_guard guard;
    return (vorl_state & bits) == bits;
}

}  // namespace vorl

int32_t VORL_set_mutex(os_create_mutex_routine create, os_lock_mutex_routine lock,
                       os_unlock_mutex_routine unlock, os_delete_mutex_routine destroy,
                       os_centi_sleep_routine sleep) {
    using namespace vorl;
    os_pascal_init();
    if (create == nullptr || lock == nullptr || unlock == nullptr || destroy == nullptr) return VORL__BAD;
    if (has_state(mm)) return VORL__NO;
    mutex_delete();
    api_mutex.create_mutex_addr = create;
    api_mutex.lock_mutex_addr = lock;
    api_mutex.unlock_mutex_addr = unlock;
    api_mutex.delete_mutex_addr = destroy;
    os_environment.create_mutex = create;
    os_environment.lock_mutex = lock;
    os_environment.unlock_mutex = unlock;
    os_environment.delete_mutex = destroy;
    if (sleep != nullptr) os_environment.centi_sleep_routine = sleep;
    return VORL__OK;
}

int32_t VORLsetMutex(os_create_mutex_routine create, os_lock_mutex_routine lock,
                     os_unlock_mutex_routine unlock, os_delete_mutex_routine destroy,
                     os_centi_sleep_routine sleep) {
    return VORL_set_mutex(create, lock, unlock, destroy, sleep);
}
