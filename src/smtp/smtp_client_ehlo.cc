// smtp_client_ehlo.cc - what the client learns of a new connection and
// how it secures it: the EHLO (LHLO) reply and its keywords, the check
// for a loop back to this system, STARTTLS, the TLS requirement, and the
// session's extension flags.
//
// EHLO reply: a 2xx or 3xx reply is accepted; each line after the first
// (which names the server) gives one keyword, kept in smtp_ehlo_options
// with the rest of its line as value (blank runs made one blank, outer
// blanks removed; a repeated keyword keeps its later value); the first
// 199 keywords are kept.  A 5xx reply is a refusal (the caller greets
// with HELO), a reply that could not be read is missing (the caller
// reconnects); any other reply requeues the message with "Temporary
// error returned by SMTP partner." and the reply's lines (224).  In
// batch mode nothing is read: the keywords are DSN and 8BITMIME.
//
// Loop check: with the channel's loopcheck, a server whose XLOOP value
// (the MD4 digest of its host name followed by the decimal pool hash of
// its configuration, in hexadecimal) equals ours is this system itself;
// every recipient returns to its sender with 5.4.6 and the call ends.
//
// STARTTLS, on a socket of a channel that uses TLS, when the server
// offers it (or TLS, with msexchange): bytes that came in before the
// handshake are discarded, so that nothing the server or someone in the
// path sent in clear is taken as a reply under TLS; after the handshake
// the server is greeted again and its new keywords replace the first.  A
// failed handshake closes the connection; the caller opens a new one,
// which goes on in clear for the rest of the call.  A channel that
// requires TLS requeues the message instead.
//
// Interface (smtp/smtp_client_session.h): client_send_ehlo,
// client_tls_auth_extensions.
// Diagnostics: with dequeue_debug, the keywords as "Got EHLO options:",
// the XLOOP comparison, the TLS and extension lines; failures leave their
// text in the submission context's detailed reply.
#include <stdio.h>
#include <strings.h>

#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/md.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_tls.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kProtocolError = 201;
constexpr rp_replyval kTemporary = 224;
constexpr int32_t kMaxKeywords = 199;
constexpr int kStreamingPipelined = 4;
constexpr char kTemporaryText[] = "Temporary error returned by SMTP partner.";
constexpr char kLaterLine[] = "\n        ";
constexpr char kTlsRequired[] = "TLS required for message transfer";
constexpr char kLoopKind[] = "SMTP client-server loop detected";
constexpr char kLoopStatus[] = "5.4.6 Routing loop detected";
constexpr char kRule[] = "- - - - - - - - - - - -\n";

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }

bool positive(char kind) { return kind == '2' || kind == '3'; }

void add_keyword(smtp_context *c, const char *keyword) {
    vstring name, none{};
    initstrings(&name, keyword);
    put_option_string(&c->smtp_ehlo_options, &name, &none);
}

// A keyword line: the text after the reply code, blank runs made one
// blank, outer blanks removed; its first word is the keyword, the rest
// after the following blank the value.  Stored when store; true when
// the line holds a keyword.
bool keyword_line(smtp_context *c, const vstring *line, bool store) {
    vstring text{};
    for (int32_t i = 4; i < line->length; ++i) {
        const char ch = line->body[i];
        if (ch == ' ' && (text.length == 0 || text.body[text.length - 1] == ' ')) continue;
        catchar(&text, ch);
    }
    while (text.length > 0 && text.body[text.length - 1] == ' ') text.body[--text.length] = '\0';
    if (text.length == 0) return false;
    if (!store) return true;
    int32_t word = 0;
    while (word < text.length && text.body[word] != ' ') ++word;
    vstring name{}, value{};
    initstring(&name, text.body, word);
    if (word + 1 < text.length) initstring(&value, text.body + word + 1, text.length - word - 1);
    put_option_string(&c->smtp_ehlo_options, &name, &value);
    return true;
}

// What the lines of one EHLO reply have given so far.
struct ehlo_reading {
    smtp_client_call *call;
    char kind;  // the reply code's class digit of the first line
    int32_t keywords;
};

// Each line as it is read: the first decides; later ones are keywords
// (accepted), nothing (refused) or lines of the requeue reason.
void take_line(smtp_client_reply *reply, const vstring *line, void *data) {
    auto *e = static_cast<ehlo_reading *>(data);
    bigvstring &why = e->call->why;
    if (reply->line_count == 1) {
        e->kind = line->body[0];
        if (positive(e->kind) || e->kind == '5') return;
        biginitstrings(&why, kTemporaryText);
        bigcatchar(&why, '\n');
        catbigvstring(&why, line);
        return;
    }
    if (positive(e->kind)) {
        if (keyword_line(ctx(e->call), line, e->keywords < kMaxKeywords)) ++e->keywords;
    } else if (e->kind != '5') {
        bigcatvstrings(&why, kLaterLine);
        catbigvstring(&why, line);
    }
}

