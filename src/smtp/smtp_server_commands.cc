// smtp_server_commands.cc - the server commands that belong to the
// session as a whole: NOOP, RSET, QUIT, HELP, unknown words and XREM.
//
// NOOP answers whatever follows it.  RSET discards an open transaction
// and answers 501 when it was given arguments (the reset happens all the
// same).  QUIT answers, discards an open transaction and ends the session
// normally.  HELP lists the commands of the extension list, a line sent
// as soon as it passes 40 characters.  An unknown word is echoed, at most
// 80 characters of the line, every character outside blank to tilde shown
// as "*".
//
// XREM lets a trusted front end that accepted the connection name the
// real client: only with a set_remote_name callback, before any greeting,
// with ENABLE_XREM set and the connection coming from an address that
// ENABLE_XREM lists; else it is an unknown word.  Its argument is a
// dotted IPv4 address, a colon and a decimal port of 1 to 65535.  The new
// transport info gets a connection-log entry P and is judged by the
// PORT_ACCESS mapping; a refusal answers 501 and ends the session with
// 201, the close entry then marked X.
//
// Interface (smtp/smtp_server_internal.h): accept_, reset, quit, help,
// unknown, remote_ip_port.
// Diagnostics, with the session's debugging: "XREM command received" and
// the reason of a refusal ("  Connection in wrong state, rejecting
// command.", "  Command not enabled, rejecting command.", "  Remote system
// not allowed, rejecting command."), "Setting remote name", "Cannot make
// XREM connection log entry", "PORT_ACCESS: connection rejected, " with
// the mapping's answer.
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "vorl/api/database.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/queue/counters.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kHelpWidth = 40;
constexpr int32_t kLogOpenClose = 2;  // LOG_CONNECTION: connection entries
constexpr rp_replyval kRejected = 201;
constexpr int kAccessResultMax = 254;
constexpr int kFlagBytes = 32;
constexpr uint32_t kPortMax = 65535;

