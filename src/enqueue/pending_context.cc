// pending_context.cc - ending submission contexts and closing the logs
// before the enqueue engine is built.
//
// No submission context can exist yet, so the default context is null and
// ending a null context returns 9 at once, which is exact.  A non-null
// context cannot have come from this library: it is refused with 202 and
// left alone.  No log file, name table or queue cache can be open yet, so
// mm_close_log has nothing to close.
//
// Interface (vorl/enqueue/context.h): mm_context_default, mmc_sbend,
// mm_close_log.  Diagnostics: none.
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"

struct mm_context *mm_context_default = nullptr;

rp_replyval mmc_sbend(struct mm_context **context) {
    if (context == nullptr || *context == nullptr) return RP_OK;
    return RP_BAD;
}

void mm_close_log(void) {}
