// log_connections.cc - one connection event: the connection log line,
// the connection counters of the channel and the table of open
// connections.
//
// Under log_mutex for the whole call.  The line prefix is built whatever
// save says (the node field only when the node name is not empty) and
// handed back in time_stamp; with save the line goes to the log file that
// log_connections_separately names (0 the message log, 1 the connection
// log) when log_connections_syslog is 0 or more, and as a copy to the
// system log when it is not 0.  Counting does not depend on save: with
// the counters section attached, the event's letter (either case) changes
// the inbound or outbound connection counters of the channel's node, the
// node found or added, under the node's lock:
//
//     O  accumulated + 1, current + 1; the table gets an entry named by
//        the transport information (its node, the prefix and the
//        application information, 40 characters of each at most)
//     C  current - 1; the entry is deleted
//     X  current - 1, failed + 1; the entry is deleted
//     Y  rejected + 1
//
// Other letters are written and change nothing.  The table is changed
// under the association section's lock, never while a node lock is held.
//
// Interface (vorl/queue/counters.h): log_connection_info_new.
// Diagnostics: operator messages "ERRMAKELOG, Error making log entries: "
// and the system error text after a failed write, "LOGASSOCCRE, Failed to
// create association entry " and "LOGASSOCDEL, Failed to find and delete
// association entry " with the transport information and " (status N)"
// (when log_sndopr); those of the log opening; with log_debug, "Error
// getting channel lock 0x%08lx in CX log_connection_info_new\n", "Error
// getting association lock 0x%08lx in CX log_connection_info_new\n" and
// "Error getting channel lock 0x%08lx in Y log_connection_info_new\n".
#include <stdio.h>
#include <string.h>

#include "queue/connections_internal.h"
#include "vorl/os/debug.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t assoc_text_limit = 40;

unsigned long address_of(const int32_t *word) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word));
}

// Writes the line: false when the file cannot be opened (the opener
// reports that) or the write fails (reported here).
boolean write_line(const hugevstring *line, int32_t prefix_length) {
    const int32_t which = log_settings.log_connections_separately ? 1 : 0;
    int32_t errstat = 0;
    if (!log_open_log_err(which, &errstat)) return FALSE;
    boolean ok = TRUE;
    const int32_t to_syslog = log_settings.log_connections_syslog;
    if (to_syslog >= 0 && !log_write_line(log_file[which], const_cast<hugevstring *>(line), &errstat)) ok = FALSE;
    if (to_syslog != 0) log_syslog_copy(line, prefix_length, to_syslog);
    if (!ok) log_report_write_failure(errstat);
    return ok;
}

// Changes the node's counters for the letter: false when the node's lock
// was not obtained.
bool count_on_node(log_channel_node *node, char letter, boolean outbound) {
    log_channel_astats &a = node->astats;
    int32_t *accum = outbound ? &a.accumoutboundassocs : &a.accuminboundassocs;
    int32_t *current = outbound ? &a.currentoutboundassocs : &a.currentinboundassocs;
    int32_t *rejected = outbound ? &a.rejectedoutboundassocs : &a.rejectedinboundassocs;
    int32_t *failed = outbound ? &a.failedoutboundassocs : &a.failedinboundassocs;
    if (!log_take_lock(&node->lock, true)) return false;
    switch (letter) {
    case 'O':
        log_count_add(accum, 1);
        log_count_add(current, 1);
        break;
    case 'C':
        log_count_add(current, -1);
        break;
    case 'X':
        log_count_add(current, -1);
        log_count_add(failed, 1);
        break;
    default: // 'Y'
        log_count_add(rejected, 1);
        break;
    }
    log_release_lock(&node->lock);
    return true;
}

