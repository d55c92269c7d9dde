// p_thread_internal.h - views into the thread layer's tables, for its tests
// and for the library's own diagnostics.
//
// The sizes are read under the mutex that guards each table: the key table
// (entries), the thread-slot table (slots) and the value array of one key
// (-1 for an index without a key).  p_thread_delay_deadline is the deadline
// of a delay begun at now; global_mutex is the platform mutex behind the
// recursive global lock.
#ifndef VORL_P_THREAD_INTERNAL_H
#define VORL_P_THREAD_INTERNAL_H

#include <pthread.h>
#include <time.h>

#include "vorl/os/p_thread.h"

namespace vorl {

int p_thread_key_table_size();
int p_thread_slot_table_size();
int p_thread_value_count(p_thread_key_t key);

// now plus seconds and nanoseconds (0 to 999,999,999), normalised.
struct timespec p_thread_delay_deadline(struct timespec now, int seconds, int nanoseconds);

pthread_mutex_t *p_thread_global_mutex_of();

}  // namespace vorl

#endif
