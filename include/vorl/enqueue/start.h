/*
 * start.h - starting one message on a submission context.
 *
 * mmc_winit (context, vianet_, retadr, envelope_id): opens one message on
 *   the context after mmc_sbinit and before the first recipient.  vianet_
 *   is the source channel's name, 32 characters padded with blanks;
 *   retadr the envelope return address as received; envelope_id the
 *   caller's envelope identifier, into which the new envelope identifier
 *   is written when it is empty and the source channel is not an SMTP
 *   channel (or the operation type is 1).  Results:
 *     201  null context (no reply stored); unknown source channel; the
 *          channel's identifier lists could not be entered;
 *     136  the source channel's filter could not be loaded;
 *     224  the queue has no room;
 *     96   the sender was refused (from_access or the return-address
 *          checks): the refusal's value, text and status (class x 1000000
 *          + subject x 1000 + detail in os_val1) are in the reply;
 *     9    the message is open ("return address and channel OK", or
 *          "return address invalid/unroutable but accepted anyway").
 *   mm_winit: the same on mm_context_default.
 *
 * mmc_queue_space_check (context, queue_space, tmp_space, block_size,
 *   alternate_queue_dirs): the queue-space step on the context's disk
 *   limit, with the free-space figures (free-block units, -1 unknown)
 *   given: 224 with the reply "insufficent free queue space available"
 *   when the queue figure is 9 or less (only without alternate queue
 *   directories); else 9 with mm_disklimit lowered to what the queue (half
 *   of figure / block_size x 512) and the scratch area (figure /
 *   block_size x 512) hold.  A block size below 1 sets no limit.
 *
 * mmc_from_access_result (context, result, flags): applies the result of
 *   the from_access mapping (its text, elements separated by "|", and the
 *   flags its template set) to the context: 9 when the sender passed; 96
 *   with the refusal in the reply when it was refused.  The sleep that a
 *   D element asks of an SMTP source goes through os_centi_sleep.  An A
 *   element becomes exactly one header line: CR, LF and NUL in it are
 *   written as blanks.
 */
#ifndef VORL_ENQUEUE_START_H
#define VORL_ENQUEUE_START_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API rp_replyval mmc_winit(struct mm_context *context, const char vianet_[32], const vstring *retadr,
                               vstring *envelope_id);
VORL_API rp_replyval mm_winit(const char vianet_[32], const vstring *retadr, vstring *envelope_id);

VORL_API rp_replyval mmc_queue_space_check(struct mm_context *context, int32_t queue_space, int32_t tmp_space,
                                           int32_t block_size, boolean alternate_queue_dirs);

VORL_API rp_replyval mmc_from_access_result(struct mm_context *context, const vstring *result,
                                            const charset *flags);

VORL_END_DECLS

#endif
