// log_configured_channels.cc - the configured channels as the recount of
// the stored counters walks them: the first channel_table_use entries of
// the configuration's channel table, in table order.
//
// Interface (queue/counters_internal.h): log_configured_channel_count,
// log_configured_channel.  Diagnostics: none.
#include "queue/counters_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"

int32_t log_configured_channel_count() {
    return mm_master_table != nullptr && mm_master_table->channel_table != nullptr
               ? mm_master_table->channel_table_use
               : 0;
}

const char *log_configured_channel(int32_t i) { return mm_master_table->channel_table[i].chancode; }
