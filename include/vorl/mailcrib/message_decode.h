/*
 * message_decode.h - a stored message walked as a MIME tree, part by part,
 * for the management interface's display.
 *
 * MAILCRIB_message_decode reads the message through input_line and hands
 * each part to the caller: start_part announces it (part numbers count
 * depth first from 1, the message, containers included; kind 0 a part
 * holding others, 1 a leaf shown as decoded blocks, 2 a leaf shown as text
 * lines; level 1 for the message; index the position among the parts of
 * its container, from 1), output_header gives its header fields (the
 * addresses of an address field one call each), then its body goes to
 * output_line (text lines, without their line ends; daflags 1 when no line
 * end followed) or output_block (decoded binary data).  part_to_get 0
 * shows every part, else only that part.  trim_headers 1 trims headers by
 * the option file "VORL_TABLE:mailcrib_site_cgi_headers.opt" (or, when it
 * cannot be opened, "VORL_TABLE:mailcrib_cgi_headers.opt"), loaded once per
 * process.  Every callback gets passed_context first; a nonzero result of
 * any but input_line (whose nonzero result is the message's end) ends the
 * decoding with it.  Result: 0, 12 when the message's structure cannot be
 * read, or the first nonzero callback result.
 */
#ifndef VORL_MAILCRIB_MESSAGE_DECODE_H
#define VORL_MAILCRIB_MESSAGE_DECODE_H

#include "vorl/base.h"
#include "vorl/util/encodings.h"
#include "vorl/util/types.h"

/* The longest input line handed to input_line. */
#define MAILCRIB_DECODE_LINE_MAX 8191

/* Kinds of start_part. */
#define MAILCRIB_PART_CONTAINER 0
#define MAILCRIB_PART_BLOCKS 1
#define MAILCRIB_PART_LINES 2

typedef int32_t (*MAILCRIB_input_line_t)(void *passed_context, char *buffer, int32_t *length, da_flags *daflags);
typedef int32_t (*MAILCRIB_start_part_t)(void *passed_context, int32_t part_no, const char *ctype, int32_t ctype_len,
                                         const char *csubtype, int32_t csubtype_len, int32_t kind, int32_t level,
                                         int32_t index);
typedef int32_t (*MAILCRIB_output_header_t)(void *passed_context, const char *field, int32_t field_len,
                                            const char *value, int32_t value_len, const char *mailto,
                                            int32_t mailto_len, int32_t more);
typedef int32_t (*MAILCRIB_output_line_t)(void *passed_context, const char *text, int32_t length, da_flags daflags);
typedef int32_t (*MAILCRIB_output_block_t)(void *passed_context, const bigvstring *block);

VORL_BEGIN_DECLS

VORL_API int32_t MAILCRIB_message_decode(void *passed_context, int32_t trim_headers, int32_t part_to_get,
                                         MAILCRIB_input_line_t input_line_adr, MAILCRIB_start_part_t start_part_adr,
                                         MAILCRIB_output_header_t output_header_adr,
                                         MAILCRIB_output_line_t output_line_adr,
                                         MAILCRIB_output_block_t output_block_adr);

VORL_END_DECLS

#endif
