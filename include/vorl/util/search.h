/*
 * search.h - searching and comparing counted strings.
 *
 * Character and substring searches over the counted strings (including a
 * bigvstring continued by a chain of bigvstringl nodes), equality tests,
 * three-way orderings, the mailbox comparison of two addresses and a
 * weighted edit distance.  Everything compares by byte; "without regard to
 * case" means both bytes are folded through convert_to_lowercase, so only
 * ASCII letters fold, and bytes order as unsigned values 0 to 255.
 *
 * Positions are 1-based.  A character search that finds nothing returns
 * the length plus one; a substring search that finds nothing returns 0.
 * Three-way results are -1, 0 and 1, the shorter text first when one is a
 * prefix of the other.  A length word outside 0..capacity is read as cut
 * into that range and a null string pointer as the empty string, so no
 * routine reads outside a body.  Only vindex and vquoteindex change their
 * argument (they write back the plain length when a count is packed in).
 */
#ifndef VORL_UTIL_SEARCH_H
#define VORL_UTIL_SEARCH_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* ---- Character searches ---- */

/* The position of the first ch in vs.  A length word of 256 or more packs
 * a count n = word / 256 of occurrences to pass over; the plain length (the
 * low 8 bits) is written back first.  Each occurrence passed over does not
 * advance the result, so the (n+1)-th occurrence at position p gives p - n;
 * fewer than n+1 occurrences give the plain length + 1. */
VORL_API int32_t vindex(vstring *vs, char ch);

/* The position of the first ch in a bigvstring, or length + 1. */
VORL_API int32_t bigvindex(const bigvstring *vs, char ch);

/* The true position of the (n+1)-th ch outside double-quoted sections,
 * where n = word / 2048 is packed into the length word as for vindex (the
 * low 11 bits are written back); n of 252 or more asks for the last one.
 * A double quote that is not ch opens a section that the next double quote
 * closes; inside it a backslash makes the next character ordinary.  None
 * found gives length + 1. */
VORL_API int32_t vquoteindex(vstring *vs, char ch);

/* The position of the last ch, or length + 1. */
VORL_API int32_t vrindex(const vstring *vs, char ch);
VORL_API int32_t bigvrindex(const bigvstring *vs, char ch);
VORL_API int32_t hugevrindex(const hugevstring *vs, char ch);

/* The address of the last of the first len bytes equal to c, each byte
 * taken as a signed 8-bit value (so bytes 128 to 255 match only a negative
 * c), or null. */
VORL_API char *lstrrchr(const char *pointer, int32_t len, int c);

/* ---- Substring searches (without regard to case, except lstrstr) ---- */

/* The position of the first pat in src starting at or after srcstart (below
 * 1 counts as 1), or 0.  An empty src gives 1 for an empty pat, else 0; an
 * empty pat in a non-empty src gives srcstart cut into 1..length + 1. */
VORL_API int32_t vstringfind(const vstring *src, const vstring *pat, int32_t srcstart);

/* vstringfind with a shortvstring pattern. */
VORL_API int32_t util_strfind(const vstring *src, const shortvstring *pat, int32_t srcstart);

/* Searches the text made of src followed by the texts of the chain from
 * locp1 (null for none; empty nodes are skipped) within srcstart (below 1
 * counts as 1) to min(srcend, total length); a match lies wholly inside
 * the range and may cross nodes.  An empty range gives 1 for an empty pat
 * and 0 otherwise; an empty pat in a non-empty range gives srcstart.  Pass
 * srcend 2147483647 to search everything. */
VORL_API int32_t bigvstringfind(const bigvstring *src, const bigvstringl *locp1, const vstring *pat,
                                int32_t srcstart, int32_t srcend);

/* bigvstringfind with a bigvstring pattern. */
VORL_API int32_t bigvstringbigfind(const bigvstring *src, const bigvstringl *locp1,
                                   const bigvstring *pat, int32_t srcstart, int32_t srcend);

/* Exact search in byte buffers; a negative length means the buffer is
 * NUL-terminated.  The first occurrence, data itself for an empty substr,
 * or null when there is none or dlen < slen.  A null buffer is empty. */
VORL_API char *lstrstr(const char *data, int32_t dlen, const char *substr, int32_t slen);

/* ---- Equality tests ---- */

/* The texts after the first offset1 and offset2 characters are equal
 * without regard to case (an offset beyond the text leaves it empty). */
VORL_API boolean vstringequal(const vstring *vs1, int32_t offset1, const vstring *vs2, int32_t offset2);
VORL_API boolean bigvstringequal(const bigvstring *vs1, int32_t offset1, const bigvstring *vs2,
                                 int32_t offset2);
VORL_API boolean vstringbigequal(const vstring *vs1, int32_t offset1, const bigvstring *vs2,
                                 int32_t offset2);

/* Equality without regard to case with a keyword or an option name. */
VORL_API boolean streq(const vstring *adr, const shortvstring *name);
VORL_API boolean streqopt(const vstring *adr, const optionvstring *name);
VORL_API boolean bigstreq(const bigvstring *adr, int32_t offset, const shortvstring *name);

/* Equality with a NUL-terminated text: streqs and bigstreqs without regard
 * to case, vstreqs exactly.  A null text is empty. */
VORL_API boolean streqs(const vstring *adr, const char *text);
VORL_API boolean bigstreqs(const bigvstring *adr, const char *text);
VORL_API boolean vstreqs(const vstring *vstr, const char *text);

/* Whether two addresses name the same mailbox: equal lengths, the text
 * from the last at sign on equal without regard to case, the local parts
 * before it equal exactly except that "postmaster" matches in any case.
 * Without an at sign the whole texts compare without regard to case. */
VORL_API boolean vaddressequal(const vstring *vs1, const vstring *vs2);

/* Two lists are equal when their first strings are equal (vstringequal)
 * and, with recurse, the rest of both lists are too; a missing node equals
 * a node with an empty string, the same node always equals itself. */
VORL_API boolean vstringlptrequal(const vstringl *vs1, const vstringl *vs2, boolean recurse);

/* The first nodes compared by vaddressequal; a null side is empty. */
VORL_API boolean vaddresslptrequal(const vstringl *vs1, const vstringl *vs2);

/* ---- Orderings (-1, 0, 1) ---- */

VORL_API int32_t vstringrank(const vstring *vs1, const vstring *vs2);
VORL_API int32_t strrank(const vstring *adr, const char *name_body, int32_t name_length);
VORL_API int32_t bigstrrank(const bigvstring *adr, int32_t offset, const vstring *name);

/* comparator & 7: 0 exact, 1 without regard to case, other values compare
 * lengths only; comparator & 8 reverses the order. */
#define BIGVSTRINGRANK_EXACT 0
#define BIGVSTRINGRANK_FOLD 1
#define BIGVSTRINGRANK_REVERSE 8
VORL_API int32_t bigvstringrank(const bigvstring *vs1, const bigvstring *vs2, int32_t comparator);

/* Directions: 1 from the start folded, 2 from the start exact, -1 from the
 * end folded, -2 from the end exact, -3 from the end folded until an at
 * sign has been compared and exact before it; others compare lengths. */
VORL_API int32_t segstringrank(const segstring *ss1, const segstring *ss2, int32_t direction);

/* ---- Distance ---- */

/* Weighted edit distance over the first 80 characters of each text
 * without regard to case: insert or delete 1, replace 2 (0 to 160). */
VORL_API int32_t strdist(const vstring *b, const vstring *a);
VORL_API int32_t bigstrdist(const bigvstring *b, const vstring *a);

VORL_END_DECLS

#endif
