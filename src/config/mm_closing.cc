// mm_closing.cc - the closing steps of a successful start-up.
//
// Hands the settings that other modules keep to them: the queue-cache,
// fsync and keyed-database case settings to the operating-system layer
// (the case options divided by 8; their low three bits stay with the
// configuration), the logging options to the log module, the list-size
// limit to the expression language and, when LOG_LOCAL is set, the local
// host name to the log.  Runs only when nothing failed.
//
// Interface (mm_startup.h): close_startup.  Diagnostics: none.
#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/sieve/expr.h"

namespace vorl::config {
namespace {

constexpr int32_t kListSizeLimit = 2;

void pass_os_settings(const mm_master_record *m) {
    os_environment.queue_cache_mode = m->queue_cache_mode;
    os_environment.mm_fsync = m->fsync;
    os_environment.queue_cache_close_routine = nullptr;
    os_environment.alias_case = m->alias_case / 8;
    os_environment.mailcrib_case = m->mailcrib_case / 8;
}

void pass_log_settings(const mm_master_record *m) {
    log_format_control(m->log_format, m->log_deq, m->log_alq, m->log_sndopr, m->log_node, m->log_process,
                       m->log_filename, m->log_notary, m->log_message_id, m->log_username, m->log_connection,
                       m->log_sensitivity, m->log_sizes, m->log_delays, m->separate_connection_log,
                       m->log_messages_syslog, m->log_connections_syslog, m->sndopr_priority);
}

}  // namespace

void close_startup(mm_master_record *m) {
    pass_os_settings(m);
    mm_local_channel = channel_index_to_ptr(m->local_channel_index);
    pass_log_settings(m);
    sy_set_limits(kListSizeLimit, m->max_list_size);
    if (m->log_local) {
        vstring host;
        channel_official_hostname(mm_local_channel, &host);
        log_local_control(&host);
    }
}

}  // namespace vorl::config
