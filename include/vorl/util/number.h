/*
 * number.h - numbers written into counted strings, and delimited elements.
 *
 * Every routine appends to its output string and cuts silently at its
 * capacity.
 *
 * Integers: a base of -1, 0, 1 or one whose magnitude exceeds 36 is taken
 * as 10 (catunsigned: any base outside 2 to 36); a negative base writes the
 * number in that negative base without a sign.  Digits above 9 are the
 * lower-case letters.  With pad 0, or a field narrower than the digits, a
 * first digit that is a letter gets a "0" in front.  A negative pad
 * right-aligns in |pad| characters with blanks, a positive pad writes the
 * sign and then zeros up to pad characters; wider numbers are written whole.
 *
 * Reals: catreal writes at most n significant digits (1 to 32, else 32; no
 * more than the 17 a double holds), integers of at most i digits plainly
 * (i 0 to 32, else 4), values from 0.1 up to 1 as "0." and their digits,
 * others with an exponent that is a multiple of r (1 to 30, else 1):
 * 1234.5 with n 6, r 3, i 6 is 1.2345E3.  Zero is "0"; NaN and the
 * infinities are "NaN", "Infinity" and "-Infinity".
 *
 * Elements: element numbers count from 0 at the start, -1 is the last.  A
 * routine returns false and appends nothing when the element does not
 * exist.
 */
#ifndef VORL_UTIL_NUMBER_H
#define VORL_UTIL_NUMBER_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API void catinteger(vstring *outputstring, int32_t x, int32_t base, int32_t pad);
VORL_API void bigcatinteger(bigvstring *outputstring, int32_t x, int32_t base, int32_t pad);
/* Formats into a vstring (so at most 252 characters) and appends that. */
VORL_API void hugecatinteger(hugevstring *outputstring, int32_t x, int32_t base, int32_t pad);
VORL_API void catunsigned(vstring *outputstring, uint32_t x, int32_t base, int32_t pad);
VORL_API void bigcatunsigned(bigvstring *outputstring, uint32_t x, int32_t base, int32_t pad);

VORL_API void catreal(vstring *outputstring, const double *xx, int32_t n, int32_t r, int32_t i);
/* Formats into a vstring by catreal and appends that. */
VORL_API void bigcatreal(bigvstring *outputstring, const double *xx, int32_t n, int32_t r, int32_t i);

/* number 0 or more: the low 8 bits give the element, number div 256 how
 * many further elements come with it (joined by their delimiters); below 0:
 * counted from the end. */
VORL_API boolean catelement(vstring *outputstring, int32_t number, char delimiter,
                            const vstring *inputstring);
/* The element number (no further elements) of the long text inputstring +
 * inputover (which may be null); elements 0 and -1 always exist. */
VORL_API boolean catbigelement(vstring *outputstring, int32_t number, char delimiter,
                               const bigvstring *inputstring, const bigvstringl *inputover);
/* As catbigelement, but delimiters inside double-quoted sections do not
 * separate elements; the quotes are part of the element. */
VORL_API boolean catbigquoteelement(vstring *outputstring, int32_t number, char delimiter,
                                    const bigvstring *inputstring,
                                    const bigvstringl *inputover);

VORL_END_DECLS

#endif
