/*
 * log.h - the message log's process settings and its shared counters.
 *
 * log_init (create, maxc, errorcode) creates the module's mutexes and
 * attaches the two shared-memory sections of the channel counters and the
 * connection table, creating a missing one when create is set; true when
 * both are attached, else false with the system status in *errorcode.
 *
 * log_format_control stores the message-log and connection-log options of
 * the process (format kept within 1 to 3; sizes and delays five integers
 * each); log_local_control the host name appended to unqualified
 * addresses; log_debug_control the module's debug switch (log_debug).
 * Start-up calls them with the configuration's options; until then format
 * 1 applies and every optional field and the debug switch are off.
 *
 * log_queue_entry (channel1, channel2, action, address1, address2,
 * address3, save, &log_queue, &log_string) appends one pending entry to an
 * operation's list (its first entry, null when empty) with its texts in
 * the operation's string chain and returns it; callers then set
 * delivery_receipts and diag.  address3 (the original recipient) has its
 * type and ";" folded to lower case in place.  log_dispose_entries frees
 * a list and its string chain without writing them.
 */
#ifndef VORL_QUEUE_LOG_H
#define VORL_QUEUE_LOG_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

struct he_line_buffer;

/* The settings log_format_control and log_local_control store. */
typedef struct log_settings_record {
    int32_t log_format;
    int32_t log_deq, log_alq;
    boolean log_sndopr, log_node, log_process, log_filename, log_notary, log_message_id,
        log_username;
    int32_t log_connection;
    boolean log_sensitivity;
    int32_t log_sizes[5];
    int32_t log_delays[5];
    boolean log_connections_separately;
    int32_t log_messages_syslog, log_connections_syslog;
    int32_t log_sndopr_priority;
    vstring log_local_host;
} log_settings_record;

/* The logging extras of one operation, kept in its submission context:
 * when the message file was opened (seconds, 0 unknown), whether SASL and
 * TLS were used, and the connection's transport information (fields
 * separated by "|") and the application's information text. */
typedef struct log_misc {
    int32_t message_start_time;
    boolean sasl_used;
    boolean tls_used;
    vstring transportinfo;
    vstring applicationinfo;
} log_misc;

/* One pending message-log entry of an operation.  last: in the first
 * entry, the list's tail (null in every other entry).  The channels are
 * blank padded; the texts are slices of the operation's string chain; a
 * negative diag length leaves the field out of the line. */
typedef struct log_entry_type {
    struct log_entry_type *last;
    struct log_entry_type *next;
    ch_chancode source_channel;
    ch_chancode dest_channel;
    segstring source;   /* envelope From as logged */
    segstring dest;     /* envelope To as logged */
    segstring origdest; /* original recipient: type, ";", address, xtext */
    segstring diag;
    int32_t delivery_receipts; /* -1 none set */
    char action;
    boolean save;
} log_entry_type;

VORL_BEGIN_DECLS

VORL_API extern log_settings_record log_settings;
/* The month names of the log time stamps, "Jan" to "Dec", then "???". */
VORL_API extern const char log_months[13][4];

/* The module's mutexes, created by log_init: log_mutex around every
 * message-log write and closing the logs, log_sequence_mutex around the
 * sequence number of the line prefix, log_header_option_mutex around the
 * one loading of the header logging options, log_init_mutex around the
 * attaching of the counter sections. */
VORL_API extern OS_MUTEX log_mutex;
VORL_API extern OS_MUTEX log_sequence_mutex;
VORL_API extern OS_MUTEX log_header_option_mutex;
VORL_API extern OS_MUTEX log_init_mutex;

VORL_API log_entry_type *log_queue_entry(const char *channel1, const char *channel2, char action,
                                         const vstring *address1, const vstring *address2, vstring *address3,
                                         boolean save, log_entry_type **log_queue, vstringl **log_string);
VORL_API void log_dispose_entries(log_entry_type **entries, vstringl **estrings);
/* Writes an operation's entries (those with save set, when save is set)
 * as one line each under one prefix, which *time_stamp receives, logs the
 * header when one is given, frees the entries and their string chain
 * (*entries null on return); true when every open and write succeeded. */
VORL_API boolean log_make_entries(log_entry_type **entries, vstringl **estrings, struct he_line_buffer **header_ptr,
                                  int32_t log_size, int32_t sensitivity, vstring *time_stamp,
                                  const vstring *message_id, const vstring *filename, const vstring *username,
                                  const vstring *source_system, const log_misc *misc, boolean save);
/* Closes whichever log files are open; false when closing the connection
 * log failed. */
VORL_API boolean log_close_log(void);

VORL_API boolean log_init(boolean create_, int32_t maxc, int32_t *errorcode);
VORL_API void log_format_control(int32_t format, int32_t deq, int32_t alq, boolean sndopr, boolean node,
                                 boolean process, boolean filename, boolean notary, boolean message_id,
                                 boolean username, int32_t connection, boolean sensitivity,
                                 const int32_t *sizes, const int32_t *delays,
                                 boolean separate_connection_log, int32_t messages_syslog,
                                 int32_t connections_syslog, int32_t sndopr_priority);
VORL_API void log_local_control(const vstring *local_host);
VORL_API extern boolean log_debug;
VORL_API void log_debug_control(boolean debug);

VORL_END_DECLS

#endif
