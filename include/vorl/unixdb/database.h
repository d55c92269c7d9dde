/*
 * database.h - the keyed databases: 26 fixed lookup databases, each one
 * ISAM file with a single unique index, guarded between processes by a
 * lock file beside it.
 *
 * A database is named by a logical name (table below); its translation,
 * cut to 247 characters, is the base name of three files: base".pbl" (the
 * ISAM main file), base".idx" (its index key file) and base".lck" (an
 * empty file used only for its whole-file write lock).
 *
 * Stored entry: key = entry name (at most 247 bytes) followed by an
 * 8-digit ASCII decimal duplicate counter ("00000000" for the first entry
 * of a name), lower-cased unless the case rule keeps it; record = a 4-byte
 * status word in host order followed by the value bytes (at most 252 bytes
 * through the vstring calls, 8192 through the bigvstring calls).  Counter
 * entries of os_database_increment_atomic hold a 4-byte big-endian count.
 *
 * Every call works on one entry: it translates the name, takes the
 * database's slot mutex and its lock file (11 attempts 100 ms apart), opens
 * the file when needed (writers always reopen; readers reopen by the
 * PBL_REOPEN_FREQUENCY rule and when the data file has changed under them)
 * and releases everything on every path.  pbl_mutex (os/lookaside.h) is
 * held around each single call into the ISAM library.
 *
 * Diagnostics: the two lock-file messages ("failure accessing lock file
 * ..." and "unable to obtain exclusive lock on ...") are always written to
 * the debug output; every other message only with os_environment.debug.
 * Files that hold secrets (password_database, mailcrib_user_database) are
 * created 0600 and their modes are never widened; the others are 0644;
 * lock files are created 0664.
 */
#ifndef VORL_UNIXDB_DATABASE_H
#define VORL_UNIXDB_DATABASE_H

#include <time.h>

#include "vorl/os/environment.h"
#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

struct pblIsamFile_s;

/* The databases; the value indexes os_db_list. */
typedef enum os_databases {
    mailcrib_forward_database = 0,
    mailcrib_user_database = 1,
    mailcrib_group_database = 2,
    alias_database = 3,
    personal_alias_database = 4,
    domain_database = 5,
    general_database = 6,
    reverse_database = 7,
    forward_database = 8,
    to_mr_database = 9,
    from_mr_database = 10,
    to_x400_database = 11,
    from_x400_database = 12,
    to_vmsmail_database = 13,
    user_profile_database = 14,
    directory_database = 15,
    id_to_url_database = 16,
    id_to_refs_database = 17,
    subj_to_url_database = 18,
    key_to_bits_database = 19,
    pipe_database = 20,
    password_database = 21,
    oem_private_database = 22,
    oem_private2_database = 23,
    spare1_database = 24,
    spare2_database = 25
} os_databases;

/* Number of databases (and so of slots). */
#define OS_DB_LIST_SIZE 26

/* How os_search_database looks. */
typedef enum os_search_types {
    search_first = 0,      /* the first duplicate of exactly this name */
    search_next = 1,       /* the next duplicate of that name */
    search_first_root = 2, /* the first key, in key order, beginning with the text */
    search_next_root = 3   /* the next such key after the one found last */
} os_search_types;

/* State of an open handle (os_database_states, defined beside
 * os_environment in os/environment.h): closed 0, opened 1 (for reading),
 * openedwrite 2 (for update), notexist 3 (no data file), openerror 4. */

/* The status word stored with every entry; callers keep flags there. */
typedef uint32_t os_status_bits;

/* The caller's duplicate counter (8 ASCII decimal digits) carried between
 * search_first and search_next. */
typedef char os_search_context[8];

/* One process-wide slot per database. */
typedef struct os_db_list_t {
    time_t last_open;             /* when the handle was last opened (seconds) */
    OS_MUTEX mutex;               /* serialises the threads of the process on it */
    struct pblIsamFile_s *file;   /* the handle while opened or openedwrite */
    os_database_states status;    /* initially closed */
    const char *name;             /* the logical name ("" for the spares) */
} os_db_list_t;

/* A caller-held handle for os_search_database_r and os_close_database_r;
 * allocated by the first search given a null context pointer. */
typedef struct os_database_context {
    os_database_states db_status;
    struct pblIsamFile_s *db_file;
    time_t last_open;
} os_database_context;

VORL_BEGIN_DECLS

