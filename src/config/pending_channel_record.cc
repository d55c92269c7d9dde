// pending_channel_record.cc - the fields of a channel record that start-up
// reads, before the channel record is built.
//
// No channel can be configured yet (channel_index_to_ptr gives null), so
// the local channel is null and its official host name empty, which is
// exact for that state.
//
// Interface (mm_startup.h): channel_official_hostname.  Diagnostics: none.
#include "config/mm_startup.h"

namespace vorl::config {

void channel_official_hostname(const struct mm_channel *, vstring *host) {
    host->length = 0;
    host->body[0] = '\0';
}

}  // namespace vorl::config
