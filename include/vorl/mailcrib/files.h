/*
 * files.h - how every store routine opens, creates, owns, locks and scans
 * the store's files, and the key prefixes of the store's keyed databases.
 *
 * Paths are address and length, at most 252 characters (88 beyond, with
 * nothing touched on disk).  Opens retry once after a short wait; a write
 * open with creation makes the missing directory levels first (0700) and
 * creates files 0600; new levels and files are given to the product
 * account (tailor option VORL_USER) when its id is known.  Descriptors are
 * opened close-on-exec.
 *
 * Locks are record locks of the open file description (Linux F_OFD_SETLK
 * and F_OFD_SETLKW): a lock belongs to the descriptor it was taken on, so
 * two opens of one file exclude each other in one process as between
 * processes, and closing some other descriptor of the file releases
 * nothing.  A waiting lock (wait 1) is cut after mailcrib_info.lock_timeout
 * seconds when that is above 0 (134), by a timer of the waiting thread's
 * own; other waits and a time-out of 0 wait until the lock is granted.
 *
 * The exclusive-create lock is one byte, chosen by the caller, of the
 * host's shared lock file "atomic_mailcrib_lock_file" in the build's lock
 * directory; it serialises creations between processes and between the
 * threads of one process.
 *
 * All results are store status codes (vorl/mailcrib/mailcrib.h).
 */
#ifndef VORL_MAILCRIB_FILES_H
#define VORL_MAILCRIB_FILES_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/os/search.h"
#include "vorl/util/types.h"

/* The longest path an open routine takes. */
#define MAILCRIB_PATH_MAX 252

/* The name of the shared exclusive-create lock file. */
#define MAILCRIB_EXCL_LOCK_FILE "atomic_mailcrib_lock_file"

/* Lock modes of MAILCRIB_lock. */
#define MAILCRIB_LOCK_UNLOCK 0
#define MAILCRIB_LOCK_SHARED 1
#define MAILCRIB_LOCK_EXCLUSIVE 2

/* The lock state of one open store file. */
typedef struct lock_block {
    int32_t state; /* 0 never locked; 1 unlocked (after an unlock or a close); 2 locked */
    int32_t fd;    /* the descriptor the lock is taken on */
} lock_block;

/* The state of one scan. */
typedef struct MAILCRIB_file_scan_context {
    int32_t state;            /* 0 list file not yet opened; 2 take the next directory;
                                 1 scanning a directory; 3 finished */
    int32_t path_len;         /* length of the directory being scanned (0 before the first) */
    int32_t path_default_len; /* length of the default directory */
    int32_t descend;          /* handed to os_findfile */
    FILE *list_file;          /* the list file, or null */
    os_findfile_context_s *fl_ctx; /* the directory walk, or null */
    char path[VSTRING_CAPACITY + 1];
    char list_file_name[VSTRING_CAPACITY + 1];
    char path_default[VSTRING_CAPACITY + 1];
} MAILCRIB_file_scan_context;

VORL_BEGIN_DECLS

/* Gives the file (a NUL-ended path) or the open file to the product
 * account, user only, when that account is known; dummy is not used. */
VORL_API void MAILCRIB_set_owner(const char *fspec, int32_t dummy);
VORL_API void MAILCRIB_fset_owner(int fd);

/* Makes sure the directory of the first dlen characters of dpath exists:
 * 0 (also for an empty path), 34 when it is missing and create_dir is 0,
 * 32 when a level cannot be made.  Every missing level that ends at a "/"
 * is made 0700 and given to the product account. */
VORL_API int32_t MAILCRIB_mkdir_tree(const char *dpath, int32_t dlen, int32_t create_dir);

/* Opens read-only into *fd (-1 on failure): 0, 46 or 88. */
VORL_API int32_t MAILCRIB_open_file_read(int *fd, const char *filespec, int32_t fslen);

/* Opens read-write into *fd (-1 on failure); with create the file is made
 * when missing (only then with excl), mode 0600, and the directory levels
 * of the first dlen characters when the first try fails.  share is not
 * used.  0, 46 or 88. */
VORL_API int32_t MAILCRIB_open_file_write(int *fd, const char *filespec, int32_t fslen, int32_t create,
                                          int32_t dlen, int32_t share, int32_t excl);

/* Opens as MAILCRIB_open_file_write and takes an exclusive lock on the
 * whole file into lock (waiting when wait is set), then checks that the
 * path still names the locked file; a file replaced meanwhile by a rename
 * is opened once more when wait is 1.  0, 46, 88, 60 or 134; on failure
 * *fd and the lock's descriptor are -1. */
