/*
 * files.h - file specifications, file opening and record locks.
 *
 * Every stream file of the library is opened through os_open_file_crab
 * (short form os_open_file) by a logical name and one of 17 open modes.
 * The mode fixes the open flags, the stream mode, the whole-file record
 * lock and what is reported back:
 *
 *   mode                          flags               stream  lock   reported
 *   0  read_only                  read                r       shared mtime size
 *   1  read_exclusive             read-write, exists  r+      excl   size
 *   2  create                     write, create, trunc w      -      -
 *   3  create_stream              write, create, trunc w      -      -
 *   4  create_exclusive           write, create, trunc w      excl   -
 *   5  create_exclusive_stream    rdwr, create, trunc  w      excl   -
 *   6  create_temporary           rdwr, create         w+     excl   - (deleted)
 *   7  create_unformatted         write, create, trunc w      -      -
 *   8  append_shared              write, append, create a     -      mtime
 *   9  append_exclusive           write, append, create a     excl   mtime
 *   10 readdist                   read                r       shared mtime size
 *   11 replace_exclusive          write, create, trunc w      excl   -
 *   12 replace_exclusive_stream   write, create, trunc w      excl   -
 *   13 readconfig                 read                r       shared mtime size
 *   14 read_stream                read-write, exists  r+      -      mtime
 *   15 create_variable            write, create, trunc w      -      -
 *   16 create_exclusive_variable  rdwr, create, trunc  w      excl   -
 *
 * "excl" is the identity-checked exclusive lock (os_excl_stat_lock): after
 * the lock is granted the name must still refer to the opened file.  A mode
 * with a lock truncates only after the lock is granted, so a refused lock
 * leaves the file's contents alone.  New files get permission 0600.  mtime
 * is the modification time in seconds (in errno1); size is the size in
 * 512-byte blocks (in errno2): 1 up to 512 bytes, else bytes / 512.
 *
 * The name is translated through the environment and the tailor file
 * (resolve).  The environment is skipped in a process that recorded a
 * privileged identity, in readconfig once privileges are initialised, and
 * always when the environment is not trusted (raised privileges).  Paths
 * are cut at 251 characters.  Paths beginning with "/vorl/" are opened, and
 * exclusive locks taken, with privileges enabled.
 *
 * With os_environment.debug set, opens trace to the debug output stream
 * (stamped lines) and the record locks through os_write_message.
 */
#ifndef VORL_OS_FILES_H
#define VORL_OS_FILES_H

#include <stddef.h>
#include <stdio.h>

#include "vorl/util/types.h"

typedef enum os_openmode {
    read_only = 0,
    read_exclusive,
    create,
    create_stream,
    create_exclusive,
    create_exclusive_stream,
    create_temporary,
    create_unformatted,
    append_shared,
    append_exclusive,
    readdist,
    replace_exclusive,
    replace_exclusive_stream,
    readconfig,
    read_stream,
    create_variable,
    create_exclusive_variable
} os_openmode;

/* Added to a file name's length word: in the append modes, do not create
 * the file when it is missing (the open takes the amount off again). */
#define OS_OPEN_NO_CREATE 256

VORL_BEGIN_DECLS

/* ---- opening and closing ---- */

/* Opens the file named by the logical name filename in the given mode.
 * Returns 1 opened (*f the stream), 0 no such file or directory, -1 any
 * other failure (*f null).  errno1 receives the open or stream error, or for
 * the reading modes (0, 8, 9, 10, 13, 14) the modification time; errno2 the
 * lock error (EAGAIN when another process holds the lock, 0 when the file
 * was replaced), or for modes 0, 1, 10 and 13 the size in 512-byte blocks.
 * rab is always set to null; alq is not used.  A length word of 256 or more
 * asks the append modes not to create the file; 256 is taken off the
 * caller's length word.  In create_temporary an empty name makes a scratch
 * file in VORL_SCRATCH ("/tmp/" when undefined), created exclusively under
 * a fresh unique name; the file is deleted once open and locked, the
 * stream stays usable.  Null errno1, errno2 or rab are allowed. */
VORL_API int32_t os_open_file_crab(FILE **f, void **rab, vstring *filename, int32_t mode, int32_t alq,
                                   int32_t *errno1, int32_t *errno2);
VORL_API int32_t os_open_file(FILE **f, vstring *filename, int32_t mode, int32_t alq, int32_t *errno1,
                              int32_t *errno2);

