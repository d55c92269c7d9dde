// pending_log_sections.cc - attaching the shared counter sections before
// the counters are built.
//
// The sections are created and attached by the counting module of the
// queue layer, which does not exist yet, so no section can be attached:
// the attaching fails with ENOSYS as its status.  Start-up ignores that
// unless LOG_STATISTICS=2 makes the counters required.
//
// Interface (queue/log_internal.h): log_attach_sections.  Diagnostics: none.
#include <cerrno>

#include "queue/log_internal.h"

boolean log_attach_sections(boolean, int32_t, int32_t *errorcode) {
    if (errorcode != nullptr) *errorcode = ENOSYS;
    return FALSE;
}
