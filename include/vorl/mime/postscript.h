/*
 * postscript.h - one labelled line of text as PostScript program text.
 *
 * vstring_to_ps writes four lines through write_line, each ending in a
 * line feed:
 *
 *   (TEXT)
 *   /SHOW_TAG where
 *   {pop SHOW_TAG}
 *   {/Courier findfont S scalefont /Courier-Bold findfont S scalefont exch
 *    dup setfont X Y moveto (LABEL  ) show exch dup setfont 3 -1 roll show
 *    pop pop} ifelse                                  (one line)
 *
 * A document that defines the procedure SHOW_TAG gets the text on the
 * operand stack; otherwise the label is shown in Courier and the text after
 * it in Courier-Bold, both at size S, from (X, Y).  In TEXT and LABEL the
 * characters "(", ")" and "\" are preceded by a backslash.  Characters of
 * the tag other than letters, digits, "-", "_" and "." are written as "_",
 * so the tag can only ever name a procedure.  Every line, with its line
 * feed, fits the 252 characters of a vstring: the text, the label and the
 * tag are cut (before escaping) to what fits, so each line stays complete.
 * The numbers are written with 6 significant digits, plain up to 6 integer
 * digits, exponents in steps of 3.  When line 4 is built, *y is lowered by
 * *size x *spacing for the caller's next line.
 *
 * Result 9, or the first result of write_line of 128 or above (the lines
 * before it stay written).
 */
#ifndef VORL_MIME_POSTSCRIPT_H
#define VORL_MIME_POSTSCRIPT_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

typedef rp_replyval (*ps_write_line_routine)(void *icontext1, const vstring *line);

VORL_API rp_replyval vstring_to_ps(const vstring *vs, const char *lab, int32_t lablen, const char *tag,
                                   int32_t taglen, double *size, double *spacing, double *x, double *y,
                                   void *icontext1, ps_write_line_routine write_line);

VORL_END_DECLS

#endif