std::string_view line_of(const smtp_server_session *s) {
    return {s->line.body, static_cast<size_t>(std::clamp<int32_t>(s->line.length, 0, BIGVSTRING_CAPACITY))};
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == text.npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Appends text to a reply being built in a bigvstring.
void append(bigvstring &reply, std::string_view text) {
    const size_t room = static_cast<size_t>(BIGVSTRING_CAPACITY - reply.length);
    const size_t n = std::min(text.size(), room);
    if (n > 0) memcpy(reply.body + reply.length, text.data(), n);
    reply.length += static_cast<int32_t>(n);
    reply.body[reply.length] = '\0';
}

std::string_view view(const bigvstring &v) { return {v.body, static_cast<size_t>(v.length)}; }

// ---- XREM ----

// The XREM argument checks; the reply of the first that fails, or null.
const char *xrem_argument_error(std::string_view line, std::string_view &address, uint16_t &port) {
    if (line.size() < 5 || line[4] != ' ') return "501 5.5.1 No space after XREM in command.";
    const std::string_view argument = line.substr(5);
    const size_t colon = argument.find(':');
    if (colon == argument.npos) return "501 5.5.4 Invalid argument given in XREM command.";
    const std::string_view digits = argument.substr(colon + 1);
    uint32_t value = 0;
    bool decimal = !digits.empty();
    for (const char ch : digits) {
        if (ch < '0' || ch > '9' || value > kPortMax) {
            decimal = false;
            break;
        }
        value = value * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (!decimal || value < 1 || value > kPortMax) return "501 5.5.5 Invalid port given in XREM command.";
    address = argument.substr(0, colon);
    char text[INET_ADDRSTRLEN + 1] = {};
    in_addr parsed{};
    if (address.size() >= sizeof text) return "501 5.5.6 Invalid IP address given in XREM command.";
    if (!address.empty()) memcpy(text, address.data(), address.size());
    if (inet_pton(AF_INET, text, &parsed) != 1) return "501 5.5.6 Invalid IP address given in XREM command.";
    port = static_cast<uint16_t>(value);
    return nullptr;
}

// Whether the remote address of the connection is one of ENABLE_XREM's.
bool xrem_allowed_from(const smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    std::string_view remote(s->ipremoteport.body, static_cast<size_t>(s->ipremoteport.length));
    remote = remote.substr(0, remote.find(':'));
    std::string_view list(c->enable_xrem.body, static_cast<size_t>(std::max<int32_t>(c->enable_xrem.length, 0)));
    for (;;) {
        const size_t comma = list.find(',');
        if (trimmed(list.substr(0, comma)) == remote) return true;
        if (comma == list.npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Whether the session may take XREM at all; the reason goes to debug.
bool xrem_honoured(smtp_server_session *s) {
    if (s->set_remote_name == nullptr) return false;
    const char *reason = nullptr;
    if (s->state != startup)
        reason = "  Connection in wrong state, rejecting command.";
    else if (smtp_session_context(s)->enable_xrem.length <= 0)
        reason = "  Command not enabled, rejecting command.";
    else if (!xrem_allowed_from(s))
        reason = "  Remote system not allowed, rejecting command.";
    if (reason == nullptr) return true;
    session_debug(s, "%s\n", reason);
    return false;
}

void set_endpoint(vstring &v, const char (&text)[32]) {
    const size_t n = strnlen(text, sizeof text - 1);
    memcpy(v.body, text, n);
    v.body[n] = '\0';
    v.length = static_cast<int32_t>(n);
}

// The new transport info judged by PORT_ACCESS: refused, the session
// ends; otherwise nothing.
void port_access(smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    if (c->smtp_transportinfo.length == 0 || mm_master_table == nullptr || mm_master_table->port_access_map_index < 1)
        return;
    char result[kAccessResultMax + 1];
    int result_length = kAccessResultMax;
    unsigned char flags[kFlagBytes] = {};
    int match = 0;
    const int32_t status = VORLaccessMappingApply(mm_master_table->port_access_map_index, c->smtp_transportinfo.body,
                                                  c->smtp_transportinfo.length, result, &result_length, flags,
                                                  &match, 0);
    auto flag = [&flags](unsigned char ch) { return (flags[ch / 8] & (1u << (ch % 8))) != 0; };
    if (!VORL_STATUS_IS_SUCCESS(status) || match == 0 || !(flag('N') || flag('n') || flag('F') || flag('f')))
        return;
    session_debug(s, "PORT_ACCESS: connection rejected, \"%.*s\"\n", result_length, result);
    bigvstring reply{};
    append(reply, "501 5.5.7 Connection rejected by PORT_ACCESS: ");
    append(reply, std::string_view(result, static_cast<size_t>(result_length)));
    smtp_reply(s, view(reply), status_flush);
    s->xrem_reject = TRUE;
    try_something_(kRejected, s);
}

void take_remote_name(smtp_server_session *s, std::string_view address, uint16_t port) {
    smtp_context *c = smtp_session_context(s);
    session_debug(s, "Setting remote name\n");
    char text[INET_ADDRSTRLEN + 1] = {};
    if (!address.empty()) memcpy(text, address.data(), std::min(address.size(), sizeof text - 1));
    char info[VSTRING_CAPACITY + 1] = {};
    int32_t info_length = VSTRING_CAPACITY;
    char local[32] = {}, remote[32] = {};
    s->set_remote_name(c, s->scontext, text, port, info, &info_length, local, remote);
    info_length = std::clamp<int32_t>(info_length, 0, VSTRING_CAPACITY);
    initstring(&c->smtp_transportinfo, info, info_length);
    local[31] = remote[31] = '\0';
    set_endpoint(s->iplocalport, local);
    set_endpoint(s->ipremoteport, remote);
    if (c->smtp_transportinfo.length == 0) return;
    vstring none{};
    const boolean save = (c->smtp_log_connection & kLogOpenClose) != 0 ? TRUE : FALSE;
    if (!log_connection_info_new('P', c->smtp_channel->chancode, FALSE, save, &c->smtp_transportinfo,
                                 &c->smtp_applicationinfo, nullptr, &none, &none))
        session_debug(s, "Cannot make XREM connection log entry\n");
}

}  // namespace

void accept_(smtp_server_session *s) { smtp_reply(s, "250 2.0.0 OK.", status_flush); }

void reset(smtp_server_session *s) {
    smtp_discard_transaction(s, initreset);
    if (s->state > startsbinit) s->state = initreset;
    smtp_reply(s, line_of(s).size() > 4 ? "501 5.5.4 RSET does not accept parameters" : "250 2.5.0 Ok.",
               s->status_flush_type);
}

void quit(smtp_server_session *s) {
    smtp_reply(s, "221 2.3.0 Bye received. Goodbye.", status_flush);
    smtp_discard_transaction(s, initialized);
    smtp_normal_exit(s);
}

void help(smtp_server_session *s) {
    constexpr std::string_view kPrefix = "214-2.3.0 ";
    smtp_reply(s, "214-2.3.0 Available commands:", no_flush);
    smtp_reply(s, kPrefix, no_flush);
    bigvstring line{};
    append(line, kPrefix);
    std::string_view list = kExtensionList;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view element = list.substr(0, comma);
        list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
        if (element.empty() || (element[0] != '-' && element[0] != '*')) continue;
        if (line.length > static_cast<int32_t>(kPrefix.size())) append(line, ", ");
        append(line, element.substr(1));
        if (line.length <= kHelpWidth) continue;
        smtp_reply(s, view(line), no_flush);
        line.length = 0;
        append(line, kPrefix);
    }
    if (line.length > static_cast<int32_t>(kPrefix.size())) smtp_reply(s, view(line), no_flush);
    smtp_reply(s, "214 2.3.0", status_flush);
}

void unknown(smtp_server_session *s) {
    bigvstring reply{};
    append(reply, kUnknownCommand);
    const std::string_view line = line_of(s).substr(0, kUnknownEcho);
    for (const char ch : line) {
        const bool shown = ch >= ' ' && ch <= '~';
        append(reply, shown ? std::string_view(&ch, 1) : std::string_view("*"));
    }
    append(reply, kUnknownSpecified);
    smtp_reply(s, view(reply), status_flush);
}

void remote_ip_port(smtp_server_session *s) {
    session_debug(s, "XREM command received\n");
    if (!xrem_honoured(s)) return unknown(s);
    std::string_view address;
    uint16_t port = 0;
    if (const char *error = xrem_argument_error(line_of(s), address, port)) return smtp_reply(s, error, status_flush);
    take_remote_name(s, address, port);
    port_access(s);
    smtp_reply(s, "250 2.5.0 Ok.", status_flush);
}

}  // namespace vorl::smtp
