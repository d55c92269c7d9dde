// smtp_server_identify.cc - who the client is, which channel governs the
// session, and the SASL server set-up of the session.
//
// The caller's name check (smtp_check_name, run when CHECK_SOURCE is
// positive) answers "[user@]host[ [address]]".  Its host part (after the
// last "@", up to the first blank) is the client's actual name.  With the
// switchchannel keyword the session may move to the channel that the
// connection's own remote address, or that name, routes to (never to a
// channel with noswitchchannel).  The address is taken from the
// connection (ipremoteport), never from the check's text: a user that an
// identification service names, or a reverse name, is the client's to
// choose and must not pick the channel.  (A caller that gives no endpoint
// texts has the address its check shows after the host taken, never one
// within the user.)  The source system of the
// Received line becomes the name given with the check's text in
// parentheses.  The chosen channel's remotehost keyword makes the actual
// name the default domain of unqualified addresses.  HELO, EHLO and LHLO
// identify the client with the name they were given; MAIL without a
// greeting with an empty one, and only a name found changes the channel
// and the source system then.
//
// check_auth runs once per session: it reads the SASL ruleset and realm
// from the PORT_ACCESS mapping and creates the SASL server connection
// when the access channel allows a SASL server, asking for the forced
// sender and the switch channel properties of the coming authentication.
// The creation goes through sasl_server_new_d (smtp/smtp_seams.h), which
// is vorl_sasl_new_d unless a test plugs another: when it fails, a channel
// that requires SASL gets the failure, one that only allows it goes on
// without a connection (and AUTH refuses).
//
// Interface (smtp/smtp_server_internal.h): identify_client,
// identify_for_mail, check_auth; (smtp/smtp_seams.h) sasl_server_new_d.
// Diagnostics, with the session's debugging: "Attempting channel switch:
// Rewriting \"...\"", "  Rewrite succeeded, matched channel ...",
// "  Rewrite/switch succeeded, switched to channel: ...", "Switching to
// this channel is prohibited", "Applying PORT_ACCESS mapping to \"...\"",
// "PORT_ACCESS result: ...", "Addition to application info: ...",
// "SASL ruleset: ...", "SASL context creation returned status = N".
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/smtp_seams.h"
#include "smtp/smtp_server_internal.h"
#include "util/charset.h"
#include "vorl/address/route.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/sasl/saslplug.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kSourceSystemMax = 128;
constexpr int32_t kSourceSystemLong = 247;
constexpr int32_t kBeforeParenthesis = 251;
constexpr int32_t kLogSaslInfo = 16;  // LOG_CONNECTION: the PORT_ACCESS addition to the application info
constexpr rp_replyval kSaslInBatch = RP_PROT;
constexpr int kRulesetMax = 252;
constexpr unsigned kSaslSecurityFlags = 4;
constexpr int kSaslLogType = 2;
// The properties the authentication is to fill: the forced sender and
// the channel to switch to.
constexpr uint32_t kSaslProperties[] = {6, 8, 0};

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

