/*
 * multi.h - fixed-length unsigned multi-precision integers.
 *
 * A number is an array of 32-bit digits, least significant digit first,
 * with a digit count that every call receives explicitly; all numbers of
 * one operation have that count.  A number has at most MULTI_MAX_DIGITS
 * digits (512 bits); the dividend of multi_div, and the numbers a caller
 * builds and reads for it, at most MULTI_MAX_DIVIDEND_DIGITS.  Results are
 * truncated to the digit count unless a carry or borrow is returned.  The
 * caller owns every array; nothing here allocates or keeps state.  A result
 * may be the same array as an operand.
 *
 * Digit counts beyond what a number holds are refused: multi_mult takes at
 * most 16 digits, multi_div a dividend of at most 32 and a divisor of at
 * most 16, every other routine at most 32.  A refused call (or a count below
 * 1) changes nothing and returns 0 (false for the tests, nothing appended
 * by the writers).
 *
 * Text: multi_getnum reads an unsigned decimal number or the radix form
 * base%digits (bases 2 to 36, repeatable, "_" ignored between digits);
 * multi_catinteger writes a number in a base from 2 to 36 (lower-case
 * letters, a "0" in front when the first character is a letter).
 */
#ifndef VORL_MULTI_H
#define VORL_MULTI_H

#include "vorl/util/types.h"

typedef uint32_t MULTI_DIGIT;
typedef uint16_t MULTI_HALF_DIGIT;

#define MULTI_DIGIT_BITS 32
#define MULTI_MAX_DIGIT 0xFFFFFFFFu
#define MULTI_MAX_DIGITS 16
#define MULTI_MAX_DIVIDEND_DIGITS 32

VORL_BEGIN_DECLS

/* a = b; a = 0; a = the single digit b. */
VORL_API void multi_assign(MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t digits);
VORL_API void multi_assignzero(MULTI_DIGIT *a, int32_t digits);
VORL_API void multi_assigndigit(MULTI_DIGIT *a, MULTI_DIGIT b, int32_t digits);

/* a = b + c, returning the carry out (0 or 1). */
VORL_API MULTI_DIGIT multi_add(MULTI_DIGIT *a, const MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits);
VORL_API MULTI_DIGIT multi_adddigit(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c, int32_t digits);

/* a = b - c, returning the borrow out (0 or 1). */
VORL_API MULTI_DIGIT multi_sub(MULTI_DIGIT *a, const MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits);
VORL_API MULTI_DIGIT multi_subdigit(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c, int32_t digits);

/* a = b x c, kept to the digit count (the high part is dropped). */
VORL_API void multi_mult(MULTI_DIGIT *a, const MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits);
VORL_API void multi_multdigit(MULTI_DIGIT *a, const MULTI_DIGIT *b, MULTI_DIGIT c, int32_t digits);

/* a = c div d (cDigits digits), b = c mod d (dDigits digits).  A zero
 * divisor leaves a and b as they were. */
VORL_API void multi_div(MULTI_DIGIT *a, MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t cDigits,
                        const MULTI_DIGIT *d, int32_t dDigits);
/* a = c div the digit d, *b = c mod d; nothing for d = 0. */
VORL_API void multi_divdigit(MULTI_DIGIT *a, MULTI_DIGIT *b, const MULTI_DIGIT *c, int32_t digits,
                             MULTI_DIGIT d);

/* -1, 0 or 1 as a is below, equal to or above b (the single digit b). */
VORL_API int32_t multi_cmp(const MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t digits);
VORL_API int32_t multi_cmpdigit(const MULTI_DIGIT *a, MULTI_DIGIT b, int32_t digits);

/* True when a is 0. */
VORL_API boolean multi_zero(const MULTI_DIGIT *a, int32_t digits);
/* The number of significant digits, 0 for zero. */
VORL_API int32_t multi_digits(const MULTI_DIGIT *a, int32_t digits);

/* a = b shifted left (right) by c bits, c below 32; returns the bits
 * shifted out, in its low (high) bits.  A shift of 32 or more does nothing
 * and returns 0. */
VORL_API MULTI_DIGIT multi_lshift(MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t c, int32_t digits);
VORL_API MULTI_DIGIT multi_rshift(MULTI_DIGIT *a, const MULTI_DIGIT *b, int32_t c, int32_t digits);

/* The number of significant bits of one digit, 0 to 32. */
VORL_API int32_t multi_digitbits(MULTI_DIGIT a);

/* Reads an unsigned number from the 1-based position *ptr of line, after
 * blanks, into val (digits digits).  It ends at a character that is no
 * digit of the current base nor "_"; "%" after a number makes that number
 * (2 to 36) the base of what follows.  True when the ending character is in
 * terms or the line is exhausted; *ptr is then just past that character.
 * False when nothing remains at *ptr, on a bad base, when the value no
 * longer fits (val unchanged) and when the ending character is not in terms
 * (val stored).  terms may be null (no terminators). */
VORL_API boolean multi_getnum(const vstring *line, int32_t *ptr, MULTI_DIGIT *val, int32_t digits,
                              const charset *terms);

/* Appends x in base (outside 2 to 36: 10), cut silently at the string's
 * capacity; x is left unchanged. */
VORL_API void multi_catinteger(vstring *outputstring, const MULTI_DIGIT *x, int32_t digits, int32_t base);
VORL_API void multi_bigcatinteger(bigvstring *outputstring, const MULTI_DIGIT *x, int32_t digits,
                                  int32_t base);

/* p as a pointer to digits, for callers that hold numbers as untyped memory. */
VORL_API MULTI_DIGIT *multi_pointer_to_multi(void *p);

VORL_END_DECLS

#endif