/* The slots, indexed by os_databases. */
VORL_API extern os_db_list_t os_db_list[OS_DB_LIST_SIZE];

/* Adds an entry.  create lets the call create a missing database; bit 0 of
 * replace replaces the value of an existing name; setbits stores bits as
 * the status word (else 0).  1 stored, -1 the database cannot be opened
 * (missing without create, lock failure, open failure), -2 the name exists
 * and duplicates are not allowed, -3 the write failed.  In
 * directory_database and domain_database an existing name gets the next
 * free duplicate counter instead of -2. */
VORL_API int os_make_database_entry(os_databases database, const vstring *entry_name,
                                    const vstring *entry_value, boolean create, int replace,
                                    boolean setbits, os_status_bits bits);
/* The same with a value of up to 8192 bytes. */
VORL_API int os_bigmake_database_entry(os_databases database, const vstring *entry_name,
                                       const bigvstring *entry_value, boolean create, int replace,
                                       boolean setbits, os_status_bits bits);

/* Looks an entry up.  1 found (value in template_, status word in
 * status_bits; a nonzero status word is also placed after the value's text
 * when it fits; root searches set inputdomain to the found name), 0 not
 * found, -1 no data file or lock failure, -2 the open failed. */
VORL_API int os_search_database(os_databases database, vstring *inputdomain, vstring *template_,
                                os_status_bits *status_bits, os_search_types next,
                                os_search_context context);
/* The same with a value of up to 8192 bytes. */
VORL_API int os_bigsearch_database(os_databases database, vstring *inputdomain,
                                   bigvstring *template_, os_status_bits *status_bits,
                                   os_search_types next, os_search_context context);

/* One entry of a walk: its name (the key less its counter digits), its
 * value as os_bigsearch_database delivers it (a nonzero status word after
 * the value's text when it fits) and its status word.  Returns nonzero to
 * go on, 0 to stop the walk. */
typedef int (*os_walk_visitor)(void *arg, const char *name, int name_length, const char *value,
                               int value_length, os_status_bits status_bits);

/* Hands visitor the entries that search_first_root with root and then
 * search_next_root find, one search after the other until one finds
 * nothing: the same entries in the same (key) order, read under one lock.
 * visitor runs after everything is released again, so it may itself use
 * the databases; afterwards this thread's root-search position is where
 * those searches would have left it (on the entry at which visitor
 * stopped, else none).  1 entries were handed, 0 none found, -1 no data
 * file or lock failure, -2 the open failed, -3 out of memory. */
VORL_API int os_walk_database(os_databases database, const vstring *root, os_walk_visitor visitor, void *arg);

/* As os_search_database on a file the caller names (logical name or path)
 * and holds open in *db_context (allocated when null); database selects
 * the mutex, the name-translation rule and the case rule.  Also -3 when
 * exactly one of filename and db_context is given or the context cannot be
 * allocated. */
VORL_API int os_search_database_r(os_databases database, const vstring *filename,
                                  os_database_context **db_context, vstring *inputdomain,
                                  vstring *template_, os_status_bits *status_bits,
                                  os_search_types next, os_search_context context);

/* Deletes the first entry of the name (counter "00000000"); further
 * duplicates stay.  1 deleted, -1 no data file or lock failure, -2 the open
 * failed, the entry is missing or the delete failed. */
VORL_API int os_delete_database_entry(os_databases database, const vstring *entry_name);

/* Adds offset to the counter entry of the name and returns the new count
 * (never negative) in *result; offset 0 only reads.  1 done, -1 read,
 * update or insert failed (*result left at the old count), -2 the open
 * failed, -3 no data file and create is 0, -5 the lock cannot be taken. */
VORL_API int os_database_increment_atomic(os_databases database, int create, const vstring *entry,
                                          int offset, int *result);

/* Closes the database's slot. */
VORL_API void os_close_database(os_databases database);
/* Closes and frees the caller's handle when db_context names one (setting
 * *db_context to null), else closes the slot. */
VORL_API void os_close_database_r(os_databases database, os_database_context **db_context);

/* From now on keys of mailcrib_user_database are not lower-cased.  0. */
VORL_API int os_use_mailcrib_case(void);

/* os_init_lookaside_caches_db, pbl_mutex and mutex_initialized are
 * declared with the layer's other start-up mutexes in vorl/os/lookaside.h. */

VORL_END_DECLS

#endif
