// mm_settings.cc - the setters through which a caller steers a submission.
//
// Between mmc_winit and mmc_wtend a caller sets the list characteristics
// of the next recipients, how recipients enter the To, Cc and Bcc fields,
// receipts, limits, the announced size, the submit type and the sending
// system.  Values are stored as given except these normalisations: a
// maxblocks or maxlines of 0 or less and a negative expandlimit mean no
// limit (an expandlimit of 0 stays 0); expected sizes of 0 or less become
// 0.  mmc_set_add only ever sets a replace or delete switch, never clears
// one.  mmc_set_specials and mmc_get_local hand a collected line list to
// the caller, who then owns it, and leave the context's list empty.
//
// Every context form ignores a null context; every default form works on
// mm_context_default and does nothing while there is none.
//
// Interface (vorl/enqueue/settings.h): mmc_set_list_char,
// mmc_set_add, mmc_set_receipts, mmc_set_receipt_addresses,
// mmc_set_maximums, mmc_set_sizes, mmc_set_submit_type,
// mmc_set_source_system, mmc_set_miscellaneous, mmc_set_specials,
// mmc_get_local, their mm_ forms, mm_set_debug.
// Diagnostics: mmc_set_add writes its resulting values on one debug line
// at a context debug level of 2 or more.
#include "enqueue/context_internal.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/settings.h"
#include "vorl/util/strings.h"

namespace {

// A caller's value into a context field; a null value empties it.
void set_value(vstring *field, const vstring *value) {
    if (value == nullptr) {
        field->length = 0;
        field->body[0] = '\0';
    } else {
        copyvstring(field, value);
    }
}

int32_t limit_or_none(int32_t value, bool zero_is_none) {
    return value < 0 || (zero_is_none && value == 0) ? MM_NO_LIMIT_VALUE : value;
}

// Hands the chain first..last to the caller and empties the context's.
void hand_over(bigvstringl **first, bigvstringl **last, bigvstringl **list) {
    if (list != nullptr) *list = *first;
    else dispose_bigvstringl_list(first);
    *first = nullptr;
    *last = nullptr;
}

}  // namespace

