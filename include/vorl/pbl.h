/*
 * pbl.h - the key-file library: a sorted set of records in one file.
 *
 * Each record is a key of 1 to 255 bytes and a data part of 0 or more
 * bytes.  The file is a B-tree of 4096-byte blocks with prefix-compressed
 * keys; data longer than 1024 bytes lives in chains of data blocks.  A file
 * of more than 65535 blocks is split into part files.  The stored layout is
 * described once, in src/pbl/pbl_item.cc (blocks and items),
 * src/pbl/pbl_codec.cc (numbers) and src/pbl/pbl_file.cc (part files).
 *
 * Failures: a failing call returns -1 (or a null pointer) and leaves a code
 * in pbl_errno (PBL_ERROR_*); the public calls clear pbl_errno when they
 * start.  Success is told by the result alone.
 *
 * The library locks nothing: its file slots, part handles, block cache and
 * pending-item stack are process-wide, so callers serialise every call.
 */
#ifndef VORL_PBL_H
#define VORL_PBL_H

#include "vorl/base.h"

/* Error codes left in pbl_errno. */
#define PBL_ERROR_OUT_OF_MEMORY 1001
#define PBL_ERROR_EXISTS 1002
#define PBL_ERROR_NOT_FOUND 1003
#define PBL_ERROR_BAD_FILE 1004
#define PBL_ERROR_PARAM_MODE 1005
#define PBL_ERROR_PARAM_KEY 1006
#define PBL_ERROR_PARAM_KEYLEN 1007
#define PBL_ERROR_PARAM_DATA 1008
#define PBL_ERROR_PARAM_DATALEN 1009
#define PBL_ERROR_PARAM_INDEX 1010
#define PBL_ERROR_PARAM_LIST 1011
#define PBL_ERROR_PARAM_COLLECTION 1012
#define PBL_ERROR_PARAM_ELEMENT 1013
#define PBL_ERROR_PARAM_SET 1014
#define PBL_ERROR_CREATE 1020
#define PBL_ERROR_OPEN 1021
#define PBL_ERROR_SEEK 1022
#define PBL_ERROR_READ 1023
#define PBL_ERROR_WRITE 1024
#define PBL_ERROR_PROGRAM 1030
#define PBL_ERROR_NOFIT 1031
#define PBL_ERROR_NOT_ALLOWED 1040
#define PBL_ERROR_POSITION 1041
#define PBL_ERROR_INDEX_OUT_OF_BOUNDS 1042
#define PBL_ERROR_CONCURRENT_MODIFICATION 1043

/* Block geometry. */
#define PBLDATASIZE 4096          /* bytes in a block */
#define PBLHEADERSIZE 13          /* bytes of the block header */
#define PBLMAXITEMS 816           /* items a block can hold */
#define PBLKEYLENGTH 255          /* longest key */
#define PBLDATALENGTH 1024        /* longest data stored inside a leaf item */
#define PBLDATABLOCKSPACE 4083    /* data bytes a data block holds */
#define PBL_LEVEL_MAXINDEX 253    /* highest index level */
#define PBL_LEVEL_FREE 254        /* a freed block */
#define PBL_LEVEL_DATA 255        /* a data block */
#define PBLBLOCKSPERPART 65535    /* blocks in one part file */
#define PBLINLINEITEMS 40         /* decoded items a block record holds in itself */

/* The key comparison: negative, 0 or positive; must sort the empty key
 * before every other key. */
typedef int (*pblCompareFunction)(const void *key1, size_t len1, const void *key2, size_t len2);

/* A decoded item of a block, owned by its block's items entry. */
typedef struct pblCachedItem_s {
    unsigned char *key;  /* owned copy of the full key; none when keylen is 0 */
    int32_t datalen;     /* data length (0 in index blocks) */
    int32_t datablock;   /* child block (index) or first data block (large data) */
    int32_t dataoffset;  /* inline: offset in the block image; large: offset in the first data block */
    uint8_t common;      /* bytes shared with the previous item's key */
    uint8_t keylen;      /* length of the full key */
} pblCachedItem;

