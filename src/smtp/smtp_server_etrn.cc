// smtp_server_etrn.cc - ETRN: the client asks for the delivery of what is
// queued for it.
//
// The argument names a host ("relay.example": the channel "user@" and the
// host route to, filtered to files for "@" and the host), a domain
// ("@example": the channel "user@example" routes to, filtered to
// "@*example"), or a channel ("#name", unfiltered).  Refused on a
// submission channel, on a channel with disableetrn, without an
// argument, and past ALLOW_ETRNS_PER_SESSION.  The channel's ETRN keyword
// decides whether it may be started this way: by default only an SMTP
// channel, never with blocketrn or disableetrn, with domainetrn only
// with a host filter; silentetrn and allowetrn always, and allowetrn
// names the channel in the reply.
//
// The start goes to the job controller (queue cache mode 2: a channel job
// submitted with the host filter) or is the delivery wake-up datagram
// (dopoll 1, the channel's priority-4 queue, after text and priorities).
// A started channel gets an I entry in the connection log with the
// argument as its message-id text, written when LOG_CONNECTION has bit 4.
//
// Interface (smtp/smtp_server_internal.h): extended_turn.
// Diagnostics, with the session's debugging: "Looking up channel ...",
// "Rewriting ...", "  Rewrite succeeded but matched non-SMTP channel ...",
// "  Rewrite succeeded but ETRN blocked on channel ...", "  Rewrite
// succeeded but non-domain blocked on channel ...", "  Rewrite
// succeeded, starting delivery on channel: ...", "Cannot make open
// connection log entry".
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "vorl/address/channel.h"
#include "vorl/address/route.h"
#include "vorl/config/pool.h"
#include "vorl/fat.h"
#include "vorl/jbc.h"
#include "vorl/os/environment.h"
#include "vorl/queue/counters.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr size_t kArgumentMax = 252;
constexpr size_t kChannelWidth = 32;
constexpr int32_t kEtrnQueue = 4;          // the channel's queue of priority 4
constexpr int32_t kLogStarts = 4;          // LOG_CONNECTION: delivery starts
constexpr int32_t kJobControllerCache = 2; // queue cache mode
constexpr int32_t kStartTimeWidth = 23;

// The argument: the text after "etrn ", blanks compressed.
std::string etrn_argument(std::string_view line) {
    std::string arg;
    if (line.size() > 5) line.remove_prefix(5); else line = {};
    line = line.substr(0, kArgumentMax);
    for (const char ch : line) {
        if (ch == ' ' && (arg.empty() || arg.back() == ' ')) continue;
        arg += ch;
    }
    while (!arg.empty() && arg.back() == ' ') arg.pop_back();
    return arg;
}

std::string channel_name(const mm_channel *channel) {
    std::string_view name(channel->chancode, strnlen(channel->chancode, kChannelWidth));
    return std::string(name.substr(0, name.find(' ')));
}

