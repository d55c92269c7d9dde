/*
 * fixup.h - checking and completing the primary header of a submitted
 * message before any copy of it is made.
 *
 * mmc_fixup_header (context, header): works on one header table of the
 *   context (normally mm_message_header[mm_readwhich]).  It counts the
 *   Received lines against the loop limits (mm_held; HELDMSG to the
 *   operator when HELD_SNDOPR is set), takes the message's language, puts
 *   in the forced sender, records or applies the content-return request,
 *   adds the identifier, the date and the fruit warning a message must
 *   carry, takes the deferral time, drops and replaces recipient lines by
 *   the context's switches, applies the source channel's missing-recipient
 *   policy, and recognises delivery reports and message fragments.  No
 *   result: mm_fixup_result is false when the message must be refused,
 *   with reply 200 and the reason in the context.  Operation type 3 leaves
 *   identifiers, dates, content return and the transport fields alone.
 * mmc_good_force_bcc (context): gives every recipient (reprocessing list
 *   and channel trees) its own address as Bcc characteristic and, unless
 *   the context is reprocessing, moves every tree's recipients onto the
 *   reprocessing list, so that each recipient gets a copy of its own.
 *
 * Diagnostics: debug lines at the context's debug level; nothing else.
 */
#ifndef VORL_ENQUEUE_FIXUP_H
#define VORL_ENQUEUE_FIXUP_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"

VORL_BEGIN_DECLS

VORL_API void mmc_fixup_header(struct mm_context *context, he_line_buffer **header);
VORL_API void mmc_good_force_bcc(struct mm_context *context);

VORL_END_DECLS

#endif