void set_text(vstring &v, std::string_view text) {
    initstring(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
}

void append(vstring &v, std::string_view text) { catnchar(&v, text.data(), static_cast<int32_t>(text.size())); }

std::string_view channel_name(const mm_channel *channel) {
    std::string_view name(channel->chancode, strnlen(channel->chancode, sizeof channel->chancode));
    const size_t end = name.find_last_not_of(' ');
    return end == name.npos ? std::string_view() : name.substr(0, end + 1);
}

bool in_set(int32_t ident, std::initializer_list<int32_t> set) {
    return std::find(set.begin(), set.end(), ident) != set.end();
}
bool symbolic(int32_t ident) { return in_set(ident, {0, 1, 2, 6, 7, 8}); }
bool ident_none(int32_t ident) { return in_set(ident, {0, 3, 6, 9}); }
bool tcp_or_mib(int32_t ident) { return in_set(ident, {1, 2, 4, 5, 7, 8, 10, 11}); }

// The caller's name check: R, or empty when there is none or it failed.
void name_check(smtp_server_session *s, std::string_view name, const mm_channel *channel, vstring &r) {
    r.length = 0;
    r.body[0] = '\0';
    const smtp_context *c = smtp_session_context(s);
    if (c->smtp_check_source <= 0 || s->smtp_check_name == nullptr) return;
    vstring given;
    set_text(given, name);
    if (rp_isbad(s->smtp_check_name(s->scontext, &given, &r, channel))) r.length = 0;
    r.length = std::clamp<int32_t>(r.length, 0, VSTRING_CAPACITY);
    r.body[r.length] = '\0';
}

// The actual name within R: all of it without "@", else what follows
// the last "@"; cut at the first blank.  A user before the host
// ("user@host [address]") is information only: it never takes the host
// away, whatever "@" it holds itself.
std::string_view actual_name(std::string_view r) {
    if (const size_t at = r.rfind('@'); at != r.npos) r.remove_prefix(at + 1);
    return r.substr(0, r.find(' '));
}

// The address to rewrite when R names one: the connection's remote
// address in brackets ("[a.b.c.d]" from "a.b.c.d:port"); for a caller
// that gives no endpoint texts, the address R shows after its host (never
// one within the user before it); empty when R names none.
std::string switch_literal(const smtp_server_session *s, std::string_view r) {
    if (const size_t at = r.rfind('@'); at != r.npos) r.remove_prefix(at + 1);
    const size_t open = r.find('['), close = r.find(']', open == r.npos ? 0 : open);
    if (open == r.npos || close == r.npos) return {};
    std::string_view remote = view(s->ipremoteport);
    if (const size_t colon = remote.rfind(':'); colon != remote.npos) remote = remote.substr(0, colon);
    if (remote.empty()) return std::string(r.substr(open, close - open + 1));
    return "[" + std::string(remote) + "]";
}

// The channel "user@" and text routes to, or null; rewritten receives
// what was rewritten.
mm_channel *route_of(smtp_server_session *s, std::string_view text, vstring &rewritten) {
    set_text(rewritten, "user@");
    append(rewritten, text);
    session_debug(s, "Attempting channel switch: Rewriting \"%.*s\"\n", rewritten.length, rewritten.body);
    vstring address = rewritten, display{}, mailbox{}, route1{}, route2{};
    mm_channel *channel = mmc_parse_address(smtp_session_context(s)->smtp_mmc_context, &address, &display, &mailbox,
                                            &route1, &route2, TRUE, FALSE, 0, 0);
    if (channel != nullptr) {
        const std::string_view name = channel_name(channel);
        session_debug(s, "  Rewrite succeeded, matched channel %.*s\n", static_cast<int>(name.size()), name.data());
    }
    return channel;
}

// The channel switch when the deciding channel has switchchannel; the
// chosen channel becomes the access channel, R may be replaced.
void switch_channel(smtp_server_session *s, std::string_view name_given, vstring &r) {
    mm_channel *server = smtp_session_context(s)->smtp_channel;
    vstring rewritten{};
    mm_channel *candidate = nullptr;
    const std::string_view actual = view(s->actual_system);
    if (actual.empty()) {
        if (!name_given.empty()) candidate = route_of(s, name_given, rewritten);
    } else {
        // The check names an address: the one the connection comes from
        // is rewritten, whatever address the text shows.
        const std::string literal = switch_literal(s, view(r));
        candidate = server;
        if (!literal.empty()) {
            mm_channel *routed = route_of(s, literal, rewritten);
            if (routed != nullptr) candidate = routed;
        }
        if (candidate == server && actual != "*" && symbolic(server->ident)) {
            mm_channel *routed = route_of(s, actual, rewritten);
            if (routed != nullptr) candidate = routed;
        }
    }
    if (candidate == nullptr) candidate = server;
    if (candidate->switch_ == 0) {
        session_debug(s, "Switching to this channel is prohibited\n");
        candidate = server;
    }
    if (candidate != server && ident_none(server->ident) && tcp_or_mib(candidate->ident))
        name_check(s, view(rewritten), candidate, r);
    s->access_channel = candidate;
    const std::string_view chosen = channel_name(candidate);
    session_debug(s, "  Rewrite/switch succeeded, switched to channel: %.*s\n", static_cast<int>(chosen.size()),
                  chosen.data());
}

// The source system of the Received line: the name and R in parentheses.
void source_system(smtp_server_session *s, const vstring &r) {
    vstring &system = smtp_session_context(s)->smtp_mmc_context->mm_source_system;
    if (system.length > kSourceSystemLong) {
        system = s->actual_system;
        return;
    }
    append(system, " (");
    append(system, view(r));
    system.length = std::min(system.length, kBeforeParenthesis);
    catchar(&system, ')');
}

// ---- check_auth ----

// The PORT_ACCESS answer for the transport info: the ruleset and realm
// (elements k and k+1 of the result) and the application info addition.
void port_access(smtp_server_session *s, vstring &ruleset, vstring &realm) {
    smtp_context *c = smtp_session_context(s);
    ruleset.length = realm.length = 0;
    if (c->smtp_transportinfo.length == 0 || mm_master_table == nullptr || mm_master_table->port_access_map_index < 1)
        return;
    session_debug(s, "Applying PORT_ACCESS mapping to \"%.*s\"\n", c->smtp_transportinfo.length,
                  c->smtp_transportinfo.body);
    charset flags = charset_of("S");
    vstring result{};
    mmc_apply_mapping(c->smtp_mmc_context, &c->smtp_transportinfo, mm_master_table->port_access_map_index, &result,
                      &flags);
    if (!charset_has(&flags, 0)) return;  // the mapping matched no entry
    session_debug(s, "PORT_ACCESS result: %.*s\n", result.length, result.body);
    const auto has = [&flags](char ch) { return charset_has(&flags, static_cast<unsigned char>(ch)); };
    const size_t k =
        has('<') || (has('>') && (has('N') || has('n') || has('F') || has('f'))) ? 1 : 0;
    std::string_view elements[3];
    std::string_view rest = view(result);
    for (size_t i = 0; i < k + 3; ++i) {
        const size_t bar = rest.find('|');
        if (i >= k) elements[i - k] = rest.substr(0, bar);
        if (bar == rest.npos) break;
        rest.remove_prefix(bar + 1);
    }
    set_text(ruleset, elements[0].substr(0, kRulesetMax));
    set_text(realm, elements[1]);
    if ((c->smtp_log_connection & kLogSaslInfo) != 0 && !elements[2].empty()) {
        catchar(&c->smtp_applicationinfo, '/');
        append(c->smtp_applicationinfo, elements[2]);
        session_debug(s, "Addition to application info: %.*s\n", static_cast<int>(elements[2].size()),
                      elements[2].data());
    }
}

// The SASL server connection for the session, made by the seam; the
// result of its creation.
int32_t new_sasl_server(smtp_server_session *s, const vstring &ruleset, const vstring &realm) {
    smtp_context *c = smtp_session_context(s);
    const std::string rules(view(ruleset)), domain(view(realm));
    const std::string local(view(s->iplocalport)), remote(view(s->ipremoteport));
    const auto or_none = [](const std::string &text) { return text.empty() ? nullptr : text.c_str(); };
    const char *service = c->smtp_channel->smtp > 4 ? "lmtp" : "smtp";
    const int32_t status = sasl_server_new_d(service, or_none(domain), static_cast<unsigned>(domain.size()),
                                             or_none(rules), or_none(local), or_none(remote), kSaslSecurityFlags,
                                             kSaslLogType, &c->smtp_sasl_server_context);
    if (status != SASL_OK) vorl_sasl_server_dispose(&c->smtp_sasl_server_context);
    if (c->smtp_sasl_server_context != nullptr)
        (void)sasl_auxprop_request(c->smtp_sasl_server_context, kSaslProperties);
    return status;
}

// Identification with the name given (MAIL: none); the deciding channel's
// switch keyword lets the channel change.
bool identify(smtp_server_session *s, std::string_view name, mm_channel *decider, bool greeting, vstring *result) {
    smtp_context *c = smtp_session_context(s);
    mm_channel *server = c->smtp_channel;
    name_check(s, name, server, *result);
    set_text(s->actual_system, actual_name(view(*result)));
    const bool found = s->actual_system.length > 0;
    if (greeting || found) {
        const std::string given(name.empty() ? view(s->actual_system) : name);
        vstring &system = c->smtp_mmc_context->mm_source_system;
        set_text(system, std::string_view(given).substr(0, kSourceSystemMax));
        if (decider->switch_ == 2)
            switch_channel(s, given, *result);
        else if (greeting && decider == server)
            s->access_channel = server;
        if (found) source_system(s, *result);
    }
    if (s->access_channel->remhost == 1)
        c->smtp_mmc_context->mm_right_default = s->actual_system;
    else if (s->access_channel->remhost == -1)
        set_text(c->smtp_mmc_context->mm_right_default, "");
    return found;
}

}  // namespace

