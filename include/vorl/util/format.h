/*
 * format.h - the bounded formatter and its wrappers.
 *
 * vstrprintf writes a format string and its arguments into a buffer of
 * maxlen bytes.  It never writes past the buffer, always ends what it wrote
 * with a NUL (so at most maxlen - 1 characters), and returns the number of
 * characters written, or -1 when the text was cut or the call was refused
 * (negative or zero maxlen, null buffer, null format).  outlen, when not
 * null, receives the number of characters actually written in every case
 * (0 when refused).  errno is left as it was found.
 *
 * A directive is "%", an optional "-" (pad on the right), an optional "0"
 * (pad with zeros; zeros go before a minus sign, so -42 at width 5 is
 * "00-42"), a decimal width, an optional "l" and the conversion:
 *
 *   d        int in decimal ("ld": long)
 *   u x X o  unsigned int in decimal, hexadecimal (lower, upper), octal
 *            ("lu" ... : unsigned long); no prefix
 *   c        the low byte of an int
 *   s        a NUL-terminated text; an empty text writes nothing, not even
 *            padding
 *   .*s      an int length and a pointer: that many bytes, NULs included;
 *            a length of 0 or less writes nothing, not even padding
 *   v        a pointer to a counted string (any record that begins with a
 *            32-bit length followed by the text); an empty one is padded
 *   m        no argument: the system's text for errno, or the number when
 *            the system has none
 *   f        a double, fixed-point with six decimals
 *   n        a pointer argument that is consumed; nothing is stored
 *   %        a single "%"
 *
 * A null pointer for "s", "v" or ".*s" stands for the text "(null)" (for
 * ".*s" cut to the given length).  A directive cut short by the end of the
 * format is dropped; any other conversion character comes out as it stands,
 * together with the character before it ("%q" gives "%q", "%5q" gives "5q").
 * Format strings are the program's own, never outside input.
 *
 * The variadic routines carry no printf format attribute: "%v" is not a
 * directive the compiler knows.
 */
#ifndef VORL_UTIL_FORMAT_H
#define VORL_UTIL_FORMAT_H

#include <stdarg.h>

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API int vstrprintf(char *str, int maxlen, int *outlen, const char *fmt, va_list va);

/* Into a buffer of maxlen bytes, without and with the length out. */
VORL_API int strprintf(char *str, int maxlen, const char *fmt, ...);
VORL_API int strlprintf(char *str, int maxlen, int *outlen, const char *fmt, ...);

/* Formats at str + *offset into the remaining maxlen - *offset bytes and
 * adds the characters written to *offset, so that successive calls build one
 * text.  A null offset, or one outside 0..maxlen, is refused (-1). */
VORL_API int strlcatf(char *str, int maxlen, int *offset, const char *fmt, ...);

/* Formats at *dst into maxlen bytes and advances *dst by the characters
 * written.  A null dst is refused (-1). */
VORL_API int straprintf(char **dst, int maxlen, const char *fmt, ...);

/* Fills a vstring: its whole 254-byte body is the buffer, so it may hold up
 * to 253 characters; the length word receives the characters written. */
VORL_API int strvprintf(vstring *s, const char *fmt, ...);

/* Appends to a vstring: formats behind its text into 254 minus its length
 * bytes and adds the characters written to its length.  A length outside
 * 0..254 is refused (-1) and the string left alone. */
VORL_API int strvcatf(vstring *s, const char *fmt, ...);

/* Fills a bigvstring through its whole 8,194-byte body (up to 8,193
 * characters). */
VORL_API int strbigvprintf(bigvstring *s, const char *fmt, ...);

VORL_END_DECLS

#endif
