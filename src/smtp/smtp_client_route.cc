// smtp_client_route.cc - the host that a queued recipient goes to.
//
// The client routes only the first recipient of a message file that
// yields a host: the queue keeps one destination per file.  The address
// is parsed as an RFC 822 list (again inside angle brackets when it does
// not parse as it stands); its local part is kept quoted for SMTP
// channels.  The host then comes from the session's routing setting:
// a positive smtp_routing_system forces that host, a negative one sends
// the address through the rewrite rules (the routing channel's first
// routing host when it connects canonically, else its second), and none
// takes the address's own domain (its first source-route hop when it
// has one), switched to a channel's host name when the session's
// channel connects canonically and the domain is one of the official
// names of the channel table.
//
// Interface (vorl/smtp/client.h): smtpc_address_to_host;
// (smtp/smtp_client_session.h): routing_failure.
// Diagnostics: with dequeue_debug, one time-stamped line per decision.
// Results: 96 with the host and local part; 216 the address does not
// parse; 194 it holds more than one address; 202 no channel routes it.
#include <string.h>

#include <algorithm>
#include <string_view>

#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "smtp/smtp_client_session.h"
#include "vorl/smtp/client.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr rp_replyval kRouted = 96;
constexpr rp_replyval kMultiple = 194;
constexpr rp_replyval kNoChannel = 202;
constexpr rp_replyval kUnparsable = 216;
constexpr int32_t kNoChannelStatus = 5001002;  // 5.1.2
constexpr int32_t kBadAddressStatus = 5001003; // 5.1.3
constexpr int32_t kShownAddress = 200;

// The list that text parses to, trying it as it stands and then inside
// angle brackets; null when neither parses.
ap_address_list *parse_recipient(const vstring *address) {
    bigvstring text;
    biginitstring(&text, address->body, address->length);
    if (ap_address_list *list = ap_parse(&text, nullptr)) return list;
    biginitstrings(&text, "<");
    catbigvstring(&text, address);
    bigcatvstrings(&text, ">");
    return ap_parse(&text, nullptr);
}

// The labels of a domain chain joined by ".".
void join_domain(vstring *host, const ap_domain *d) {
    host->length = 0;
    host->body[0] = '\0';
    for (; d != nullptr; d = d->next) {
        if (host->length > 0) catchar(host, '.');
        segcatstring(host, &d->elem);
    }
}

// The address part and the first source-route hop (null without one) of
// a mailbox.
const ap_addr_spec *spec_of(const ap_mailbox *m, const ap_domain **first_hop) {
    *first_hop = nullptr;
    if (m->kind == ap_simple_kind) return m->un.addr;
    const ap_route_addr *r = m->un.fulladdr;
    if (r == nullptr) return nullptr;
    if (r->routes != nullptr) *first_hop = r->routes->elem;
    return r->addr;
}

// The channel host name of the first official name of a channel (in
// the order of the channel table) equal to host without regard to case;
// false when none is.
bool channel_alias(vstring *host) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->host_hash == nullptr || m->channel_table == nullptr) return false;
    const std::string_view wanted(host->body, static_cast<size_t>(host->length));
    for (int32_t i = 0; i < m->channel_table_use; ++i) {
        const mm_channel &ch = m->channel_table[i];
        if (ch.official_first == 0) continue;
        for (int32_t n = ch.official_first; n <= ch.official_last && n < m->host_hash_size; ++n) {
            const sy_vstring &name = m->host_hash[n - 1].un.name;
            if (name.length != host->length || strncasecmp(name.body, wanted.data(), wanted.size()) != 0) continue;
            const shortvstring &official = m->host_official[n - 1];
            initstring(host, official.body, official.length);
            return true;
        }
    }
    return false;
}

