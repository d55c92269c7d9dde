// smtp_server_auth.cc - AUTH: the client authenticates through the
// session's SASL server connection.
//
// AUTH is refused on a channel that offers no SASL server, in clear on a
// channel that requires TLS, inside a transaction, when the SASL server
// connection could not be prepared (a channel that only allows SASL goes
// on without one; AUTH then answers 421 rather than run an exchange on
// nothing), and after a successful AUTH.
//
// "AUTH mechanism [initial-response]": the response is base64, "=" for
// an empty one (RFC 4954); a response that does not decode is refused
// before any exchange.  Then, while the mechanism has more to say
// (result continue, or success with data left for the client), its data
// goes out as "334 " and base64 (in batch mode too) and the client's
// answer line is read: "*" cancels, a line that does not decode ends the
// command, and an answer to the data of a success must be empty.  Every
// line read inside the exchange shows as eight asterisks on the debug
// output and in the socket layer's dumps.
//
// The result gives the reply; a failure's error detail (it may quote a
// client or a password server) is appended in parentheses, cut at its
// first CR or LF, every other control character made a blank.  On
// success the client counts as authenticated for the rest of the
// session: the message log notes SASL, the protocol word of the Received
// line gets A, the authentication's properties give the forced sender
// (property 6) and a channel to switch to (property 8, honoured only on
// a channel with saslswitchchannel, whose named channel is the fallback).
//
// Interface (smtp/smtp_server_internal.h): auth, set_external_strength.
// Diagnostics, with the session's debugging: "Attempting channel switch
// to: ...", "Channel switch successful", "Channel switch failed"; a read
// failure inside the exchange ends the session through its failure exit.
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "vorl/address/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/sasl/saslplug.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_tls.h"

