// mm_master.cc - the process-wide state of the configuration layer: the
// master record pointer, the start-up switches, the reply of the last
// configuration failure, the local channel pointers and the two mutexes.
//
// Interface: the globals of vorl/config/master.h; mm_config_read,
// set_global_reply, append_global_reply (config_internal.h).
// Diagnostics: none.
#include <algorithm>
#include <cstring>

#include "config/config_internal.h"

mm_master_record *mm_master_table = nullptr;
mm_environment_record mm_environment = {};
rp_bufstruct mm_global_reply = {};
struct mm_channel *mm_local_channel = nullptr;
struct mm_channel *mm_extra_local_channel = nullptr;
OS_MUTEX mm_url_mutex = {};
OS_MUTEX mm_header_option_mutex = {};

namespace vorl::config {

int32_t mm_config_read = config_unread;

void set_global_reply(rp_replyval value, std::string_view text, int32_t os1, int32_t os2) {
    mm_global_reply.rp_val = value;
    const size_t n = std::min<size_t>(text.size(), sizeof(mm_global_reply.rp_line.body) - 2);
    memcpy(mm_global_reply.rp_line.body, text.data(), n);
    mm_global_reply.rp_line.body[n] = '\0';
    mm_global_reply.rp_line.length = static_cast<int32_t>(n);
    mm_global_reply.os_val1 = os1;
    mm_global_reply.os_val2 = os2;
}

void append_global_reply(std::string_view text) {
    vstring &line = mm_global_reply.rp_line;
    const size_t have = line.length < 0 ? 0 : static_cast<size_t>(line.length);
    const size_t room = sizeof(line.body) - 2 > have ? sizeof(line.body) - 2 - have : 0;
    const size_t n = std::min(text.size(), room);
    memcpy(line.body + have, text.data(), n);
    line.body[have + n] = '\0';
    line.length = static_cast<int32_t>(have + n);
}

}  // namespace vorl::config
