// seams.h - the doors through which the interface reaches two engine
// operations that tests must be able to watch or fail.
//
// write_piece is mmc_bigwtxt unless a test puts a recorder in front of it:
// every piece of header or body text the calls write (at most 8192
// characters, flag 0 when the piece ends a line, 1 when it goes on) passes
// through it, the line feeds that end a line or the header included.
//
// close_logs is log_close_log: closing the message and connection logs,
// true when they closed cleanly (VORL_close_log_file, and the end of a
// submission of a program that is not a channel program).
//
// finish_delivered is quc_rend: how VORLmessageDelete finishes a named
// file, so that a test can stand a failing finish in for it.
#ifndef VORL_API_SEAMS_H
#define VORL_API_SEAMS_H

#include "vorl/enqueue/context.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/encodings.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

namespace vorl {

using write_piece_routine = rp_replyval (*)(mm_context *context, const bigvstring *text, da_flags flags);

extern write_piece_routine write_piece;

using close_logs_routine = boolean (*)();

extern close_logs_routine close_logs;

using finish_routine = rp_replyval (*)(qu_context *context);

extern finish_routine finish_delivered;

}  // namespace vorl

#endif
