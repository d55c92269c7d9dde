// lifecycle_internal.h - the interface's state bits and its own mutex, for
// the interface's modules.
//
// vorl_state records which parts of the library the interface has started;
// it changes only under the interface mutex, through add_state and
// remove_state, and is read through has_state.  api_mutex is the interface
// mutex with the four routines VORL_set_mutex plugged for it (null until
// then); mutex_create, mutex_lock, mutex_unlock and mutex_delete use those
// routines when plugged and the operating-system layer's otherwise.
#ifndef VORL_API_LIFECYCLE_INTERNAL_H
#define VORL_API_LIFECYCLE_INTERNAL_H

#include <cstdint>

#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

namespace vorl {

typedef uint32_t vorl_states;

// Bit values of vorl_state.
enum vorl_state_bit : vorl_states {
    mm = 1u << 0,       // the configuration is loaded
    qu = 1u << 1,       // the default dequeue context is initialised
    quc = 1u << 2,      // a dequeue context was created
    log_ = 1u << 3,     // the shared counter sections are attached
    opt_log = 1u << 4,  // option-file reads are logged
};

struct api_mutex_record {
    OS_MUTEX mutex;
    os_create_mutex_routine create_mutex_addr;
    os_lock_mutex_routine lock_mutex_addr;
    os_unlock_mutex_routine unlock_mutex_addr;
    os_delete_mutex_routine delete_mutex_addr;
};

extern api_mutex_record api_mutex;

void mutex_create();
void mutex_lock();
void mutex_unlock();
void mutex_delete();

void add_state(vorl_states bits);
void remove_state(vorl_states bits);
// True when every bit of bits is set.
bool has_state(vorl_states bits);

// One line feed, written by the calls that end a line or start the body;
// set by VORL_initialize.
extern vstring lfstr;

// Holds the interface mutex for one scope.
struct api_guard {
    api_guard() { mutex_lock(); }
    ~api_guard() { mutex_unlock(); }
    api_guard(const api_guard &) = delete;
    api_guard &operator=(const api_guard &) = delete;
};

}  // namespace vorl

#endif
