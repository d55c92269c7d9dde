// disposition.cc - recording what became of each recipient of a dequeued
// message: the interface's recipient disposition calls.
//
// A channel program names each recipient's outcome by an action and the
// recipient flags it read (bit values 4 failure notices, 8 success
// notices, 64 never notify).  recipient_handling tells where the outcome
// goes: a deferral to the handle's defer list, a final outcome for which a
// notification is due to its return list with the notification's kind,
// anything else nowhere.  An entry is one node in each of the list's
// chains, added at their heads: original address (on the defer list its
// index word holds the recipient flags, which a new message for the
// recipient asks for again), address (its index word
// the status numbers s1 * 1000000 + s2 * 1000 + s3, each taken modulo 1000
// into 0 to 999), reason (the caller's, cut at 252, else the action's
// default text), and on the return list the kind.  The addresses hold at
// most 252 characters, as the queue reader gives them; a longer one is
// refused (VORL__STRTRUERR) and nothing is added.
//
// A deferral or failure that was asked for but could not be recorded
// (a refused string, an invalid descriptor, no memory) marks the handle
// as having lost an outcome, so that the message end requeues the whole
// message rather than finish it without the recipient.  A failure (actions
// 3, 6 and 7) marks the recipient's pending log entry 'R', so the message
// log does not show it as delivered.
//
// Interface (vorl/api/dequeue.h): VORL_recipient_disposition2,
// VORLrecipientDisposition2, VORL_recipient_disposition,
// VORLrecipientDisposition.

#include <cstdint>
#include <cstdlib>

#include "api/dequeue_internal.h"
#include "api/string_convert.h"
#include "vorl/enqueue/returns.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl {

namespace {

// Where an action's outcome goes.
enum class goes {
    defer_list,     // always
    success_asked,  // the return list when flag 8 asks for a success notice
    failure_due,    // the return list unless flag 64 forbids notices and 4 does not ask for them
    nowhere,
};

// What an action does with a recipient.
struct handling {
    goes to;
    mm_action_types kind;  // of the notification
    const char *reason;    // the default reason text
    bool failure;          // the recipient did not get the message
};

constexpr handling kHandlings[] = {
    {goes::defer_list, mm_action_prefix, "Message delivery failed due to a temporary processing error", false},
    {goes::success_asked, mm_action_delivered, "Message successfully delivered", false},
    {goes::failure_due, mm_action_failed, "Message delivery failed", true},
    {goes::nowhere, mm_action_prefix, "", false},
    {goes::success_asked, mm_action_forwarded,
     "Message relayed to a mail system which does not support delivery confirmation", false},
    {goes::failure_due, mm_action_bounced, "Message returned by the postmaster", true},
    {goes::failure_due, mm_action_timedout, "Unable to deliver this message after repeated delivery attempts", true},
};

// The handling of actions 1 to 7; null for any other action.
const handling *recipient_handling(int32_t action) {
    return action >= 1 && action <= 7 ? &kHandlings[action - 1] : nullptr;
}

bool recorded(const handling &h, int32_t flags) {
    switch (h.to) {
        case goes::defer_list: return true;
        case goes::success_asked: return (flags & 8) != 0;
        case goes::failure_due: return (flags & 64) == 0 || (flags & 4) != 0;
        case goes::nowhere: break;
    }
    return false;
}

bool deferral(const handling &h) { return h.to == goes::defer_list; }

// A caller's strings: status is VORL__OK, or the first descriptor's
// VORL__INVSTRDES.
struct outcome_strings {
    int32_t status;
    input adr, orig_adr, why;
};

int32_t remainder_1000(int32_t n) { return (n % 1000 + 1000) % 1000; }

intptr_t status_number(int32_t s1, int32_t s2, int32_t s3) {
    return static_cast<intptr_t>(remainder_1000(s1)) * 1000000 + remainder_1000(s2) * 1000 + remainder_1000(s3);
}

vstringl *new_node(const vstring &value, intptr_t index) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->link = node->prev = nullptr;
    node->index = reinterpret_cast<void *>(index);
    copyvstring(&node->val, &value);
    return node;
}

void push(vstringl **head, vstringl *node) {
    node->link = *head;
    *head = node;
}

// Adds one entry at the heads of the list's chains (the record made on
// the first); with_kind adds the kind's node as well.  VORL__INSVIRMEM,
// and the list as it was, when memory runs out.
int32_t add_entry(VORL_return_data **list, const vstring &orig_adr, const vstring &adr, intptr_t status,
                  const vstring &why, bool with_kind, mm_action_types kind, intptr_t flags) {
    const bool made = *list == nullptr;
    if (made) *list = static_cast<VORL_return_data *>(calloc(1, sizeof(VORL_return_data)));
    vstringl *o = *list != nullptr ? new_node(orig_adr, flags) : nullptr;
    vstringl *a = o != nullptr ? new_node(adr, status) : nullptr;
    vstringl *w = a != nullptr ? new_node(why, 0) : nullptr;
    mm_action_list *k = nullptr;
    if (w != nullptr && with_kind) k = static_cast<mm_action_list *>(calloc(1, sizeof(mm_action_list)));
    if (w == nullptr || (with_kind && k == nullptr)) {
        dispose_vstringl_cache(&o);
        dispose_vstringl_cache(&a);
        dispose_vstringl_cache(&w);
        if (made) return_list_dispose(list);
        return VORL__INSVIRMEM;
    }
    VORL_return_data *data = *list;
    push(&data->orig_adr, o);
    push(&data->adr, a);
    push(&data->why, w);
    if (k != nullptr) {
        k->action = kind;
        k->link = data->actions;
        data->actions = k;
    }
    return VORL__OK;
}

