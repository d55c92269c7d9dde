// connections_internal.h - what the connection log, the association
// table and the counting of message-log operations share inside the
// queue layer.
//
// The spin locks of the counter sections and the finder of channel nodes
// belong to the shared counters (log_take_lock, log_release_lock,
// log_channel_data_insert); the counting routines here use them.  A node
// index handed back by the finder is used only when it lies within the
// section (1 to max), so a damaged section is never written outside.
#ifndef VORL_QUEUE_CONNECTIONS_INTERNAL_H
#define VORL_QUEUE_CONNECTIONS_INTERNAL_H

#include <stdint.h>

#include "queue/log_internal.h"
#include "vorl/queue/counters.h"

// ---- the shared counters' spin locks ----

// Takes the lock word: up to 10 tries, a pause of 5 hundredths of a
// second after each failed one (after the last one too when
// pause_after_last); true when taken.
bool log_take_lock(int32_t *word, bool pause_after_last);
void log_release_lock(int32_t *word);

// ---- counting ----

// The node of the blank-padded channel name, found or added; null when
// the counters section is not attached, the tree is full or its lock was
// not obtained.
log_channel_node *log_counting_node(const char *name);

// Adds delta to a counter of a node held under its lock.
void log_count_add(int32_t *counter, int32_t delta);

// Counts an operation's entries into the channel nodes (the counters
// section attached): a tally per channel first, then one locked merge per
// channel.
void log_count_operation(const log_entry_type *entries, int32_t log_size, const vstring *filename,
                         const log_misc *misc);

// ---- the connection log ----

// The line of one connection event after the prefix (no line end).
void log_connection_line(hugevstring *line, const vstring *prefix, char action, const char *chan,
                         boolean outbound, const vstring *transportinfo, const vstring *applicationinfo,
                         const vstring *message_id, const vstring *username);

// The operator message after a failed log write (when log_sndopr):
// "ERRMAKELOG, Error making log entries: " and the system error text.
void log_report_write_failure(int32_t error_number);

// Holds log_mutex for a scope.
struct LogMutexHold {
    LogMutexHold() { os_lock_mutex(&log_mutex); }
    ~LogMutexHold() { os_unlock_mutex(&log_mutex); }
    LogMutexHold(const LogMutexHold &) = delete;
    LogMutexHold &operator=(const LogMutexHold &) = delete;
};

#endif