/* Closes the stream (with the file mutex held), flushing it to disk first
 * when os_environment.mm_fsync is set.  A null stream is ignored. */
VORL_API void os_close_file(FILE *stream);

/* Deletes the file named by the logical name and closes the stream (null
 * allowed); when the deletion failed it is tried again after the close.
 * Returns 0, or the error number of the failed deletion or close. */
VORL_API int32_t os_delete_file_with_name(FILE *stream, const vstring *name);

/* ---- stream helpers ---- */

/* Flush the stream (the record handle is not used); null is ignored. */
VORL_API void os_flush_file(FILE *stream);
VORL_API void os_flush_file_crab(FILE *stream, void *rab);
/* Flush and go back to the start; a failed seek writes a debug line. */
VORL_API void os_reset_file(FILE *stream);
/* Flush, go back to the start and truncate the file to zero length. */
VORL_API void os_rewrite_file(FILE *stream);
VORL_API void os_rewrite_file_crab(FILE *stream, void *rab);

/* Appends the text at the end of the stream's file in one write (after
 * flushing the stream); true when the whole text was written.  filename
 * is not used and may be null. */
VORL_API boolean extendhugevstring(FILE *stream, const vstring *filename, const hugevstring *text);

/* ---- whole-file record locks (non-blocking, between processes) ---- */

/* Each returns 0 granted (*err 0), 1 refused because another process holds
 * a lock (*err EAGAIN), -1 any other error (*err the error number).
 * os_excl_stat_lock also checks, once granted, that the name still refers
 * to the descriptor's file (same device and inode); a replaced file gives
 * 1 with *err 0 and the lock released.  An empty name gives -1.  err may be
 * null. */
VORL_API int32_t os_share_lock(int32_t fd, int32_t *err);
VORL_API int32_t os_excl_lock(int32_t fd, int32_t *err);
VORL_API int32_t os_un_lock(int32_t fd, int32_t *err);
VORL_API int32_t os_excl_stat_lock(int32_t fd, const vstring *name, int32_t *err);

/* ---- names and directories ---- */

/* Completes a file specification: directory, name and type each from the
 * file, else the default, else the related specification; a relative file
 * directory goes behind the related one's.  Unless ofp, a directory that is
 * empty or relative gets the current directory in front.  "." components
 * are removed and ".." removes the component before it when one can be
 * removed.  Backslashes become slashes, in the three given strings too
 * (default_string and related_string may be null).  True when the result is
 * not empty. */
VORL_API boolean os_parse_file(vstring *file_string, vstring *default_string, vstring *related_string,
                               boolean ofp, vstring *result_string);

/* Renames; both logical names are translated through the tailor file
 * only.  True on success; false for an empty name. */
VORL_API boolean os_rename_file(const vstring *old_name, const vstring *new_name);

/* Deletes the file of that name as it stands (not translated).  An empty
 * name gives true; a name over 251 characters gives false with *err 7.
 * Otherwise *err (err may be null) receives 0 or the error number. */
VORL_API boolean os_unlink_file(const vstring *name, int32_t *err);

/* True when the file exists.  The name (cut at 252 in the caller's string)
 * is translated by an environment variable of that name when there is one,
 * else through the tailor file. */
VORL_API boolean os_check_file(vstring *name);

/* Makes sure the directory formed by the first dirlength characters of
 * path exists (permission 0700), creating missing parents.  Returns 0 or
 * the error number of the last creation tried. */
VORL_API int32_t os_create_dir(const vstring *path, int32_t dirlength);

/* The text after the last slash (cut at 252) into name; true. */
VORL_API boolean os_scan_filename(const char *path, vstring *name);
/* The text after the last slash, or the whole path without one, into name,
 * which needs room for strlen(path) + 1 bytes; false for an empty path. */
VORL_API boolean os_get_basename(const char *path, char *name);
/* The text before the last slash into dir, a buffer of size bytes: 0; -1
 * with errno EINVAL when the path is empty, has no slash, or the directory
 * text with its NUL does not fit. */
VORL_API int32_t os_get_dirname(const char *path, char *dir, size_t size);
/* Length of the directory part including its last slash, 0 without a
 * slash; the path is cut at 252 characters first. */
VORL_API int32_t os_dirlength(const char *path);

VORL_END_DECLS

#endif
