// dequeue.cc - the interface's dequeue calls: a dequeue handle around the
// queue reader's context, and a message's envelope, recipients and text
// read through it.
//
// A handle made by VORL_dequeue_initialize owns a queue context for the
// program's channel.  In default-context mode (VORL_dequeue_initialize
// with a null address) every VORL_get_message makes a fresh handle on the
// reader's default context; a handle it made before, and passed in again,
// is freed first.  Those handles are recorded (under the interface mutex),
// so that a caller's own or uninitialised pointer is never freed.  They
// share the default context, which VORL_done ends: VORL_dequeue_end frees
// such a handle and its lists and leaves the shared context alone.
//
// Outputs follow the interface's rules in either name form; a call that
// delivers two strings attempts both and reports the worse code (a
// failure before a cut, a cut before success).  A text line is read only
// when its output can take it, so a bad descriptor loses no line.
//
// Recipient flags are the bits 1 to 64 of the current recipient's
// delivery-status word, with failure notices (4) added unless the word
// asks for them or for none (64).  Taking the flags or the word turns the
// recipient's pending log entry from 'd' to 'D': the program answers for
// success notices and the reader sends none of its own.

#include "vorl/api/dequeue.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "api/dequeue_internal.h"
#include "api/lifecycle_internal.h"
#include "api/string_convert.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/text.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace vorl {

namespace {

// One output string of a call, as a descriptor or as a buffer.
class sink {
  public:
    sink(api_descriptor *desc, os_uword *length) : desc_(desc), desc_length_(length), by_desc_(true) {}
    sink(char *buffer, int *length) : buffer_(buffer), length_(length) {}

    // The caller passed this output at all.
    bool given() const { return by_desc_ ? desc_ != nullptr : buffer_ != nullptr; }
    // The output can take a value.
    bool usable() const {
        return by_desc_ ? desc_ != nullptr && desc_->dsc_a_pointer != nullptr && desc_length_ != nullptr
                        : buffer_ != nullptr && length_ != nullptr;
    }
    int32_t put(const vstring &value) const {
        return by_desc_ ? vstring_todesc(&value, desc_, desc_length_) : vstring_tostring(&value, buffer_, length_);
    }
    int32_t put(const bigvstring &value) const {
        return by_desc_ ? bigvstring_todesc(&value, desc_, desc_length_)
                        : bigvstring_tostring(&value, buffer_, length_);
    }

