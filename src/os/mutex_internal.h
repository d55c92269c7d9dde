// mutex_internal.h - the race-free lazy creation of an OS_MUTEX, for the
// library's own mutex users.
//
// create_mutex_once runs create (when not null) on a mutex whose init is 0
// and sets init to 1; of several threads that arrive at once exactly one
// runs create, and the others return only once it has finished.  A mutex
// whose init is already 1 is left alone.  os_create_mutex is this call with
// the plugged create routine; the interface mutex uses it with its own.
#ifndef VORL_OS_MUTEX_INTERNAL_H
#define VORL_OS_MUTEX_INTERNAL_H

#include "vorl/os/mutex.h"

namespace vorl {

void create_mutex_once(OS_MUTEX *mutex, os_create_mutex_routine create);

// True when the mutex's init reads 1 (created).
bool mutex_created(OS_MUTEX *mutex);

// Sets init from 1 to 0 and returns true when this call did so.
bool mutex_claim_delete(OS_MUTEX *mutex);

}  // namespace vorl

#endif
