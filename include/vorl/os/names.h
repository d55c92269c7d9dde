/*
 * names.h - queue and scratch file names and unique strings.
 *
 * A unique string is 14 base-36 characters ("0"-"9", "A"-"Z") made of the
 * time t in seconds, the process id p and a process-wide counter c (raised
 * before each use, so a process's first string uses 1).  With Xk the k-th
 * base-36 digit of X (X0 the lowest), left to right:
 *
 *   t6 t5 t4 t3 p4 p3 p2 c1 c0 t2 t1 t0 p1 p0
 *
 * Higher digits are dropped.  No two strings of one process are alike: when
 * the counter comes round to a value already used in the current second,
 * the call waits for the clock's next second.
 *
 * A message file in the queue is named
 *
 *   QUEUE channel [/ddd] [/spool] / ZZ unique suffix
 *
 * QUEUE is the value of the tailor option VORL_QUEUE (ending with a slash),
 * channel the channel name less its trailing blanks, ddd the subdirectory
 * in three decimal digits, ZZ the delivery-attempt counter (two base-36
 * digits counting down from "ZZ", 1,295) and the suffix chosen by the count:
 *
 *   0-255      "." and the count in two upper-case hexadecimal digits
 *   256-511    ".HELD"          (held: the held flag x 256 + attempts)
 *   512-767    ".BAD"
 *   768 up     "."
 *   -1, -3     nothing
 *   -2, < -3   ".TMP"
 *
 * A channel name that begins and ends with "$", or any count of -3, makes a
 * scratch name: the scratch directory (VORL_SPEC_TMP:, else VORL_TMP:; with
 * count -2 always "/tmp/"), the channel name with each "$" written as "-",
 * "." for count -3, nothing for -2, "_" otherwise, then the unique string
 * and the suffix.  Count -2 puts any name in "/tmp/".  A channel name that
 * begins with a blank gives the unique string and the suffix alone.
 *
 * A sequence number file holds the last number handed out as text, "%12ld"
 * (12 characters, right-aligned, no line end).  Numbers run from 0 to
 * 99,999,999 and wrap.
 */
#ifndef VORL_OS_NAMES_H
#define VORL_OS_NAMES_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* The base-36 digits, indexed by value. */
VORL_API extern const char os_catuniquestring_cvt[37];
/* Base-36 value of each byte: 0-35 for digits and letters of either case,
 * -1000 for anything else. */
VORL_API extern const int32_t charconv_array[256];
/* The upper-case base-36 character of each value 0-35. */
VORL_API extern const char convchar_array[36];

/* Appends a 14-character unique string; text past the capacity is cut. */
VORL_API void catuniquestring(vstring *ustring);

/* The base-36 value of a character (a byte value or a char), else -1000. */
VORL_API int32_t charconv(int c);

/* The upper-case base-36 character of 0-35; "?" for any other value. */
VORL_API char convchar(int32_t value);

/* ---- queue and scratch file names ---- */

/* Builds a new file name for the channel into filename (cut at 252).
 * *subdir: whole thousands above the request are kept and handed back; the
 * rest is 0-999 (that subdirectory), -1 (none) or -n with n > 1 (one chosen
 * among 0 ... n-1 by a hash of the unique string, handed back in *subdir).
 * *chanpos receives the length of the directory prefix before the channel
 * name (0 for a blank channel).  With a count of 0 or more whose low 8 bits
 * are nonzero, a queue directory part is created first (os_create_dir)
 * unless os_environment.protect_on is set.  Nothing is reported: a missing
 * directory shows when the caller opens the file.  chanpos may be null. */
VORL_API void os_create_filename(const ch_chancode chancode, int32_t *subdir, int32_t count, vstring *filename,
                                 int32_t *chanpos, boolean spool);

/* Lowers the attempt counter of a queue file name (the two characters after
 * the last slash) by one.  With hold the text after the last dot becomes
 * "HELD" first.  With apply the file is renamed on disk (os_rename_file) and
 * the old name is put back when that fails.  Returns the attempts counted so
 * far: 1,295 minus the new counter (1 after the first retry); 1,296 when
 * the counter was already "00" or is not base 36 (the name then changes
 * only by the hold suffix); after a failed rename 1,296 minus the new
 * counter.  An empty name gives 0. */
VORL_API int32_t os_increment_filename(vstring *filename, boolean apply, boolean hold);

/* Reserves group_size consecutive numbers from the sequence number file of
 * that logical name (tailor file only) and returns the first, or -1.  The
 * file is created when missing (never over an existing file) and held under
 * its exclusive record lock while it changes; up to 22 tries, 2 seconds
 * apart.  With write_check the account named by the tailor option
 * VORL_USER_USERNAME must be able to read and write the file.  A file that
 * holds no number gives -1 and stays as it is.  The new value is written in
 * place over the 12 characters and flushed to disk before the lock goes, so
 * a process killed at any point loses no number and never resets the
 * counter.  An empty name draws from a counter of the process (0 at start)
 * instead. */
VORL_API int32_t os_get_sequence_number(const vstring *name, int32_t group_size, boolean write_check);

/* The free space of the queue directory (VORL_QUEUE) and of the scratch
 * directory (VORL_SCRATCH), as os_disk_space_available gives it (-1 when
 * unknown).  Either pointer may be null. */
VORL_API void os_queue_space_available(int32_t *queue_space, int32_t *tmp_space);

/* The translation of VORL_QUEUE (tailor file only), made once per process
 * under os_get_tailor_c_mutex, cut at 251 characters and NUL-terminated. */
VORL_API extern char vorl_queue_dir_prefix_path[252];

/* Fills vorl_queue_dir_prefix_path unless it is filled; returns it. */
VORL_API const char *os_get_vorl_queue_dir_prefix_path(void);

VORL_END_DECLS

#endif