// The checks and conversions of one entry, then the entry: VORL__OK or
// VORL__STRTRU (the reason cut) when it was added, else the refusal.
int32_t add_to_list(api_qu_context *handle, const handling &h, const outcome_strings &s, intptr_t status,
                    int32_t flags) {
    if (s.status != VORL__OK) return s.status;
    vstring orig_adr, adr, why;
    int32_t code = promote_strtru(string_tovstring(s.orig_adr.data, s.orig_adr.n, &orig_adr));
    if (code == VORL__OK) code = promote_strtru(string_tovstring(s.adr.data, s.adr.n, &adr));
    if (code != VORL__OK) return code;
    const int32_t why_status = string_tovstring(s.why.data, s.why.n, &why);
    if (why.length == 0) initstrings(&why, h.reason);
    VORL_return_data **list = deferral(h) ? &handle->defer_list : &handle->return_list;
    // A deferral keeps the recipient's flags with its original address,
    // so that a new message for it asks for the same notices.
    code = add_entry(list, orig_adr, adr, status, why, !deferral(h), h.kind, deferral(h) ? flags : 0);
    return code == VORL__OK ? why_status : code;
}

// The recipient's pending log entry becomes 'R' (failed).
void mark_failed(api_qu_context *handle, const outcome_strings &s) {
    vstring adr;
    if (handle->vorl_dq_context == nullptr || s.status != VORL__OK ||
        string_tovstring(s.adr.data, s.adr.n, &adr) != VORL__OK)
        return;
    (void)quc_change_adr_action(handle->vorl_dq_context, &adr, 'R');
}

int32_t recipient_disposition(api_qu_context **handle_address, int32_t flags, int32_t action, const outcome_strings &s,
                              int32_t s1, int32_t s2, int32_t s3) {
    api_qu_context *handle = open_handle(handle_address);
    if (handle == nullptr) return VORL__BADCONTEXT;
    const handling *h = recipient_handling(action);
    if (h != nullptr && deferral(*h))
        handle->temp = 1;
    else
        handle->perm = 1;
    if (h == nullptr) return VORL__BAD;
    int32_t status = VORL__OK;
    if (recorded(*h, flags)) {
        status = add_to_list(handle, *h, s, status_number(s1, s2, s3), flags);
        if (!VORL_STATUS_IS_SUCCESS(status) && status != VORL__STRTRU) {
            if (deferral(*h) || h->failure) handle->lost = 1;
            return status;
        }
    }
    if (h->failure) mark_failed(handle, s);
    return status;
}

// The descriptors, checked in the order original address, address,
// reason.
outcome_strings from_descs(const api_descriptor *adrstr, const api_descriptor *orig_adrstr,
                           const api_descriptor *whystr) {
    outcome_strings s{VORL__OK, {}, {}, {}};
    s.status = from_desc(orig_adrstr, s.orig_adr);
    if (s.status == VORL__OK) s.status = from_desc(adrstr, s.adr);
    if (s.status == VORL__OK) s.status = from_desc(whystr, s.why);
    return s;
}

outcome_strings from_pointers(const char *adr, int adr_length, const char *orig_adr, int orig_adr_length,
                              const char *why, int why_length) {
    return {VORL__OK, from_pointer(adr, adr_length), from_pointer(orig_adr, orig_adr_length),
            from_pointer(why, why_length)};
}

}  // namespace

}  // namespace vorl

int32_t VORL_recipient_disposition2(api_qu_context **handle, int32_t flags, int32_t action,
                                    const api_descriptor *adrstr, const api_descriptor *orig_adrstr,
                                    const api_descriptor *whystr, int32_t s1, int32_t s2, int32_t s3) {
    return vorl::recipient_disposition(handle, flags, action, vorl::from_descs(adrstr, orig_adrstr, whystr), s1, s2,
                                       s3);
}

int32_t VORLrecipientDisposition2(api_qu_context **handle, int flags, int action, const char *adr, int adr_length,
                                  const char *orig_adr, int orig_adr_length, const char *why, int why_length, int s1,
                                  int s2, int s3) {
    return vorl::recipient_disposition(handle, flags, action,
                                       vorl::from_pointers(adr, adr_length, orig_adr, orig_adr_length, why, why_length),
                                       s1, s2, s3);
}

int32_t VORL_recipient_disposition(api_qu_context **handle, int32_t flags, int32_t action, const api_descriptor *adrstr,
                                   const api_descriptor *orig_adrstr, const api_descriptor *whystr) {
    return VORL_recipient_disposition2(handle, flags, action, adrstr, orig_adrstr, whystr, 0, 0, 0);
}

int32_t VORLrecipientDisposition(api_qu_context **handle, int flags, int action, const char *adr, int adr_length,
                                 const char *orig_adr, int orig_adr_length, const char *why, int why_length) {
    return VORLrecipientDisposition2(handle, flags, action, adr, adr_length, orig_adr, orig_adr_length, why, why_length,
                                     0, 0, 0);
}
