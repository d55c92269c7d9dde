// log_make_entries.cc - writing the message-log entries of an operation.
//
// Under log_mutex for the whole call: one prefix (built only when the
// call writes, so the sequence counts written prefixes; *time_stamp gets
// it and is emptied first whenever there are entries or a header), then
// the line of every entry with save set, to the message log file (when
// log_messages_syslog is 0 or more) and as a copy to the system log (when
// it is not 0, at its absolute value as priority).  A failed open or write
// stops the writing.  The entries and their string chain are freed in
// every case, after the counters section (when attached) has counted
// them, whether they were written or not; the header is logged last when
// one is given and nothing failed.
//
// Interface (vorl/queue/log.h): log_make_entries;
// (queue/connections_internal.h) log_report_write_failure.
// Diagnostics: operator message "ERRMAKELOG, Error making log entries: "
// and the system error text (when log_sndopr); those of the log opening.
#include "queue/connections_internal.h"
#include "queue/log_internal.h"
#include "vorl/os/debug.h"
#include "vorl/util/strings.h"

void log_report_write_failure(int32_t error_number) {
    if (!log_settings.log_sndopr) return;
    vstring message{};
    initstrings(&message, "ERRMAKELOG, Error making log entries: ");
    caterrormessage(&message, error_number, FALSE);
    os_sndopr(&message, log_settings.log_sndopr_priority);
}

namespace {

// Writes the lines of the entries with save set: false with *errstat at
// the first failed open or write.
boolean write_entries(const log_entry_type *entries, const vstring *prefix, const log_line_fields *fields,
                      int32_t *errstat) {
    if (!log_open_log_err(0, errstat)) return FALSE;
    auto *line = new hugevstring;
    boolean ok = TRUE;
    for (const log_entry_type *e = entries; ok && e != nullptr; e = e->next) {
        if (!e->save) continue;
        log_entry_line(line, prefix, e, fields);
        if (log_settings.log_messages_syslog >= 0 && !log_write_line(log_file[0], line, errstat)) ok = FALSE;
        if (log_settings.log_messages_syslog != 0)
            log_syslog_copy(line, prefix->length, log_settings.log_messages_syslog);
    }
    delete line;
    return ok;
}

}  // namespace

boolean log_make_entries(log_entry_type **entries, vstringl **estrings, struct he_line_buffer **header_ptr,
                         int32_t log_size, int32_t sensitivity, vstring *time_stamp, const vstring *message_id,
                         const vstring *filename, const vstring *username, const vstring *source_system,
                         const log_misc *misc, boolean save) {
    LogMutexHold hold;
    const bool have_entries = entries != nullptr && *entries != nullptr;
    vstring prefix{};
    if (have_entries || header_ptr != nullptr) {
        if (time_stamp != nullptr) time_stamp->length = 0;
        if (save) {
            log_line_prefix(&prefix, TRUE);
            if (time_stamp != nullptr) copyvstring(time_stamp, &prefix);
        }
    }
    boolean ok = TRUE;
    int32_t errstat = 0;
    if (have_entries && save) {
        const log_line_fields fields{log_size, sensitivity, message_id, filename, username, source_system, misc};
        ok = write_entries(*entries, &prefix, &fields, &errstat);
    }
    if (!ok) log_report_write_failure(errstat);
    if (have_entries && log_channel_data != nullptr) log_count_operation(*entries, log_size, filename, misc);
    log_dispose_entries(entries, estrings);
    if (header_ptr != nullptr && save && ok) ok = log_header_lines(header_ptr, &prefix, &errstat);
    return ok;
}
