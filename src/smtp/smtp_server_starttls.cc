// smtp_server_starttls.cc - STARTTLS (and its short form STLS): the
// connection switches to TLS.
//
// STARTTLS is refused on a connection without a socket or on a channel
// that offers no TLS server, when the TLS library could not be set up,
// when TLS is on already, after AUTH, inside a transaction, before any
// greeting, and when more input than the command itself has arrived: a
// command sent behind STARTTLS in clear would otherwise be taken as
// spoken under TLS.  Otherwise "220 2.5.0 Go ahead with TLS
// negotiation." goes out (in batch mode too) and the server side of the
// handshake runs on the socket; a failed handshake ends the session
// normally, without a reply.
//
// Once TLS is on, nothing the client said in clear stands: input that
// was still buffered is dropped, the state goes back to initreset, so
// the client must greet again and is identified anew, and its next
// greeting announces what the encrypted connection offers.  The
// cipher joins the application info, the message log notes TLS and the
// protocol word of the Received line gets S.  A channel with
// tlsswitchchannel hands the session to that channel; when it differs
// and no SASL server connection exists yet, the SASL set-up runs again
// for it at the next greeting.
//
// Interface (smtp/smtp_server_internal.h): starttls.
// Diagnostics, with the session's debugging: "STARTTLS failed with
// error N; aborting connection", "TLS negotiation accepted",
// "Attempting channel switch to: ...", "Channel switch successful",
// "Channel switch failed".
#include <errno.h>
#include <string.h>

#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "vorl/address/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/wkt_tls.h"

namespace vorl::smtp {

namespace {

// The first unmet condition's reply, or null.
const char *refusal(const smtp_server_session *s) {
    const smtp_context *c = smtp_session_context(s);
    if (c->smtp_sd < 0 || !allows_tls_server(s->access_channel)) return "533 5.7.1 STARTTLS command is not enabled.";
    if (c->smtp_tls_context != 0) return "454 4.7.1 TLS library initialization failure.";
    if (tls_on(s)) return "503 5.7.0 TLS already in use.";
    if (authenticated(s)) return "503 5.7.0 AUTH command already issued.";
    if (s->state == submitting) return "503 5.7.1 Mail transaction already in progress.";
    if (s->state < initreset) return "503 5.7.1 Must do EHLO/HELO before STARTTLS.";
    if (!s->readbuf_empty) return "503 5.7.0 Attempt to do STARTTLS with additional buffer data.";
    return nullptr;
}

// The channel's name up to its padding.
std::string_view name_of(const ch_chancode &code) {
    const std::string_view name(code, strnlen(code, sizeof code));
    const size_t end = name.find_last_not_of(' ');
    return end == name.npos ? std::string_view() : name.substr(0, end + 1);
}

void switch_to_tls_channel(smtp_server_session *s) {
    const std::string_view name = name_of(s->access_channel->tlschannel);
    if (name.empty()) return;
    session_debug(s, "Attempting channel switch to: %.*s\n", static_cast<int>(name.size()), name.data());
    mm_channel *channel = mm_lookup_channel(s->access_channel->tlschannel);
    if (channel == nullptr) return session_debug(s, "Channel switch failed\n");
    if (channel != s->access_channel) {
        s->state = initreset;
        if (smtp_session_context(s)->smtp_sasl_server_context == nullptr) s->auth_checked = FALSE;
    }
    s->access_channel = channel;
    session_debug(s, "Channel switch successful\n");
}

}  // namespace

void starttls(smtp_server_session *s) {
    smtp_context *c = smtp_session_context(s);
    if (const char *text = refusal(s)) return smtp_reply(s, text, status_flush);
    smtp_reply_always(s, "220 2.5.0 Go ahead with TLS negotiation.", status_flush);
    if (wkt_tls_accept(c->smtp_sd) != 0) {
        session_debug(s, "STARTTLS failed with error %d; aborting connection\n", errno);
        smtp_normal_exit(s);
    }
    session_debug(s, "TLS negotiation accepted\n");
    (void)smtp_discard_input(c, &s->read_buffer, &s->read_index);
    s->readbuf_empty = TRUE;
    smtp_add_cipher(c);
    c->smtp_tls_done = 1;
    c->smtp_mmc_context->mm_log_misc.tls_used = TRUE;
    mark_protocol(s, 'S');
    // What the client said in clear is not taken under TLS: it greets,
    // and is identified, again.
    s->state = initreset;
    switch_to_tls_channel(s);
}

}  // namespace vorl::smtp