// The channel the argument names or routes to, or null.
mm_channel *channel_to_run(smtp_server_session *s, const std::string &arg) {
    if (arg[0] == '#') {
        char code[kChannelWidth + 1];
        memset(code, ' ', kChannelWidth);
        code[kChannelWidth] = '\0';
        const std::string_view name = std::string_view(arg).substr(1, kChannelWidth);
        for (size_t i = 0; i < name.size(); ++i) code[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
        session_debug(s, "Looking up channel %.32s\n", code);
        return mm_lookup_channel(code);
    }
    vstring address{};
    initstrings(&address, arg[0] == '@' ? "user" : "user@");
    catnchar(&address, arg.data(), static_cast<int32_t>(arg.size()));
    session_debug(s, "Rewriting %.*s\n", address.length, address.body);
    vstring name{}, mailbox{}, route1{}, route2{};
    return mmc_parse_address(smtp_session_context(s)->smtp_mmc_context, &address, &name, &mailbox, &route1, &route2,
                             TRUE, FALSE, 0, 0);
}

std::string host_filter(const std::string &arg) {
    if (arg[0] == '#') return {};
    if (arg[0] != '@') return "@" + arg;
    const std::string rest = arg.substr(1);
    return "@*" + rest.substr(0, rest.find('@'));
}

// Whether the channel's ETRN keyword lets it be started.
bool etrn_allowed(smtp_server_session *s, const mm_channel *channel, const std::string &filter) {
    const std::string name = channel_name(channel);
    const int n = static_cast<int>(name.size());
    switch (channel->etrn) {
    case mm_silent_etrn:
    case mm_allow_etrn: return true;
    case mm_block_etrn:
    case mm_disable_etrn:
        session_debug(s, "  Rewrite succeeded but ETRN blocked on channel %.*s\n", n, name.data());
        return false;
    case mm_domain_etrn:
        if (!filter.empty()) return true;
        session_debug(s, "  Rewrite succeeded but non-domain blocked on channel %.*s\n", n, name.data());
        return false;
    default:
        if (channel->smtp != 0) return true;
        session_debug(s, "  Rewrite succeeded but matched non-SMTP channel %.*s\n", n, name.data());
        return false;
    }
}

bool start_delivery(const mm_channel *channel, const std::string &filter) {
    if (os_environment.queue_cache_mode == kJobControllerCache) {
        const std::string name = channel_name(channel);
        const int32_t status = FAT_SubmitChannel(name.data(), static_cast<int32_t>(name.size()),
                                                 filter.empty() ? nullptr : filter.data(),
                                                 static_cast<int32_t>(filter.size()), 1);
        return VORL_STATUS_IS_SUCCESS(status);
    }
    vstring queue{}, start_id{}, name_filter{};
    if (channel->queue[kEtrnQueue] > 0) mm_get_pool_string(&queue, channel->queue[kEtrnQueue]);
    initstring(&name_filter, filter.data(), static_cast<int32_t>(filter.size()));
    char start_time[kStartTimeWidth + 1];
    memset(start_time, ' ', kStartTimeWidth);
    start_time[kStartTimeWidth] = '\0';
    const int32_t result = os_wake_deliver(channel->chancode, &queue, &channel->after, 0, 1,
                                           channel->pendingignore * 1000 + 1, channel->immediate + 1,
                                           channel->queuepriority * 1000 + 999, start_time, &start_id, &name_filter);
    return (result & 1) != 0;
}

void log_start(smtp_server_session *s, const mm_channel *channel, const std::string &arg) {
    smtp_context *c = smtp_session_context(s);
    if (c->smtp_transportinfo.length <= 0) return;
    vstring id{}, none{};
    initstring(&id, arg.data(), static_cast<int32_t>(arg.size()));
    const boolean save = (c->smtp_log_connection & kLogStarts) != 0 ? TRUE : FALSE;
    if (!log_connection_info_new('I', channel->chancode, FALSE, save, &c->smtp_transportinfo,
                                 &c->smtp_applicationinfo, nullptr, &id, &none))
        session_debug(s, "Cannot make open connection log entry\n");
}

void reply(smtp_server_session *s, std::string_view text) { smtp_reply(s, text, status_flush); }

}  // namespace

void extended_turn(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    const std::string arg = etrn_argument(session_line(s));
    if (s->access_channel->opertype == 1) return reply(s, "503 5.5.1 ETRN not allowed on submisssion port.");
    if (s->access_channel->etrn == mm_disable_etrn) return reply(s, "503 5.5.1 ETRN has been disabled.");
    if (arg.empty()) return reply(s, "550 5.5.4 System name parameter is missing.");
    if (++c->smtp_etrn_count > session_option(s, SMTP_ALLOW_ETRNS_PER_SESSION))
        return reply(s, "550 5.7.1 ETRN session limit reached.");
    const std::string filter = host_filter(arg);
    mm_channel *channel = channel_to_run(s, arg);
    if (channel != nullptr && !etrn_allowed(s, channel, filter)) channel = nullptr;
    if (channel == nullptr) return reply(s, "459 4.5.2 Cannot resolve name to SMTP channel.");
    const std::string name = channel_name(channel);
    session_debug(s, "  Rewrite succeeded, starting delivery on channel: %.*s\n", static_cast<int>(name.size()),
                  name.data());
    const bool started = start_delivery(channel, filter);
    if (started) log_start(s, channel, arg);
    std::string text = started ? "250 2.0.0 Delivery started on channel" : "458 4.5.0 Cannot start delivery on channel";
    if (channel->etrn == mm_allow_etrn) text += " " + name;
    reply(s, text + ".");
}

}  // namespace vorl::smtp
