/*
 * scan.h - blanks, comments, prefixes and the scanners of counted strings.
 *
 * White space here is the blank and the horizontal tab only.  Positions are
 * 1-based indexes into the caller's string; after a scan the position stands
 * just past the character that ended the item (a terminator is consumed), or
 * at length + 1 when the string ended.  A position below 1 is read as 1.
 * Terminators are passed as a charset; a null set has no members.
 *
 * Comments follow RFC 822: parenthesised text, nesting; a double quote
 * outside comments opens or closes a quoted string, inside which parentheses
 * are ordinary; a backslash makes the next character ordinary.
 *
 * Long texts are a bigvstring continued by a chain of bigvstringl nodes.  A
 * long-text result is written the same way: its first 8,192 characters into
 * the result string, the rest into a new chain taken from the free list; the
 * chain the result pointer held before is given back.  Input and output may
 * be the same text and chain.
 */
#ifndef VORL_UTIL_SCAN_H
#define VORL_UTIL_SCAN_H

#include "vorl/util/types.h"

/* Option bits of the position word of getnum. */
#define GETNUM_NO_SIGN 256
#define GETNUM_NO_RADIX 512

VORL_BEGIN_DECLS

/* vs2 := vs1 without leading and trailing white space, inner runs of white
 * space turned into one blank.  vs1 and vs2 may be the same string. */
VORL_API void compress_blanks(const vstring *vs1, vstring *vs2);
VORL_API void bigcompress_blanks(const bigvstring *vs1, bigvstring *vs2);
/* The same over the long text vs1 + vo1, runs collapsing across nodes. */
VORL_API void bigcompress_blanks_over(const bigvstring *vs1, const bigvstringl *vo1,
                                      bigvstring *vs2, bigvstringl **vo2);

/* Removes trailing white space only. */
VORL_API void trim_blanks(vstring *vs1);
VORL_API void bigtrim_blanks(bigvstring *vs1);
VORL_API void hugetrim_blanks(hugevstring *vs1);

/* vs2 := vs1 without its comments; everything outside comments is kept as
 * it was (quoted strings, escapes, unbalanced closing parentheses).  vs1 and
 * vs2 may be the same string. */
VORL_API void compress_comments(const vstring *vs1, vstring *vs2);
/* The same over a long text, written as a long text. */
VORL_API void bigcompress_comments(const bigvstring *vs1, const bigvstringl *vo1,
                                   bigvstring *vs2, bigvstringl **vo2);
/* Splits vs1 into its text outside comments (vs2) and the text of its
 * comments (vs5): nested parentheses are kept, the outermost pairs are not,
 * separate comments are joined by one blank, and one ")" is added for each
 * inner level still open at the end.  The comment text is stored first, so
 * a call naming one string for all three leaves the outside text in it. */
VORL_API void extract_comments(const vstring *vs1, vstring *vs2, vstring *vs5);
VORL_API void bigextract_comments(const bigvstring *vs1, bigvstring *vs2, bigvstring *vs5);

/* True when the len characters of cmdbuf from position start equal the
 * first len bytes of cmd without regard to case; false when start is below
 * 1 or fewer than len characters remain. */
VORL_API boolean prfix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t start);
VORL_API boolean bigprfix2(const char *cmd, int32_t len, const bigvstring *cmdbuf, int32_t start);
/* True when the len characters of cmdbuf ending at position finish equal
 * cmd without regard to case; false when finish is below 1 or below len or
 * beyond the length. */
VORL_API boolean sufix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t finish);

/* Advances *pos over white space, to length + 1 at the latest; true when a
 * character remains at *pos. */
VORL_API boolean skipwhitespace(const vstring *line, int32_t *pos);
VORL_API boolean bigskipwhitespace(const bigvstring *line, int32_t *pos);

/* Reads a signed integer after white space: signs, "_" between digits and
 * the radix form base%digits (bases 2 to 36, a negative base used with its
 * sign, repeatable).  The low 8 bits of *ptr are the position; bit value
 * 256 forbids signs, 512 the radix form.  False when nothing remains, on a
 * bad base, on overflow (*val unchanged), and when the character ending the
 * number is not in terms and the string did not end (*val stored). */
VORL_API boolean getnum(const vstring *line, int32_t *ptr, int32_t *val, const charset *terms);
/* The terminator set holding the bytes of the NUL-terminated text. */
VORL_API charset scan_terms(const char *chars);
/* Reads a real number (signs, digits with "_", a fraction, an exponent after
 * e, d or q in either case) keeping at most eight significant digits; false
 * outside the range of a single-precision real and when the ending
 * character is not in terms and the string did not end. */
VORL_API boolean getreal(const vstring *line, int32_t *ptr, double *val, const charset *terms);
/* val := the characters after white space up to a terminator (consumed, not
 * copied) or the end of the string, cut at 252. */
VORL_API void vorl_getstr(const vstring *line, int32_t *ptr, vstring *val, const charset *terms);

/* Decodes the UTF-8 sequence at 1-based position *pos of the buffer and
 * advances *pos past it.  -1: *pos is outside the buffer (unchanged); -2: a
 * lead byte 128 to 191 and -3: 254 or 255 (*pos advanced by one); -4: the
 * sequence runs past the end (*pos advanced past the lead byte). */
VORL_API int32_t util_getutf8(const char *instradr, int32_t instrlength, int32_t *pos);

VORL_END_DECLS

#endif