int (*sasl_server_new_d)(const char *, const char *, unsigned, const char *, const char *, const char *, unsigned,
                         int, sasl_conn_t **) = vorl_sasl_new_d;

bool identify_client(smtp_server_session *s, std::string_view name, mm_channel *decider, vstring *result) {
    return identify(s, name, decider, true, result);
}

bool identify_for_mail(smtp_server_session *s, vstring *result) {
    return identify(s, "", smtp_session_context(s)->smtp_channel, false, result);
}

int32_t check_auth(smtp_server_session *s) {
    if (s->auth_checked) return 0;
    const smtp_context *c = smtp_session_context(s);
    const bool allows = allows_sasl_server(s->access_channel);
    vstring ruleset{}, realm{};
    if ((c->smtp_log_connection & kLogSaslInfo) != 0 || allows) port_access(s, ruleset, realm);
    if (allows) {
        session_debug(s, "SASL ruleset: %.*s\n", ruleset.length, ruleset.body);
        const int32_t status = new_sasl_server(s, ruleset, realm);
        session_debug(s, "SASL context creation returned status = %d\n", status);
        if (status != 0 && requires_sasl_server(s->access_channel)) {
            if (s->batch_mode) try_something_(kSaslInBatch, s);
            return status;
        }
    }
    s->auth_checked = TRUE;
    return 0;
}

}  // namespace vorl::smtp
