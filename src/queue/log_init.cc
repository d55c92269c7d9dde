// log_init.cc - the start of the logging module in a process.
//
// log_init creates the module's mutexes (log_mutex, log_sequence_mutex,
// log_header_option_mutex and log_init_mutex, in that order) and then
// attaches the channel counter and connection sections under
// log_init_mutex; its result is that of the attaching.
//
// Interface (vorl/queue/log.h): log_init and the four mutexes.
// Diagnostics: none; the attaching's status is returned in *errorcode.
#include "queue/log_internal.h"

OS_MUTEX log_mutex = {};
OS_MUTEX log_sequence_mutex = {};
OS_MUTEX log_header_option_mutex = {};
OS_MUTEX log_init_mutex = {};

boolean log_init(boolean create_, int32_t maxc, int32_t *errorcode) {
    os_create_mutex(&log_mutex);
    os_create_mutex(&log_sequence_mutex);
    os_create_mutex(&log_header_option_mutex);
    os_create_mutex(&log_init_mutex);
    os_lock_mutex(&log_init_mutex);
    const boolean attached = log_attach_sections(create_, maxc, errorcode);
    os_unlock_mutex(&log_init_mutex);
    return attached;
}
