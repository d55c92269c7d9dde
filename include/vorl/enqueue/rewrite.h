/*
 * rewrite.h - rewriting a header for the destination of a copy.
 *
 * mmc_rewrite_header (context, header, convert_charset, is_message):
 *   rewrites the header in place field by field by its type's rewrite
 *   code: addresses for the destination channel, dates normalised, DSN
 *   recipient fields, content types and dispositions re-formatted,
 *   language tags made canonical, raw 8-bit text as encoded words, and,
 *   with convert_charset, encoded words converted to the character set the
 *   "charset-conversion" mapping names.  A header that is not a message
 *   header (is_message false) keeps its address, date, reference and
 *   trace fields as they are.
 * mm_da_rewrite_header (context, header, is_message): the header callback
 *   of the MIME converter: rewrites and trims the header of a message
 *   enclosed in the body.
 */
#ifndef VORL_ENQUEUE_REWRITE_H
#define VORL_ENQUEUE_REWRITE_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"

VORL_BEGIN_DECLS

VORL_API void mmc_rewrite_header(struct mm_context *context, he_line_buffer **header, boolean convert_charset,
                                 boolean is_message);
VORL_API void mm_da_rewrite_header(void *context, he_line_buffer **header, boolean is_message);

VORL_END_DECLS

#endif
