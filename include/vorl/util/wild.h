/*
 * wild.h - wildcard patterns: the pattern language, compiling and matching.
 *
 * A pattern text is compiled by build_wild_pattern into an array of
 * match_wild_element; pattern_match_wild matches a range of compiled
 * elements against a whole target range, backtracking over an explicit
 * stack, and can hand back the texts that the saving wildcards matched.
 * match_wild and bigmatch_wild compile and match in one call.
 *
 * The language, with Q the quote character:
 *   *  any run (saved)          %  any one character (saved)
 *   ?  any one character with the '?' flag (MATCH_WILD_QUESTION), else literal
 *   Q  followed by modifiers and an element:
 *        @ do not save   ^ save   _ lazy glob   E/e exact glob
 *        digits n        back-reference to the text of wildcard n (from 0)
 *        *  glob of the selected type (greedy, lazy, exact)    %  one character
 *        [set]           a set: \ quotes, a-b ranges, leading - from code 0,
 *                        trailing - to code 255; not folded with ignore_case
 *        a A b d h x o s t (and upper-case forms)  a fixed character class
 *        after a set or class: * a glob over it, % (or ? with the flag) one
 *        <a.b.c.d/k>     IPv4 address, k low-order bits ignored
 *        (a.b.c.d/n)     IPv4 address, n-bit prefix
 *        {x:y::z/n}      IPv6 address (RFC 4291 text), n-bit prefix
 *        any other character (Q included): that character literally
 * A pattern text that ends inside a construct keeps what was built; an
 * address byte, group or bit count still being typed there is not stored.
 *
 * Matching always covers the whole target range.  With ignore_case the
 * target is folded to lower case (convert_to_lowercase) and literals were
 * folded when compiled; saved pieces come from the unfolded target.
 * Address elements that give back characters on backtracking have the
 * shortened text tested as an address again; a back-reference through an
 * address element must stand in full and pass the element's address test.
 *
 * Safety: positions outside the target range are never read.  Nothing is
 * allocated for an ordinary match; more than 252 wildcards in the matched
 * range grow the backtracking stack on the heap (a match that cannot get the
 * memory fails).
 *
 * Cost: a pattern with two or more wildcards that can take several lengths
 * (globs of every kind and address elements) records, once the match has
 * done more work than a few times the pattern and target lengths (most
 * matches end before), the (element, start) states known to fail, in a
 * table of one bit per wildcard and target position (held in the call up
 * to 8192 bits, on the heap beyond), and never searches a failed state
 * again; a glob does not even try the lengths that reach a failed state.
 * Without back-references every state's outcome is fixed, so a match costs
 * at most in proportion to the pattern length times the target length, with
 * the result and saved pieces of the plain search.  (An address element
 * whose text reads differently from every start, such as a long run of
 * distinct IPv6 groups, also pays for reading that text from each start.)
 * With back-references only the states no later reference depends on are
 * recorded, and the match has a fixed budget of MATCH_WILD_STEP_BUDGET
 * steps (elements tried, texts changed, characters scanned): a match that
 * spends it ends as no match.  The same budget bounds a match whose table
 * cannot be had.  Within the budget the result is that of the plain search.
 *
 * Trace: when PATTERN_MATCH_WILD_DEBUG begins with "1" (read once, at the
 * first match of the process) each step writes a line through
 * debug_write_line.
 */
#ifndef VORL_UTIL_WILD_H
#define VORL_UTIL_WILD_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Element kinds, kept in ch; 0 to 255 in ch is a literal character. */
enum match_wild_kind {
    match_char = -1,   /* any one character */
    match_glob = -2,   /* any run, longest first */
    match_cchar = -3,  /* one character of cset */
    match_cglob = -4,  /* a run of characters of cset, longest first */
    match_ipv4 = -5,   /* an IPv4 address under ip4mask equal to ip4addr */
    match_sglob = -6,  /* any run, shortest first */
    match_csglob = -7, /* a run of characters of cset, shortest first */
    match_eglob = -8,  /* up to the first occurrence of the next literal */
    match_ipv6 = -9    /* an IPv6 address under ip6mask equal to ip6addr */
};

