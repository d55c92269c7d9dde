/*
 * settings.h - steering a submission, small queries of the enqueue module
 * and its fatal aborts.
 *
 * The setters write the context between mmc_winit and mmc_wtend; each
 * stores its values as given except these normalisations: in
 * mmc_set_maximums a maxblocks or maxlines of 0 or less and a negative
 * expandlimit mean no limit (MM_NO_LIMIT_VALUE); in mmc_set_sizes values
 * of 0 or less become 0.  mmc_set_add only ever sets the replace and
 * delete switches.  Every call has a default form (mm_) on
 * mm_context_default; with no default context the default forms do
 * nothing.
 *
 * Queries: mm_log_connection (connection logging on), mm_local_hostname
 * (the local channel's official host name), mm_is_local_host (whether
 * "user@" and the name routes to the local channel), mmc_mailbox_action
 * (the action routine once per mailbox of an address list, group members
 * included), mm_my_channel (the running program's channel from
 * VORL_CHANNEL, or the fatal exit).
 *
 * Fatal aborts write a time-stamped line (the stream, or the debug output
 * when it is null) and take the library's fatal error exit; none returns.
 */
#ifndef VORL_ENQUEUE_SETTINGS_H
#define VORL_ENQUEUE_SETTINGS_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/types.h"

struct mm_channel;

/* The action routine of mmc_mailbox_action: the caller's value and one
 * mailbox as text. */
typedef void (*mm_mailbox_action_routine)(void *value, const vstring *mailbox);

VORL_BEGIN_DECLS

/* ---- setters ---- */

VORL_API void mmc_set_list_char(struct mm_context *context, const vstring *envelope_from, const vstring *reply_to,
                                const vstring *errors_to, const vstring *warnings_to, const vstring *comments,
                                const vstring *bcc, const vstring *username, const vstring *priority,
                                const vstring *sensitivity, const vstring *importance, const vstring *precedence,
                                const vstring *deferred, const vstring *expiry, const vstring *list_tag,
                                int32_t sequence_number, int32_t delivery_flags);
VORL_API void mm_set_list_char(const vstring *envelope_from, const vstring *reply_to, const vstring *errors_to,
                               const vstring *warnings_to, const vstring *comments, const vstring *bcc,
                               const vstring *username, const vstring *priority, const vstring *sensitivity,
                               const vstring *importance, const vstring *precedence, const vstring *deferred,
                               const vstring *expiry, const vstring *list_tag, int32_t sequence_number,
                               int32_t delivery_flags);
VORL_API void mmc_set_add(struct mm_context *context, int32_t to_add, int32_t cc_add, int32_t bcc_add,
                          int32_t local_add, int32_t envelope_add);
VORL_API void mm_set_add(int32_t to_add, int32_t cc_add, int32_t bcc_add, int32_t local_add, int32_t envelope_add);
VORL_API void mmc_set_receipts(struct mm_context *context, int32_t read_receipts, int32_t delivery_receipts,
                               boolean read_comment_control, boolean delivery_comment_control,
                               boolean suppress_receipts);
VORL_API void mm_set_receipts(int32_t read_receipts, int32_t delivery_receipts, boolean read_comment_control,
                              boolean delivery_comment_control, boolean suppress_receipts);
VORL_API void mmc_set_receipt_addresses(struct mm_context *context, const vstring *read_receipt_address,
                                        const vstring *delivery_receipt_address);
VORL_API void mm_set_receipt_addresses(const vstring *read_receipt_address, const vstring *delivery_receipt_address);
VORL_API void mmc_set_maximums(struct mm_context *context, int32_t maxblocks, int32_t maxlines,
                               int32_t expandlimit);
VORL_API void mm_set_maximums(int32_t maxblocks, int32_t maxlines, int32_t expandlimit);
VORL_API void mmc_set_sizes(struct mm_context *context, int32_t expected_blocks, int32_t expected_lines);
VORL_API void mm_set_sizes(int32_t expected_blocks, int32_t expected_lines);
VORL_API void mmc_set_submit_type(struct mm_context *context, int32_t submit_type);
VORL_API void mm_set_submit_type(int32_t submit_type);
VORL_API void mmc_set_source_system(struct mm_context *context, const vstring *host);
VORL_API void mm_set_source_system(const vstring *host);
VORL_API rp_replyval mmc_set_miscellaneous(struct mm_context *context, int32_t level);
VORL_API rp_replyval mm_set_miscellaneous(int32_t level);
VORL_API void mmc_set_specials(struct mm_context *context, bigvstringl **list, int32_t aliases_allowed,
                               boolean keep_order);
VORL_API void mm_set_specials(bigvstringl **list, int32_t aliases_allowed, boolean keep_order);
VORL_API void mmc_get_local(struct mm_context *context, bigvstringl **list);
VORL_API void mm_get_local(bigvstringl **list);
VORL_API void mm_set_debug(int32_t level);

/* ---- queries ---- */

VORL_API boolean mm_log_connection(void);
VORL_API void mm_local_hostname(vstring *host);
VORL_API boolean mm_is_local_host(const vstring *host);
VORL_API void mmc_mailbox_action(struct mm_context *context, const bigvstring *text, const bigvstringl *over,
                                 void *value, mm_mailbox_action_routine action, boolean percent_hack,
                                 boolean include_name);
VORL_API void mm_mailbox_action(const bigvstring *text, const bigvstringl *over, void *value,
                                mm_mailbox_action_routine action, boolean percent_hack, boolean include_name);
VORL_API struct mm_channel *mm_my_channel(char name[32]);

/* ---- fatal aborts ---- */

VORL_API void mm_abort_program(FILE *stream, const char *text, int32_t length, boolean issue_reply)
    __attribute__((noreturn));
VORL_API void mm_abort_program_string(FILE *stream, const char *text, boolean issue_reply)
    __attribute__((noreturn));
VORL_API void mmc_abort_program(struct mm_context *context, FILE *stream, const char *text, int32_t length,
                                boolean issue_reply) __attribute__((noreturn));
VORL_API void mm_abort_program_int(FILE *stream, const char *text, int32_t length, int32_t number)
    __attribute__((noreturn));
VORL_API void mm_abort_program_code(FILE *stream, const char *text, int32_t kind, int32_t number)
    __attribute__((noreturn));

VORL_END_DECLS

#endif
