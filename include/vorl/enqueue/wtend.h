/*
 * wtend.h - ending a submission: the limits, the message files of every
 * destination, their naming, announcing, logging and the wake-up.
 *
 * mmc_wtend (context): ends the submission of the context's message and
 * abandons the message whatever the outcome, so the context can take the
 * next one after mmc_winit.  The detailed outcome is the context's reply
 * (mmc_rrply): 32 "submitted" (status 2005000) when a copy was written or
 * delivered; 138 "no addressees" (9 with bit value 32 of mm_wadr_picky);
 * the refusals of the whole message (200 unnegotiated 8-bit text, 217 too
 * sensitive, 224 a size or line limit) with their enhanced status in
 * os_val1 (class x 1,000,000 + subject x 1,000 + detail).  The result is
 * 9 in those cases, 224 when the queue lacks the disk space, and 169 when
 * a message file could not be written or named (the reply text names the
 * file; os_val1 holds the system error).
 *
 * Every file of a submission is written and closed under a temporary
 * name first; only when all of them are whole are they named, then
 * announced to the queue cache, logged and the channels woken.  A failure
 * anywhere before the naming removes every temporary: nothing is queued,
 * announced or logged, and the answer is 169.
 *
 * mm_wtend (): the same on mm_context_default.
 */
#ifndef VORL_ENQUEUE_WTEND_H
#define VORL_ENQUEUE_WTEND_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"

VORL_BEGIN_DECLS

VORL_API rp_replyval mmc_wtend(struct mm_context *context);
VORL_API rp_replyval mm_wtend(void);

VORL_END_DECLS

#endif
