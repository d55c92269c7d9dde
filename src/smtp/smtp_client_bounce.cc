// smtp_client_bounce.cc - the client's replies that can settle a whole
// message: the greeting, HELO, RSET and MAIL FROM.
//
// Each is read by check_may_bounce with a flag word saying what its
// caller can take (bounce_flags of smtp_client_session.h):
//   greeting   banner, + product names when the channel's ehlo is 0 or
//              2, + a missing or temporary reply returned while further
//              MX hosts remain;
//   HELO       a bounce ends normally, + a missing reply returned after
//              an EHLO refused with 5xx;
//   RSET       a 5xx defers, a bounce ends normally, + a missing reply
//              returned after more than one message on the connection;
//   MAIL FROM  a deferral and a bounce end normally, + a 5xx returned for
//              SOML sent alone, + a missing reply returned as for RSET.
// A 5xx bounces the message: every recipient is returned to the sender
// with the caller's kind text and the reply, and the file is finished.
// After the greeting the call then ends through the SMTP error exit
// (216; its requeue finds the file finished); after the others with QUIT.
// Any other reply requeues the message (136), ending the call through the
// general error exit or, after MAIL FROM, with QUIT.
//
// The readers of pipelined replies (read_pending_rset and its MAIL FROM
// twin) take the reply off extra_replies before it is read, so the count
// never includes the reply in hand: a bounce reads every reply still
// counted, and a success leaves the count alone.
//
// Interface (smtp/smtp_client_session.h): check_may_bounce,
// return_whole_message, client_read_greeting, client_send_helo,
// client_check_rset, client_check_mail_from.
// Diagnostics: the readers' lines on the debug output; failures leave
// their text in the submission context's detailed reply.
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/text.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kProtocolError = 201;
constexpr rp_replyval kPermanent = 216;
constexpr rp_replyval kDeferred = 136;
// The longest line and remote MTA text that the banner joins.
constexpr int32_t kBannerRoom = 168;

constexpr char kGreetingKind[] = "Rejection greeting returned by server.";
constexpr char kHeloKind[] = "Remote server rejected HELO command.";
constexpr char kRsetKind[] = "Remote server rejected RSET command.";
constexpr char kMailFromKind[] = "Server rejected MAIL FROM address.";

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }
qu_context *queue(const smtp_client_call *call) { return ctx(call)->smtp_quc_context; }

bool lmtp(const mm_channel *ch) { return ch->smtp >= 6 && ch->smtp <= 8; }

// The banner's line joins the remote MTA text once: " (", the line after
// its code with brackets for parentheses, slashes for backslashes and
// blanks for control characters, and ")".
struct banner_state {
    vstring *remote;
    bool pending;
};

void add_banner(smtp_client_reply *, const vstring *line, void *data) {
    auto *b = static_cast<banner_state *>(data);
    if (!b->pending || line->length <= 4 || line->length + b->remote->length > kBannerRoom) return;
    catvstrings(b->remote, " (");
    for (int32_t i = 4; i < line->length; ++i) {
        const unsigned char ch = static_cast<unsigned char>(line->body[i]);
        const char out = ch == '(' ? '[' : ch == ')' ? ']' : ch == '\\' ? '/' : ch < ' ' || ch == 0x7f ? ' ' : ch;
        catchar(b->remote, out);
    }
    catvstrings(b->remote, ")");
    b->pending = false;
}

bool contains(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// What a greeting tells of the server's software.
void product_names(smtp_client_call *call, const bigvstring &text) {
    const std::string_view t(text.body, static_cast<size_t>(std::max<int32_t>(text.length, 0)));
    if (contains(t, "VORL")) ctx(call)->smtp_vorl_found = TRUE;
    if (contains(t, "ESMTP")) {
        if (call->try_ehlo == YNM_MAYBE) call->try_ehlo = YNM_YES;
    } else if (contains(t, "fire away") || contains(t, "MurkWorks")) {
        call->try_ehlo = YNM_NO;  // these are greeted with HELO
    }
}

// Recipients that failed before the bounce (routing failures) get their
// own failure report, the message text attached.
void report_earlier_failures(smtp_client_call *call) {
    if (call->bad_addresses == nullptr) return;
    report_bad_addresses(call);
    smtp_context *c = ctx(call);
    rp_replyval r = quc_rbtxt(queue(call));
    if (rp_isgood(r)) r = mmc_wall(c->smtp_mmc_context, queue(call), quci_rtxt);
    if (rp_isbad(r)) local_error_exit(r);
    finish_up_mm(call);
}

// A 5xx: the whole message returns to its sender.
[[noreturn]] void bounce(smtp_client_call *call, const char *kind, int32_t kind_length, const bigvstring *text,
                         int32_t retry) {
    vstring status;
    initstrings(&status, "5.0.0");
    return_whole_message(call, kind, kind_length, text, &status);
    if ((retry & bounce_ends_normally) != 0) {
        call->no_more_messages = TRUE;
        settled_exit();
    }
    set_reply_text(call, kPermanent, "Permanent error returned by SMTP partner", nullptr);
    smtp_error_exit();
}

// Any other reply: the message is requeued with the reply.
[[noreturn]] void defer(smtp_client_call *call, const bigvstring *text, int32_t retry) {
    smtp_context *c = ctx(call);
    biginitstrings(&call->why, "Temporary error returned by SMTP partner.\n");
    bigcatvstring(&call->why, text);
    const rp_replyval r = quc_wreason(queue(call), &call->why);
    if (rp_isbad(r)) local_error_exit(r);
    call->errorcode = kDeferred;
    if ((retry & bounce_deferral_ends_normally) != 0) {
        if (c->smtp_mm_running) {
            (void)mmc_wkill(c->smtp_mmc_context);
            c->smtp_mm_running = FALSE;
        }
        call->no_more_messages = TRUE;
        settled_exit();
    }
    // The general error exit: the file is requeued already; the result
    // and the host cache's reason come from here.
    set_reply_text(call, kDeferred, "", &call->why);
    smtp_error_exit();
}

}  // namespace

