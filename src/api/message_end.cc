// message_end.cc - ending a dequeued message through the interface, by the
// outcomes recorded on its handle: requeued whole, finished with the
// notifications of its return list, or split.
//
// VORL_dequeue_message_end decides.  It requeues the whole message
// (VORL_defer_message, increment 1) when asked to, when every outcome was
// a deferral, or when an outcome that had to be kept could not be
// recorded; it finishes the message (VORL_dequeue_message) when nothing is
// left deferred; otherwise it splits: the deferred recipients are
// submitted as a new message, unexpanded and in their order, each asking
// for the notices its flags asked for, with the original's source
// channel, return address, envelope identifier and text, their log entries become 'Q', and the original is finished.  A
// split that fails at any step discards the new message and leaves the
// original open with both lists, for the caller to requeue.
//
// Finishing sends the return list's notifications first (one report
// through the enqueue engine's return routine, with the original
// attached); when they cannot be queued the message is requeued whole
// instead, so that its sender is told on a later attempt, and the
// failure's code is returned.  Requeueing drops the return list: a
// requeued message notifies nobody but the recipients that asked for
// first-attempt deferral notices.
//
// Interface (vorl/api/dequeue.h): VORL_dequeue_message_end,
// VORLdequeueMessageEnd, VORL_defer_message, VORLdeferMessage,
// VORL_dequeue_message, VORLdequeueMessage, VORL_return, VORLreturn.

#include <algorithm>
#include <cstdlib>

#include "api/dequeue_internal.h"
#include "api/string_convert.h"
#include "vorl/address/channel.h"
#include "vorl/api/enqueue.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/returns.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl {

namespace {

// The two name forms requeue alike but for the reader's flags of a
// requeue without a reason.
enum class form { underscore, camel };

// The underscore form's flags are three times the increment: 1 logs and
// requeues, 2 requeues and holds, 0 only closes.  An increment outside
// 0 to 2 counts as the nearer end, so that no product overflows or sets
// bits the reader does not know.
int32_t reader_flags(form f, int32_t increment) {
    if (f == form::camel) return increment != 0 ? QU_KILL_LOG | QU_KILL_REQUEUE : 0;
    return 3 * std::clamp(increment, 0, 2);
}

bool good(rp_replyval value) { return rp_isgood(value) != FALSE; }

// The reply the context holds: good or not.
bool reply_good(const mm_context *context) {
    rp_bufstruct reply{};
    mmc_rrply(context, &reply);
    return good(reply.rp_val);
}

// Sends the notifications of the list as one report on the open message;
// the list is consumed.  The return routine's value: good (or 138,
// nothing to return) when they were queued.
rp_replyval do_return(qu_context *q, VORL_return_data **list) {
    if (*list == nullptr) return RP_OK;
    const mm_channel *channel = mm_lookup_channel(q->qu_log_channel);
    if (channel == nullptr) channel = mm_local_channel;
    vstring format{};
    const char *name = channel != nullptr ? channel->chancode : q->qu_log_channel;
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof(ch_chancode)) && name[i] != ' ' && name[i] != '\0'; ++i)
        catchar(&format, static_cast<char>(upper_case(static_cast<unsigned char>(name[i]))));
    vstring from = q->qu_envelope_from, envelope_id = q->qu_envelope_id, detail{};
    VORL_return_data *data = *list;
    const rp_replyval value = mm_return_bad_messages_reply(channel, &from, &envelope_id, &data->orig_adr, &data->adr,
                                                           &data->why, &data->actions, TRUE, &format, &detail, q,
                                                           quci_rbtxt, quci_rtxt);
    free(data);
    *list = nullptr;
    return value;
}

bool returned(rp_replyval value) { return good(value) || value == RP_NOOP; }

