// log_control.cc - the message log's process settings.
//
// log_format_control, log_local_control and log_debug_control store what
// start-up hands on from the configuration; until they run, format 1
// applies, every optional field, syslog copy and the debug switch are off
// and the bins hold the configuration's defaults.
//
// Interface (vorl/queue/log.h): log_settings, log_format_control,
// log_local_control, log_debug, log_debug_control.  Diagnostics: none.
#include <cstring>

#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

log_settings_record log_settings = {
    1, 1000, 2000, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, 0, FALSE,
    {2, 10, 50, 100, 500}, {60, 600, 6000, 60000, 600000}, FALSE, 0, 0, 5, {}};

boolean log_debug = FALSE;

void log_format_control(int32_t format, int32_t deq, int32_t alq, boolean sndopr, boolean node, boolean process,
                        boolean filename, boolean notary, boolean message_id, boolean username,
                        int32_t connection, boolean sensitivity, const int32_t *sizes, const int32_t *delays,
                        boolean separate_connection_log, int32_t messages_syslog, int32_t connections_syslog,
                        int32_t sndopr_priority) {
    log_settings_record &s = log_settings;
    s.log_format = format <= 1 ? 1 : (format >= 3 ? 3 : 2);
    s.log_deq = deq;
    s.log_alq = alq;
    s.log_sndopr = sndopr;
    s.log_node = node;
    s.log_process = process;
    s.log_filename = filename;
    s.log_notary = notary;
    s.log_message_id = message_id;
    s.log_username = username;
    s.log_connection = connection;
    s.log_sensitivity = sensitivity;
    if (sizes != nullptr) memcpy(s.log_sizes, sizes, sizeof(s.log_sizes));
    if (delays != nullptr) memcpy(s.log_delays, delays, sizeof(s.log_delays));
    s.log_connections_separately = separate_connection_log;
    s.log_messages_syslog = messages_syslog;
    s.log_connections_syslog = connections_syslog;
    s.log_sndopr_priority = sndopr_priority;
}

void log_local_control(const vstring *local_host) {
    if (local_host == nullptr)
        log_settings.log_local_host.length = 0;
    else
        copyvstring(&log_settings.log_local_host, local_host);
}

void log_debug_control(boolean debug) { log_debug = debug ? TRUE : FALSE; }