void debug_keywords(const smtp_client_call *call) {
    if (!call->dequeue_debug) return;
    client_debug(call, "Got EHLO options:\n");
    client_debug(call, kRule);
    (void)write_options_func(ctx(call)->smtp_ehlo_options, nullptr, smtp_debug_write_line);
    client_debug(call, kRule);
}

// Our XLOOP value: the MD4 digest of own_name and the decimal pool hash
// of the configuration, in hexadecimal.
void loop_value(const vstring *own_name, vstring *value) {
    md_type md;
    md_init(&md, md4);
    md_vstring(&md, own_name, FALSE);
    char hash[16];
    snprintf(hash, sizeof hash, "%d", mm_master_table != nullptr ? mm_master_table->pool_hash : 0);
    vstring text{};
    initstrings(&text, hash);
    md_vstring(&md, &text, FALSE);
    md_encode(&md, content_encoding_hexadecimal, FALSE, value);
}

// A server whose XLOOP value is ours is this system: every recipient
// returns to its sender and the call ends (QUIT and close).
void check_loop(smtp_client_call *call, const vstring *own_name) {
    if (!client_channel(call)->loopcheck) return;
    option *options = ctx(call)->smtp_ehlo_options;
    vstring name, theirs{};
    initstrings(&name, "XLOOP");
    if (!get_option_string(&options, &name, &theirs)) return;
    vstring ours{};
    loop_value(own_name, &ours);
    client_debug(call, "Comparing computed XLOOP value %.*s with EHLO value %.*s\n", ours.length, ours.body,
                 theirs.length, theirs.body);
    if (ours.length != theirs.length || strncasecmp(ours.body, theirs.body, static_cast<size_t>(ours.length)) != 0)
        return;
    static const bigvstring kNoDetail{};
    vstring status{};
    initstrings(&status, kLoopStatus);
    return_whole_message(call, kLoopKind, sizeof kLoopKind - 1, &kNoDetail, &status);
    call->no_more_messages = TRUE;
    settled_exit();
}

// The reply to EHLO or LHLO: 1 accepted (keywords stored), 0 refused with
// 5xx, -1 missing; any other reply requeues the message.
int check_ehlo(smtp_client_call *call, const vstring *own_name) {
    smtp_context *c = ctx(call);
    dispose_options(&c->smtp_ehlo_options);
    if (call->batch_mode != 0) {
        add_keyword(c, "8BITMIME");
        add_keyword(c, "DSN");
        return 1;
    }
    ehlo_reading e{call, 0, 0};
    smtp_client_reply reply{};
    reply.each_line = take_line;
    reply.each_line_data = &e;
    const rp_replyval r = read_reply(call, client_option(call, SMTP_STATUS_RECEIVE_TIME), false, false, &reply);
    if (rp_isbad(r)) {
        // Only a missing first line, or the rest of a refusal, counts as
        // no reply; the line layer's text says why.
        if (reply.line_count == 0 || e.kind == '5') return -1;
        smtp_error_exit();
    }
    if (e.kind == '5') return 0;
    if (!positive(e.kind)) {
        // The whole reason goes with the file; the error exit's reply
        // (cut to its line) gives the call's result and the host cache's
        // text, and its own requeue finds the file done.
        const rp_replyval q = quc_wreason(c->smtp_quc_context, &call->why);
        if (rp_isbad(q)) local_error_exit(q);
        set_reply_text(call, kTemporary, "", &call->why);
        smtp_error_exit();
    }
    debug_keywords(call);
    check_loop(call, own_name);
    if (call->extra_replies > 0) --call->extra_replies;
    return 1;
}

bool turn_connection(const smtp_client_call *call) { return ctx(call)->smtp_open_connection.length < 0; }

bool tls_required(const smtp_client_call *call) { return (client_channel(call)->tls & MM_TLS_MUST_CLIENT) != 0; }

// The channel, the process and the connection allow STARTTLS.
bool starttls_possible(const smtp_client_call *call) {
    const smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    return call->batch_mode == 0 && c->smtp_sd != -1 && c->smtp_tls_context == 0 &&
           (ch->tls & MM_TLS_MAY_CLIENT) != 0 && c->smtp_tls_done == 0 && ch->smtp != 0;
}

