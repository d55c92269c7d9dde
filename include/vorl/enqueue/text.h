/*
 * text.h - taking in the text of a submitted message and reading it back.
 *
 * After its recipients the caller hands over the message text: header
 * lines, an empty line and the body, in pieces that may start or end
 * anywhere in a line.  The text is cut into lines of at most 8190
 * characters; NUL and CR bytes are dropped.  Header lines go into the
 * header model of the temporary being written, body lines into its chunk
 * list in memory and, once the body passes MAX_INTERNAL_BLOCKS, into a
 * scratch file of its own (VORL_SCRATCH, kept open for later messages of
 * the context and emptied on each spill).  The header, body and line
 * counts on which the size limits rest are kept on the context.
 *
 *   mmc_wtxt (context, text, flags), mmc_bigwtxt (context, text, flags):
 *     adds a piece of text (flags accepted, no effect); the result of the
 *     last line stored, 9 when the piece completed none.
 *   mmci_bigwtxt (context, line, flags): mmc_bigwtxt as a line writer of
 *     the header writer and of the converter.
 *   mmc_wall (context, reader context, read_line): first completes a line
 *     left by the piece calls, then pulls lines from read_line until it
 *     answers 128 or more; 9 when it ended with 139, else the value that
 *     ended it (or the first bad value of storing a line).
 *   mmc_output_line (context, bytes, length, flags): classifies and stores
 *     one line (flags 0) or a piece of one (flags 1: no line break
 *     follows); a final line feed is part of a complete line.
 *   mmc_reset_line (context): rewinds the temporary being read; 9.
 *   mmc_read_line (context, line, flags): copies the next stored line
 *     (flags 1: the line goes on in the next one); 139 at the end.
 *   mmc_get_line (context, &line, flags): the same without a copy: *line
 *     points into the chunk list, or at the context's mm_line_buffer for
 *     a line of the scratch file; valid until the next call.
 *   mmc_wreason (context, when, why): appends a reason pair; 9.
 * Each mm_ form works on mm_context_default; mmci_reset_line and
 * mmci_read_line are the reader callbacks of the converter and the
 * message analysis (reader context: the submission context).
 *
 * Diagnostics: 169 "cannot write to internal buffer" when memory for a
 * chunk runs out, 169 "cannot open temporary message file" (with the two
 * system values) when the scratch file cannot be made; a failed write to
 * the scratch file keeps its error number in os_val1 of the context's
 * reply and sets mm_output_error.  Each of the three also marks the
 * message as incomplete (mm_intake_failed) until the next message starts.
 * Past a size limit (mm_pastlimit) the rest of the text is accepted and
 * discarded.  Debug lines at the context's debug level.
 */
#ifndef VORL_ENQUEUE_TEXT_H
#define VORL_ENQUEUE_TEXT_H

#include "vorl/base.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/types.h"

/* The longest line the piece calls assemble before they hand it on. */
#define MM_TEXT_LINE_MAX 8190

VORL_BEGIN_DECLS

VORL_API rp_replyval mmc_wtxt(struct mm_context *context, const vstring *text, da_flags flags);
VORL_API rp_replyval mm_wtxt(const vstring *text, da_flags flags);
VORL_API rp_replyval mmc_bigwtxt(struct mm_context *context, const bigvstring *text, da_flags flags);
VORL_API rp_replyval mm_bigwtxt(const bigvstring *text, da_flags flags);
VORL_API rp_replyval mmci_bigwtxt(void *context, const bigvstring *text, da_flags flags);

VORL_API rp_replyval mmc_wall(struct mm_context *context, void *reader_context, he_read_line_routine read_line);
VORL_API rp_replyval mm_wall(void *reader_context, he_read_line_routine read_line);

VORL_API rp_replyval mmc_output_line(struct mm_context *context, const char *bytes, int32_t length,
                                     da_flags flags);
VORL_API rp_replyval mm_output_line(const char *bytes, int32_t length, da_flags flags);

VORL_API rp_replyval mmc_reset_line(struct mm_context *context);
VORL_API rp_replyval mmci_reset_line(void *context);
VORL_API rp_replyval mmc_read_line(struct mm_context *context, bigvstring *line, da_flags *flags);
VORL_API rp_replyval mmci_read_line(void *context, bigvstring *line, da_flags *flags);
VORL_API rp_replyval mmc_get_line(struct mm_context *context, bigvstring **line, da_flags *flags);

VORL_API rp_replyval mmc_wreason(struct mm_context *context, const vstring *when, const bigvstring *why);
VORL_API rp_replyval mm_wreason(const vstring *when, const bigvstring *why);

VORL_END_DECLS

#endif
