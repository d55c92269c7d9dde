/*
 * search.h - the resumable directory walk and the queue directory scan.
 *
 * A walk returns one path per call: the directory path, "/" and the entry
 * name, as much as fits in a vstring of 251 characters.  It is a chain of
 * levels from the starting directory down to the one being read; the
 * caller holds the pointer returned by the latest call (it designates one
 * level of the chain and changes from call to call) and passes it back to
 * go on.  When a call returns null the walk is finished and already freed;
 * os_findfile_end frees a walk given up early.  Entries come in directory
 * order, depth first.  "." and ".." are never returned.
 *
 * Descend modes:
 *    0  the entries of the starting directory, subdirectories included;
 *   -1  only the non-directory entries of the starting directory;
 *   -2  every non-directory entry below the starting directory's
 *       subdirectories (the starting directory's own files are skipped);
 *   other values (1 in practice): every non-directory entry of the
 *       starting directory and, recursively, of all its subdirectories.
 * In the recursive modes a subdirectory is never returned itself.  An entry
 * that cannot be examined counts as a non-directory.  A directory that
 * cannot be opened yields nothing.
 *
 * The queue directory scan (queue cache mode 1) walks the queue directory
 * of one channel, or of all channels, for message files: names that end in
 * "." and two characters (the attempt count), so held (".HELD"), bad
 * (".BAD") and temporary (".tmp") files are not found; a writer's
 * temporary that has not changed for over an hour is abandoned and the
 * scan removes it as it passes.  Its state is one
 * per process, in os_environment (queue_cache_ctx, qu_queue_dirname,
 * channel_opened), and unguarded: one thread scans at a time.  With
 * os_environment.debug set the scan traces its steps with os_write_message.
 */
#ifndef VORL_OS_SEARCH_H
#define VORL_OS_SEARCH_H

#include <dirent.h>

#include "vorl/queue_cache.h"
#include "vorl/util/types.h"

/* One directory level of a walk. */
typedef struct os_findfile_context_s {
    DIR *dir_ctx;                          /* the open directory stream */
    int32_t dspec_len;                     /* length of dspec */
    struct os_findfile_context_s *prev;    /* the parent level */
    struct os_findfile_context_s *next;    /* the child level being walked */
    char dspec[VSTRING_CAPACITY + 1];      /* the directory path, no trailing "/" */
} os_findfile_context_s;

/* The scan's result when no message file is left. */
#define OS_QU_DIR_EXHAUSTED (-2)

VORL_BEGIN_DECLS

/* Returns the next path of the walk into *path and the context to pass to
 * the next call, or null when the walk is finished (or the starting
 * directory cannot be opened, or memory runs out).  ctx null starts a walk
 * of the directory dspec (dspec_len characters, at most 252 used; a
 * trailing "/" is dropped); dspec is not used when resuming. */
VORL_API os_findfile_context_s *os_findfile(os_findfile_context_s *ctx, int32_t descend, const char *dspec,
                                            int32_t dspec_len, vstring *path);

/* As os_findfile for the paths that match the whole pattern under the
 * shell rules of fnmatch with no flags ("*" and "?" also match "/"); the
 * pattern (at most 252 characters used) is passed on every call.  When
 * starting, the directory walked is the pattern up to its last "/" (the
 * whole pattern without one); a "*" before that "/" moves the start back
 * to the "/" before, so a wildcard in the last directory component is
 * searched from its parent. */
VORL_API os_findfile_context_s *os_findfile_wild(os_findfile_context_s *ctx, int32_t descend,
                                                 const char *pattern, int32_t pattern_len, vstring *path);

/* Frees every level of the walk (parents and children of ctx) and closes
 * their streams; null is accepted. */
VORL_API void os_findfile_end(os_findfile_context_s *ctx);

/* Opens the scan of one channel's queue directory (the VORL_QUEUE prefix,
 * the channel name and "/"), or of the whole queue for "*".  The channel is
 * a blank-padded name of up to 32 characters, read up to its first blank or
 * NUL.  Ends any scan still open. */
VORL_API void os_qu_init_dir(const char *channel);

/* The next message file of the scan: 0 with its path in *filename, its
 * status-change time in *created and now plus one day in *expires; -2 when
 * the scan is exhausted (the next call starts it again).  With the context's
 * since filter on, files last modified before cache_since are passed over,
 * and so are files that vanish before they can be examined; a file is
 * examined only when created or expires is asked for (not null) or the
 * since filter is on.  rcpt_count
 * and priority are not filled (null allowed); ctx may be null (no filter).
 * Temporaries ("*.tmp") last modified over an hour ago are removed on the
 * way. */
VORL_API int32_t os_qu_get_dir(const os_queue_cache_context *ctx, vstring *filename, os_system_time *created,
                               os_system_time *expires, int32_t *rcpt_count, int32_t *priority);

/* Ends the scan and sets channel_opened to blanks. */
VORL_API void os_qu_close_dir(void);

VORL_END_DECLS

#endif
