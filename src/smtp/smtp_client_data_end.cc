// smtp_client_data_end.cc - the replies to the final dot of a message.
//
// SMTP: one reply for the whole message.  2xx and 3xx deliver every
// accepted recipient (they stay on the good lists until the message file
// is finished); 5xx returns them all with "SMTP transmission failure has
// occurred" after the failure report of the RCPT phase went out; anything
// else requeues the whole message through the SMTP error exit.
//
// LMTP (channels LMTP_CR, LMTP_LF, LMTP): one reply per accepted
// recipient, in the order they were accepted.  The failure report of the
// RCPT phase goes out first.  2xx and 3xx deliver the recipient, 4xx
// defers it (it goes into a new message file with the other deferred
// ones), 5xx fails it into a nested submission of its own, which gets
// the message text once every reply is in.  When none was delivered and
// none failed, the whole message is requeued.  The first reply waits as
// long as the SMTP reply would, each later one as for one recipient.
//
// A delivery clears the host's entry in the host status cache (limit 1,
// skip 0) when the channel records successes.
//
// Interface (smtp/smtp_client_data.h): check_data_end_reply.
// Diagnostics: the reply readers' lines; the nested submission's steps.
#include <string.h>

#include "smtp/smtp_client_data.h"
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kProtocolError = 201;
constexpr rp_replyval kTemporary = 224;
constexpr char kZeroLength[] = "Zero length SMTP status line";
constexpr char kSmtpFailure[] = "SMTP transmission failure has occurred";
constexpr char kLmtpFailure[] = "LMTP transmission failure has occurred";

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }

char reply_class(const smtp_client_reply &r) { return r.last_line.body[0]; }
bool positive(const smtp_client_reply &r) { return reply_class(r) == '2' || reply_class(r) == '3'; }

bool is_lmtp(const smtp_client_call *call) {
    const int32_t smtp = client_channel(call)->smtp;
    return smtp >= 6 && smtp <= 8;
}

// One reply to the dot; a missing or empty one takes the SMTP error exit.
void read_end_reply(smtp_client_call *call, int32_t timeout, smtp_client_reply *reply) {
    if (rp_isbad(read_reply(call, timeout, true, true, reply))) {
        append_reply_text(call, "; response to dot-stuffed message expected");
        smtp_error_exit();
    }
    if (reply->empty) {
        set_reply_text(call, kProtocolError, kZeroLength, nullptr);
        smtp_error_exit();
    }
}

// The connected host took a message.
void host_took_message(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    if (c->smtp_open_connection.length > 0)
        host_cache_success(c, client_channel(call)->cache, &c->smtp_open_connection);
}

// The oldest good recipient leaves the good lists: delivered (its log
// entry keeps the delivered action), or deferred with action "Z".
void settle_first_good(smtp_client_call *call, bool deferred) {
    vstringl *a = call->good_addresses, *o = call->good_orig_addresses;
    if (a == nullptr || o == nullptr) return;
    call->good_addresses = a->link;
    call->good_orig_addresses = o->link;
    if (!deferred) {
        a->link = o->link = nullptr;
        dispose_vstringl_list(&a);
        dispose_vstringl_list(&o);
        return;
    }
    if (auto *e = static_cast<log_entry_type *>(a->index)) e->action = 'Z';
    a->link = call->ugly_addresses;
    call->ugly_addresses = a;
    o->link = call->ugly_orig_addresses;
    call->ugly_orig_addresses = o;
}

void smtp_end_reply(smtp_client_call *call, int32_t timeout) {
    smtp_client_reply reply{};
    read_end_reply(call, timeout, &reply);
    if (positive(reply)) {
        host_took_message(call);
        return;
    }
    if (reply_class(reply) == '5') {
        finish_up_mm(call);
        return_good_messages(call, kSmtpFailure, sizeof kSmtpFailure - 1, &reply.text, &reply.status_string);
        return;
    }
    set_reply_text(call, kTemporary, "Temporary error from SMTP partner: ", &reply.text);
    smtp_error_exit();
}

void lmtp_end_replies(smtp_client_call *call, int32_t timeout) {
    smtp_context *c = ctx(call);
    bool failures = c->smtp_mm_running != FALSE;
    finish_up_mm(call);
    call->good_address_count = 0;  // now: the recipients delivered
    smtp_client_reply reply{};
    for (bool first = true; call->good_addresses != nullptr; first = false) {
        read_end_reply(call, first ? timeout : data_end_timeout(c, 1, c->smtp_byte_count), &reply);
        const char kind = reply_class(reply);
        if (kind == '2' || kind == '3') {
            if (call->good_address_count == 0) host_took_message(call);
            settle_first_good(call, false);
            ++call->good_address_count;
        } else if (kind == '4') {
            settle_first_good(call, true);
        } else if (kind == '5') {
            failures = true;
            return_first_good(call, kLmtpFailure, sizeof kLmtpFailure - 1, &reply.text, &reply.status_string);
        } else {
            set_reply_text(call, kProtocolError, "Invalid SMTP status line", nullptr);
            smtp_error_exit();
        }
    }
    if (!failures && call->good_address_count == 0) {
        set_reply_text(call, kTemporary, "Temporary error from LMTP partner: ", &reply.text);
        smtp_error_exit();
    }
    if (c->smtp_mm_running) submit_returned_text(call);
}

}  // namespace

void check_data_end_reply(smtp_client_call *call) {
    smtp_context *c = ctx(call);
    const int32_t timeout = data_end_timeout(c, call->good_address_count, c->smtp_byte_count);
    if (is_lmtp(call))
        lmtp_end_replies(call, timeout);
    else
        smtp_end_reply(call, timeout);
}

}  // namespace vorl::smtp
