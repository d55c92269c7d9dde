// enqueue_internal.h - the one door through which the interface's enqueue
// calls hand message text to the enqueue engine.
//
// write_piece is mmc_bigwtxt unless a test puts a recorder in front of it:
// every piece of header or body text the calls write (at most 8192
// characters, flag 0 when the piece ends a line, 1 when it goes on) passes
// through it, the line feeds that end a line or the header included.
#ifndef VORL_API_ENQUEUE_INTERNAL_H
#define VORL_API_ENQUEUE_INTERNAL_H

#include "vorl/enqueue/context.h"
#include "vorl/util/encodings.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

namespace vorl {

using write_piece_routine = rp_replyval (*)(mm_context *context, const bigvstring *text, da_flags flags);

extern write_piece_routine write_piece;

}  // namespace vorl

#endif
