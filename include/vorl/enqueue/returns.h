/*
 * returns.h - returning a dequeued message to its sender with a delivery
 * status notification about the recipients that could not be delivered.
 *
 * The return runs a submission of its own from the return channel, with
 * the dequeued message's envelope sender and envelope identifier: no
 * recipients, one notification entry per undeliverable address, and the
 * dequeued message (header and body) as its text.  Ending it writes the
 * notifications into the process channel's queue, nothing else.
 *
 * The lists, all linked through link, the n-th nodes belonging together:
 *   orig_bad_addresses  vstringl: each address as originally given;
 *   bad_addresses       vstringl: each final address; its index word holds
 *                       the status as one number, class x 1,000,000 +
 *                       subject x 1,000 + detail (5.1.1 is 5001001);
 *   bad_reasons         vstringl: the reason texts, or a null list (no
 *                       status comments);
 *   bad_actions         mm_action_list: the kind of each notification; an
 *                       address without a node of its own is failed.  The
 *                       class of the status is replaced by the kind's: 5
 *                       for failed, bounced, timed out and security, 4 for
 *                       delayed, vacation and deferred, 2 for delivered,
 *                       read, forwarded and monitor.  A status of 5.2.3
 *                       returns the header only.
 * The vstringl nodes come from new_vstringl_cache, the mm_action_list
 * nodes from malloc.  With wipe set all four lists are freed at the end,
 * whatever the outcome, and the caller's heads are left null.
 *
 * format_names is a comma-separated list of format names, the first the
 * default.  For a name NAME the environment variable
 * VORL_NAME_ADDRESS_FORMAT may name a text file whose lines close the
 * text part of the notification (one empty line after each file's
 * lines).  The further names are read first; the default is read after
 * them when there are none or when one of them gave nothing.  The
 * variable is honoured only where the environment is trusted
 * (os_environment_trusted), and only when it names a regular file, not a
 * symbolic link; at most 1000 lines of 8191 characters are taken from a
 * file, a longer line being cut.  detail, when not empty, is one line
 * more in front of them.
 *
 * mm_return_bad_messages_reply (return_channel_, envelope_from,
 *   envelope_id, orig_bad_addresses, bad_addresses, bad_reasons,
 *   bad_actions, wipe, format_names, detail, qcontext1, qu_rbtxt, qu_rtxt):
 *   makes the return.  qu_rbtxt rewinds the dequeued message's text and
 *   qu_rtxt reads its next line (139 at the end), both given qcontext1.
 *   envelope_from is handed to every entry and may be rewritten there;
 *   envelope_id gets the new submission's identifier when it is empty.
 *   Result: a good value when the notifications were written; 138 when
 *   the final-address list is empty (nothing to return); otherwise the
 *   first failing reply value, after an operator message
 *   "RETURNFAIL, ..." naming the envelope sender and the failure (at the
 *   configuration's SNDOPR_PRIORITY).  On such a failure nothing was
 *   queued: the dequeue side must requeue the message (quc_rkill) rather
 *   than finish and delete it, or its sender is never told.
 * mm_return_bad_messages (the same arguments): the same without a result;
 *   a failure is told by the operator message alone.
 *
 * Debug lines ("mm_return_bad_messages called." and the steps after it)
 * go to the debug output when the return channel has master_debug set.
 */
#ifndef VORL_ENQUEUE_RETURNS_H
#define VORL_ENQUEUE_RETURNS_H

#include "vorl/base.h"
#include "vorl/enqueue/notary.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

struct mm_channel;

/* One kind of notification per bad address. */
typedef struct mm_action_list {
    struct mm_action_list *link;
    mm_action_types action;
} mm_action_list;

/* Rewinds the dequeued message's text: a reply value. */
typedef rp_replyval (*mm_rewind_text_routine)(void *qcontext1);

VORL_BEGIN_DECLS

VORL_API rp_replyval mm_return_bad_messages_reply(const struct mm_channel *return_channel_, vstring *envelope_from,
                                                  vstring *envelope_id, vstringl **orig_bad_addresses,
                                                  vstringl **bad_addresses, vstringl **bad_reasons,
                                                  mm_action_list **bad_actions, boolean wipe,
                                                  const vstring *format_names, const vstring *detail,
                                                  void *qcontext1, mm_rewind_text_routine qu_rbtxt,
                                                  he_read_line_routine qu_rtxt);

VORL_API void mm_return_bad_messages(const struct mm_channel *return_channel_, vstring *envelope_from,
                                     vstring *envelope_id, vstringl **orig_bad_addresses, vstringl **bad_addresses,
                                     vstringl **bad_reasons, mm_action_list **bad_actions, boolean wipe,
                                     const vstring *format_names, const vstring *detail, void *qcontext1,
                                     mm_rewind_text_routine qu_rbtxt, he_read_line_routine qu_rtxt);

VORL_END_DECLS

#endif
