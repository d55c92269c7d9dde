// channel_lookup.cc - finding a configured channel by its name.
//
// mm_lookup_channel takes a channel code, reads the name up to its first
// blank or NUL (at most 32 characters) and looks it up in the master
// record's channel-name table (channame_hash, case-insensitive), whose
// entry number is the channel's table position; position p is element
// p - 1 of channel_table.  Only positions 1 to channel_table_use count.
// The tables are filled once by start-up and only read afterwards.
//
// Interface: mm_lookup_channel (vorl/address/channel.h).
// Diagnostics: none; null for every failure.

#include <string.h>

#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/util/symtab.h"

extern "C" VORL_API mm_channel *mm_lookup_channel(const char *chancode) {
    const mm_master_record *m = mm_master_table;
    if (chancode == nullptr || m == nullptr || m->channel_table == nullptr || m->channame_hash == nullptr ||
        m->channel_table_size < 2)
        return nullptr;
    vstring name;
    int32_t n = 0;
    while (n < static_cast<int32_t>(sizeof(ch_chancode)) && chancode[n] != ' ' && chancode[n] != '\0') {
        name.body[n] = chancode[n];
        ++n;
    }
    if (n == 0) return nullptr;
    name.body[n] = '\0';
    name.length = n;
    int32_t entry = 1;
    if (sy_find(&name, m->channame_hash, m->channel_table_size, sy_oldsym, &entry, m->channel_table_size) !=
        sy_success)
        return nullptr;
    if (entry < 1 || entry > m->channel_table_use || entry >= m->channel_table_size) return nullptr;
    return &m->channel_table[entry - 1];
}