// Routes the parsed mailbox through the rewrite rules.
rp_replyval rewrite_route(smtp_context *c, ap_mailbox *mbox, vstring *to_system, boolean debug) {
    if (debug) debug_write_line("Rewriting to find routing systems\n");
    vstring address{}, display{}, mailbox{}, route1{}, route2{};
    const mm_channel *routed = mmc_tree_to_mailbox(c->smtp_mmc_context, mbox, &address, &display, &mailbox,
                                                   &route1, &route2, nullptr, TRUE, FALSE, 0, 0, 0);
    if (routed == nullptr) return kNoChannel;
    copyvstring(to_system, routed->connect_canonical ? &route1 : &route2);
    if (debug) debug_write_line("Destination system changed to %.*s\n", to_system->length, to_system->body);
    return kRouted;
}

}  // namespace

rp_replyval smtpc_address_to_host(smtp_context **context, struct mm_channel **smtp_channel,
                                  const vstring *to_address, vstring *to_mailbox, vstring *to_system,
                                  boolean dequeue_debug) {
    smtp_context *c = *context;
    const mm_channel *channel = *smtp_channel;
    const vstring &forced = c->smtp_routing_system;
    to_mailbox->length = to_system->length = 0;
    to_mailbox->body[0] = to_system->body[0] = '\0';

    ap_address_list *list = parse_recipient(to_address);
    if (list == nullptr) {
        if (forced.length <= 0) return kUnparsable;
        const std::string_view whole(to_address->body, static_cast<size_t>(std::max(to_address->length, 0)));
        const size_t at = std::min(whole.find('@'), whole.size());
        initstring(to_mailbox, whole.data(), static_cast<int32_t>(at));
        copyvstring(to_system, &forced);
        if (dequeue_debug) debug_write_line("Forced routing to %.*s\n", to_system->length, to_system->body);
        return kRouted;
    }
    ap_mailbox *mbox = list->next == nullptr ? ap_addr_list_ref_to_mbox_ref(list) : nullptr;
    const ap_domain *hop = nullptr;
    const ap_addr_spec *spec = mbox != nullptr ? spec_of(mbox, &hop) : nullptr;
    if (spec == nullptr) {
        // Two or more addresses, or a group of several members.
        const bool empty_group = list->next == nullptr && list->elem->kind == ap_group_kind &&
                                 list->elem->un.grp->list == nullptr;
        ap_dispose_address_list(list);
        return empty_group ? kUnparsable : kMultiple;
    }
    ap_quoting_type quotes = channel != nullptr && channel->smtp != 0 ? quotes_remain : quotes_removed;
    ap_make_mailbox(to_mailbox, &quotes, spec->local);

    rp_replyval result = kRouted;
    if (forced.length < 0) {
        result = rewrite_route(c, mbox, to_system, dequeue_debug);
    } else if (forced.length > 0) {
        copyvstring(to_system, &forced);
        if (dequeue_debug) debug_write_line("Forced routing to %.*s\n", to_system->length, to_system->body);
    } else {
        join_domain(to_system, hop != nullptr ? hop : spec->dmn);
        if (dequeue_debug)
            debug_write_line("No forced routing; host %.*s extracted from address\n", to_system->length,
                             to_system->body);
        if (channel != nullptr && channel->connect_canonical) {
            if (dequeue_debug)
                debug_write_line("Connect canonical; checking channel table for %.*s\n", to_system->length,
                                 to_system->body);
            if (channel_alias(to_system) && dequeue_debug)
                debug_write_line("Found as channel alias result, destination switched to %.*s\n",
                                 to_system->length, to_system->body);
        }
    }
    ap_dispose_address_list(list);
    return result;
}

namespace vorl::smtp {

void routing_failure(rp_replyval result, const vstring *address, int32_t *status, vstring *reason) {
    if (result == kNoChannel) {
        *status = kNoChannelStatus;
        initstrings(reason, "Cannot match address to channel");
    } else if (result == kMultiple) {
        *status = kBadAddressStatus;
        initstrings(reason, "Multiple addresses in a single envelope field");
    } else {
        *status = kBadAddressStatus;
        initstrings(reason, "Cannot parse; syntax error in ");
        catnchar(reason, address->body, address->length < kShownAddress ? address->length : kShownAddress);
    }
}

}  // namespace vorl::smtp
