/*
 * textfile.h - text, block and byte-stream files.
 *
 * Thin wrappers of fixed behaviour.  Text files (the logs) are buffered
 * streams read a line at a time and appended to; block files are bare
 * descriptors held under an exclusive lock; byte-stream files are bare
 * descriptors read or written with shared or exclusive access.  Names are
 * used as given (never translated): text, block and reading byte-stream
 * names are cut at 251 characters, writing and closing ones at 252.
 *
 * Exclusive access (share flag false) is a write record lock on the whole
 * file, taken without waiting: by fcntl for text and block files, through
 * the identity-checked exclusive lock (os_excl_stat_lock) for byte-stream
 * files, which also makes sure the name still refers to the opened file.
 * Record locks belong to the process.  Sizes of byte-stream files are in
 * 512-byte blocks, rounded up.
 *
 * Every routine stores 0 in its error argument on success and the system's
 * error number on failure (EINVAL for arguments it refuses itself); only
 * os_open_file_write writes messages, when os_environment.debug is set.
 */
#ifndef VORL_OS_TEXTFILE_H
#define VORL_OS_TEXTFILE_H

#include <stdio.h>

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* ---- text files ---- */

/* Opens the file for reading and appending (created 0600 when missing) as
 * an "a+" stream, under the process file mutex; without share, takes the
 * write lock.  The stream is positioned at the start for reading; writes
 * always go to the end.  0 with *stream set, or -1 with *stream null. */
VORL_API int32_t os_open_text(FILE **stream, const vstring *name, int32_t *err, boolean share);

/* Reads one line of at most size - 1 bytes into buffer (NUL-terminated),
 * removes every carriage return and line feed at its end and stores the
 * remaining length: 0.  -1 at end of file (*err 0) or on error.  A line
 * longer than the buffer comes back in pieces.  size below 2 gives -1. */
VORL_API int32_t os_read_text(FILE *stream, int32_t size, int32_t *length, int32_t *err, char *buffer);

/* Writes the text and a line feed, flushing before and after: 0 or -1.
 * A text of length 0 (or less) counts as a failed write. */
VORL_API int32_t os_write_text(FILE *stream, int32_t length, int32_t *err, const char *text);

/* Closes the stream and sets *stream to null: 0 or -1. */
VORL_API int32_t os_close_text(FILE **stream, int32_t *err);

/* ---- block files ---- */

/* Opens read-write (created 0744 when missing), else read-only; without
 * share, takes the write lock (which a read-only descriptor cannot hold).
 * 0 with *fd set, or -1 with nothing left open. */
VORL_API int32_t os_open_block(int32_t *fd, const vstring *name, int32_t *err, boolean share);

VORL_API int32_t os_close_block(int32_t fd, int32_t *err);

/* ---- byte-stream files ---- */

/* Results of os_open_file_read. */
#define OS_BSFILE_OPENED 1
#define OS_BSFILE_FAILED 0
#define OS_BSFILE_NOT_LOCKED (-2)
#define OS_BSFILE_NOT_FOUND (-4)

/* Opens for reading: the name "-" is a duplicate of the standard input
 * (*size -1).  Otherwise read-only with share; read-write and under the
 * identity-checked exclusive lock without (-2 when the lock is not
 * obtained, nothing left open).  *size receives the size in blocks, or -1
 * when it cannot be read.  1 opened, -4 no such file, 0 other failure. */
VORL_API int32_t os_open_file_read(const vstring *name, int32_t *fd, int32_t *err, boolean share,
                                   int32_t *size);

/* Opens for writing: append positive - read-write appending (a missing file
 * is created as for 0); negative - write-only, a new file that must not
 * exist; 0 - read-write, created when missing, never truncated.  New files
 * get permission 0700.  Without share the identity-checked exclusive lock
 * is taken; when the file vanished before it was locked (and not in append
 * mode) the open is tried again, 5 attempts in all.  1 opened, 0 failure. */
VORL_API int32_t os_open_file_write(const vstring *name, int32_t *fd, int32_t *err, int32_t append,
                                    boolean share);

/* One read of up to size bytes into buffer + offset; *read_size receives
 * the count.  True when bytes were read; false at end of file (*err 0) or
 * on error. */
VORL_API boolean os_read_file(int32_t fd, int32_t offset, int32_t size, int32_t *read_size, int32_t *err,
                              char *buffer);

/* One write of length bytes from buffer + offset; true when everything was
 * written (a short write is a failure, *err EIO when the system gave no
 * error). */
VORL_API boolean os_write_file(int32_t fd, int32_t offset, int32_t length, int32_t *err, const char *buffer);

/* With delete_file, removes the file by name first; otherwise, when
 * os_environment.mm_fsync is set, synchronises it to disk.  Then closes
 * the descriptor: true when the close (and the synchronisation, where the
 * descriptor takes one) succeeded; *err the system error otherwise. */
VORL_API boolean os_close_bsfile(int32_t fd, const vstring *name, int32_t *err, boolean delete_file);

VORL_END_DECLS

#endif
