/*
 * submit.h - adding recipients to the default submission context.
 *
 * mm_wadr (orig_address, address): adds one recipient (original recipient
 * orig_address) to mm_context_default; a reply value, 128 or more when the
 * submission itself failed.  The reply and the fatal aborts that callers
 * of mm_wadr use come with this header (context.h, settings.h).
 *
 * Until recipient intake is built mm_wadr answers 195 ("command not
 * implemented") and leaves the reply text "Message submission is not
 * available" in the default context (mm_global_reply without one), never
 * success.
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
