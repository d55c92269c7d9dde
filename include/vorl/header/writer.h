/*
 * writer.h - writing a header of the model out as text lines.
 *
 * One engine orders the header types (he_output_order), trims them by a
 * header option record (passes by precedence, MAXIMUM, MAXLINES, CUTLINES,
 * MAXCHARS, GROUP), supplies and adds FILL and ADD texts (with "&/name/"
 * and "&/name:default/" substitutions: a digit names the record's
 * substitution value, a label the first line of that type, any other name
 * a tailor option), relabels, joins lines (EUDORA), folds at the line
 * length and hands every output line to one of three outputs: a line
 * callback, a chain of text nodes, or PostScript drawing commands.
 *
 * Every output line ends in LF and holds no other CR, LF or NUL; a line
 * that reaches 8192 characters is broken there, nothing is lost.  The
 * writer sets loffs and lsize of the lines it writes; nothing else in the
 * header or the record changes.
 *
 * Every routine returns 9 when done, or the first reply value of 128 or
 * more a line output gave (what was written stays written).
 */
#ifndef VORL_HEADER_WRITER_H
#define VORL_HEADER_WRITER_H

#include "vorl/header/model.h"
#include "vorl/header/options.h"
#include "vorl/md.h"

/* A line writer: receives one output line (ending in LF) and the flags
 * value 0; a result of 128 or more stops the writing with that value. */
typedef rp_replyval (*he_write_line_routine)(void *hcontext1, const bigvstring *line, da_flags flags);

VORL_BEGIN_DECLS

/* Through the callback, no decoding, no emphasis.  The enqueue engine
 * passes 80, 20 and 0 for the three numbers. */
VORL_API rp_replyval he_write_aligned_header(he_line_buffer **first, int line_length, int line_increment,
                                             int label_alignment, he_header_options *he_options,
                                             void *hcontext1, he_write_line_routine he_write_line);
/* Into a chain of bigvstringl nodes, one per output line (link set, prev
 * not); both pointers start null; the caller owns the chain. */
VORL_API rp_replyval he_write_trimmed_header(he_line_buffer **first, int line_length, int line_increment,
                                             int label_alignment, he_header_options *he_options,
                                             bigvstringl **current_first, bigvstringl **current_last);
/* For display: encoded words decoded into the two sets, increment a
 * quarter of line_length, labels and values wrapped in the six strings by
 * the types' EMPHASIS. */
VORL_API rp_replyval he_write_decoded_header(he_line_buffer **first, int line_length,
                                             he_header_options *he_options, const vstring *bold_on,
                                             const vstring *bold_off, const vstring *underline_on,
                                             const vstring *underline_off, const vstring *reverse_on,
                                             const vstring *reverse_off, const vstring *charset_name_1,
                                             const vstring *charset_name_2, void *hcontext1,
                                             he_write_line_routine he_write_line);
/* PostScript drawing commands through the callback; *y moves down by
 * *size times *spacing per line drawn; lines past page_length dropped. */
VORL_API rp_replyval he_header_trimmed_to_ps(he_line_buffer **first, he_header_options *he_options,
                                             const double *size, const double *spacing, double *x, double *y,
                                             int line_length, int page_length, void *hcontext1,
                                             he_write_line_routine ps_write_line);
/* Feeds the text of every line of types 0 to 504 (type by type, in list
 * order, ltext only) followed by CR LF to md; 32 when any line was fed,
 * else 9. */
VORL_API rp_replyval he_header_to_md(he_line_buffer **header, md_type *md);

VORL_END_DECLS

#endif
