/*
 * decode.h - a message handed to a program taken apart: each MIME part's
 * header as a header handle, then its content decoded from its transfer
 * encoding, as text lines or binary blocks.
 *
 * VORL_decode_message (&dequeue handle, passed, flags, input, header,
 *   line, block) walks one message: the message open on the dequeue handle
 *   when it has one, else the lines the input routine gives.  Every routine
 *   gets passed back as its first argument and returns a status code (low
 *   bit set: success).
 *
 *   input (passed, buffer, &length): on entry length is 8191, the room in
 *     buffer; the routine stores one line (with or without its line feed)
 *     and its length.  A failure result ends the message (not an error).
 *     A length above 8191 is taken as 8191, one below 0 as 0; a line that
 *     ends in CR LF ends in a line feed.
 *   header (passed, handle, kind, level, index): once per part, before its
 *     content.  kind 0 holds further parts (a multipart or an enclosed
 *     message), 1 is a binary leaf, 2 a text leaf; level is 1 for the
 *     message and one more for each enclosing part; index is the part's
 *     place among its siblings, from 1.  The handle (vorl/api/header.h,
 *     never null) holds the part's header lines by type, a known label
 *     written the header model's way ("Content-type: text/plain"); it is
 *     the program's from then on, which releases it with
 *     VORL_dispose_header, also when the call fails later.
 *   line (passed, text, length, eol): one line of a text leaf, decoded,
 *     without its line end; eol is 1 for a complete line, 0 for a piece
 *     that continues in the next call.
 *   block (passed, data, length, eol): a piece of a binary leaf, decoded;
 *     data without a transfer encoding (BINARY) comes as it stands, line
 *     feeds included.
 *
 *   A failure of header, line or block ends the call at once with that
 *   code; no routine is called after it.  A null output routine is not
 *   called (a header that no routine takes is released at once).  Bit 1 of
 *   flags sets the walk's brindle switch (vorl/mime/walk.h), which reads a
 *   message without MIME structure for the attachments of an older mail
 *   form.  A container on level VORL_DECODE_MAX_LEVELS is handed out as a
 *   leaf holding the whole text below it, so no message can exhaust the
 *   stack.
 *
 *   Result: VORL__OK when the whole message was walked; VORL__BAD with
 *   neither a dequeue handle nor an input routine; VORL__BADCONTEXT with a
 *   dequeue handle that has no open message and no input routine; else the
 *   first failure.
 *
 * VORLdecodeMessage is the same call.
 */
#ifndef VORL_API_DECODE_H
#define VORL_API_DECODE_H

#include <stdint.h>

#include "vorl/api/dequeue.h"
#include "vorl/api/header.h"
#include "vorl/base.h"

/* The level on which a container is handed out as a leaf. */
#define VORL_DECODE_MAX_LEVELS 100

/* The room an input routine is given, and the most it may report. */
#define VORL_DECODE_LINE_CAPACITY 8191

/* Part kinds of the header routine. */
#define VORL_DECODE_CONTAINER 0
#define VORL_DECODE_BINARY 1
#define VORL_DECODE_TEXT 2

/* Bit of flags: the walk's brindle switch. */
#define VORL_DECODE_BRINDLE 1

typedef int32_t (*VORL_decode_input_routine)(void *passed, char *buffer, int32_t *length);
typedef int32_t (*VORL_decode_header_routine)(void *passed, api_header_handle header, int32_t kind, int32_t level,
                                              int32_t index);
typedef int32_t (*VORL_decode_output_routine)(void *passed, const char *data, int32_t length, int32_t eol);

VORL_BEGIN_DECLS

VORL_API int32_t VORL_decode_message(api_qu_context **context, void *passed, int32_t flags,
                                     VORL_decode_input_routine input, VORL_decode_header_routine header,
                                     VORL_decode_output_routine line, VORL_decode_output_routine block);
VORL_API int32_t VORLdecodeMessage(api_qu_context **context, void *passed, int32_t flags,
                                   VORL_decode_input_routine input, VORL_decode_header_routine header,
                                   VORL_decode_output_routine line, VORL_decode_output_routine block);

VORL_END_DECLS

#endif
