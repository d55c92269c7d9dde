/*
 * pbl_hash.h - small in-memory hash tables of the key-file library.
 *
 * Belongs with vorl/pbl.h (the key-file library): it shares that library's
 * error convention and allocation routines.
 *
 * A table maps byte-string keys (1 or more bytes) to caller pointers.  It
 * has a fixed number of buckets, moves a key found by a lookup to the front
 * of its bucket, and iterates from the oldest to the newest item; the item
 * the iteration stands on may be removed.  A table belongs to one thread at
 * a time.
 *
 * Failures: -1 or a null pointer, with the code in pbl_errno:
 *   1001 out of memory;
 *   1002 empty or repeated key on insert, delete of a table that still
 *        holds items;
 *   1003 no such item, no current item, end of iteration, no table.
 * The table operations clear pbl_errno when they start, so a null data
 * pointer stored by the caller is told from a miss by pbl_errno == 0.  A
 * failed call leaves the table unchanged.
 */
#ifndef VORL_PBL_HASH_H
#define VORL_PBL_HASH_H

#include "vorl/base.h"
#include "vorl/pbl.h"

/* Number of buckets of every table (a prime; tables never grow). */
#define PBL_HASHTABLE_SIZE 1019

/* One entry of a table. */
typedef struct pblHashItem_s {
    unsigned char *key;                  /* the table's own copy of the key */
    int keylen;                          /* at least 1 */
    void *data;                          /* the caller's pointer, never touched */
    struct pblHashItem_s *next;          /* the next newer item */
    struct pblHashItem_s *prev;          /* the next older item */
    struct pblHashItem_s *bucketNext;    /* toward the bucket's tail */
    struct pblHashItem_s *bucketPrev;    /* toward the bucket's head */
} pblHashItem;

/* The items whose keys fall into one bucket, most recently used first. */
typedef struct pblHashBucket_s {
    pblHashItem *head;
    pblHashItem *tail;
} pblHashBucket;

/* A table, owned by its creator from pblHtCreate to pblHtDelete. */
typedef struct pblHashTable_s {
    const char *magic;       /* identification text, not examined */
    int currentDeleted;      /* the current item was removed; current is its successor */
    pblHashItem *head;       /* the oldest item */
    pblHashItem *tail;       /* the newest item */
    pblHashItem *current;    /* reached last by insert, lookup, first, next or remove */
    pblHashBucket *buckets;  /* PBL_HASHTABLE_SIZE buckets */
} pblHashTable;

VORL_BEGIN_DECLS

/* A new empty table, or null (1001). */
VORL_API pblHashTable *pblHtCreate(void);

/* Adds key -> data; the new item becomes current.  0, or -1: 1002 for an
 * empty key or a key already present (with a text in pbl_errstr), 1001. */
VORL_API int pblHtInsert(pblHashTable *h, const void *key, int keylen, void *data);

/* The data of key, which becomes current and moves to the front of its
 * bucket; null with 1003 on a miss (the current item stays). */
VORL_API void *pblHtLookup(pblHashTable *h, const void *key, int keylen);

/* Iteration in insertion order: First makes the oldest item current, Next
 * the one after the current one (or, right after the current item was
 * removed, the item that followed it).  Null with 1003 at the end. */
VORL_API void *pblHtFirst(pblHashTable *h);
VORL_API void *pblHtNext(pblHashTable *h);

/* The data and the key (the table's copy) of the current item; keylen, when
 * given, receives its length (0 when there is none).  Null with 1003. */
VORL_API void *pblHtCurrent(pblHashTable *h);
VORL_API void *pblHtCurrentKey(pblHashTable *h, int *keylen);

/* Removes the item of key, or the current item when key is null or keylen
 * is 0.  Removing the current item makes its successor current.  The data
 * is not touched.  0, or -1 (1003). */
VORL_API int pblHtRemove(pblHashTable *h, const void *key, int keylen);

/* Frees an empty table.  0, or -1: 1002 while it holds items. */
VORL_API int pblHtDelete(pblHashTable *h);

/* The table's hash value (0 to 0x7fffffff) of a key or of a NUL-terminated
 * text; the bucket is this value modulo PBL_HASHTABLE_SIZE. */
VORL_API int pblHtHashValue(const unsigned char *key, size_t keylen);
VORL_API int pblHt_J_Zobel_Hash(const unsigned char *key, size_t keylen);
VORL_API int pblHtHashValueOfString(const unsigned char *text);

/* Published 32-bit string hashes: the one-at-a-time hash, and
 * SuperFastHash (0 for a null key or length 0). */
VORL_API uint32_t pblHt_jenkins_one_at_a_time_hash(const unsigned char *key, size_t keylen);
VORL_API uint32_t pblHt_SuperFastHash(const unsigned char *key, size_t keylen);

VORL_END_DECLS

#endif
