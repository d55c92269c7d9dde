/*
 * symtab.h - hashed symbol tables.
 *
 * A table is a caller-allocated array of tablesize entries of 72 bytes.
 * Entries are numbered 1 to tablesize and entry n is table[n - 1]; the
 * last entry (number tablesize) is the header, so a table holds at most
 * tablesize - 1 names.  The number tablesize also ends every chain and
 * marks an empty bucket.  Bucket b (1 to 2^hashsize) keeps the head of its
 * chain in the indx field of entry b, whatever that entry itself holds.
 * Free entries are chained through next, starting at the header's next.
 * A name keeps its entry number for the life of the table, also when the
 * table is grown with sy_resize.
 *
 * Tables hold from 2 to SY_MAX_TABLESIZE entries: a larger or smaller size
 * is refused by every routine (sy_initialize leaves the array alone,
 * lookups find nothing, adds give sy_noroom), so the 16-bit entry numbers
 * never overflow.  A table whose header or links are damaged is walked
 * only within its bounds.
 *
 * Nothing here allocates except the growth routines, whose arrays come
 * from malloc and go back with free.
 */
#ifndef VORL_UTIL_SYMTAB_H
#define VORL_UTIL_SYMTAB_H

#include "vorl/util/types.h"

#define SY_NAME_CAPACITY 64
#define SY_MAX_TABLESIZE 32767

/* An entry number, 1 to tablesize. */
typedef uint16_t sy_tableindex;

/* A name of at most 64 characters; the body can also be read as 16 words. */
typedef struct sy_vstring {
    int32_t length;
    union {
        char body[SY_NAME_CAPACITY];
        uint32_t words[SY_NAME_CAPACITY / 4];
    };
} sy_vstring;

/* One entry.  Entries 1 to tablesize - 1 hold un.name; the header (entry
 * tablesize) holds the number of hash bits and the case mode instead. */
typedef struct sy_tableentry {
    sy_tableindex next; /* next entry of the chain, or next free entry */
    sy_tableindex indx; /* head of the bucket numbered like this entry */
    union {
        sy_vstring name;
        struct {
            uint8_t hashsize;      /* 2^hashsize buckets */
            uint8_t filler[3];
            int32_t casesensitive; /* an sy_casesensitivity */
        };
    } un;
} sy_tableentry;

typedef enum sy_casesensitivity {
    sy_casesensitive = 0,  /* kept and compared as given */
    sy_caseinsensitive = 1, /* folded to lower case first */
    sy_caseboth = 2,        /* kept as given, hashed folded, exact match preferred */
    sy_casebothdefault = 3  /* as sy_caseboth; a stored lower-case spelling wins */
} sy_casesensitivity;

typedef enum sy_actions {
    sy_oldsym = 0,    /* look up */
    sy_newsym = 1,    /* add; an existing name is a duplicate */
    sy_oldnewsym = 2, /* look up, add when absent */
    sy_deletesym = 3  /* remove */
} sy_actions;

typedef enum sy_error {
    sy_success = 0,
    sy_notfound = 1,
    sy_noroom = 2,
    sy_duplicate = 3,
    sy_outrange = 4,
    sy_toolong = 5
} sy_error;

#ifdef __cplusplus
static_assert(sizeof(sy_vstring) == 68, "sy_vstring layout");
static_assert(sizeof(sy_tableentry) == 72, "sy_tableentry layout");
static_assert(offsetof(sy_tableentry, un) == 4, "sy_tableentry layout");
#endif

VORL_BEGIN_DECLS

/* Bucket number 1 to 2^hashsize of the text of symbol, taken as given.
 * A hash size outside 1 to 31 returns the whole 32-bit product plus one
 * (1 to 2^32). */
VORL_API uint64_t sy_hash(const vstring *symbol, int32_t hashsize);

/* Prepares an empty table of tablesize entries.  case_sensitive: 0 makes
 * the table sy_caseinsensitive, 2 sy_caseboth, 3 sy_casebothdefault, any
 * other value sy_casesensitive. */
VORL_API void sy_initialize(sy_tableentry *table, int32_t tablesize, int32_t case_sensitive);

/* Looks up, adds or removes symbol according to action (an sy_actions).
 * On input *first to last is the range of entry numbers the name may
 * occupy; last == tablesize means no range.  On return *first holds the
 * entry matched, added or removed, or tablesize when there is none. */
VORL_API sy_error sy_find(const vstring *symbol, sy_tableentry *table, int32_t tablesize,
                          int32_t action, int32_t *first, int32_t last);

/* Walks every name: start with *next1 = 0; each true return copies the next
 * name into symbol with its bucket in *next1 and its entry in *next2. */
VORL_API boolean sy_get(const sy_tableentry *table, int32_t tablesize, int32_t *next1,
                        int32_t *next2, vstring *symbol);

/* Counts names and chains: percentfull = names / (tablesize - 1) x 100,
 * percentchain = non-empty buckets / tablesize x 100, avelength = names per
 * non-empty bucket, maxlength = the longest chain. */
VORL_API void sy_statistics(const sy_tableentry *table, int32_t tablesize, int32_t *entrycount,
                            double *percentfull, double *percentchain, double *avelength,
                            int32_t *maxlength);

/* Growth rule: false when *cur_size + need exceeds max_size (or need or
 * *cur_size is negative); else *cur_size becomes min(max_size,
 * (*cur_size + need) x 1.5) and the result is true. */
VORL_API boolean sy_resize_calc(int32_t *cur_size, int32_t max_size, int32_t need);

/* Grows the malloc'd array *array_adr of *cur_size elements by the rule,
 * keeping its contents; false with nothing changed when refused or out of
 * memory. */
VORL_API boolean sy_resize_array(int32_t *cur_size, int32_t max_size, int32_t need,
                                 int32_t element_bytes, void **array_adr);

/* Grows the malloc'd table *table by the rule (max_size is held to
 * SY_MAX_TABLESIZE); every name keeps its entry number.  false with
 * nothing changed when refused, out of memory or a name could not be
 * placed. */
VORL_API boolean sy_resize(int32_t *cur_size, int32_t max_size, int32_t need,
                           sy_tableentry **table);

/* Initialises dst with src's case mode and adds every name of src under its
 * entry number; false when any name could not be placed. */
VORL_API boolean sy_copy(sy_tableentry *dst_table, int32_t dst_tablesize,
                         const sy_tableentry *src_table, int32_t src_tablesize);

/* p unchanged, as a table pointer. */
VORL_API sy_tableentry *sy_pointer_to_table(void *p);

VORL_END_DECLS

#endif
