// pending_debug_activity.cc - the store's debug reporter before the
// activity log is built.
//
// There is no activity log file yet, so the reporter writes nothing; it
// passes every event the site's own mask selects on to the site's
// reporter, exactly as the finished reporter does after writing its lines.
//
// Interface (vorl/mailcrib/activity.h): MAILCRIB_debug_activity.
// Diagnostics: none.
#include "vorl/mailcrib/activity.h"
#include "vorl/mailcrib/mailcrib.h"

void MAILCRIB_debug_activity(const char *log_id, uint32_t log_subid, int32_t log_type, const void *log_data,
                             int32_t log_len) {
    if (log_type <= 0 || log_type > MAILCRIB_EVENT_ACCOUNT_MODIFIED) return;
    const MAILCRIB_log_activity_fncptr_t site = mailcrib_info.log_activity_2_proc;
    const uint32_t mask = mailcrib_info.log_activity_2;
    const bool selected = log_type <= MAILCRIB_EVENT_END ? mask != 0 : (mask & (1u << (log_type - 3))) != 0;
    if (site != nullptr && selected) site(log_id, log_subid, log_type, log_data, log_len);
}
