/*
 * fixed_dates.h - the fixed-format dates of older attachment lists.
 *
 * Attachment lists written before MIME give each attachment's creation
 * date as two words: a numeric date and a time of day, local time.
 *
 *   date word   year-month-day ("2001-02-03"), or with att month-day-year
 *               ("02-03-2001"); on reading, blanks or tabs may stand for
 *               the hyphens
 *   time word   hour:minute ("04:05"); on reading, blanks or tabs may stand
 *               for the colon
 *
 * Numbers are read as getnum reads them (signs allowed) but must hold a
 * digit.  A year of 0 to 49 is 2000 to 2049, 50 to 99 is 1950 to 1999, a
 * larger one stays (100 is the year 100).  Written words have every field
 * zero-padded: four year digits, two for each other field.
 *
 * The local zone is the zone of local index 0 as os_cattimezone reports
 * it.  Nothing here writes diagnostics: failures are the false results.
 */
#ifndef VORL_MIME_FIXED_DATES_H
#define VORL_MIME_FIXED_DATES_H

#include "vorl/time_vector.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Reads the date word and the time word into *result as local time:
 * second 61 and hundredths 100 (not given), the local offset in force at
 * that moment (at the current time when the moment cannot be converted) in
 * zone with zoneexp, the zone's name in zonetext.  True, with valid set,
 * when both words were read and a zone could be attached.  False, with
 * valid clear, on a missing or out-of-range number (year 0-9999, month
 * 1-12, day 1-31, hour 0-23, minute 0-59), a number ended by anything but
 * its terminators, or an unknown local zone; the other fields may then be
 * partly set.  Text after the last field of a word is not looked at. */
VORL_API boolean ff_decode_datetime(const vstring *date_text, const vstring *time_text, time_vector *result,
                                    boolean att);

/* Moves the date-time into the local zone and appends the date word to
 * date_text and the time word to time_text.  False, both texts unchanged,
 * when the year is outside 1-9999, the month outside 1-12 or the day
 * outside 1-31 (before or after the move), when the local zone at that
 * moment is unknown, or when a word does not fit its text.  tv is the
 * caller's copy and is not changed. */
VORL_API boolean ff_encode_datetime(time_vector tv, vstring *date_text, vstring *time_text, boolean att);

/* Field readers: one number at the 1-based position *pos of text, ended by
 * a character of terms (consumed) or the end of the text; *pos then stands
 * after it.  On success the field of *tv is set (a year completed as said
 * above) and the result is 0; 1 when the number is missing, out of range
 * or wrongly ended (*tv unchanged). */
VORL_API int32_t ff_do_year_decode(const vstring *text, int32_t *pos, const charset *terms, time_vector *tv);
VORL_API int32_t ff_do_month_decode(const vstring *text, int32_t *pos, const charset *terms, time_vector *tv);
VORL_API int32_t ff_do_day_decode(const vstring *text, int32_t *pos, const charset *terms, time_vector *tv);

/* Field writers: append the year's four digits (thousands to units of the
 * year modulo 10,000), or the month's or day's two, to text; nothing when
 * they do not fit. */
VORL_API void ff_do_year_encode(const time_vector *tv, vstring *text);
VORL_API void ff_do_month_encode(const time_vector *tv, vstring *text);
VORL_API void ff_do_day_encode(const time_vector *tv, vstring *text);

VORL_END_DECLS

#endif