void report_table_failure(const char *text, const vstring *transportinfo, sy_error status) {
    if (!log_settings.log_sndopr) return;
    vstring message{};
    initstrings(&message, text);
    if (transportinfo != nullptr) catvstring(&message, transportinfo);
    char tail[24];
    snprintf(tail, sizeof tail, " (status %d)", static_cast<int>(status));
    catvstrings(&message, tail);
    os_sndopr(&message, log_settings.log_sndopr_priority);
}

void copy_short(shortvstring *to, const char *text, int32_t length) {
    if (length < 0) length = 0;
    if (length > assoc_text_limit) length = assoc_text_limit;
    memcpy(to->body, text, static_cast<size_t>(length));
    to->length = length;
}

// Adds (O) or deletes (C, X) the table's entry of the transport
// information under the section's lock.
void change_table(char letter, const vstring *transportinfo, const vstring *applicationinfo,
                  const vstring *prefix, int32_t node_index) {
    log_association_data_record *section = log_association_data;
    if (section == nullptr) return;
    static const vstring empty{};
    const vstring *name = transportinfo != nullptr ? transportinfo : &empty;
    if (!log_take_lock(&section->lock, true)) {
        if (letter != 'O' && log_debug)
            debug_write_line("Error getting association lock 0x%08lx in CX log_connection_info_new\n",
                             address_of(&section->lock));
        return;
    }
    int32_t entry = LOG_ASSOCIATION_ENTRIES;
    const bool add = letter == 'O';
    const sy_error status = sy_find(name, section->name, LOG_ASSOCIATION_ENTRIES, add ? sy_newsym : sy_deletesym,
                                    &entry, LOG_ASSOCIATION_ENTRIES);
    if (status == sy_success && add && entry >= 1 && entry < LOG_ASSOCIATION_ENTRIES) {
        log_association_info &info = section->info[entry - 1];
        info.channel = node_index;
        copy_short(&info.tstamp, prefix->body, prefix->length);
        if (applicationinfo != nullptr) copy_short(&info.ainfo, applicationinfo->body, applicationinfo->length);
        else info.ainfo.length = 0;
    }
    log_release_lock(&section->lock);
    if (status != sy_success)
        report_table_failure(add ? "LOGASSOCCRE, Failed to create association entry "
                                 : "LOGASSOCDEL, Failed to find and delete association entry ",
                             name, status);
}

void count_event(char letter, const char *chan, boolean outbound, const vstring *transportinfo,
                 const vstring *applicationinfo, const vstring *prefix) {
    if (letter != 'O' && letter != 'C' && letter != 'X' && letter != 'Y') return;
    log_channel_node *node = log_counting_node(chan);
    if (node != nullptr && !count_on_node(node, letter, outbound) && log_debug && letter != 'O')
        debug_write_line(letter == 'Y' ? "Error getting channel lock 0x%08lx in Y log_connection_info_new\n"
                                       : "Error getting channel lock 0x%08lx in CX log_connection_info_new\n",
                         address_of(&node->lock));
    if (letter == 'Y') return;
    const int32_t node_index = node != nullptr ? static_cast<int32_t>(node - log_channel_data->tree) : 0;
    change_table(letter, transportinfo, applicationinfo, prefix, node_index);
}

}  // namespace

boolean log_connection_info_new(char action, const char *chan, boolean outbound, boolean save,
                                const vstring *transportinfo, const vstring *applicationinfo, vstring *time_stamp,
                                const vstring *message_id, const vstring *username) {
    LogMutexHold hold;
    vstring prefix{};
    log_line_prefix(&prefix, FALSE);
    if (time_stamp != nullptr) copyvstring(time_stamp, &prefix);
    boolean ok = TRUE;
    if (save) {
        auto *line = new hugevstring;
        log_connection_line(line, &prefix, action, chan, outbound, transportinfo, applicationinfo, message_id,
                            username);
        ok = write_line(line, prefix.length);
        delete line;
    }
    char letter = action;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (log_channel_data != nullptr) count_event(letter, chan, outbound, transportinfo, applicationinfo, &prefix);
    return ok;
}
