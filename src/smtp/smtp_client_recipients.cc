// smtp_client_recipients.cc - the recipient lists of one client call and
// the moves between them.
//
// A recipient enters the unchecked list when its RCPT is written (or
// becomes good at once where no reply is awaited); the reply moves the
// oldest unchecked one to good, bad or ugly (deferred).  Each address
// list moves together with its _orig_ twin, node for node.  Unchecked and
// good keep arrival order (appended at the tail); bad and ugly are kept
// newest first.  Every move also records the outcome in the recipient's
// log entry, which the dequeue context queued when it read the
// recipient: bad ones log "R", deferred ones "Z", and the diagnostic is
// the remote MTA text, a blank and the reply's text.
//
// Interface (smtp/smtp_client_internal.h): start_unchecked_address,
// start_good_address, start_bad_address, unchecked_to_good,
// unchecked_to_bad, unchecked_to_ugly, good_to_ugly,
// dispose_recipient_lists.
// Diagnostics: none.
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "smtp/smtp_client_internal.h"
#include "vorl/config/pool.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/format.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kDefaultStatus = 5000000;  // 5.0.0

qu_context *queue(const smtp_client_call *call) { return (*call->context)->smtp_quc_context; }

vstringl *new_node(const vstring &val, intptr_t index) {
    vstringl *n = nullptr;
    new_vstringl_cache(&n);
    n->link = n->prev = nullptr;
    n->index = reinterpret_cast<void *>(index);
    n->val = val;
    return n;
}

void append(vstringl **list, vstringl *node) {
    while (*list != nullptr) list = &(*list)->link;
    *list = node;
    node->link = nullptr;
}

void push(vstringl **list, vstringl *node) {
    node->link = *list;
    *list = node;
}

vstringl *pop(vstringl **list) {
    vstringl *n = *list;
    if (n != nullptr) {
        *list = n->link;
        n->link = nullptr;
    }
    return n;
}

log_entry_type *entry_of(const vstringl *node) { return static_cast<log_entry_type *>(node->index); }

// The entry the dequeue context queued for the recipient it read last.
log_entry_type *current_entry(const smtp_client_call *call) {
    qu_context *q = queue(call);
    if (q == nullptr || q->qu_log_entries == nullptr) return nullptr;
    return q->qu_log_entries->last != nullptr ? q->qu_log_entries->last : q->qu_log_entries;
}

int32_t current_flags(const smtp_client_call *call) {
    const qu_context *q = queue(call);
    return q != nullptr ? q->qu_delivery_receipts : 0;
}

// The entry's action and diagnostic (diag when given); no entry, nothing.
void record(smtp_client_call *call, log_entry_type *e, char action, const vstring *diag) {
    if (e == nullptr) return;
    if (action != '\0') e->action = action;
    qu_context *q = queue(call);
    if (diag != nullptr && q != nullptr) copysegstring(&e->diag, &q->qu_log_vstrings, diag);
}

// Takes the oldest unchecked recipient out, its log entry marked with
// action ('\0' keeps it) and the reply's diagnostic; false when none.
bool take_unchecked(smtp_client_call *call, const bigvstring *text, char action, vstringl **a, vstringl **o) {
    *a = pop(&call->unchecked_addresses);
    *o = pop(&call->unchecked_orig_addresses);
    if (*a == nullptr || *o == nullptr) {
        dispose_vstringl_list(a);
        dispose_vstringl_list(o);
        return false;
    }
    const vstring diag = remote_diagnostic(call, text);
    record(call, entry_of(*a), action, &diag);
    return true;
}

}  // namespace

vstring remote_diagnostic(const smtp_client_call *call, const bigvstring *text) {
    vstring d{};
    if (const qu_context *q = queue(call)) d = q->qu_remote_mta;
    catchar(&d, ' ');
    if (text != nullptr) catnchar(&d, text->body, text->length);
    return d;
}

