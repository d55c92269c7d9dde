/*
 * indexed.h - the two-key fragment store.
 *
 * The store records message fragments waiting to be put back together:
 * one fixed-size record per fragment file in the queue, found either by the
 * file's name or by the identifier shared by the fragments of one message.
 * It is an ISAM file (vorl/pbl_isam.h) with two unique indexes.
 *
 * Files: for a store named B (a logical name, translated through the
 * environment and then the tailor file) the main file is B".pbl" (B may
 * already end in ".pbl"), index 0 is B".idx1" (file names) and index 1 is
 * B".idx2" (identifiers).  The lock file of os_get_lock is the caller's base
 * name with ".lck" appended.  All four are kept at mode 0664.
 *
 * Keys: index 0 holds the file name (filename_length bytes); index 1 holds
 * the identifier (id_length bytes) followed by 8 ASCII decimal digits,
 * "00000000" for the first fragment stored under an identifier and counted
 * up by one for each further one.
 *
 * Every call takes the address of the caller's handle variable, which holds
 * the open ISAM handle or null; a null handle makes every call answer false
 * (or do nothing).  Failures are reported only as false (open: a null
 * handle) with the cause in pbl_errno; the diagnostics listed in
 * indexed_file.cc go to the debug output whether or not debug is on.
 *
 * Threads of one process are serialised per ISAM call through pbl_mutex;
 * between processes only the callers' own use of os_get_lock excludes other
 * writers.  The walk position of os_find_nextkey_index is process-wide.
 */
#ifndef VORL_UNIXDB_INDEXED_H
#define VORL_UNIXDB_INDEXED_H

#include "vorl/pbl_isam.h"
#include "vorl/util/types.h"

/* Sizes of the two name fields of the record. */
#define INDEXED_FILENAME_SIZE 34 /* a queue file name */
#define INDEXED_ID_SIZE 64       /* a fragment identifier */

/* The record stored as the ISAM data of each entry; a file format of 124
 * bytes, integers 32-bit signed in host byte order.  The store interprets
 * only the two names and their lengths; the other fields are the callers'. */
typedef struct indexed_record {
    char filename[INDEXED_FILENAME_SIZE]; /* the fragment's queue file name */
    char fill[2];                         /* not interpreted */
    int32_t filename_length;              /* 0 to 34 */
    char id[INDEXED_ID_SIZE];             /* identifier shared by one message's fragments */
    int32_t id_length;                    /* 0 to 64 */
    int32_t number;                       /* the fragment's number */
    int32_t total;                        /* the number of fragments of the message */
    int32_t subdir;                       /* queue subdirectory of the fragment file */
    int32_t creation_time;                /* creation time in seconds */
} indexed_record;

#ifdef __cplusplus
static_assert(sizeof(indexed_record) == 124, "indexed_record is a 124-byte file format");
static_assert(offsetof(indexed_record, filename) == 0, "indexed_record layout");
static_assert(offsetof(indexed_record, filename_length) == 36, "indexed_record layout");
static_assert(offsetof(indexed_record, id) == 40, "indexed_record layout");
static_assert(offsetof(indexed_record, id_length) == 104, "indexed_record layout");
static_assert(offsetof(indexed_record, number) == 108, "indexed_record layout");
static_assert(offsetof(indexed_record, total) == 112, "indexed_record layout");
static_assert(offsetof(indexed_record, subdir) == 116, "indexed_record layout");
static_assert(offsetof(indexed_record, creation_time) == 120, "indexed_record layout");
#else
_Static_assert(sizeof(indexed_record) == 124, "indexed_record is a 124-byte file format");
_Static_assert(offsetof(indexed_record, id) == 40, "indexed_record layout");
_Static_assert(offsetof(indexed_record, creation_time) == 120, "indexed_record layout");
#endif

/* The counter digits that tell apart the fragments of one identifier. */
#define INDEXED_CONTEXT_SIZE 8

/* A held lock file: the open descriptor that carries its record lock. */
typedef struct os_indexed_lock {
    int32_t descriptor;
} os_indexed_lock;

VORL_BEGIN_DECLS

/* Opens the store named database_name, creating missing files, and puts the
 * handle into *database_file_ (null when the open fails, with the message
 * "os_open_indexed_file: opening database ... failed -- ..."). */
VORL_API void os_open_indexed_file(pblIsamFile_t **database_file_, const vstring *database_name);

/* Flushes and closes the store and sets *database_file_ to null; nothing
 * happens when it is null. */
VORL_API void os_close_indexed_file(pblIsamFile_t **database_file_);

/* Stores a record under its file name and identifier (the next free counter
 * digits of that identifier) and flushes the store.  False when the file
 * name is stored already ("duplicate filename"), when a length is negative
 * or beyond its field, or when the insert fails. */
VORL_API boolean os_add_indexed_file(pblIsamFile_t **database_file_, const indexed_record *entry);

/* Finds the record of a file name (index_key, at most 255 bytes) into
 * *entry.  True when found. */
VORL_API boolean os_search_first_index(pblIsamFile_t **database_file_, const vstring *index_key,
                                       indexed_record *entry);

/* Finds the record stored under an identifier (index_key, cut to 247 bytes)
 * with the counter digits in context (the caller keeps and steps them).
 * True when found. */
VORL_API boolean os_search_second_index(pblIsamFile_t **database_file_, const vstring *index_key,
                                        indexed_record *entry, const char context[INDEXED_CONTEXT_SIZE]);

/* Walks index 0 (file names) or 1 (identifiers with their counter digits)
 * in key order: with first true from the beginning, else on from the key
 * that the previous call returned (or, when it was deleted since, the key
 * that follows it).  True with the record in *entry and its key in
 * *index_key (cut to 252); false at the end. */
VORL_API boolean os_find_nextkey_index(pblIsamFile_t **database_file_, indexed_record *entry,
                                       vstring *index_key, int32_t index, boolean first);

/* Deletes the record of a file name with both its index entries and
 * flushes the store.  True when deleted. */
VORL_API boolean os_delete_indexed_file(pblIsamFile_t **database_file_, const vstring *index_key);

/* Takes the lock file base_name".lck" (created 0664 when missing): an
 * exclusive whole-file write lock, 11 attempts 100 milliseconds apart.
 * True with the new handle in *lck; false with *lck null. */
VORL_API boolean os_get_lock(const vstring *base_name, os_indexed_lock **lck);

/* Releases the lock, closes its descriptor and frees the handle (*lck
 * becomes null); nothing happens for a null handle. */
VORL_API void os_free_lock(os_indexed_lock **lck);

VORL_END_DECLS

#endif
