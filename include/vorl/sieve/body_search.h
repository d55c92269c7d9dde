/*
 * body_search.h - searching the body chunks of a message for a set of
 * words at once.
 *
 * Each word is folded through a character-set table that also drops
 * unwanted bytes (a table entry of 0 omits the byte); the text of each
 * chunk is folded the same way into a buffer, records joined with nothing
 * between them, and every word is looked for with Boyer-Moore-Horspool
 * shifts.  The last max_word_len - 1 folded bytes of one chunk are carried
 * in front of the next, so a word that spans two chunks is found.
 *
 * Folding tables (the charset argument of mm_search_init): 0 octet (only
 * NUL omitted), 1 DEC MCS, 2 ISO 8859-1, 3 to 10 ISO 8859-2 to 8859-9;
 * tables 1 to 10 omit the control bytes 0x00-0x1F and 0x80-0x9F, map the
 * no-break space to a blank and capitals to small letters.
 *
 * Calling order: mm_search_init, mm_search_add_word for each word,
 * mm_search_start_chunk_search, mm_search_chunk_list (one or more lists),
 * optionally the occurrence walk, mm_search_dispose.  The search itself
 * allocates nothing.  The module stands alone: it allocates with the
 * system allocator and calls nothing else of the library.
 *
 * Search types of mm_search_chunk_list: 1 the 1-based number (in the order
 * added, duplicates counted) of the first word in list order found in the
 * earliest chunk (with its carried bytes) that holds any word, or 0; 2 the
 * value 1 once every word that is not a duplicate has been found, else 0;
 * 0 counts every occurrence (occurrences of one word do not overlap) and
 * returns 0.  A word that folds to the same text as an earlier one is a
 * duplicate: it is never searched and never found, and the occurrence
 * walk reports its earlier word's count.  A word that folds to nothing is
 * never found (and keeps type 2 from succeeding).
 */
#ifndef VORL_SIEVE_BODY_SEARCH_H
#define VORL_SIEVE_BODY_SEARCH_H

#include "vorl/base.h"
#include "vorl/util/types.h"

struct da_chunk;

/* Folding tables and the size of a word kept inside its record. */
#define MM_SEARCH_TABLES 11
#define MM_SEARCH_INLINE_WORD 32
/* The folded text of one chunk plus the carried tail. */
#define MM_SEARCH_CHUNK_BUFFER 33024

typedef struct word_record_s {
    int32_t length;      /* folded length; 0 for a duplicate or a word that folds to nothing */
    int32_t occurrences; /* occurrences counted */
    int32_t vm;          /* 1 when word is a separate block, 0 when it is buffer */
    unsigned char buffer[MM_SEARCH_INLINE_WORD];
    unsigned char *word; /* the folded word */
    unsigned char skips[256]; /* Horspool shift per byte value */
    struct word_record_s *next;
    struct word_record_s *alias; /* a duplicate's earlier word */
} word_record;

typedef struct search_context {
    unsigned char table[256]; /* byte b folds to table[b]; 0 omits it */
    unsigned char *chunk_buffer; /* MM_SEARCH_CHUNK_BUFFER bytes plus room for the longest word */
    int32_t chunk_buflen;
    int32_t chunk_align; /* nonzero: records are padded to 4 bytes */
    int32_t max_word_len;
    word_record *word_list, *word_list_last;
    word_record *word_get; /* position of the occurrence walk */
} search_context;

VORL_BEGIN_DECLS

/* The folding tables, indexed by the charset argument of mm_search_init. */
VORL_API extern const unsigned char *const lower_case_tables[MM_SEARCH_TABLES];

/* *ctx := a new search with folding table charset (0 to 10), the omitlen
 * bytes of omit set to omitted in it; 0, or -1 when memory is short or
 * the table number is outside 0 to 10 (*ctx null then). */
VORL_API int32_t mm_search_init(search_context **ctx, int32_t charset, const unsigned char *omit,
                                int32_t omitlen);
/* Adds a word; 0, or -1 for a null context or short memory. */
VORL_API int32_t mm_search_add_word(search_context *ctx, const unsigned char *word, int32_t word_len);
/* Empties the buffer, sets the record alignment, sets every count to 0. */
VORL_API void mm_search_start_chunk_search(search_context *ctx, int32_t align);
/* Searches the chunk list from chunk (see the search types above); -2 for
 * a null context. */
VORL_API int32_t mm_search_chunk_list(search_context *ctx, struct da_chunk *chunk, int32_t search_type);
/* The occurrence walk: start, then each call stores the count of the next
 * word in *val (0 past the end or for a null context). */
VORL_API void mm_search_get_occurrences_start(search_context *ctx);
VORL_API void mm_search_get_occurrences(search_context *ctx, int32_t *val);
/* Frees the words and the context; null is ignored. */
VORL_API void mm_search_dispose(search_context *ctx);

VORL_END_DECLS

#endif