extern "C" {

void mmc_set_list_char(struct mm_context *c, const vstring *envelope_from, const vstring *reply_to,
                       const vstring *errors_to, const vstring *warnings_to, const vstring *comments,
                       const vstring *bcc, const vstring *username, const vstring *priority,
                       const vstring *sensitivity, const vstring *importance, const vstring *precedence,
                       const vstring *deferred, const vstring *expiry, const vstring *list_tag,
                       int32_t sequence_number, int32_t delivery_flags) {
    if (c == nullptr) return;
    set_value(&c->mm_envelope_from, envelope_from);
    set_value(&c->mm_reply_to, reply_to);
    set_value(&c->mm_errors_to, errors_to);
    set_value(&c->mm_warnings_to, warnings_to);
    set_value(&c->mm_comments, comments);
    set_value(&c->mm_bcc, bcc);
    set_value(&c->mm_username, username);
    set_value(&c->mm_arguments.priority, priority);
    set_value(&c->mm_arguments.sensitivity, sensitivity);
    set_value(&c->mm_arguments.importance, importance);
    set_value(&c->mm_arguments.precedence, precedence);
    set_value(&c->mm_arguments.deferred, deferred);
    set_value(&c->mm_arguments.expiry, expiry);
    set_value(&c->mm_list_tag, list_tag);
    c->mm_sequence_number = sequence_number;
    c->mm_delivery_flags = delivery_flags;
}

void mm_set_list_char(const vstring *envelope_from, const vstring *reply_to, const vstring *errors_to,
                      const vstring *warnings_to, const vstring *comments, const vstring *bcc,
                      const vstring *username, const vstring *priority, const vstring *sensitivity,
                      const vstring *importance, const vstring *precedence, const vstring *deferred,
                      const vstring *expiry, const vstring *list_tag, int32_t sequence_number,
                      int32_t delivery_flags) {
    mmc_set_list_char(mm_context_default, envelope_from, reply_to, errors_to, warnings_to, comments, bcc, username,
                      priority, sensitivity, importance, precedence, deferred, expiry, list_tag, sequence_number,
                      delivery_flags);
}

void mmc_set_add(struct mm_context *c, int32_t to_add, int32_t cc_add, int32_t bcc_add, int32_t local_add,
                 int32_t envelope_add) {
    if (c == nullptr) return;
    c->mm_replace_to = c->mm_replace_to || (to_add & 1);
    c->mm_add_to = (to_add & (1 | 8)) != 0;
    c->mm_delete_to = (c->mm_delete_to || (to_add & 4)) ? TRUE : FALSE;
    c->mm_replace_cc = c->mm_replace_cc || (cc_add & 1);
    c->mm_add_cc = (cc_add & (1 | 8)) != 0;
    c->mm_delete_cc = (c->mm_delete_cc || (cc_add & 4)) ? TRUE : FALSE;
    c->mm_replace_bcc = c->mm_replace_bcc || (bcc_add & (1 | 2));
    c->mm_add_bcc = bcc_add & 3;
    c->mm_delete_bcc = (c->mm_delete_bcc || (bcc_add & 4)) ? TRUE : FALSE;
    c->mm_add_local = local_add;
    c->mm_add_envelope = envelope_add;
    vorl::enqueue::mm_debug(c, 1,
                            "mmc_set_add:  add_to:%d, replace_to:%d, delete_to:%d, add_cc:%d, replace_cc:%d, "
                            "delete_c:%d, add_bcc:%d, add_local:%d, add_envelope:%d\n",
                            static_cast<int>(c->mm_add_to), static_cast<int>(c->mm_replace_to),
                            static_cast<int>(c->mm_delete_to), static_cast<int>(c->mm_add_cc),
                            static_cast<int>(c->mm_replace_cc), static_cast<int>(c->mm_delete_cc),
                            static_cast<int>(c->mm_add_bcc), static_cast<int>(c->mm_add_local),
                            static_cast<int>(c->mm_add_envelope));
}

void mm_set_add(int32_t to_add, int32_t cc_add, int32_t bcc_add, int32_t local_add, int32_t envelope_add) {
    mmc_set_add(mm_context_default, to_add, cc_add, bcc_add, local_add, envelope_add);
}

void mmc_set_receipts(struct mm_context *c, int32_t read_receipts, int32_t delivery_receipts,
                      boolean read_comment_control, boolean delivery_comment_control, boolean suppress_receipts) {
    if (c == nullptr) return;
    c->mm_read_receipts = read_receipts;
    c->mm_delivery_receipts = delivery_receipts;
    c->mm_read_comment_control = read_comment_control;
    c->mm_delivery_comment_control = delivery_comment_control;
    c->mm_suppress_receipts = suppress_receipts;
}

void mm_set_receipts(int32_t read_receipts, int32_t delivery_receipts, boolean read_comment_control,
                     boolean delivery_comment_control, boolean suppress_receipts) {
    mmc_set_receipts(mm_context_default, read_receipts, delivery_receipts, read_comment_control,
                     delivery_comment_control, suppress_receipts);
}

void mmc_set_receipt_addresses(struct mm_context *c, const vstring *read_receipt_address,
                               const vstring *delivery_receipt_address) {
    if (c == nullptr) return;
    set_value(&c->mm_read_receipt_address, read_receipt_address);
    set_value(&c->mm_delivery_receipt_address, delivery_receipt_address);
}

void mm_set_receipt_addresses(const vstring *read_receipt_address, const vstring *delivery_receipt_address) {
    mmc_set_receipt_addresses(mm_context_default, read_receipt_address, delivery_receipt_address);
}

void mmc_set_maximums(struct mm_context *c, int32_t maxblocks, int32_t maxlines, int32_t expandlimit) {
    if (c == nullptr) return;
    c->mm_maxblocks = limit_or_none(maxblocks, true);
    c->mm_maxlines = limit_or_none(maxlines, true);
    c->mm_expandlimit = limit_or_none(expandlimit, false);
}

void mm_set_maximums(int32_t maxblocks, int32_t maxlines, int32_t expandlimit) {
    mmc_set_maximums(mm_context_default, maxblocks, maxlines, expandlimit);
}

void mmc_set_sizes(struct mm_context *c, int32_t expected_blocks, int32_t expected_lines) {
    if (c == nullptr) return;
    c->mm_expectedblocks = expected_blocks > 0 ? expected_blocks : 0;
    c->mm_expectedlines = expected_lines > 0 ? expected_lines : 0;
}

void mm_set_sizes(int32_t expected_blocks, int32_t expected_lines) {
    mmc_set_sizes(mm_context_default, expected_blocks, expected_lines);
}

void mmc_set_submit_type(struct mm_context *c, int32_t submit_type) {
    if (c != nullptr) c->mm_submit_type = submit_type;
}

void mm_set_submit_type(int32_t submit_type) { mmc_set_submit_type(mm_context_default, submit_type); }

void mmc_set_source_system(struct mm_context *c, const vstring *host) {
    if (c != nullptr) set_value(&c->mm_source_system, host);
}

void mm_set_source_system(const vstring *host) { mmc_set_source_system(mm_context_default, host); }

rp_replyval mmc_set_miscellaneous(struct mm_context *c, int32_t level) {
    if (c != nullptr) c->mm_miscellaneous_level |= level;
    return RP_OK;
}

rp_replyval mm_set_miscellaneous(int32_t level) { return mmc_set_miscellaneous(mm_context_default, level); }

void mmc_set_specials(struct mm_context *c, bigvstringl **list, int32_t aliases_allowed, boolean keep_order) {
    if (c == nullptr) return;
    hand_over(&c->mm_specials_first, &c->mm_specials_last, list);
    c->mm_aliases_allowed = aliases_allowed;
    c->mm_keep_order = keep_order;
}

void mm_set_specials(bigvstringl **list, int32_t aliases_allowed, boolean keep_order) {
    mmc_set_specials(mm_context_default, list, aliases_allowed, keep_order);
}

void mmc_get_local(struct mm_context *c, bigvstringl **list) {
    if (c != nullptr) hand_over(&c->mm_local_line_first, &c->mm_local_line_last, list);
}

void mm_get_local(bigvstringl **list) { mmc_get_local(mm_context_default, list); }

void mm_set_debug(int32_t level) { mm_environment.debug = level; }

}  // extern "C"