namespace vorl::smtp {

namespace {

constexpr size_t kMechanismMax = 251;
constexpr unsigned kDecodeRoom = 8194;
constexpr unsigned kResponseMax = 8191;
constexpr unsigned kEncodeRoom = 2 * BIGVSTRING_CAPACITY;
constexpr int32_t kForcedSenderMax = 252;
constexpr size_t kChannelNameMax = 32;
constexpr uint32_t kPropForcedSender = 6;
constexpr uint32_t kPropSwitchChannel = 8;
constexpr int kCancelled = 1000;  // no SASL result: the client cancelled

// The reply of each failure result.
struct result_reply {
    int result;
    std::string_view text;
};
constexpr result_reply kReplies[] = {
    {SASL_UNAVAIL, "454 4.7.0 Authentication server unavailable"},
    {SASL_NOUSER, "535 5.7.8 Bad username or password"},
    {SASL_TOOWEAK, "535 5.7.8 Bad username or password"},
    {SASL_BADAUTH, "535 5.7.8 Bad username or password"},
    {SASL_DISABLED, "525 5.7.13 Account disabled"},
    {SASL_EXPIRED, "524 5.7.11 Password expired, has to be reset"},
    {SASL_TRANS, "422 4.7.12 Try changing your password"},
    {SASL_ENCRYPT, "523 5.7.10 Encryption needed to use mechanism"},
    {SASL_NOAUTHZ, "535 5.7.8 Authorization failure"},
    {SASL_TRYAGAIN, "454 4.7.0 Try again later"},
    {SASL_BADPROT, "501 5.5.0 Invalid input"},
    {SASL_NOMECH, "504 5.5.4 Unrecognized authentication type"},
};

std::string_view line_of(const smtp_server_session *s) {
    return {s->line.body, static_cast<size_t>(std::clamp<int32_t>(s->line.length, 0, BIGVSTRING_CAPACITY))};
}

void reply(smtp_server_session *s, std::string_view text) { smtp_reply(s, text, status_flush); }

// The first unmet condition's reply, or null; prepares the connection.
const char *refusal(smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    if (!allows_sasl_server(s->access_channel)) return "533 5.7.1 AUTH command is not enabled.";
    if (!tls_on(s) && requires_tls_server(s->access_channel)) return "530 5.7.0 No STARTTLS command has been given.";
    if (s->state == submitting) return "503 5.7.1 Mail transaction already in progress.";
    if (check_auth(s) != 0 || c->smtp_sasl_server_context == nullptr)
        return "421 4.3.0 SASL initialization failed; server unavailable.";
    if (authenticated(s)) return "503 5.7.0 AUTH command already issued.";
    return nullptr;
}

// base64 text into bytes; false when it does not decode.  "=" alone is
// the empty response of RFC 4954.
bool decode(std::string_view text, std::string &bytes) {
    bytes.assign(kDecodeRoom, '\0');
    unsigned n = 0;
    if (text == "=") text = {};
    if (sasl_decode64(text.data(), static_cast<unsigned>(text.size()), bytes.data(), kDecodeRoom, &n) != SASL_OK)
        return false;
    bytes.resize(std::min(n, kResponseMax));
    return true;
}

// "334 " and the server data in base64, sent in any mode.
void challenge(smtp_server_session *s, const char *data, unsigned length) {
    std::string text(kEncodeRoom, '\0');
    unsigned n = 0;
    (void)sasl_encode64(data, length, text.data(), kEncodeRoom, &n);
    text.resize(n);
    smtp_reply_always(s, "334 " + text, status_flush);
}

// The client's answer line, its text hidden from the debug output; a
// failed read ends the session.  False when the line was cut.
bool read_answer(smtp_server_session *s, bigvstring &answer) {
    smtp_context *c = smtp_session_context(s);
    da_flags flags = 0;
    const rp_replyval status = big_smtp_read(c, &answer, s->enqueue_debug, session_option(s, SMTP_LONG_LINE_MODE),
                                             &flags, &s->read_buffer, &s->read_index,
                                             session_option(s, SMTP_DATA_RECEIVE_TIME), command_data,
                                             &s->write_buffer, s->smtp_get, s->smtp_status_put);
    try_something_(status, s);
    answer.length = std::clamp<int32_t>(answer.length, 0, BIGVSTRING_CAPACITY);
    s->readbuf_empty = s->read_index > s->read_buffer.length ? TRUE : FALSE;
    return flags == 0;
}

// The exchange after the start, leaving its result: false when an
// answer did not decode, else true (cancelled sets kCancelled).
bool exchange(smtp_server_session *s, sasl_conn_t *conn, int &result, const char *out, unsigned out_length) {
    bigvstring answer;
    std::string bytes;
    while (result == SASL_CONTINUE || (result == SASL_OK && out != nullptr && out_length > 0)) {
        challenge(s, out, out_length);
        const bool whole = read_answer(s, answer);
        const std::string_view text(answer.body, static_cast<size_t>(answer.length));
        if (!text.empty() && text[0] == '*') {
            result = kCancelled;
            return true;
        }
        if (!whole || !decode(text, bytes)) return false;
        if (result == SASL_OK) {
            // The data of a success was the last word: nothing may answer it.
            if (!bytes.empty()) result = SASL_BADPROT;
            break;
        }
        out = nullptr;
        out_length = 0;
        result = sasl_server_step(conn, bytes.data(), static_cast<unsigned>(bytes.size()), &out, &out_length);
    }
    return true;
}

// " (detail)" of the connection's error detail, or empty: cut at its
// first CR or LF, other control characters made blanks.
std::string detail_of(sasl_conn_t *conn) {
    const char *detail = sasl_errdetail(conn);
    if (detail == nullptr || *detail == '\0') return {};
    std::string text(detail, strcspn(detail, "\r\n"));
    for (char &ch : text)
        if (static_cast<unsigned char>(ch) < ' ' || ch == '\x7f') ch = ' ';
    return " (" + text + ")";
}

std::string failure_reply(sasl_conn_t *conn, int result) {
    std::string text;
    const auto *row = std::find_if(std::begin(kReplies), std::end(kReplies),
                                   [result](const result_reply &r) { return r.result == result; });
    if (row != std::end(kReplies))
        text = row->text;
    else
        text = "500 5.7.0 Unknown AUTH error " + std::to_string(result);
    return text + detail_of(conn) + ".";
}

// The text of a property with a value (its stored length counts a NUL),
// at most max characters.
std::string_view property(const sasl_auxprop_t *list, uint32_t id, size_t max) {
    for (; list != nullptr && list->id != 0; ++list) {
        if (list->id != id || list->data == nullptr || list->len == 0) continue;
        return std::string_view(list->data, std::min<size_t>(list->len - 1, max));
    }
    return {};
}

// The channel of a name, blank-padded to its field; null when unknown.
mm_channel *channel_named(std::string_view name) {
    if (name.empty()) return nullptr;
    ch_chancode code;
    memset(code, ' ', sizeof code);
    memcpy(code, name.data(), std::min(name.size(), sizeof code));
    return mm_lookup_channel(code);
}

// Success: the session is authenticated, the properties taken, the
// channel switched where the channel says so.
void authenticated_now(smtp_server_session *s, sasl_conn_t *conn) {
    smtp_context *c = smtp_session_context(s);
    mm_context *mm = c->smtp_mmc_context;
    c->smtp_sasl_server_done = TRUE;
    if (s->state > startsbinit) {
        mm->mm_log_misc.sasl_used = TRUE;
        mark_protocol(s, 'A');
    }
    const sasl_auxprop_t *props = sasl_auxprop_get(conn);
    // A sender address longer than the field holds is not forced at all:
    // cut, it would be somebody else's address, or none.
    const std::string_view sender = property(props, kPropForcedSender, kForcedSenderMax + 1);
    if (sender.size() > static_cast<size_t>(kForcedSenderMax))
        session_debug(s, "Forced sender of %d characters not used\n", static_cast<int>(sender.size()));
    else if (!sender.empty())
        initstring(&mm->mm_forced_sender, sender.data(), static_cast<int32_t>(sender.size()));
    const std::string_view named = property(props, kPropSwitchChannel, kChannelNameMax);
    const ch_chancode &fallback = s->access_channel->saslchannel;
    std::string_view switch_name(fallback, strnlen(fallback, sizeof fallback));
    switch_name = switch_name.substr(0, switch_name.find(' '));
    if (switch_name.empty()) return;
    const std::string_view first = named.empty() ? switch_name : named;
    session_debug(s, "Attempting channel switch to: %.*s\n", static_cast<int>(first.size()), first.data());
    mm_channel *channel = channel_named(named);
    if (channel == nullptr) channel = channel_named(switch_name);
    if (channel == nullptr) return session_debug(s, "Channel switch failed\n");
    if (channel != s->access_channel) s->state = initreset;
    s->access_channel = channel;
    session_debug(s, "Channel switch successful\n");
}

}  // namespace

void set_external_strength(smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    if (!tls_on(s) || c->smtp_sasl_server_context == nullptr) return;
    const sasl_ssf_t bits = static_cast<sasl_ssf_t>(std::max(wkt_tls_bit_strength(c->smtp_sd), 0));
    (void)sasl_setprop(c->smtp_sasl_server_context, SASL_SSF_EXTERNAL, &bits);
}

void auth(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    if (const char *text = refusal(s)) return reply(s, text);
    sasl_conn_t *conn = c->smtp_sasl_server_context;
    set_external_strength(s);
    // "AUTH", the mechanism, the initial response with its inner blanks.
    std::string_view rest = line_of(s);
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string mechanism(rest.substr(0, std::min(end, kMechanismMax)));
    rest.remove_prefix(end);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    std::string initial;
    if (!rest.empty() && !decode(rest, initial)) return reply(s, "501 5.7.0 Cannot decode BASE64.");
    const char *out = nullptr;
    unsigned out_length = 0;
    c->smtp_auth_exchange = TRUE;
    int result = sasl_server_start(conn, mechanism.c_str(), rest.empty() ? nullptr : initial.data(),
                                   static_cast<unsigned>(initial.size()), &out, &out_length);
    const bool answered = exchange(s, conn, result, out, out_length);
    c->smtp_auth_exchange = FALSE;
    if (!answered) return reply(s, "501 5.7.0 Cannot decode BASE64");
    if (result == kCancelled) return reply(s, "501 5.7.0 AUTH operation aborted by client.");
    if (result != SASL_OK) return reply(s, failure_reply(conn, result));
    authenticated_now(s, conn);
    reply(s, "235 2.7.0 " + mechanism + " authentication successful.");
}

}  // namespace vorl::smtp
