// smtp_client_reports.cc - the nested submissions that carry out what
// the replies decided for a message's recipients.
//
// Each runs on the session's submission context while the message file
// stays open on the dequeue context:
//   the failure report: a notification entry per bad recipient, started
//     after the RCPT phase and left running, so that the message text is
//     copied into it as it is sent; finished at the end of the message;
//   the return of the good recipients when the whole message bounces:
//     every good recipient fails with one reason, the text attached (an
//     LMTP server's refusals after the text add one recipient at a time);
//   the requeue of the deferred recipients: one new message file with
//     the old file's source, text and delivery attempt records, made
//     before the old file is finished, so that no deferred recipient is
//     ever without a file.
// A failure of any step takes the local error exit (the message file is
// then released untouched and the running submission abandoned).
//
// Interface (smtp/smtp_client_internal.h): report_bad_addresses,
// return_good_messages, return_first_good, submit_returned_text,
// requeue_ugly_messages, finish_up_mm.
// Diagnostics: the steps' lines ("Initializing MM for submission", ...)
// on the debug output when dequeue_debug is on.
#include <string.h>

#include <algorithm>

#include "smtp/smtp_client_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

smtp_context *ctx(const smtp_client_call *call) { return *call->context; }
mm_context *submission(const smtp_client_call *call) { return ctx(call)->smtp_mmc_context; }
qu_context *queue(const smtp_client_call *call) { return ctx(call)->smtp_quc_context; }

// A step that must succeed: its failure ends the call.
void need(rp_replyval r) {
    if (rp_isbad(r)) local_error_exit(r);
}

// The submission's reply after a step, which must be a success.
void need_reply(const smtp_client_call *call) {
    rp_bufstruct reply{};
    mmc_rrply(submission(call), &reply);
    need(reply.rp_val);
}

mm_status_value status_value(int32_t integer) {
    return {integer / 1000000, integer / 1000 % 1000, integer % 1000};
}

// Starts a nested submission from source with the message's return
// address and envelope id, and marks it running.
void begin(smtp_client_call *call, const char *source) {
    ch_chancode name;
    memcpy(name, source, sizeof name);
    vstring from = call->from_address, envid = call->envelope_id;
    need(mmc_winit(submission(call), name, &from, &envid));
    ctx(call)->smtp_mm_running = TRUE;
}

const char *session_channel(const smtp_client_call *call) {
    const mm_channel *ch = ctx(call)->smtp_channel;
    return ch != nullptr ? ch->chancode : mm_local_channel->chancode;
}

vstring slice(const vstring &v, int32_t from, int32_t to) {
    vstring out{};
    from = std::clamp<int32_t>(from, 0, v.length);
    to = std::clamp<int32_t>(to, from, v.length);
    initstring(&out, v.body + from, to - from);
    return out;
}

// The whole message text into the running submission, from its start.
void copy_text(smtp_client_call *call) {
    need(mmc_wall(submission(call), queue(call), quci_rtxt));
}

void end_submission(smtp_client_call *call) {
    need(mmc_wtend(submission(call)));
    need_reply(call);
    ctx(call)->smtp_mm_running = FALSE;
}

}  // namespace

void report_bad_addresses(smtp_client_call *call) {
    if (call->bad_addresses == nullptr) return;
    client_debug(call, "Initializing MM for submission\n");
    client_debug(call, "Initializing message from postmaster\n");
    begin(call, session_channel(call));
    mm_context *m = submission(call);
    const vstring remote = queue(call) != nullptr ? queue(call)->qu_remote_mta : vstring{};
    const vstringl *o = call->bad_orig_addresses, *why = call->bad_reasons;
    for (const vstringl *a = call->bad_addresses; a != nullptr && o != nullptr && why != nullptr;
         a = a->link, o = o->link, why = why->link) {
        const int32_t split = static_cast<int32_t>(reinterpret_cast<intptr_t>(why->index));
        const vstring comment = slice(why->val, 0, split), diagnostic = slice(why->val, split, why->val.length);
        const mm_status_value status = status_value(static_cast<int32_t>(reinterpret_cast<intptr_t>(a->index)));
        vstring from = call->from_address;
        need(mmc_wnadr(m, &from, "rfc822", &o->val, "rfc822", &a->val, mm_action_failed, 0, &status, &comment,
                       &remote, &diagnostic, nullptr, nullptr, nullptr));
    }
    need(mmc_waend(m));
}

