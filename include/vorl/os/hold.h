/*
 * hold.h - the hold list and the creation time of message files.
 *
 * The hold list names the channels whose messages stay queued.  It is the
 * file named by the tailor option VORL_HOLD: one lower-case channel name per
 * line, each ended by a line feed, at most 8191 bytes; no file means an
 * empty list.  It is changed only by update by rename under the exclusive
 * afile lock, so readers see either the old or the new list.
 *
 * A message file name carries its creation time in its unique string (after
 * the two characters of the attempt counter): seven base-36 digits, the four
 * most significant at positions 1-4 and the three least significant at
 * positions 10-12 of the unique string.  Digits are 0-9 and letters of
 * either case; any other character counts as 0.
 */
#ifndef VORL_OS_HOLD_H
#define VORL_OS_HOLD_H

#include "vorl/base.h"
#include "vorl/util/types.h"

/* Longest hold list in bytes. */
#define OS_HOLD_LIST_MAX 8191

VORL_BEGIN_DECLS

/* Reads the hold list into list as a line feed followed by the file's
 * content (with a line feed appended when the content lacks a final one),
 * so that every name stands between two line feeds.  0 (empty list when
 * there is none), -1 when the file exists but cannot be read. */
VORL_API int32_t os_get_hold_list(bigvstring *list);

/* Adds (remove false) or removes a channel: 0 changed, 1 nothing to change,
 * -1 hold list not usable, -2 bad argument (null name or length outside
 * 1-32), -3 lock, update or write failed, -4 list full, -5 no such
 * channel. */
VORL_API int32_t os_change_hold_list(const char *name, int32_t length, boolean remove);

/* The creation time held in a message file name; true. */
VORL_API boolean os_get_message_file_date(const vstring *name, os_system_time *when);

/* The time encoded at offset of the name part of the file name; nothing is
 * stored when when is null. */
VORL_API void os_file_age(const vstring *name, int32_t offset, os_system_time *when);

/* Splits a path: *name points at the part after the last "/" within length,
 * *name_length stops before the last "." of that part (then *extension is
 * 1, else 0).  Each place may be null.  0, or -1 for a null path. */
VORL_API int32_t os_get_filename(const char *path, int32_t length, const char **name,
                                 int32_t *name_length, boolean *extension);

VORL_END_DECLS

#endif