int32_t defer_message(api_qu_context **handle_address, form f, int32_t increment, const bigvstring &reason) {
    api_qu_context *handle = open_handle(handle_address);
    if (handle == nullptr) return VORL__BADCONTEXT;
    return_list_dispose(&handle->return_list);
    int32_t status = VORL__BADCONTEXT;
    if (qu_context *q = handle->vorl_dq_context) {
        bigvstring why = reason;
        const VORL_return_data *deferred = handle->defer_list;
        if (why.length == 0 && deferred != nullptr && deferred->why != nullptr)
            biginitstring(&why, deferred->why->val.body, deferred->why->val.length);
        status = rpvaluetoerror(why.length > 0 ? quc_wreason(q, &why) : quc_rkill(q, reader_flags(f, increment)));
    }
    return_list_dispose(&handle->defer_list);
    return status;
}

int32_t dequeue_message(api_qu_context **handle_address) {
    api_qu_context *handle = open_handle(handle_address);
    if (handle == nullptr || handle->vorl_dq_context == nullptr) return VORL__BADCONTEXT;
    qu_context *q = handle->vorl_dq_context;
    return_list_dispose(&handle->defer_list);
    const rp_replyval value = do_return(q, &handle->return_list);
    if (!returned(value)) {
        // Nothing was queued for the sender: the message waits for
        // another attempt rather than leave the queue untold.
        (void)quc_rkill(q, QU_KILL_LOG | QU_KILL_REQUEUE);
        return rpvaluetoerror(value);
    }
    return rpvaluetoerror(quc_rend(q));
}

// Submits the deferred recipients, newest first, with the original's
// text on the new context: VORL__OK, or the failing step's code.
int32_t submit_deferred(mm_context *nq, qu_context *q, const VORL_return_data &deferred) {
    ch_chancode source;
    std::copy_n(q->qu_source_channel, sizeof source, source);
    if (std::all_of(source, source + sizeof source, [](char c) { return c == ' ' || c == '\0'; }))
        std::copy_n(q->qu_log_channel, sizeof source, source);
    vstring return_address = q->qu_return_address, envelope_id = q->qu_envelope_id;
    int32_t status = rpvaluetoerror(mmc_winit(nq, source, &return_address, &envelope_id));
    if (!VORL_STATUS_IS_SUCCESS(status)) return status;
    if (!reply_good(nq)) return VORL__NO;  // the sender was refused this time
    mmc_set_specials(nq, nullptr, 0, TRUE);  // the specials collected so far are discarded
    const vstringl *orig_adr = deferred.orig_adr;
    for (const vstringl *adr = deferred.adr; adr != nullptr; adr = adr->link) {
        static const vstring kNone{};
        // The notices the recipient asked for, when the program passed its
        // flags with the deferral; else the engine's default.
        const intptr_t flags = orig_adr != nullptr ? reinterpret_cast<intptr_t>(orig_adr->index) : 0;
        if ((flags & (4 | 8 | 16 | 64)) != 0) (void)VORL_set_recipient_flags(&nq, static_cast<int32_t>(flags));
        status = rpvaluetoerror(mmc_wadr(nq, orig_adr != nullptr ? &orig_adr->val : &kNone, &adr->val));
        if (!VORL_STATUS_IS_SUCCESS(status)) return status;
        rp_bufstruct reply{};
        mmc_rrply(nq, &reply);
        status = rpvaluetoerror(reply.rp_val);
        if (!VORL_STATUS_IS_SUCCESS(status)) return status;
        if (orig_adr != nullptr) orig_adr = orig_adr->link;
    }
    status = rpvaluetoerror(quc_rbtxt(q));
    if (VORL_STATUS_IS_SUCCESS(status)) status = rpvaluetoerror(mmc_wall(nq, q, quci_rtxt));
    if (!VORL_STATUS_IS_SUCCESS(status)) return status;
    const int32_t picky = nq->mm_wadr_picky;
    nq->mm_wadr_picky = 2;
    status = rpvaluetoerror(mmc_wtend(nq));
    nq->mm_wadr_picky = picky;
    if (!VORL_STATUS_IS_SUCCESS(status)) return status;
    rp_bufstruct reply{};
    mmc_rrply(nq, &reply);
    return rpvaluetoerror(reply.rp_val);
}

