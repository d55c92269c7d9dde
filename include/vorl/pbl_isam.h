/*
 * pbl_isam.h - ISAM files: records of any length over several key files.
 *
 * An ISAM file is one main key file holding the records in creation order
 * and one key file per index mapping the caller's keys to records.  An index
 * is unique (a key names at most one record) or allows duplicates (records
 * with equal keys follow each other in creation order).  The file has one
 * current record, and every change is a transaction over all of its key
 * files, so a failed change leaves the whole file as it was.
 *
 * Key lists: the keys of a record are passed as one buffer with one element
 * per index, in index order, each a length byte (0 to 255) followed by that
 * many key bytes; at most 1024 bytes in all.  A unique index needs a key of
 * at least one byte.
 *
 * Failures: -1 (or a null handle) with the code in pbl_errno (vorl/pbl.h):
 * 1002 key exists, 1003 not found, 1004 inconsistent file, 1005 bad mode,
 * 1006 bad key element, 1007 bad key length, 1010 bad index, 1041 no current
 * record, or a code of the key-file library.
 *
 * Nothing here locks: one handle serves one thread at a time, and because
 * duplicate indexes reach their comparison routine through one process-wide
 * slot, all calls of a process must be serialised (callers hold pbl_mutex).
 */
#ifndef VORL_PBL_ISAM_H
#define VORL_PBL_ISAM_H

#include "vorl/base.h"
#include "vorl/pbl.h"

/* Find modes (those of pblKfFind). */
#define PBL_ISAM_FIND_EQUAL 1        /* a record with an equal key */
#define PBL_ISAM_FIND_FIRST 2        /* the first record with an equal key */
#define PBL_ISAM_FIND_LAST 3         /* the last record with an equal key */
#define PBL_ISAM_FIND_LAST_OR_GT 4   /* the last equal, else the first greater */
#define PBL_ISAM_FIND_GREATER 5      /* the first record with a greater key */
#define PBL_ISAM_FIND_FIRST_OR_LT 6  /* the first equal, else the last smaller */
#define PBL_ISAM_FIND_SMALLER 7      /* the last record with a smaller key */

/* Which record pblIsamGet moves to. */
#define PBL_ISAM_GET_THIS 1
#define PBL_ISAM_GET_NEXT 2
#define PBL_ISAM_GET_PREV 3
#define PBL_ISAM_GET_FIRST 4
#define PBL_ISAM_GET_LAST 5

/* Longest key list and data piece of one record. */
#define PBL_ISAM_MAX_KEYLIST 1024
#define PBL_ISAM_DATA_PIECE 1024

/* The handle of an open ISAM file.  Callers see only its first field; the
 * rest of the record is private to the ISAM layer. */
typedef struct pblIsamFile_s {
    const char *magic; /* identification text, set when the open succeeds */
} pblIsamFile_t;

VORL_BEGIN_DECLS

/* Opens (update 0) or creates-or-opens for update (update nonzero) the ISAM
 * file whose main key file is path, with nindex index key files.  An index
 * file name without "/" or "\\" lies in the directory of path.  indexdups[i]
 * nonzero makes index i a duplicate index.  filesettag groups key files for
 * writing; in update mode without one, the handle itself is the tag.
 * Returns the handle, or null. */
VORL_API pblIsamFile_t *pblIsamOpen(const char *path, int update, void *filesettag, int nindex,
                                    const char *const *indexfilenames, const int *indexdups);

/* Closes every key file and frees the handle (also on failure); 0 or -1. */
VORL_API int pblIsamClose(pblIsamFile_t *isamfile);

/* Writes every key file's changed blocks; 0 or -1. */
VORL_API int pblIsamFlush(pblIsamFile_t *isamfile);

/* Starts one transaction level on each of nfiles handles; 1 when any of them
 * has a rollback pending, else 0. */
VORL_API int pblIsamStartTransaction(int nfiles, pblIsamFile_t **isamfiles);

/* Ends the caller's level on each handle: commits when rollback is 0 and no
 * handle has a rollback pending, else rolls back.  0 committed, else the
 * rollback flag in force. */
VORL_API int pblIsamCommit(int nfiles, pblIsamFile_t **isamfiles, int rollback);

/* Adds a record with the key list allkeys and the data; the new record
 * becomes the current record.  0 or -1. */
VORL_API int pblIsamInsert(pblIsamFile_t *isamfile, const void *allkeys, int allkeyslen,
                           const void *data, long datalen);

/* Deletes the current record; the following record becomes current.  0 or
 * -1. */
VORL_API int pblIsamDelete(pblIsamFile_t *isamfile);

/* Finds a record through index with a find mode; the found key (at most 255
 * bytes and a terminating zero byte) goes to okey, which holds at least 256
 * bytes.  The record becomes current.  Returns the found key's length or -1. */
VORL_API int pblIsamFind(pblIsamFile_t *isamfile, int mode, int index, const void *skey,
                         int skeylen, void *okey);

/* Moves to this/next/previous/first/last record (PBL_ISAM_GET_*) of index,
 * or of the main file in record order when index is -1.  The record's key of
 * that index goes to okey (256 bytes).  Returns the key length (0 for index
 * -1) or -1. */
VORL_API int pblIsamGet(pblIsamFile_t *isamfile, int which, int index, void *okey);

/* The current record's key for index, copied to okey (256 bytes); its length
 * or -1. */
VORL_API int pblIsamReadKey(pblIsamFile_t *isamfile, int index, void *okey);

/* The data length of the current record, or -1. */
VORL_API long pblIsamReadDatalen(pblIsamFile_t *isamfile);

/* Copies the current record's data into buffer, at most bufferlen bytes;
 * the number of bytes copied, or -1. */
VORL_API long pblIsamReadData(pblIsamFile_t *isamfile, void *buffer, long bufferlen);

/* Replaces the current record's data; the number of bytes written, or -1. */
VORL_API long pblIsamUpdateData(pblIsamFile_t *isamfile, const void *data, long datalen);

/* Replaces the current record's key for index; 0 or -1. */
VORL_API int pblIsamUpdateKey(pblIsamFile_t *isamfile, int index, const void *ukey, int ukeylen);

/* Sets the key comparison of index (none restores byte order); 0 or -1. */
VORL_API int pblIsamSetCompareFunction(pblIsamFile_t *isamfile, int index,
                                       pblCompareFunction keycompare);

VORL_END_DECLS

#endif
