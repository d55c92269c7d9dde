/*
 * submit.h - adding recipients to the default submission context.
 *
 * mm_wadr (orig_address, address): mmc_wadr (vorl/enqueue/intake.h) on
 * mm_context_default: adds one recipient (original recipient orig_address)
 * and returns 9; the verdict on the recipient is the context's detailed
 * reply (mm_rrply).  The reply and the fatal aborts that callers of
 * mm_wadr use come with this header (context.h, settings.h).
 */
#ifndef VORL_ENQUEUE_SUBMIT_H
#define VORL_ENQUEUE_SUBMIT_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/settings.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API rp_replyval mm_wadr(const vstring *orig_address, const vstring *address);

VORL_END_DECLS

#endif
