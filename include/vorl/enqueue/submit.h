/*
 * submit.h - adding recipients to the default submission context, its
 * reply, and the library's fatal error exit with a text.
 *
 * mm_wadr (orig_address, address): adds one recipient (original recipient
 * orig_address) to mm_context_default; a reply value, 128 or more when the
 * submission itself failed.
 * mm_rrply (reply): copies the default context's detailed reply; 9.
 * mm_abort_program (stream, text, length, flag): writes the text (to
 * stream, or to the debug output when stream is null) and takes the
 * library's fatal error exit; it does not return.
 *
 * Until the enqueue engine is built no submission context exists: mm_wadr
 * and mm_rrply answer 195 ("command not implemented") with the reply text
 * "Message submission is not available", never success.
 */
#ifndef VORL_ENQUEUE_SUBMIT_H
#define VORL_ENQUEUE_SUBMIT_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API rp_replyval mm_wadr(const vstring *orig_address, const vstring *address);
VORL_API rp_replyval mm_rrply(rp_bufstruct *reply);
VORL_API void mm_abort_program(FILE *stream, const char *text, int32_t length, boolean flag)
    __attribute__((noreturn));

VORL_END_DECLS

#endif
