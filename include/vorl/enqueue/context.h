/*
 * context.h - ending submission contexts and closing the process's logs.
 *
 * mmc_sbend (context) ends a submission context: it discards a partly
 * submitted message, releases everything the context holds and sets the
 * caller's pointer to null; 9 at once for a null context, else the reply
 * of discarding the message.  mm_close_log closes the name table, the log
 * files and the queue cache of the process.  mm_context_default is the
 * default submission context (may be null).
 */
#ifndef VORL_ENQUEUE_CONTEXT_H
#define VORL_ENQUEUE_CONTEXT_H

#include "vorl/base.h"
#include "vorl/util/types.h"

struct mm_context;

VORL_BEGIN_DECLS

VORL_API extern struct mm_context *mm_context_default;
VORL_API rp_replyval mmc_sbend(struct mm_context **context);
VORL_API void mm_close_log(void);

VORL_END_DECLS

#endif