  private:
    api_descriptor *desc_ = nullptr;
    os_uword *desc_length_ = nullptr;
    char *buffer_ = nullptr;
    int *length_ = nullptr;
    bool by_desc_ = false;
};

// Of two delivery codes, the one to report.
int32_t worse(int32_t a, int32_t b) {
    auto rank = [](int32_t s) { return s == VORL__STRTRU ? 1 : VORL_STATUS_IS_SUCCESS(s) ? 0 : 2; };
    return rank(b) > rank(a) ? b : a;
}

// The handles VORL_get_message made in default-context mode and has not
// freed yet.
std::vector<api_qu_context *> &default_handles() {
    static auto *handles = new std::vector<api_qu_context *>;
    return *handles;
}

void remember_default(api_qu_context *h) {
    api_guard guard;
    default_handles().push_back(h);
}

// True when h was made in default-context mode; it is no longer recorded.
bool forget_default(api_qu_context *h) {
    api_guard guard;
    std::vector<api_qu_context *> &handles = default_handles();
    const auto it = std::find(handles.begin(), handles.end(), h);
    if (it == handles.end()) return false;
    handles.erase(it);
    return true;
}

api_qu_context *new_handle() { return static_cast<api_qu_context *>(calloc(1, sizeof(api_qu_context))); }

void free_handle(api_qu_context *h) {
    reset_outcomes(h);
    free(h);
}

qu_context *queue_of(api_qu_context **handle) {
    api_qu_context *h = open_handle(handle);
    return h != nullptr ? h->vorl_dq_context : nullptr;
}

int32_t dequeue_initialize(api_qu_context **handle) {
    const int32_t status = rpvaluetoerror(qu_init());
    if (handle == nullptr) {
        if (VORL_STATUS_IS_SUCCESS(status)) add_state(qu);
        return status;
    }
    if (!VORL_STATUS_IS_SUCCESS(status)) {
        *handle = nullptr;
        return status;
    }
    ch_chancode channel;
    if (!our_channel(channel)) return VORL__NOCHANNEL;
    *handle = nullptr;
    qu_context *context = nullptr;
    const int32_t made = rpvaluetoerror(quc_deinit(&context, channel));
    if (!VORL_STATUS_IS_SUCCESS(made)) {
        (void)quc_deend(&context);
        return made;
    }
    add_state(quc);
    api_qu_context *h = new_handle();
    if (h == nullptr) {
        (void)quc_deend(&context);
        return VORL__INSVIRMEM;
    }
    h->vorl_dq_context = context;
    *handle = h;
    return VORL__OK;
}

int32_t get_message(api_qu_context **handle, const sink &file, const sink &from) {
    vstring name, sender;
    name.length = sender.length = 0;
    qu_context *context = nullptr;
    rp_replyval fetched;
    if (has_state(qu)) {
        if (handle == nullptr) return VORL__BADCONTEXT;
        if (forget_default(*handle)) free_handle(*handle);
        *handle = new_handle();
        if (*handle == nullptr) return VORL__INSVIRMEM;
        remember_default(*handle);
        fetched = qu_rfile(&name, &sender, nullptr);
        context = (*handle)->vorl_dq_context = qu_context_default;
    } else {
        api_qu_context *h = open_handle(handle);
        if (h == nullptr || h->vorl_dq_context == nullptr) return VORL__BADCONTEXT;
        reset_outcomes(h);
        context = h->vorl_dq_context;
        fetched = quc_rfile(context, &name, &sender, nullptr);
    }
    if (rp_isbad(fetched)) return VORL__EOF;
    const int32_t status = worse(file.put(name), from.put(sender));
    // A message whose name or sender cannot be handed over is put back
    // untouched.
    if (!VORL_STATUS_IS_SUCCESS(status) && status != VORL__STRTRU) (void)quc_rkill(context, 0);
    return status;
}

int32_t get_recipient(api_qu_context **handle, const sink &address, const sink &original) {
    qu_context *c = queue_of(handle);
    if (c == nullptr) return VORL__BADCONTEXT;
    vstring orig, adr;
    const rp_replyval read = quc_radr(c, &orig, &adr);
    const int32_t status = rpvaluetoerror(read);
    if (rp_isbad(read)) return status;
    int32_t delivered = address.put(adr);
    if (original.given()) delivered = worse(delivered, original.put(orig));
    return delivered == VORL__OK ? status : delivered;
}

// The pending log entry of the recipient read last, or null before the
// first.
log_entry_type *current_entry(const qu_context *c) {
    log_entry_type *head = c->qu_log_entries;
    return head != nullptr && head->last != nullptr ? head->last : head;
}

// The program answers for the current recipient's success notices.
void take_notices(qu_context *c) {
    if (log_entry_type *e = current_entry(c); e != nullptr && e->action == 'd') e->action = 'D';
}

constexpr int32_t kFailureNotices = 4, kNeverNotify = 64;

int32_t recipient_flags(api_qu_context **handle, int32_t *flags, bool whole_word) {
    qu_context *c = queue_of(handle);
    if (c == nullptr) return VORL__BADCONTEXT;
    if (flags == nullptr) return VORL__BAD;
    if (current_entry(c) == nullptr) {
        if (!whole_word) *flags = 0;
        return VORL__NO;
    }
    const int32_t word = c->qu_delivery_receipts;
    int32_t out = word;
    if (!whole_word) {
        out = word & (1 | 2 | 4 | 8 | 16 | 32 | 64);
        if ((word & (kFailureNotices | kNeverNotify)) == 0) out |= kFailureNotices;
    }
    *flags = out;
    take_notices(c);
    return VORL__OK;
}

int32_t read_line(api_qu_context **handle, const sink &line, bool keep_line_feed) {
    qu_context *c = queue_of(handle);
    if (c == nullptr) return VORL__BADCONTEXT;
    if (!line.usable()) return VORL__INVSTRDES;
    bigvstring text;
    da_flags flags = 0;
    const rp_replyval read = quc_rtxt(c, &text, &flags);
    if (rp_isbad(read)) return rpvaluetoerror(read);
    if (!keep_line_feed && flags == 0 && text.length > 0 && text.body[text.length - 1] == '\n') --text.length;
    return line.put(text);
}

int32_t rewind_message(api_qu_context **handle) {
    qu_context *c = queue_of(handle);
    return c != nullptr ? rpvaluetoerror(quc_rbtxt(c)) : VORL__BADCONTEXT;
}

int32_t envelope_value(api_qu_context **handle, vstring qu_context::*field, const sink &out) {
    qu_context *c = queue_of(handle);
    return c != nullptr ? out.put(c->*field) : VORL__BADCONTEXT;
}

int32_t dequeue_end(api_qu_context **handle) {
    api_qu_context *h = open_handle(handle);
    if (h == nullptr) return VORL__BADCONTEXT;
    int32_t status = VORL__BADCONTEXT;
    if (forget_default(h)) {
        // The default context is shared by every handle of that mode.
        if (h->vorl_dq_context != nullptr) status = VORL__OK;
    } else if (h->vorl_dq_context != nullptr) {
        status = rpvaluetoerror(quc_deend(&h->vorl_dq_context));
    }
    free_handle(h);
    *handle = nullptr;
    return status;
}

int32_t copy_message(api_qu_context **handle, mm_context **nq_context) {
    qu_context *c = queue_of(handle);
    mm_context *submission = nq_context != nullptr ? *nq_context : nullptr;
    if (c == nullptr || submission == nullptr) return VORL__BADCONTEXT;
    return rpvaluetoerror(mmc_wall(submission, c, quci_rtxt));
}

}  // namespace

}  // namespace vorl

