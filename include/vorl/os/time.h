/*
 * time.h - the library's time values and their fixed text forms.
 *
 * An os_system_time is whole seconds since 1970-01-01 00:00 UTC in an
 * unsigned 32-bit word; inside, every conversion works on a 64-bit time_t
 * and fails rather than wrap when a result does not fit the 32-bit form.
 * Everything is local time as the system's zone rules define it.  Calendar
 * conversions from fields to a time value run under os_time_mutex, the zone
 * part under os_timezone_mutex; splitting into fields uses the reentrant
 * system calls.
 *
 * Fixed text forms (no terminating NUL unless said):
 *   day-month-year       11  " 5-Dec-2026" (blank before days below 10)
 *   numeric date         11  "05-12-2026" and a NUL
 *   clock time            8  "10:20:30"
 *   system time text     24  "Sat Dec  5 10:20:30 2026" (a vstring)
 *   listing time stamp   23  day-month-year, blank, clock, three blanks
 *   time vector stamp    23  day-month-year, blank, clock, ".00"
 *   delivery start stamp 23  day-month-year, ":", clock, ".00"
 *   log bounds           12  hhmmss of the start, then hhmmss of the end
 *   RFC 822 date-time        "Sat,  5 Dec 2026 10:20:30" and the zone part
 *   zone part                " +0100 (CET)", " +0000 (GMT)", " -0330 (NST)"
 *
 * Nothing here reports an error text: each routine returns false or -1, or
 * leaves its output untouched, as said below.
 */
#ifndef VORL_OS_TIME_H
#define VORL_OS_TIME_H

#include <time.h>

#include "vorl/base.h"
#include "vorl/time_vector.h"
#include "vorl/util/types.h"

/* Widths of the fixed text forms. */
#define OS_DATE_LENGTH 11
#define OS_TIME_LENGTH 8
#define OS_UNIX_CTIME_LENGTH 24
#define OS_TIMESTR_LENGTH 23
#define OS_LOG_BOUNDS_LENGTH 12

VORL_BEGIN_DECLS

/* --- Current time and conversions (time.cc) --- */

/* Stores the current time and returns true; stores 0 and returns false
 * when the clock cannot be read. */
VORL_API boolean os_current_time(os_system_time *t);

/* Stores the current time plus one day (86400 seconds); when the clock
 * cannot be read (or the sum leaves the 32-bit range) stores
 * (os_system_time)-1 and returns false. */
VORL_API boolean os_future_time(os_system_time *t);

/* The current time (0 when the clock cannot be read). */
VORL_API os_system_time os_get_time_since_epoch(void);

/* The time as a system time value; 0 for a null pointer. */
VORL_API time_t os_time_to_time_t(const os_system_time *t);

/* Stores value into *t (its low 32 bits); does nothing for a null t. */
VORL_API void os_time_t_to_time(time_t value, os_system_time *t);

/* Splits *t into calendar fields, local time unless universal is set.
 * 0, or -1 for a null argument or a failed split. */
VORL_API int32_t os_time_t_to_tm(const time_t *t, struct tm *tm, boolean universal);

/* With get_time, reads the clock (with microseconds) into *t and sets
 * hundredths from the microseconds; otherwise reads *t and sets hundredths
 * to 100.  Splits the time in local time into year, month, day, hour,
 * minute and second and sets valid.  On a failed split (or a null
 * argument) returns false, clears valid and leaves the other fields. */
VORL_API boolean os_time_to_time_vector(os_system_time *t, time_vector *tv, boolean get_time);

/* Converts the vector's calendar fields as local time, the minute reduced
 * by zone, a second above 60 taken as 0.  False when the conversion fails
 * or the result lies outside the 32-bit time range. */
VORL_API boolean os_time_vector_to_time(const time_vector *tv, os_system_time *t);

/* Converts as os_time_vector_to_time and writes the time vector stamp
 * (23 characters, out-of-range fields normalised).  False, nothing
 * written, when the conversion fails. */
VORL_API boolean os_time_vector_to_timestr(const time_vector *tv, char *buf);

/* Parses "[blanks]D-Mon-YYYY[ blanks[H][:[M][:S...]]]" (day 1-31, month
 * abbreviation in any case, year 1900 or later, hour 0-24, minute 0-59,
 * second 0-60, anything after the second ignored) as local time.  The
 * result is set to 0 first; a year from 1900 to 1970 gives 0.  Returns 0 on
 * success, -1 on a malformed text, a null argument, a failed conversion or
 * (for the 32-bit form) a time beyond its range. */
VORL_API int32_t os_timestr_to_time(const char *text, os_system_time *t);
VORL_API int32_t os_timestr_to_time_t(const char *text, time_t *t);

/* The month 1-12 of a three-letter abbreviation (any case), or -1.  Reads
 * at most three characters and never past a NUL. */
VORL_API int32_t os_get_month(const char *text);

/* --- Fixed text forms of the current or a given time (time_text.cc) --- */

/* Today: in text mode the day-month-year form (11 characters), otherwise
 * the numeric date (10 characters and a NUL).  buf holds 11 bytes. */
VORL_API boolean os_date(char *buf, boolean text_mode);

/* The current clock time, 8 characters. */
VORL_API boolean os_time(char *buf);

/* Sets s to the system time text of now (24 characters); length 0 when
 * the clock cannot be read. */
VORL_API void os_unix_ctime(vstring *s);

/* The listing time stamp of t, 23 characters. */
VORL_API boolean os_asctim(char *buf, os_system_time t);

/* Reads the clock into *now (when not null) and writes the delivery start
 * stamp of it, 23 characters. */
VORL_API boolean os_get_deliver_start_timestr(char *buf, os_system_time *now);

/* The current clock time as hhmmss into positions 1-6 (start) or 7-12
 * (end) of a 12-character log bounds field. */
VORL_API void os_start_log_time(char *bounds);
VORL_API void os_end_log_time(char *bounds);

/* Appends the zone part of *t (with get_time, of now, stored into *t when
 * t is not null) to s: a blank, the sign and four digits of the offset
 * from UTC, then " (GMT)" for a zero offset, else " (abbreviation)" when
 * the system names the zone.  Refreshes the system's zone information
 * first.  False, nothing appended, for the time (os_system_time)-1, a null
 * t without get_time, or a failed split.  zone_index and encode have no
 * effect on this platform. */
VORL_API boolean os_cattimezone(vstring *s, os_system_time *t, int32_t zone_index, boolean get_time);
VORL_API boolean os_cattimezone_enc(vstring *s, os_system_time *t, int32_t zone_index, boolean get_time,
                                    boolean encode);

/* Appends the RFC 822 date-time of t to s, " ???" in place of the zone
 * part when that fails, nothing when the time cannot be split. */
VORL_API void os_catdatetime_time(vstring *s, os_system_time t, int32_t zone_index);
VORL_API void os_catdatetime_time_enc(vstring *s, os_system_time t, int32_t zone_index, boolean encode);

/* As os_catdatetime_time for the current time (nothing appended when the
 * clock cannot be read). */
VORL_API void os_catdatetime(vstring *s);
VORL_API void os_catdatetime_enc(vstring *s, boolean encode);

VORL_END_DECLS

#endif
