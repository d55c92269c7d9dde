// posix_mutexes.h - POSIX mutexes plugged into the mutex layer, for tests
// whose threads share a cache: plug() installs them (recording every mutex
// created, in order), unplug() removes the hooks again.
#ifndef VORL_TESTS_POSIX_MUTEXES_H
#define VORL_TESTS_POSIX_MUTEXES_H

#include <pthread.h>

#include <vector>

#include "vorl/os/environment.h"

namespace vorl::test::posix_mutexes {

inline std::vector<OS_MUTEX *> created;

inline pthread_mutex_t *platform(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->platform); }
inline void create(OS_MUTEX *m) {
    created.push_back(m);
    pthread_mutex_init(platform(m), nullptr);
}
inline int lock(OS_MUTEX *m) { return pthread_mutex_lock(platform(m)); }
inline int unlock(OS_MUTEX *m) { return pthread_mutex_unlock(platform(m)); }
inline void remove(OS_MUTEX *m) { pthread_mutex_destroy(platform(m)); }

inline void plug() {
    created.clear();
    os_environment.create_mutex = create;
    os_environment.lock_mutex = lock;
    os_environment.unlock_mutex = unlock;
    os_environment.delete_mutex = remove;
}
inline void unplug() {
    os_environment.create_mutex = nullptr;
    os_environment.lock_mutex = nullptr;
    os_environment.unlock_mutex = nullptr;
    os_environment.delete_mutex = nullptr;
}

}  // namespace vorl::test::posix_mutexes

#endif
