// channel_record_calls.cc - which channel a program runs as, a handle on a
// configured channel, and the mappings between channels, hosts and
// addresses.
//
// Interface (vorl/api/channel.h): VORL_get_channel_name,
// VORL_channel_get, VORL_channel_dispose and their other name forms,
// VORLchannelToHost, VORLhostToChannel, VORLaddressToChannel,
// VORLchannelToMailProtocol.
//
// A handle is the address of a record of the loaded configuration; the
// calls only look records up (mm_lookup_channel, mm_lookup_host, the
// rewrite rules through mm_parse_address) and change nothing.  Before a
// configuration is loaded every lookup finds nothing.  Diagnostics: none.

#include <strings.h>

#include "api/string_convert.h"
#include "vorl/address/channel.h"
#include "vorl/address/hosts.h"
#include "vorl/address/route.h"
#include "vorl/api/channel.h"
#include "vorl/config/channel.h"
#include "vorl/os/channel_debug.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

// The record of the program's own channel, or null.
mm_channel *own_channel() {
    ch_chancode name;
    return vorl::our_channel(name) ? mm_lookup_channel(name) : nullptr;
}

// The keyword bits of a channel from its own settings, with the
// environment's debug switches when asked.
int32_t keyword_bits(const mm_channel &c, bool environment) {
    int32_t bits = 0;
    if (c.headerinc == attop) bits |= VORL_CHANNEL_HEADER_AT_TOP;
    if (c.headerinc == atbottom) bits |= VORL_CHANNEL_HEADER_AT_BOTTOM;
    if (c.master_debug || (environment && os_channel_debug(c.chancode, 1))) bits |= VORL_CHANNEL_MASTER_DEBUG;
    if (c.slave_debug || (environment && os_channel_debug(c.chancode, 0))) bits |= VORL_CHANNEL_SLAVE_DEBUG;
    if (c.exquota == hold_if_over) bits |= VORL_CHANNEL_HOLD_IF_OVER;
    if (c.exquota == deliver_if_over) bits |= VORL_CHANNEL_DELIVER_IF_OVER;
    return bits;
}

// The own channel and its bits, before its name is delivered.
mm_channel *own_channel_with_bits(int32_t *keywords, bool environment) {
    mm_channel *c = own_channel();
    if (c != nullptr && keywords != nullptr) *keywords = keyword_bits(*c, environment);
    return c;
}

// The handle of the channel named by the input: the own channel for an
// empty name or one that starts with a blank.
int32_t channel_get(mm_channel **channel, vorl::input name) {
    if (channel == nullptr) return VORL__NO;
    ch_chancode code;
    if (name.n > 0 && name.data[0] != ' ') {
        const int32_t status = vorl::promote_strtru(vorl::string_tochancode(name.data, name.n, code));
        if (status != VORL__OK) return status;
        *channel = mm_lookup_channel(code);
    } else {
        *channel = own_channel();
    }
    return *channel != nullptr ? VORL__OK : VORL__NOCHANNEL;
}

bool is_tcp_channel(vorl::input name) {
    return name.n > 4 && strncasecmp(name.data, "tcp_", 4) == 0;
}

}  // namespace

int32_t VORL_get_channel_name(api_descriptor *name, os_uword *length, int32_t *keywords) {
    const mm_channel *c = own_channel_with_bits(keywords, true);
    if (c == nullptr) return VORL__NOCHANNEL;
    return vorl::chancode_todesc(c->chancode, name, length);
}

int32_t VORLgetChannelName(char *name, int *length, int *keywords) {
    const mm_channel *c = own_channel_with_bits(keywords, false);
    if (c == nullptr) return VORL__NOCHANNEL;
    return vorl::chancode_tostring(c->chancode, name, length);
}

int32_t VORL_channel_get(mm_channel **channel, const api_descriptor *name) {
    vorl::input in{};
    const int32_t status = vorl::from_desc(name, in);
    return status != VORL__OK ? status : channel_get(channel, in);
}

int32_t VORLchannelGet(mm_channel **channel, const char *name, int length) {
    return channel_get(channel, vorl::from_pointer(name, length));
}

int32_t VORL_channel_dispose(const mm_channel *) { return VORL__OK; }
int32_t VORLchannelDispose(const mm_channel *) { return VORL__OK; }

int32_t VORLchannelToHost(const char *channel, int channel_length, char *host, int *host_length) {
    ch_chancode code;
    const int32_t status = vorl::promote_strtru(vorl::string_tochancode(channel, channel_length, code));
    if (status != VORL__OK) return status;
    const mm_channel *c = mm_lookup_channel(code);
    if (c == nullptr) return VORL__NO;
    return vorl::vstring_tostring(&c->official_hostname, host, host_length);
}

int32_t VORLhostToChannel(const char *host, int host_length, mm_channel **channel, char *name, int *name_length) {
    vstring h, route;
    route.length = 0;
    const int32_t status = vorl::promote_strtru(vorl::string_tovstring(host, host_length, &h));
    if (status != VORL__OK) return status;
    mm_channel *c = mm_lookup_host(nullptr, &h, &route);
    if (channel != nullptr) *channel = c;
    if (c == nullptr) return VORL__NO;
    return vorl::chancode_tostring(c->chancode, name, name_length);
}

int32_t VORLaddressToChannel(const char *address, int address_length, int envelope, int backward, char *name,
                             int *name_length) {
    vstring a, display, mailbox, route1, route2;
    display.length = mailbox.length = route1.length = route2.length = 0;
    const int32_t status = vorl::promote_strtru(vorl::string_tovstring(address, address_length, &a));
    if (status != VORL__OK) return status;
    const mm_channel *c = mm_parse_address(&a, &display, &mailbox, &route1, &route2, envelope != 0 ? TRUE : FALSE,
                                           backward != 0 ? TRUE : FALSE, 0, 0);
    if (c == nullptr) return VORL__NO;
    return vorl::chancode_tostring(c->chancode, name, name_length);
}

int32_t VORLchannelToMailProtocol(const char *channel, int channel_length, char *oid, int *oid_length) {
    if (oid == nullptr || oid_length == nullptr) return VORL__INVSTRDES;
    if (!is_tcp_channel(vorl::from_pointer(channel, channel_length))) {
        if (*oid_length > 0) oid[0] = '\0';
        *oid_length = 0;
        return VORL__OK;
    }
    vstring text;
    initstrings(&text, VORL_TCP_MAIL_PROTOCOL);
    return vorl::vstring_tostring(&text, oid, oid_length);
}
