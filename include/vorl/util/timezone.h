/*
 * timezone.h - zone texts of dates, short keyword tables and Julian days.
 *
 * A date in a header or a log line carries its zone as a signed offset
 * hhmm ("+0530", also "UTC-0800") or as a name ("EST", "MEZ", the military
 * letters).  he_decode_timezone turns either into minutes east of UTC.  The
 * names live in he_tzone_text_labels, a table of he_short_text entries
 * sorted by name without regard to case, searched by he_short_find; other
 * date code keeps its keyword tables (month names) in the same form.
 *
 * util_julday and util_juldate convert between a calendar date and its
 * Julian day number (the days since noon, 1 January 4713 BC in the Julian
 * calendar); dates from 15 October 1582 on are Gregorian, earlier ones
 * Julian.  Date arithmetic adds days to a day number and converts back.
 *
 * Nothing here reports a diagnostic; unknown texts give a false result.
 */
#ifndef VORL_UTIL_TIMEZONE_H
#define VORL_UTIL_TIMEZONE_H

#include "vorl/time_vector.h"
#include "vorl/util/types.h"

/* One entry of a short sorted keyword table (12 bytes): the value the name
 * stands for, the name's length and its text, blank-padded to 8 bytes. */
typedef struct he_short_text {
    int16_t offset;
    uint8_t length;
    char body[8];
} he_short_text;

/* The result of he_short_find for a name that is not in the table. */
#define HE_SHORT_NOT_FOUND (-10000)

/* The number of entries of he_tzone_text_labels. */
#define HE_TZONE_TEXT_COUNT 142

VORL_BEGIN_DECLS

/* The zone names with their offsets as signed hhmm values (+1030 is ten
 * and a half hours east of UTC), sorted by name without regard to case.
 * The single letters are the military zones in the mail convention: A to M
 * (J unused) west, -100 to -1200; N to Y east, +100 to +1200; Z zero. */
VORL_API extern const he_short_text he_tzone_text_labels[HE_TZONE_TEXT_COUNT];

/* Binary search of header_line among entries l1 to U1 (1-based, both
 * inclusive) of the sorted table he_keywords, comparing without regard to
 * case with each entry's first length characters (a shorter text ranks
 * first on a common prefix).  The entry's offset, or HE_SHORT_NOT_FOUND.
 * The caller's bounds must lie inside the table. */
VORL_API int32_t he_short_find(const vstring *header_line, int32_t l1, int32_t U1,
                               const he_short_text *he_keywords);

/* Decodes a zone text into minutes east of UTC.  Comments are removed from
 * zone_string and its blanks compressed, in place.  Then either the whole
 * text is a number (after an optional "UTC" directly followed by a sign)
 * from -1200 to +1300 read as hhmm, or it is a name of he_tzone_text_labels.
 * The minutes of hhmm are not checked: +0199 gives 159.  True with the
 * offset, or false with 0. */
VORL_API boolean he_decode_timezone(vstring *zone_string, int32_t *minute_offset);

/* The Julian day number of a calendar date: Gregorian from 15 October 1582
 * on, Julian before.  A day beyond the month's end counts on into the
 * following month.  util_julday(2000, 1, 1) is 2451545. */
VORL_API int32_t util_julday(int32_t year, int32_t month, int32_t day);

/* Sets year, month and day of dt (nothing else) to the Gregorian date of
 * Julian day number j. */
VORL_API void util_juldate(int32_t j, time_vector *dt);

VORL_END_DECLS

#endif
