/*
 * module.h - the 1988 gateway module's reply record, abort routine and
 * write encoding, which its instance of the BER stream codec reports
 * through.
 *
 * x400_reply: the module's detailed reply; the codec leaves the value and
 * text of its last failure there.
 *
 * x400_abort_program (f, text, length, reply) writes to f a line end, the
 * date and time, the first length characters of text and, with reply set,
 * " -- " and the text of x400_reply, then a line end; then it takes the
 * library's fatal error exit, which unwinds to the calling program's
 * recovery point.  It does not return.  A null f writes to the debug
 * output stream.
 *
 * x400_wencoding: the transfer encoding of a stream bound to encoded
 * output; base64 (7) until the module's options set it.
 */
#ifndef VORL_X40088_MODULE_H
#define VORL_X40088_MODULE_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/util/encodings.h"
#include "vorl/util/reply.h"

VORL_BEGIN_DECLS

VORL_API extern rp_bufstruct x400_reply;
VORL_API extern content_encodings x400_wencoding;
VORL_API void x400_abort_program(FILE *f, const char *text, int32_t length, boolean reply)
    __attribute__((noreturn));

VORL_END_DECLS

#endif
