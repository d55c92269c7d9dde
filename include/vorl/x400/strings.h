/*
 * strings.h - X.400 character classes and the two reversible notations of
 * attribute values: the PrintableString escapes ("(a)" for "@", "(035)" for
 * "#") and the brace notation of TeletexString octets ("{233}").
 *
 * The class tables are indexed by octet value.  In is_printablechar_array
 * 2 marks the characters that stand for themselves in the escapes, 1 the
 * two PrintableString characters "(" and ")" that are written escaped, 0
 * every other octet.  The other tables hold 1 for members.
 *
 * All texts are vstrings of at most 252 characters; dst and src are
 * distinct strings.
 */
#ifndef VORL_X400_STRINGS_H
#define VORL_X400_STRINGS_H

#include "vorl/base.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API extern const int is_printablechar_array[256];
VORL_API extern const int is_numericchar_array[256];
VORL_API extern const int is_alphachar_array[256];
VORL_API extern const int is_hexchar_array[256];
VORL_API extern const int is_alphanumericchar_array[256];

/* The character's value in is_printablechar_array: 0, 1 or 2. */
VORL_API int x400_is_printablechar(int c);
VORL_API boolean x400_is_numericchar(int c);
VORL_API boolean x400_is_alphachar(int c);
VORL_API boolean x400_is_hexchar(int c);
VORL_API boolean x400_is_alphanumericchar(int c);

/* True when every character is a member (true for the empty text). */
VORL_API boolean x400_is_printablestring(const vstring *s);
VORL_API boolean x400_is_numericstring(const vstring *s);
VORL_API boolean x400_is_alphastring(const vstring *s);
VORL_API boolean x400_is_hexstring(const vstring *s);
VORL_API boolean x400_is_alphanumericstring(const vstring *s);

/* A label of letters, "-" and digits 1-9, then "(", digits, ")" and the end. */
VORL_API boolean x400_is_labelledinteger(const vstring *s);

/* dst := the escape form of src.  1: complete; 0: the text did not fit and
 * dst holds the escapes of a leading part, every escape whole; -1: octets
 * from 128 up were dropped (or both). */
VORL_API int x400_ascii_to_printablestring(vstring *dst, const vstring *src);

/* dst := src with its escapes decoded.  On a bad escape dst is a copy of
 * src and the result false; an escape left open at the end gives false
 * with what was decoded so far. */
VORL_API boolean x400_printablestring_to_ascii(vstring *dst, const vstring *src);

/* Flag bits of x400_teletexstring_to_ascii. */
#define X400_TELETEX_REPLACE 1
#define X400_TELETEX_CANCEL 2

/* The brace notation of the octets of src, replacing dst (flag 1) or
 * appended to it.  False when an octet did not fit (the text written ends
 * outside a group), or, with flag 2, when dst (less its last character
 * when appending) already decodes to src ignoring case. */
VORL_API boolean x400_teletexstring_to_ascii(vstring *dst, const vstring *src, int32_t flags);

/* dst := the octets of the brace notation of src from 1-based position
 * src_start.  On a bad group dst is that part of src and the result
 * false; an unclosed group gives false with the octets so far. */
VORL_API boolean x400_ascii_to_teletexstring(vstring *dst, const vstring *src, int32_t src_start);

VORL_END_DECLS

#endif