using vorl::sink;

int32_t VORL_dequeue_initialize(api_qu_context **handle) { return vorl::dequeue_initialize(handle); }
int32_t VORLdequeueInitialize(api_qu_context **handle) { return vorl::dequeue_initialize(handle); }

int32_t VORL_get_message(api_qu_context **handle, api_descriptor *file, os_uword *file_length, api_descriptor *from,
                         os_uword *from_length) {
    return vorl::get_message(handle, sink(file, file_length), sink(from, from_length));
}

int32_t VORLgetMessage(api_qu_context **handle, char *file, int *file_length, char *from, int *from_length) {
    return vorl::get_message(handle, sink(file, file_length), sink(from, from_length));
}

int32_t VORL_get_recipient(api_qu_context **handle, api_descriptor *address, os_uword *address_length,
                           api_descriptor *orig_address, os_uword *orig_address_length) {
    return vorl::get_recipient(handle, sink(address, address_length), sink(orig_address, orig_address_length));
}

int32_t VORLgetRecipient(api_qu_context **handle, char *address, int *address_length, char *orig_address,
                         int *orig_address_length) {
    return vorl::get_recipient(handle, sink(address, address_length), sink(orig_address, orig_address_length));
}

int32_t VORL_get_recipient_flags(api_qu_context **handle, int32_t *flags) {
    return vorl::recipient_flags(handle, flags, false);
}
int32_t VORLgetRecipientFlags(api_qu_context **handle, int *flags) {
    return vorl::recipient_flags(handle, flags, false);
}
int32_t VORL_get_notary(api_qu_context **handle, int32_t *notary) {
    return vorl::recipient_flags(handle, notary, true);
}
int32_t VORLgetNotary(api_qu_context **handle, int *notary) { return vorl::recipient_flags(handle, notary, true); }

int32_t VORLgetDeliveryFlags(api_qu_context **handle, int *flags) {
    qu_context *c = vorl::queue_of(handle);
    if (c == nullptr) return VORL__BADCONTEXT;
    if (flags == nullptr) return VORL__BAD;
    *flags = c->qu_delivery_flags;
    return VORL__OK;
}

int32_t VORL_read_line(api_qu_context **handle, api_descriptor *line, os_uword *line_length) {
    return vorl::read_line(handle, sink(line, line_length), false);
}
int32_t VORLreadLine(api_qu_context **handle, char *line, int *line_length) {
    return vorl::read_line(handle, sink(line, line_length), false);
}
int32_t VORL_read_text(api_qu_context **handle, api_descriptor *line, os_uword *line_length) {
    return vorl::read_line(handle, sink(line, line_length), true);
}
int32_t VORLreadText(api_qu_context **handle, char *line, int *line_length) {
    return vorl::read_line(handle, sink(line, line_length), true);
}

int32_t VORL_rewind_message(api_qu_context **handle) { return vorl::rewind_message(handle); }
int32_t VORLrewindMessage(api_qu_context **handle) { return vorl::rewind_message(handle); }

int32_t VORL_get_envelope_id(api_qu_context **handle, api_descriptor *id, os_uword *id_length) {
    return vorl::envelope_value(handle, &qu_context::qu_envelope_id, sink(id, id_length));
}
int32_t VORLgetEnvelopeId(api_qu_context **handle, char *id, int *id_length) {
    return vorl::envelope_value(handle, &qu_context::qu_envelope_id, sink(id, id_length));
}
int32_t VORL_get_message_id(api_qu_context **handle, api_descriptor *id, os_uword *id_length) {
    return vorl::envelope_value(handle, &qu_context::qu_message_id, sink(id, id_length));
}
int32_t VORLgetMessageId(api_qu_context **handle, char *id, int *id_length) {
    return vorl::envelope_value(handle, &qu_context::qu_message_id, sink(id, id_length));
}

char *VORLgetMessageHandle(api_qu_context **handle, int *length) {
    qu_context *c = vorl::queue_of(handle);
    if (c == nullptr) return nullptr;
    char *text = nullptr;
    int32_t n = 0;
    if (rp_isbad(quc_rptr(c, &text, &n))) return nullptr;
    if (length != nullptr) *length = n;
    return text;
}

int32_t VORL_dequeue_end(api_qu_context **handle) { return vorl::dequeue_end(handle); }
int32_t VORLdequeueEnd(api_qu_context **handle) { return vorl::dequeue_end(handle); }

int32_t VORL_copy_message(api_qu_context **handle, mm_context **nq_context) {
    return vorl::copy_message(handle, nq_context);
}
int32_t VORLcopyMessage(api_qu_context **handle, mm_context **nq_context) {
    return vorl::copy_message(handle, nq_context);
}
