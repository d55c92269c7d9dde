/*
 * intake.h - taking the recipients of a message.
 *
 * Between the start of a message (mmc_winit) and the end of its recipient
 * list (mmc_waend) a submission names its recipients one at a time.
 * mmc_wadr takes one: the address as given and, optionally, the original
 * recipient it stands for.  Each mailbox of the address is routed through
 * the rewrite rules to a destination channel, looked up in the alias
 * sources and expanded level by level, passed through inline directory
 * lookups and the forward mapping, checked (channel conditions, access
 * mappings, per-user filters, user existence) and filed into its
 * channel's recipient tree, merged into an equal recipient, or kept aside
 * for reprocessing; failures become notification entries or deferrals.
 *
 * mmc_wadr (context, orig_address, address): 9 always; the verdict on the
 *   recipient is the context's detailed reply (mmc_rrply): 96 when an
 *   address was accepted as good, 9 when only specials or deferrals were,
 *   else the failure's reply value and text (": " and the address added
 *   to a text without "@") with its status packed in os_val1.
 * mm_wadr (vorl/enqueue/submit.h): mmc_wadr on mm_context_default.
 * presence_check (first, address): true when the header list whose first
 *   node is given already holds address as a whole entry (at the start or
 *   after ", ", up to the end or a ","), compared without regard to case;
 *   false for an empty address or a missing list.
 */
#ifndef VORL_ENQUEUE_INTAKE_H
#define VORL_ENQUEUE_INTAKE_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API rp_replyval mmc_wadr(struct mm_context *context, const vstring *orig_address, const vstring *address);
VORL_API boolean presence_check(const bigvstringl *first, const vstring *address);

VORL_END_DECLS

#endif
