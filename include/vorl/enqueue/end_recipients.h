/*
 * end_recipients.h - the end of a message's recipient list.
 *
 * mmc_waend (context): called after the last recipient of a message and
 *   before its text; turns the free space of the queue area and of the
 *   scratch area into the context's disk limit (mm_disklimit, blocks):
 *   the largest message that can still be written as often as the
 *   recipients require.  9; a null context does nothing.
 * mm_waend (): the same on mm_context_default.
 */
#ifndef VORL_ENQUEUE_END_RECIPIENTS_H
#define VORL_ENQUEUE_END_RECIPIENTS_H

#include "vorl/base.h"
#include "vorl/util/reply.h"

struct mm_context;

VORL_BEGIN_DECLS

VORL_API rp_replyval mmc_waend(struct mm_context *context);
VORL_API rp_replyval mm_waend(void);

VORL_END_DECLS

#endif
