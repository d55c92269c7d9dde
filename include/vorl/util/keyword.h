/*
 * keyword.h - keyword tables with abbreviations and their four searches.
 *
 * A keyword table is a contiguous array of shortvstring entries.  In an
 * entry the length word is split: its low byte is the name length L (1 to
 * 42, the characters of the keyword at the start of the body), the rest
 * (the word divided by 256) the shortest abbreviation M that is accepted;
 * M = 0 accepts the keyword in full only.  The caller numbers the entries
 * from bottom to top (the first array element is entry bottom); a search
 * returns the number of the entry that accepts the word, or other.
 *
 * An entry accepts a word of n characters when n <= L and, with
 * abbreviations allowed and M > 0, M <= n and the word equals the first n
 * characters of the name; otherwise when n = L and the word equals the
 * name.  Words compare without regard to case (ASCII letters only).
 *
 * match_length: its low byte says where the word ends (see each routine);
 * a value of 256 or more allows abbreviations, so callers pass the end plus
 * 256 to allow them and the bare end otherwise.
 *
 * With sequential true the entries are tried in array order and the first
 * that accepts the word wins.  Otherwise the table must be sorted by names
 * folded to lower case (a prefix first) and is searched by binary search:
 * each probe compares the word with the first n characters of the entry's
 * name when that entry would take the word as an abbreviation, else with
 * the whole name.  That search can miss a word that only an abbreviation
 * accepts when a full name between the word and its entry is probed first
 * ("ab" in AAA, ABB, ABC with ABC abbreviable to 2); tables of the library
 * are laid out so that this does not happen.  When several entries accept
 * the word the first one the probes meet wins.
 *
 * Nothing allocates, nothing fails: a word no entry accepts gives other,
 * the caller's string is never changed, a word is never read beyond the
 * text of its string and a name never beyond 42 characters.
 */
#ifndef VORL_UTIL_KEYWORD_H
#define VORL_UTIL_KEYWORD_H

#include "vorl/util/types.h"

/* The length word of an entry with a name of len characters accepted down
 * to min characters (0: full name only). */
#define KEYWORD_LENGTH(len, min) ((int32_t)((len) + 256 * (min)))

/* A table entry in C initializer form, e.g. KEYWORD_ENTRY("BASE64", 5); the
 * body after the name is zero-filled (the searches never read it). */
#define KEYWORD_ENTRY(name, min) {KEYWORD_LENGTH(sizeof(name) - 1, (min)), name}

VORL_BEGIN_DECLS

/* The word is the first (match_length mod 256) characters of line (cut to
 * its length). */
VORL_API int32_t vstringsearch_new(const vstring *line, int32_t match_length,
                                   const shortvstring *keyw, int32_t bottom, int32_t top,
                                   int32_t other, boolean sequential);

/* The word is a slice of a long string: the characters after the first
 * offset (0 = from the first character) up to and including character
 * number end.  The low byte of match_length is the low byte of end; end is
 * taken as the position with that low byte at or after offset and less than
 * 256 beyond it, so that a word anywhere in the string can be named (for an
 * end below 256 this is match_length mod 256).  Abbreviations are allowed
 * when match_length is end + 256 or more. */
VORL_API int32_t bigvstringsearch_new(const bigvstring *line, int32_t offset, int32_t match_length,
                                      const shortvstring *keyw, int32_t bottom, int32_t top,
                                      int32_t other, boolean sequential);

/* vstringsearch_new in the older argument order; upper is ignored. */
VORL_API int32_t vstringsearch(const vstring *line, int32_t match_length, int32_t bottom,
                               int32_t upper, const shortvstring *keyw, int32_t top,
                               int32_t other, boolean sequential);

/* The older long-string form with 11-bit fields: the low 11 bits of
 * match_length give the low 11 bits of the end (taken at or after offset,
 * less than 2048 beyond it), abbreviations are allowed when match_length is
 * end + 2048 or more, and an entry's length word holds the name length in
 * its low 11 bits and the minimum abbreviation above them (word / 2048).
 * upper is ignored. */
VORL_API int32_t bigvstringsearch(const bigvstring *line, int32_t offset, int32_t match_length,
                                  int32_t bottom, int32_t upper, const shortvstring *keyw,
                                  int32_t top, int32_t other, boolean sequential);

/* p as a keyword table, for callers that hold a table as untyped memory. */
VORL_API const shortvstring *pointer_to_shortvarray(const void *p);

VORL_END_DECLS

#ifdef __cplusplus
namespace vorl {
/* A table entry as constant data, the body after the name filled with
 * blanks: constexpr shortvstring e = vorl::keyword_entry("BASE64", 5). */
template <size_t N>
constexpr shortvstring keyword_entry(const char (&name)[N], int32_t min_abbrev) {
    static_assert(N >= 2 && N - 1 <= SHORTVSTRING_CAPACITY, "keyword name length 1 to 42");
    shortvstring e{};
    e.length = KEYWORD_LENGTH(static_cast<int32_t>(N - 1), min_abbrev);
    for (size_t i = 0; i < SHORTVSTRING_CAPACITY; ++i) e.body[i] = i < N - 1 ? name[i] : ' ';
    return e;
}
}  // namespace vorl
#endif

#endif
