// smtp_server_reply.cc - what every command procedure of the server uses:
// the reply writer, the two exits of the session, the message log of a
// transaction and its discarding.
//
// Every reply of the server goes out through write_reply.  Its text may
// carry texts of others (mapping results, the enqueue engine's reply
// texts, a client's word echoed): a CR, LF or NUL in it would end the
// line early and add a reply line of its own making, out of step with a
// pipelining client, so each becomes a blank and the reply stays one
// line.  The line is cut at the line layer's bound (8190 characters).
//
// The exits unwind as session_exit to smtpc_enqueue, which catches it;
// the procedures hold nothing that would need releasing on the way.
//
// Interface (vorl/smtp/server.h): try_something_, smtp_normal_exit,
// smtp_log, smtp_reply, smtp_reply_always, smtp_discard_transaction;
// (smtp/smtp_server_internal.h) session_debug.
// Diagnostics: the line layer's "Sending    : " lines with the session's
// debugging; nothing else.
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

#include "smtp/smtp_server_internal.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/debug.h"
#include "vorl/util/debug.h"

namespace {

constexpr int32_t kReplyBound = 8190;
constexpr int32_t kLogSource = 1;  // LOG_CONNECTION: the source system in message-log entries

void write_reply(smtp_server_session *s, std::string_view text, smtp_flush_type flush) {
    smtp_context *c = smtp_session_context(s);
    bigvstring out;
    const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), kReplyBound));
    for (int32_t i = 0; i < n; ++i) {
        const char ch = text[static_cast<size_t>(i)];
        out.body[i] = ch == '\r' || ch == '\n' || ch == '\0' ? ' ' : ch;
    }
    out.body[n] = '\0';
    out.length = n;
    const rp_replyval status =
        big_smtp_write(c, out.body, out.length, flush, s->enqueue_debug, &s->write_buffer,
                       c->smtp_integer_option_value_table[SMTP_STATUS_TRANSMIT_TIME], s->smtp_status_put,
                       &s->write_done);
    try_something_(status, s);
}

}  // namespace

namespace vorl::smtp {

void session_debug(const smtp_server_session *s, const char *fmt, ...) {
    if (!s->enqueue_debug) return;
    char text[BIGVSTRING_CAPACITY + 1];
    va_list va;
    va_start(va, fmt);
    vsnprintf(text, sizeof text, fmt, va);
    va_end(va);
    debug_write_line("%s", text);
}

}  // namespace vorl::smtp

void try_something_(rp_replyval value, smtp_server_session *s) {
    if (rp_isgood(value)) return;
    s->errorcode = value;
    if (s->state == submitting) {
        smtp_log(s);
        (void)mmc_wkill(smtp_session_context(s)->smtp_mmc_context);
        s->state = initreset;
    }
    throw vorl::smtp::session_exit{value};
}

void smtp_normal_exit(smtp_server_session *s) {
    s->errorcode = RP_OK;
    throw vorl::smtp::session_exit{RP_OK};
}

void smtp_log(smtp_server_session *s) {
    if (s->smtp_log_entries == nullptr) return;
    const smtp_context *c = smtp_session_context(s);
    const mm_context *mm = c->smtp_mmc_context;
    vstring none{};
    vstring stamp{};
    const vstring *source = mm != nullptr && (c->smtp_log_connection & kLogSource) != 0 ? &mm->mm_source_system : &none;
    const boolean save = s->access_channel != nullptr && s->access_channel->logging ? TRUE : FALSE;
    (void)log_make_entries(&s->smtp_log_entries, &s->smtp_log_vstrings, nullptr, 0, 0, &stamp, &none, &none, &none,
                           source, mm != nullptr ? &mm->mm_log_misc : nullptr, save);
}

void smtp_reply(smtp_server_session *s, std::string_view text, smtp_flush_type flush) {
    if (s->verbosity == verb_none) return;
    write_reply(s, text, flush);
}

void smtp_reply_always(smtp_server_session *s, std::string_view text, smtp_flush_type flush) {
    write_reply(s, text, flush);
}

void smtp_discard_transaction(smtp_server_session *s, smtp_enqueue_states next) {
    if (s->state != submitting) return;
    s->do_md = FALSE;
    smtp_log(s);
    (void)mmc_wkill(smtp_session_context(s)->smtp_mmc_context);
    s->recipient_count = 0;
    s->state = next;
}
