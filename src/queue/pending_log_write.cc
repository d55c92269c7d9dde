// pending_log_write.cc - writing message-log entries before the log
// writer is built.
//
// The entries cannot be written yet: they are freed and the call reports
// failure (false), never success.
//
// Interface (vorl/queue/log.h): log_make_entries.  Diagnostics: none.
#include "vorl/queue/log.h"

boolean log_make_entries(log_entry_type **entries, vstringl **estrings, struct he_line_buffer **, int32_t, int32_t,
                         vstring *time_stamp, const vstring *, const vstring *, const vstring *, const vstring *,
                         const log_misc *, boolean) {
    log_dispose_entries(entries, estrings);
    if (time_stamp != nullptr) time_stamp->length = 0;
    return FALSE;
}
