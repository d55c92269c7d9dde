/*
 * xtext.h - xtext (RFC 3461) to and from the display form.
 *
 * xtext writes every byte that may not stand as itself as "+" and two
 * upper-case hexadecimal digits.  Inside the library such values are kept in
 * a display form in which bytes below 32, above 126 and the backslash are
 * written as a backslash and two upper-case hexadecimal digits.  Decoding
 * xtext and encoding the result with a limit of 0 or more gives back the
 * same bytes.
 *
 * Results are built apart and copied at the end, so dst may be src.  A
 * byte's escape is written whole or not at all, so a cut result never ends
 * in half an escape.
 */
#ifndef VORL_UTIL_XTEXT_H
#define VORL_UTIL_XTEXT_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Decodes the xtext src into the display form in dst.  "+" and two
 * hexadecimal digits (either case) give one byte; a non-digit counts as 0.
 * False when an escape was malformed or cut off by the end of src (such an
 * escape writes nothing), or when the result did not fit in dst; dst is
 * written in every case. */
VORL_API boolean decode_xtext(vstring *dst, const vstring *src);
VORL_API boolean bigdecode_xtext(bigvstring *dst, const bigvstring *src);

/* Encodes src as xtext into dst, at most |limit| characters (0 means the
 * capacity, 252; more is cut to it).  With a limit of 0 or more a backslash
 * and two hexadecimal digits in src stand for one byte (the display form);
 * a negative limit takes src byte for byte.
 *
 * Every severity escapes the bytes 127 to 255; the severity chooses the
 * controls and punctuation escaped besides (severity 0, the form of SMTP
 * parameters, is the full xtext rule, so nothing at or below the blank ever
 * goes raw into a command line):
 *   0      0-32 and + < > ( ) { } [ ] " \ = '
 *   1      0-31 but the tab, and + < > ( ) " \ '; a leading "rfc822;" (any
 *          case) is left out
 *   2      0-32 and + \ (; a leading "rfc822;" makes the run severity 3
 *   3      0-32 and + \ ( until the first blank or tab after an at sign
 *          outside quotes, then severity 4 for the rest
 *   4      0-31 but the tab
 *   5      0-31 but the tab, and + < > ( ) [ ] " \ ' % @ ! , . : ;
 *   other  as 3, without the switch
 * (while following the address, a byte after a backslash is not looked at
 * and double quotes open and close a quoted part).
 *
 * The result is the longest run of whole escapes and bytes that fits; it
 * is false when src held a malformed or cut-off backslash escape or when
 * the encoding did not fit in the limit. */
VORL_API boolean encode_xtext(vstring *dst, const vstring *src, int32_t limit, int32_t severity);

/* Append one byte in the display form ("\HH" for bytes below 32, above 126
 * and the backslash).  Nothing is written when the whole form does not fit. */
VORL_API void catquotechar(vstring *st, char c);
VORL_API void catquotechar_(bigvstring *st, char c);

VORL_END_DECLS

#endif