VORL_API int32_t MAILCRIB_open_file_write_excl(int *fd, lock_block *lock, const char *filespec, int32_t fslen,
                                               int32_t wait, int32_t create, int32_t excl, int32_t dlen);

/* Opens a text stream for reading into *stream (null on failure): 0, 46
 * or 88.  MAILCRIB_fclose_file closes one: 0 (also for null) or 42. */
VORL_API int32_t MAILCRIB_fopen_file_read(FILE **stream, const char *filespec, int32_t fslen);
VORL_API int32_t MAILCRIB_fclose_file(FILE *stream);

/* Flushes the file to disk when it is open for writing and closes it;
 * marks lock (when given) unlocked with descriptor -1.  0 or 42. */
VORL_API int32_t MAILCRIB_close_file(int fd, lock_block *lock);

/* Cuts the file behind the lock's descriptor to len bytes: 0 or 94. */
VORL_API int32_t MAILCRIB_truncate_file(lock_block *lock, uint32_t len);

/* State 0, descriptor 0; the caller sets the descriptor before locking.
 * filespec is not used.  0. */
VORL_API int32_t MAILCRIB_init_lock(lock_block *lock, const char *filespec, int32_t fslen);

/* Takes (mode 1 shared, 2 exclusive) or releases (mode 0) a lock on len
 * bytes from start (len 0: to the end of the file).  Without wait a
 * conflicting lock gives 60 at once.  0, 60 or 134. */
VORL_API int32_t MAILCRIB_lock(lock_block *lock, int32_t lock_mode, uint32_t start, uint32_t len, int32_t wait);
/* Releases as MAILCRIB_lock with mode 0; 0 at once for a block never
 * locked. */
VORL_API int32_t MAILCRIB_unlock(lock_block *lock, uint32_t start, uint32_t len, int32_t wait);
/* Releases the whole file when the block is locked.  0. */
VORL_API int32_t MAILCRIB_delete_lock(lock_block *lock);

/* Sets the seconds a waiting lock may take (0 or less: no limit); the
 * previous value. */
VORL_API int32_t MAILCRIB_lock_set_timeout(int32_t sec);

/* Takes the exclusive-create lock on byte lkbyte of the shared lock file,
 * waiting (within the lock time-out): 0, 60 (lock file unusable, lock
 * refused) or 134.  MAILCRIB_excl_open_unlock releases it: 0. */
VORL_API int32_t MAILCRIB_excl_open_lock(uint32_t lkbyte);
VORL_API int32_t MAILCRIB_excl_open_unlock(uint32_t lkbyte);

/* A scan of the files below the directories named one per line in a list
 * file (list_file_len 0 or null: none), or below path_default when there
 * is no list file; descend as os_findfile takes it.  MAILCRIB_file_scan
 * gives 0 with the next path in fspec, 38 when the scan is finished, or 46
 * when the list file exists but cannot be opened (which ends the scan,
 * the default directory unwalked).  MAILCRIB_file_scan_end
 * ends the walk and closes the list file. */
VORL_API void MAILCRIB_file_scan_init(MAILCRIB_file_scan_context *file_ctx, const char *list_file_name,
                                      int32_t list_file_len, const char *path_default, int32_t path_len,
                                      int32_t descend);
VORL_API int32_t MAILCRIB_file_scan(MAILCRIB_file_scan_context *file_ctx, vstring *fspec);
VORL_API void MAILCRIB_file_scan_end(MAILCRIB_file_scan_context *file_ctx);

/* Adds inc to the counter record key of the store user database (created
 * when missing) and gives the new value in *res (never below 0): 0, 60
 * (lock), 108, 112 (open), 114 (update) or 116 (no database). */
VORL_API int32_t VORL_DB_ATOMIC(const vstring *key, int32_t inc, int32_t *res);

/* The key prefix of the user and group databases: the domain (dlen
 * characters, at most 64 used) and 0x01, or "default" and 0x01 for the
 * default domain (dlen 0 or less, or a null domain); *dlen becomes the
 * prefix length.  entry needs room for 65 bytes. */
VORL_API void init_entry(const char *domain, int32_t *dlen, char *entry);
/* The key prefix of the forwarding database: nothing for the default
 * domain (*dlen 0), else as init_entry. */
VORL_API void init_forward_entry(const char *domain, int32_t *dlen, char *entry);

VORL_END_DECLS

#endif
