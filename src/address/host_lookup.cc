// host_lookup.cc - the channel that serves a routing system name, under
// the channel's identifier checks.
//
// The host tables are the configuration's: entry n of host_hash is a host
// name (folded to lower case), host_channel[n - 1] the table position of
// its channel, host_official[n - 1] the official name to route to and
// host_main_entry[n - 1] whether the entry is the channel's own official
// name.  The channel's identifiers are checked by identifiers_held
// (host_identifiers.cc).
//
// Interface: mm_lookup_host (vorl/address/hosts.h).
// Diagnostics (debug level 2 and up, the context's or mm_environment's):
//   Looking up host "HOST".
//     - Not found
//     - found on channel CHANNEL
//     New routing system "OFFICIAL"
#include <string.h>

#include "address/host_internal.h"
#include "vorl/address/hosts.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/util/debug.h"
#include "vorl/util/symtab.h"

namespace vorl::address {
namespace {

constexpr int kNameWidth = static_cast<int>(sizeof(ch_chancode));

// The host table entry of host (1-based), or 0.
int32_t host_entry(const mm_master_record *m, const vstring *host) {
    if (m->host_hash == nullptr || m->host_hash_size < 2 || host->length <= 0)
        return 0;
    int32_t entry = 1;
    if (sy_find(host, m->host_hash, m->host_hash_size, sy_oldsym, &entry, m->host_hash_size) != sy_success)
        return 0;
    return entry >= 1 && entry < m->host_hash_size ? entry : 0;
}

}  // namespace
}  // namespace vorl::address

extern "C" VORL_API mm_channel *mm_lookup_host(struct mm_context *context, const vstring *host, vstring *route) {
    using namespace vorl::address;
    if (context != nullptr) context->mm_access_failure = FALSE;
    const int32_t level = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    const mm_master_record *m = mm_master_table;
    if (host == nullptr || host->length < 0 || m == nullptr) return nullptr;
    if (level >= 2) debug_write_line("Looking up host \"%.*s\".\n", host->length, host->body);
    const int32_t entry = host_entry(m, host);
    mm_channel *channel = entry > 0 ? channel_index_to_ptr(m->host_channel[entry - 1]) : nullptr;
    if (channel == nullptr) {
        if (level >= 2) debug_write_line("  - Not found\n");
        return nullptr;
    }
    if (level >= 2) debug_write_line("  - found on channel %.*s\n", kNameWidth, channel->chancode);
    if (!identifiers_held(context, channel, level)) return nullptr;
    if (!m->host_main_entry[entry - 1] && route != nullptr) {
        const shortvstring &official = m->host_official[entry - 1];
        route->length = official.length;
        memcpy(route->body, official.body, static_cast<size_t>(official.length));
        route->body[route->length] = '\0';
        if (level >= 2) debug_write_line("  New routing system \"%.*s\"\n", route->length, route->body);
    }
    return channel;
}