// The reply to STARTTLS and the handshake: 1 TLS active, or refused and
// not required; 0 the handshake failed (the connection is unusable).
int check_starttls(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    smtp_client_reply reply{};
    if (rp_isbad(read_reply(call, client_option(call, SMTP_STATUS_RECEIVE_TIME), false, false, &reply))) {
        append_reply_text(call, "; response to STARTTLS command expected");
        smtp_error_exit();
    }
    if (reply.empty) {
        set_reply_text(call, kProtocolError, "Zero length SMTP status line", nullptr);
        smtp_error_exit();
    }
    const char kind = reply.last_line.body[0];
    if (positive(kind)) {
        // What came after the reply was sent in clear: never a reply
        // under TLS.
        if (smtp_discard_input(c, &call->read_buffer, &call->read_index))
            client_debug(call, "Discarded input received before TLS started\n");
        const int status = wkt_tls_connect(c->smtp_sd);
        if (status == 0) {
            client_debug(call, "TLS has connected successfully\n");
            smtp_add_cipher(c);
            c->smtp_tls_done = 1;
            c->smtp_quc_context->qu_log_misc.tls_used = TRUE;
            return 1;
        }
        if (!tls_required(call) && !turn_connection(call)) return 0;
        char text[64];
        snprintf(text, sizeof text, "TLS negotiation has failed, status = %d", status);
        set_reply_text(call, kProtocolError, text, nullptr);
        smtp_error_exit();
    }
    if (kind == '4' || kind == '5') {
        if (!tls_required(call)) return 1;
        set_reply_text(call, kProtocolError, kTlsRequired, nullptr);
        client_debug(call, "Must TLS but STARTTLS failed\n");
        send_quit(call);
        smtp_error_exit();
    }
    set_reply_text(call, kProtocolError, "Invalid response to STARTTLS command", nullptr);
    smtp_error_exit();
}

// STARTTLS and the greeting after it: false when the handshake failed
// and the connection was closed.
bool start_tls(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    if (!server_offers(call, "STARTTLS") && !(ch->msexchange && server_offers(call, "TLS"))) return true;
    initstrings(&call->buffer, "STARTTLS");
    (void)send_command(call, &call->buffer, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
    if (check_starttls(call) == 0) {
        // Not tried again on the connections that follow in this call.
        c->smtp_tls_done = -1;
        drop_and_pause(call);
        return false;
    }
    if (c->smtp_tls_done > 0 && wkt_tls_bit_strength(c->smtp_sd) > 0) {
        vstring name{};
        client_own_name(&name);
        if (client_send_ehlo(call, &name, ch->smtp >= 5) < 0) smtp_error_exit();
    }
    return true;
}

void require_tls(smtp_client_call *call) {
    if (!tls_required(call) || ctx(call)->smtp_tls_done > 0) return;
    client_debug(call, "Must TLS but TLS failed/NA\n");
    set_reply_text(call, kProtocolError, kTlsRequired, nullptr);
    if (ctx(call)->smtp_open_connection.length > 0) send_quit(call);
    smtp_error_exit();
}

void extension_flags(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const mm_channel *ch = client_channel(call);
    if (c->smtp_streaming_allowed <= 3 && ch->ovrfy == 0 && server_offers(call, "PIPELINING"))
        c->smtp_streaming_allowed = kStreamingPipelined;
    if (server_offers(call, "ENHANCEDSTATUSCODES")) {
        client_debug(call, "Enhanced status codes extension found\n");
        c->smtp_enhanced_codes = TRUE;
    }
    if (c->smtp_try_notary == YNM_MAYBE) {
        const bool dsn = server_offers(call, "DSN");
        client_debug(call, dsn ? "DSN extension found\n" : "DSN extension not found\n");
        c->smtp_try_notary = dsn ? YNM_YES : YNM_NO;
    }
}

}  // namespace

int client_send_ehlo(smtp_client_call *call, const vstring *own_name, bool lhlo) {
    initstrings(&call->buffer, lhlo ? "LHLO " : "EHLO ");
    catvstring(&call->buffer, own_name);
    (void)send_command(call, &call->buffer, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
    return check_ehlo(call, own_name);
}

int client_tls_auth_extensions(smtp_client_call *call) {
    if (starttls_possible(call) && !start_tls(call)) return 0;
    require_tls(call);
    client_authenticate(call);
    if (client_channel(call)->smtp != 0) extension_flags(call);
    return 1;
}

}  // namespace vorl::smtp