/* An entry of a block's table of decoded items: the item (none until it is
 * decoded) and the first 8 bytes of its full key, big-endian and padded with
 * zero bytes, which order two keys by their bytes wherever they differ. */
typedef struct pblDecodedItem_s {
    pblCachedItem *item;
    uint64_t head;
} pblDecodedItem;

/* One cached or private block.  The decoded header fields are the truth
 * while the block is in memory; the image's first 13 bytes are brought up to
 * date only when the block is written.  The record is laid out for the
 * searches: the list links, the counts, the flags and the table of decoded
 * items share the first cache line.  The table, indexed by item index, is
 * inlineItems while it needs no more entries, else an allocation that grows
 * with the highest index decoded (itemsCapacity entries, at most
 * PBLMAXITEMS + 1, freed with the items).  The 4096-byte image comes last. */
typedef struct pblBlock_s {
    struct pblBlock_s *next, *prev; /* cache list or private list */
    pblDecodedItem *items;  /* none until an item is decoded */
    uint32_t level;         /* 0 leaf, 1-253 index, 254 free, 255 data */
    int32_t blockno;        /* block number */
    int32_t slot;           /* file slot, -1 when the buffer holds no block */
    uint32_t nentries;      /* number of items */
    int32_t free;           /* offset of the first unused byte of the item area */
    uint32_t maxCached;     /* highest item index that may have a decoded item */
    uint8_t writeable;      /* a private copy of an open transaction */
    uint8_t dirty;          /* the image differs from the disk */
    uint16_t itemsCapacity; /* entries of items */
    int32_t parentBlock;    /* index block through which it was last reached, -1 unknown */
    int32_t parentIndex;    /* item of that index block, -1 unknown */
    uint32_t nblock;        /* next block */
    uint32_t pblock;        /* previous block */
    int32_t mergeParent;    /* index block and item under which the last merge */
    int32_t mergeIndex;     /* check found nothing to merge, -1 none, */
    uint32_t mergeEra;      /* valid while the cache's era is this one */
    void *fileSet;          /* file set tag of the key file that read it */
    pblDecodedItem inlineItems[PBLINLINEITEMS];
    unsigned char data[PBLDATASIZE];
} pblBlock;

/* An item to be written, also a record on the pending-item stack. */
typedef struct pblItem_s {
    uint32_t level;        /* tree level at which it belongs */
    int32_t common;
    int32_t keylen;
    unsigned char *key;    /* the full key */
    int32_t datalen;
    unsigned char *data;   /* inline data, used only for 1 to 1024 bytes */
    int32_t datablock;
    int32_t dataoffset;
    struct pblItem_s *next, *prev;
} pblItem;

/* An open key file, owned by the caller between create or open and close. */
typedef struct pblKeyFile_s {
    const char *versionTag;   /* the module's identification text */
    uint32_t slot;            /* file slot */
    int32_t forUpdate;        /* 1 when the file may be changed */
    int32_t curBlock;         /* block of the current record, -1 none */
    int32_t curIndex;         /* item index; -1 before the first, >= nentries after the last */
    int32_t savedBlock;
    int32_t savedIndex;
    void *fileSet;            /* the caller's file set tag */
    int32_t txDepth;          /* transaction nesting depth */
    int32_t txRollback;       /* some level asked for rollback */
    pblBlock *writeableHead;  /* private blocks of the open transaction */
    pblBlock *writeableTail;
    pblCompareFunction compare; /* none: pbl_memcmp */
} pblKeyFile;

VORL_BEGIN_DECLS

/* The code of the last failure, the buffer of allocation failure texts and
 * the pointer to it. */
VORL_API extern int pbl_errno;
VORL_API extern char pbl_errbuf[2049];
VORL_API extern char *pbl_errstr;

/* The format text of the header item, "1.00 Dovek's B Tree". */
VORL_API extern char *magic;

/* Process-wide counters: open key files, blocks read and written, cached
 * buffers, and the cache allowance per open file. */
VORL_API extern int pblnfiles;
VORL_API extern long pblnreads;
VORL_API extern long pblnwrites;
VORL_API extern long pblnblocks;
VORL_API extern long pblblocksperfile;

