// sy_routines.h - the string and list routines that the operators and the
// built-in functions of the expression language share: joining chains,
// turning values into strings and lists, equality, ordering, containment
// and wildcard matching.
//
// A string operand is its first bigvstringl piece (null for the empty
// string) and its total length; pieces hold 0 to 8192 characters.  A list
// operand is its first element node, one element per node.  Comparator
// codes are those of sy_comparators: 1 exact bytes, 2 ASCII letters folded
// to lower case; any other code finds nothing.  Positions count from 1 and
// 0 means not found.
//
// Diagnostics: seq and srank answer -2 when a chain ends before its stated
// length (callers report "Internal error: String length incorrect");
// swild and lwild answer -1 for a pattern that cannot be used.
//
// Cost: sy_swild_match gives the answers of a greedy backtracking matcher
// but never backtracks without bound: a pattern of literals, one-character
// wildcards, sets and globs is matched stretch by stretch in linear time;
// any other pattern without back references goes to the base matcher,
// polynomial in pattern and target lengths; with back references it gives
// up (no match) after SY_SWILD_STEP_BUDGET steps.
#ifndef VORL_SIEVE_SY_ROUTINES_H
#define VORL_SIEVE_SY_ROUTINES_H

#include "vorl/sieve/expr.h"
#include "vorl/util/wild.h"

// Characters a piece may hold after joining, so that a NUL still fits.
#define SY_JOIN_PIECE 8191

// Quote word of the wildcard compiler for swild and lwild: '/' quotes, and
// '?' matches one character beside '%'.
#define SY_SWILD_QUOTE 303

// Matching steps allowed for a pattern with back references.
#define SY_SWILD_STEP_BUDGET 1000000

VORL_BEGIN_DECLS

// Appends src (its first piece only unless mult) to dst, adding to
// *dlength; slength is src's total.  copy leaves src alone, else its nodes
// move and, with one piece moved, *src is left at the rest of its chain.
// False, with both chains usable and unchanged in content, when the total
// would pass sy_maxstringsize; true at once when *src is null.
boolean stringcat(bigvstringl **dst, bigvstringl **src, int32_t *dlength, int32_t slength,
                  boolean copy, boolean mult);

// Turns the value in place into a string value (integers in decimal, reals
// with 8 significant digits, sets as their members in code order, lists as
// their element texts joined); strings are left alone.
void sy_ntos(sy_value *v);

// String equality: eq when equal, !eq when they differ, -2 for a short chain.
int32_t seq(const bigvstringl *s, const bigvstringl *t, int32_t slength, int32_t tlength, int32_t eq);

// List equality, same answers as seq (lists carry no stated length).
int32_t leq(const bigvstringl *s, const bigvstringl *t, int32_t eq);

// Position in src of the first element equal to a pattern element (pattern
// elements tried in order); 0 when none.
int32_t lis(const bigvstringl *src, const bigvstringl *pat);

// String ordering by unsigned bytes: -1, 0 or 1; -2 for a short chain.
int32_t srank(const bigvstringl *s, const bigvstringl *t, int32_t slength, int32_t tlength);

// List ordering, element by element: -1, 0 or 1.
int32_t lrank(const bigvstringl *s, const bigvstringl *t);

// Position in src of the first element containing a pattern element
// (pattern elements tried in order); an empty pattern element gives 1.
int32_t lfind(const bigvstringl *src, const bigvstringl *pat, int32_t comparator);

// Position of the first occurrence of pat in src; an empty pattern gives 1.
int32_t sfind(const bigvstringl *src, const bigvstringl *pat, int32_t srclength, int32_t patlength,
              int32_t comparator);

// Whether src (length j) matches the wildcard pattern pat (length i): 1 or
// 0, -1 when the pattern cannot be used.  pat's pieces are joined into its
// first piece, and with comparator 2 src is folded to lower case, in place.
int32_t swild(bigvstringl *src, bigvstringl *pat, int32_t j, int32_t i, int32_t comparator);

// Position in src of the first element matching a pattern element (pattern
// elements tried in order), 0 when none, -1 when a pattern cannot be used.
// With comparator 2 the elements of src are folded in place.
int32_t lwild(bigvstringl *src, const bigvstringl *pat, int32_t comparator);

// Whether the chain target of total length length matches elements lpstart
// to lpfinish of lpattern, whose elements are numbered from l1 (U1 the upper
// bound; callers pass 1 and 252).  Kinds other than characters, -1 to -4
// match nothing here.
boolean sy_swild_match(int32_t l1, int32_t U1, const match_wild_element *lpattern, int32_t lpstart,
                       int32_t lpfinish, const bigvstringl *target, int32_t length);

VORL_END_DECLS

#endif