int check_may_bounce(smtp_client_call *call, const char *kind, int32_t kind_length, int32_t retry,
                     const char *command) {
    if (call->batch_mode != 0) return 1;
    smtp_client_reply reply{};
    banner_state banner{&queue(call)->qu_remote_mta, false};
    banner.pending = (retry & bounce_banner) != 0 && ctx(call)->smtp_log_banner && banner.remote->length > 0;
    if (banner.pending) {
        reply.each_line = add_banner;
        reply.each_line_data = &banner;
    }
    if (rp_isbad(read_reply(call, client_option(call, SMTP_STATUS_MAIL_RECEIVE_TIME), true, false, &reply))) {
        if ((retry & bounce_no_reply_returns) != 0) return 0;
        char text[VSTRING_CAPACITY + 1];
        snprintf(text, sizeof text, "; %s response expected", command);
        append_reply_text(call, text);
        smtp_error_exit();
    }
    if (reply.empty) {
        set_reply_text(call, kProtocolError, "Zero length SMTP status line", nullptr);
        smtp_error_exit();
    }
    const char digit = reply.last_line.body[0];
    if (digit == '5' && (retry & bounce_permanent_is_temporary) == 0) {
        if ((retry & bounce_refusal_returns) != 0) return 0;
        bounce(call, kind, kind_length, &reply.text, retry);
    }
    if (digit != '2' && digit != '3') {
        if ((retry & bounce_temporary_returns) != 0) return -1;
        defer(call, &reply.text, retry);
    }
    if ((retry & bounce_product_names) != 0 && !lmtp(client_channel(call))) product_names(call, reply.text);
    return 1;
}

void return_whole_message(smtp_client_call *call, const char *kind, int32_t kind_length, const bigvstring *detail,
                          const vstring *status_text) {
    finish_up_mm(call);
    for (; call->extra_replies > 0; --call->extra_replies) check_ignore(call, nullptr);
    call->rset_checked = call->mail_from_checked = TRUE;
    while (call->unchecked_addresses != nullptr) {
        check_ignore(call, "RCPT TO");
        unchecked_to_good(call, detail);
    }
    take_rest_as_good(call);
    report_earlier_failures(call);
    return_good_messages(call, kind, kind_length, detail, status_text);
    call->errorcode = quc_rend(queue(call));
}

int client_read_greeting(smtp_client_call *call) {
    const mm_channel *ch = client_channel(call);
    int32_t retry = bounce_banner;
    if (ch->ehlo == 0 || ch->ehlo == 2) retry |= bounce_product_names;
    if (call->mxlist != nullptr) retry |= bounce_temporary_returns | bounce_no_reply_returns;
    return check_may_bounce(call, kGreetingKind, sizeof kGreetingKind - 1, retry, "initial status");
}

int client_send_helo(smtp_client_call *call, const vstring *own_name, bool tolerate) {
    initstrings(&call->buffer, "HELO ");
    catvstring(&call->buffer, own_name);
    (void)send_command(call, &call->buffer, command_flush, SMTP_COMMAND_TRANSMIT_TIME);
    const int32_t retry = bounce_ends_normally | (tolerate ? bounce_no_reply_returns : 0);
    return check_may_bounce(call, kHeloKind, sizeof kHeloKind - 1, retry, "HELO");
}

int client_check_rset(smtp_client_call *call, bool tolerate) {
    const int32_t retry =
        bounce_permanent_is_temporary | bounce_ends_normally | (tolerate ? bounce_no_reply_returns : 0);
    return check_may_bounce(call, kRsetKind, sizeof kRsetKind - 1, retry, "RSET");
}

int client_check_mail_from(smtp_client_call *call, bool tolerate, bool soml) {
    const int32_t retry = bounce_deferral_ends_normally | bounce_ends_normally |
                          (soml ? bounce_refusal_returns : 0) | (tolerate ? bounce_no_reply_returns : 0);
    const int r = check_may_bounce(call, kMailFromKind, sizeof kMailFromKind - 1, retry, "MAIL FROM");
    // A 0 with the connection still there was a refusal of SOML, which the
    // caller sends again as MAIL.
    if (r == 0 && soml && !call->connection_lost) return -1;
    return r;
}

}  // namespace vorl::smtp