typedef struct match_wild_element {
    int32_t ch;     /* a literal 0..255, or a match_wild_kind */
    uint16_t back;  /* 0, or n + 1: must match the text of wildcard n again */
    uint16_t save;  /* 1 when the matched text is handed back */
    union {
        charset cset;                                      /* sets and classes */
        struct { int32_t req; int32_t reps; };             /* match_glob */
        struct { uint16_t ip4addr[2]; uint16_t ip4mask[2]; }; /* high half first */
        struct { uint16_t ip6addr[8]; uint16_t ip6mask[8]; }; /* first group first */
    } un;
} match_wild_element;

#define MATCH_WILD_PATTERN_SIZE 252

/* The steps a match whose pattern has back-references may take before it
 * ends as no match (see Cost above); a build setting, overridden by defining
 * it when the library is compiled.  A million steps take a few milliseconds
 * and leave room for every pattern of ordinary use. */
#ifndef MATCH_WILD_STEP_BUDGET
#define MATCH_WILD_STEP_BUDGET 1000000
#endif

typedef struct match_wild_pattern {
    int32_t length;
    match_wild_element body[MATCH_WILD_PATTERN_SIZE];
} match_wild_pattern;

/* Flag of the compiler's quote word (bits 0 to 7 the quote character):
 * '?' is a one-character wildcard.  A negative quote word means no quote
 * character and no flags. */
#define MATCH_WILD_QUESTION 256

/* Compiles patstr[0..patstrlen) into lpat behind the *lpposition elements
 * already there (element n of the array at lpat[n - 1]); *lpposition ends as
 * the total count.  ignore_case stores literals folded to lower case.
 * False only when the pattern needs more than lplength elements: then
 * *lpposition is lplength + 1 and the elements compiled so far stay.  Any
 * text compiles.  Each glob of kind match_glob gets in req and reps the
 * literal most often required after it in this pattern (-1 and 0 if none). */
VORL_API boolean build_wild_pattern(const char *patstr, int32_t patstrlen,
                                    match_wild_element *lpat, int32_t *lpposition,
                                    int32_t lplength, boolean ignore_case, int32_t quote);

/* Matches elements lpstart..lpfinish (1-based, inclusive) against target
 * positions toffset + 1 .. toffset + llength (1-based: position t is
 * ltar[t - 1]).  ltar is the text compared (the folded copy when matching
 * without regard to case), tar the unfolded target the saved pieces are
 * taken from (positions alike).  *wild_array is set to null on entry; with
 * save_wild and a match it receives one vstringl node per saving wildcard,
 * in pattern order (at most 252 characters each), which the caller frees
 * with dispose_vstringl_list.  A negative toffset or lpstart below 1 never
 * matches; a negative llength is an empty range. */
VORL_API boolean pattern_match_wild(const match_wild_element *lpat, int32_t lpstart,
                                    int32_t lpfinish, const char *ltar, int32_t llength,
                                    const char *tar, int32_t toffset, boolean save_wild,
                                    vstringl **wild_array);

/* Compiles pattern and matches it against target.  Quote word: negative
 * for no quote character (its absolute value then gives the other fields);
 * bits 0 to 7 the quote character, bits 8 to 15 a length limit (0 none),
 * bits 16 and up a start offset.  The range is the target after the offset,
 * cut to the limit (empty when the offset lies beyond the target). */
VORL_API boolean match_wild(const vstring *pattern, const vstring *target, boolean ignore_case,
                            boolean save_wild, int32_t quote, vstringl **wild_array);

/* The same for a bigvstring target; the length limit is bits 8 to 18 and
 * the start offset bits 19 and up. */
VORL_API boolean bigmatch_wild(const vstring *pattern, const bigvstring *target,
                               boolean ignore_case, boolean save_wild, int32_t quote,
                               vstringl **wild_array);

/* True when a and b differ in any bit set in c. */
VORL_API boolean ipt(int32_t a, int32_t b, int32_t c);

VORL_END_DECLS

#endif