int32_t split_message(api_qu_context **handle_address, api_qu_context *handle) {
    qu_context *q = handle->vorl_dq_context;
    if (q == nullptr) return VORL__BADCONTEXT;
    mm_context *nq = nullptr;
    int32_t status = rpvaluetoerror(mmc_sbinit(&nq));
    if (VORL_STATUS_IS_SUCCESS(status)) status = submit_deferred(nq, q, *handle->defer_list);
    if (!VORL_STATUS_IS_SUCCESS(status)) {
        if (nq != nullptr) (void)mmc_wkill(nq);
        (void)mmc_sbend(&nq);
        return status;
    }
    (void)mmc_sbend(&nq);
    for (const vstringl *adr = handle->defer_list->adr; adr != nullptr; adr = adr->link)
        (void)quc_change_adr_action(q, &adr->val, 'Q');
    return_list_dispose(&handle->defer_list);
    return dequeue_message(handle_address);
}

int32_t dequeue_message_end(api_qu_context **handle_address, form f, int32_t defer, const bigvstring &reason) {
    api_qu_context *handle = open_handle(handle_address);
    if (handle == nullptr) return VORL__BADCONTEXT;
    if (handle->defer_list == nullptr) handle->temp = 0;
    if (defer != 0 || (handle->temp != 0 && handle->perm == 0) || handle->lost != 0)
        return defer_message(handle_address, f, 1, reason);
    if (handle->defer_list == nullptr || (handle->perm != 0 && handle->temp == 0))
        return dequeue_message(handle_address);
    return split_message(handle_address, handle);
}

int32_t return_now(api_qu_context **handle_address) {
    api_qu_context *handle = open_handle(handle_address);
    if (handle == nullptr || handle->vorl_dq_context == nullptr) return VORL__BADCONTEXT;
    const rp_replyval value = do_return(handle->vorl_dq_context, &handle->return_list);
    if (returned(value)) return VORL__OK;
    handle->lost = 1;  // the failed recipients' notices are gone: the end requeues
    return rpvaluetoerror(value);
}

// A reason text: at most 8192 characters, cut beyond; an invalid
// descriptor is no text.
// The caller's reason; empty for an invalid descriptor.  Only the length
// is cleared: the text is 8 KiB, and nothing reads past the length.
bigvstring reason_of(const api_descriptor *desc) {
    bigvstring why;
    why.length = 0;
    why.body[0] = '\0';
    (void)desc_tobigvstring(desc, &why);
    return why;
}

bigvstring reason_of(const char *text, int length) {
    bigvstring why;
    why.length = 0;
    why.body[0] = '\0';
    (void)string_tobigvstring(text, length, &why);
    return why;
}

}  // namespace

}  // namespace vorl

using vorl::form;

int32_t VORL_dequeue_message_end(api_qu_context **handle, int32_t defer, const api_descriptor *reason) {
    return vorl::dequeue_message_end(handle, form::underscore, defer, vorl::reason_of(reason));
}

int32_t VORLdequeueMessageEnd(api_qu_context **handle, int defer, const char *reason, int reason_length) {
    return vorl::dequeue_message_end(handle, form::camel, defer, vorl::reason_of(reason, reason_length));
}

int32_t VORL_defer_message(api_qu_context **handle, int32_t increment, const api_descriptor *reason) {
    return vorl::defer_message(handle, form::underscore, increment, vorl::reason_of(reason));
}

int32_t VORLdeferMessage(api_qu_context **handle, int increment, const char *reason, int reason_length) {
    return vorl::defer_message(handle, form::camel, increment, vorl::reason_of(reason, reason_length));
}

int32_t VORL_dequeue_message(api_qu_context **handle) { return vorl::dequeue_message(handle); }
int32_t VORLdequeueMessage(api_qu_context **handle) { return vorl::dequeue_message(handle); }
int32_t VORL_return(api_qu_context **handle) { return vorl::return_now(handle); }
int32_t VORLreturn(api_qu_context **handle) { return vorl::return_now(handle); }
