// pending_log_init.cc - attaching the shared counter sections before the
// counters are built.
//
// The sections are created and attached by the counting module of the
// queue layer, which does not exist yet, so no section can be attached:
// log_init fails with ENOSYS as its status.  Start-up ignores that unless
// LOG_STATISTICS=2 makes the counters required.
//
// Interface (vorl/queue/log.h): log_init.  Diagnostics: none.
#include <cerrno>

#include "vorl/queue/log.h"

boolean log_init(boolean, int32_t, int32_t *errorcode) {
    if (errorcode != nullptr) *errorcode = ENOSYS;
    return FALSE;
}