void return_good_messages(smtp_client_call *call, const char *kind, int32_t kind_length, const bigvstring *detail,
                          const vstring *status_text) {
    client_debug(call, "return_good_messages called\n");
    client_debug(call, "  Initializing MM for submission\n");
    begin(call, session_channel(call));
    client_debug(call, "  Submitting undeliverable addresses\n");
    while (call->good_addresses != nullptr && call->good_orig_addresses != nullptr)
        return_first_good(call, kind, kind_length, detail, status_text);
    dispose_vstringl_list(&call->good_addresses);
    dispose_vstringl_list(&call->good_orig_addresses);
    call->good_address_count = 0;
    submit_returned_text(call);
}

void return_first_good(smtp_client_call *call, const char *kind, int32_t kind_length, const bigvstring *detail,
                       const vstring *status_text) {
    vstringl *a = call->good_addresses, *o = call->good_orig_addresses;
    if (a == nullptr || o == nullptr) return;
    if (!ctx(call)->smtp_mm_running) {
        client_debug(call, "Initializing MM for submission\n");
        begin(call, session_channel(call));
    }
    mm_context *m = submission(call);
    const mm_status_value status = status_value(status_integer(status_text));
    const vstring remote = queue(call) != nullptr ? queue(call)->qu_remote_mta : vstring{};
    vstring comment{}, diagnostic{};
    initstring(&comment, kind, kind_length);
    if (detail != nullptr) initstring(&diagnostic, detail->body, detail->length);
    if (auto *e = static_cast<log_entry_type *>(a->index)) {
        e->action = 'R';
        const vstring diag = remote_diagnostic(call, detail);
        copysegstring(&e->diag, &queue(call)->qu_log_vstrings, &diag);
    }
    vstring from = call->from_address;
    need(mmc_wnadr(m, &from, " ", &o->val, "rfc822", &a->val, mm_action_failed, 0, &status, &comment, &remote,
                   &diagnostic, nullptr, nullptr, nullptr));
    call->good_addresses = a->link;
    call->good_orig_addresses = o->link;
    a->link = o->link = nullptr;
    dispose_vstringl_list(&a);
    dispose_vstringl_list(&o);
}

void submit_returned_text(smtp_client_call *call) {
    client_debug(call, "  End of address list\n");
    need(mmc_waend(submission(call)));
    client_debug(call, "  Resetting to top of message\n");
    need(quc_rbtxt(queue(call)));
    client_debug(call, "  Submitting message content\n");
    copy_text(call);
    client_debug(call, "  Finish submission\n");
    end_submission(call);
}

void requeue_ugly_messages(smtp_client_call *call) {
    client_debug(call, "requeue_ugly_messages called\n");
    qu_context *q = queue(call);
    need(quc_rbtxt(q));
    client_debug(call, "Initializing MM for submission\n");
    ch_chancode source;
    vstring system{}, user{};
    need(quc_sender_char(q, source, &system, &user));
    if (source[0] == ' ') memcpy(source, mm_local_channel->chancode, sizeof source);
    begin(call, source);
    mm_context *m = submission(call);
    bigvstringl *specials = nullptr;
    mmc_set_specials(m, &specials, 0, TRUE);
    dispose_bigvstringl_list(&specials);
    if (system.length > 0) m->mm_source_system = system;
    if (user.length > 0) m->mm_username = user;
    m->mm_wadr_picky = 2;
    const vstringl *o = call->ugly_orig_addresses;
    for (const vstringl *a = call->ugly_addresses; a != nullptr && o != nullptr; a = a->link, o = o->link) {
        client_debug(call, "  Requeuing for: \"%.*s\"\n", static_cast<int>(a->val.length), a->val.body);
        m->mm_delivery_receipts = static_cast<int32_t>(reinterpret_cast<intptr_t>(o->index));
        need(mmc_wadr(m, &o->val, &a->val));
        need_reply(call);
    }
    need(mmc_waend(m));
    copy_text(call);
    vstring when{};
    bigvstring why{};
    // A damaged record ends the copy; the records before it go along.
    while (quc_rreason(q, &when, &why) == RP_OK) need(mmc_wreason(m, &when, &why));
    end_submission(call);
}

void finish_up_mm(smtp_client_call *call) {
    if (!ctx(call)->smtp_mm_running) return;
    end_submission(call);
}

}  // namespace vorl::smtp