/* The text of an error code; the empty text for an unknown code. */
VORL_API const char *pbl_strerror(int code);

/* Fixed-width and variable-length numbers (big-endian). */
VORL_API void pbl_ShortToBuf(unsigned char *buf, uint32_t v);
VORL_API uint32_t pbl_BufToShort(const unsigned char *buf);
VORL_API void pbl_LongToBuf(unsigned char *buf, uint32_t v);
VORL_API uint32_t pbl_BufToLong(const unsigned char *buf);
VORL_API int pbl_LongToVarBuf(unsigned char *buf, uint32_t v);
VORL_API int pbl_VarBufToLong(const unsigned char *buf, uint32_t *v);
VORL_API int pbl_LongSize(uint32_t v);
VORL_API int pbl_VarBufSize(const unsigned char *buf);
VORL_API void pbl_LongToHexString(unsigned char *buf, uint32_t v);

/* Allocation: on failure pbl_errno is 1001, pbl_errstr holds a text, and
 * the result is null. */
VORL_API void *pbl_malloc(const char *tag, size_t size);
VORL_API void *pbl_malloc0(const char *tag, size_t size);
VORL_API void *pbl_memdup(const char *tag, const void *src, size_t size);
VORL_API void *pbl_strdup(const char *tag, const char *s);
VORL_API void *pbl_mem2dup(const char *tag, const void *a, size_t alen, const void *b, size_t blen);

/* Byte strings. */
VORL_API size_t pbl_memlcpy(void *dst, size_t dstlen, const void *src, size_t n);
VORL_API size_t pbl_memcmplen(const void *a, size_t alen, const void *b, size_t blen);
VORL_API int pbl_memcmp(const void *a, size_t alen, const void *b, size_t blen);

/* Cache allowance: n <= 0 returns the number of cached blocks; otherwise
 * sets the blocks per open file (at least 8) and returns it. */
VORL_API long pblKfInit(long n);

/* Files. */
VORL_API pblKeyFile *pblKfCreate(const char *path, void *filesettag);
VORL_API pblKeyFile *pblKfOpen(const char *path, int update, void *filesettag);
VORL_API int pblKfClose(pblKeyFile *kf);
VORL_API int pblKfFlush(pblKeyFile *kf);
VORL_API void pblKfSetCompareFunction(pblKeyFile *kf, pblCompareFunction compare);

/* Transactions: start returns 0 for a new outermost level, else the
 * rollback flag; commit returns -1 (none open), the rollback flag while
 * nested, 1 when the outermost level rolled back, 0 when it committed. */
VORL_API int pblKfStartTransaction(pblKeyFile *kf);
VORL_API int pblKfCommit(pblKeyFile *kf, int rollback);

/* Positions and reading.  Find modes: 1 equal, 2 first equal, 3 last equal,
 * 4 last equal else first greater, 5 first greater, 6 first equal else last
 * smaller, 7 last smaller.  okey, when given, must hold 255 bytes. */
VORL_API int pblKfSavePosition(pblKeyFile *kf);
VORL_API int pblKfRestorePosition(pblKeyFile *kf);
VORL_API long pblKfFind(pblKeyFile *kf, int mode, const void *key, int keylen, void *okey,
                        int *okeylen);
VORL_API long pblKfRead(pblKeyFile *kf, void *data, long datalen);
VORL_API long pblKfGetRel(pblKeyFile *kf, long relindex, void *okey, int *okeylen);
VORL_API long pblKfGetAbs(pblKeyFile *kf, long absindex, void *okey, int *okeylen);

/* Changes; each runs as one transaction level. */
VORL_API int pblKfInsert(pblKeyFile *kf, const void *key, int keylen, const void *data,
                         long datalen);
VORL_API int pblKfDelete(pblKeyFile *kf);
VORL_API int pblKfUpdate(pblKeyFile *kf, const void *data, long datalen);

/* Prints one block of a key file on standard output. */
VORL_API int pblKfBlockPrint(const char *path, long blockno);

VORL_END_DECLS

#endif
