// log_internal.h - the pieces of the message log that the connection log
// and the log readers share: the line prefix, the month names, the log
// files, the privileged opener, the line writers and the header logging.
//
// A log line is built in a hugevstring whose text never takes its last
// character, so that the line end always fits behind it; bytes below 0x20
// and 0x7F inside a field are written as blanks, one for one, so no field
// can end a line or forge one.  A line goes to a log file in one write(2)
// on the file's appending descriptor, its line end included, and to the
// system log through the operating-system layer's line writer, never as a
// format.
#ifndef VORL_QUEUE_LOG_INTERNAL_H
#define VORL_QUEUE_LOG_INTERNAL_H

#include <stdio.h>

#include "vorl/header/writer.h"
#include "vorl/queue/log.h"
#include "vorl/time_vector.h"
#include "vorl/util/types.h"

// The log files: index 0 the message log, 1 the connection log.
extern FILE *log_file[2];
extern boolean log_open[2];
// The sequence number of the process's prefixes (from 0).
extern int32_t log_sequence;

// ---- the line prefix ----

// Appends the time stamp of tv and one blank ("07-Mar-2006 14:05:09.31 "):
// the seconds only when at most 60, the hundredths only after the seconds
// and when at most 99; nothing when tv is not valid.
void log_cat_time_stamp(vstring *prefix, const time_vector *tv);

// Sets prefix to the line prefix: time stamp, the node field when
// log_node (even when the node name is empty with node_when_empty), the
// process field "process.sequence " when log_process and the process
// text is non-empty (the sequence raised under log_sequence_mutex).
void log_line_prefix(vstring *prefix, boolean node_when_empty);

// ---- lines ----

// Appends length bytes to the line, keeping room for the line end; with
// blank_controls, bytes below 0x20 and 0x7F become blanks.
void log_line_append(hugevstring *line, const char *text, int32_t length, boolean blank_controls);

// What one call of log_make_entries gives every line it writes.
typedef struct log_line_fields {
    int32_t log_size;
    int32_t sensitivity;
    const vstring *message_id;
    const vstring *filename;
    const vstring *username;
    const vstring *source_system;
    const log_misc *misc;
} log_line_fields;

// The line of one entry in the current format, after the prefix (no line
// end).
void log_entry_line(hugevstring *line, const vstring *prefix, const log_entry_type *entry,
                    const log_line_fields *fields);

// Writes the line and its line end to the stream's descriptor in one
// write(2): true, or false with the system error in *err.
boolean log_write_line(FILE *stream, hugevstring *line, int32_t *err);

// The system log copy of a line: not sent when the line's length plus
// the "%" characters after prefix_length exceed 8192 (the length the line
// takes with every "%" doubled); otherwise sent as it stands.
void log_syslog_copy(const hugevstring *line, int32_t prefix_length, int32_t priority);

// ---- files ----

// Opens log file which (0 or 1) unless it is open: true when open.  On
// failure *err (when not null) receives the system error.
boolean log_open_log(int32_t which);
boolean log_open_log_err(int32_t which, int32_t *err);

// The privileged opener's two routines, resolved once per process each;
// 0 when unavailable, else the routine's status (bit value 1: done).
int32_t log_priv_open_log(FILE **fptr);
int32_t log_priv_close_log(FILE **fptr);

// ---- header logging ----

typedef struct log_context_record {
    boolean err;
    hugevstring line;
    int32_t line_save;
    int32_t errstat;
} log_context_record;

// The line writer handed to he_write_aligned_header: 9, or 201 once a
// write has failed.
rp_replyval log_he_write_line(void *icontext, const bigvstring *this_, da_flags daflags);

// Logs the header under the prefix: true when every write succeeded,
// else false with the system error in *errstat.
boolean log_header_lines(he_line_buffer **header, const vstring *prefix, int32_t *errstat);

// ---- the counter sections (the shared counters, log_sections.cc) ----

// Attaches the two counter sections: true, or false with *errorcode.
boolean log_attach_sections(boolean create_, int32_t maxc, int32_t *errorcode);

#endif