int32_t status_integer(const vstring *status_text) {
    mm_status_value s{};
    if (status_text == nullptr || status_text->length <= 0 || !mm_status_string_to_value(&s, status_text))
        return kDefaultStatus;
    return (s.class_ % 1000) * 1000000 + (s.subject % 1000) * 1000 + s.detail % 1000;
}

void start_unchecked_address(smtp_client_call *call) {
    append(&call->unchecked_addresses, new_node(call->to_address, reinterpret_cast<intptr_t>(current_entry(call))));
    append(&call->unchecked_orig_addresses, new_node(call->orig_to_address, current_flags(call)));
}

void start_good_address(smtp_client_call *call) {
    append(&call->good_addresses, new_node(call->to_address, reinterpret_cast<intptr_t>(current_entry(call))));
    append(&call->good_orig_addresses, new_node(call->orig_to_address, current_flags(call)));
    ++call->good_address_count;
}

void start_bad_address(smtp_client_call *call, const bigvstring *why, int32_t status, const char *format, ...) {
    vstring reason{};
    if (format != nullptr) {
        va_list va;
        va_start(va, format);
        int written = 0;
        vstrprintf(reason.body, VSTRING_CAPACITY, &written, format, va);
        va_end(va);
        reason.length = std::clamp(written, 0, VSTRING_CAPACITY);
        reason.body[reason.length] = '\0';
    }
    vstring diag = reason;
    if (why != nullptr && why->length > 0) {
        catvstrings(&diag, " (");
        for (int32_t i = 0; i < why->length && diag.length < 251; ++i) {
            const char ch = why->body[i];
            catchar(&diag, ch >= ' ' && ch <= '~' ? ch : '|');
        }
        diag.length = std::min<int32_t>(diag.length, 251);
        catchar(&diag, ')');
    }
    record(call, current_entry(call), 'R', &diag);
    push(&call->bad_addresses, new_node(call->to_address, status));
    push(&call->bad_orig_addresses, new_node(call->orig_to_address, current_flags(call)));
    push(&call->bad_reasons, new_node(reason, reason.length));
}

void unchecked_to_good(smtp_client_call *call, const bigvstring *text) {
    vstringl *a, *o;
    if (!take_unchecked(call, text, '\0', &a, &o)) return;
    append(&call->good_addresses, a);
    append(&call->good_orig_addresses, o);
    ++call->good_address_count;
}

void unchecked_to_bad(smtp_client_call *call, const char *reason, int32_t reason_length, const bigvstring *text,
                      const vstring *status_text) {
    vstringl *a, *o;
    if (!take_unchecked(call, text, 'R', &a, &o)) return;
    a->index = reinterpret_cast<void *>(static_cast<intptr_t>(status_integer(status_text)));
    push(&call->bad_addresses, a);
    push(&call->bad_orig_addresses, o);
    vstring r{};
    initstring(&r, reason, reason_length);
    const int32_t kept = r.length;
    if (text != nullptr) catnchar(&r, text->body, text->length);
    push(&call->bad_reasons, new_node(r, kept));
}

void unchecked_to_ugly(smtp_client_call *call, const bigvstring *text) {
    vstringl *a, *o;
    if (!take_unchecked(call, text, 'Z', &a, &o)) return;
    push(&call->ugly_addresses, a);
    push(&call->ugly_orig_addresses, o);
}

void good_to_ugly(smtp_client_call *call) {
    while (vstringl *a = pop(&call->good_addresses)) {
        record(call, entry_of(a), 'Z', nullptr);
        push(&call->ugly_addresses, a);
        if (vstringl *o = pop(&call->good_orig_addresses)) push(&call->ugly_orig_addresses, o);
    }
    call->good_address_count = 0;
}

void dispose_recipient_lists(smtp_client_call *call) {
    for (vstringl **l : {&call->unchecked_addresses, &call->unchecked_orig_addresses, &call->good_addresses,
                         &call->good_orig_addresses, &call->ugly_addresses, &call->ugly_orig_addresses,
                         &call->bad_addresses, &call->bad_orig_addresses, &call->bad_reasons})
        dispose_vstringl_list(l);
    call->good_address_count = 0;
}

}  // namespace vorl::smtp
