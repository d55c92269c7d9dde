// he_dates_internal.h - calendar helpers shared by the RFC 822 date code,
// the ISO 8601 code and the recurrence rules.
//
// he_isleap: Gregorian leap years.  he_doy: the day number 1 to 366 of a
// date within its year.  he_cal: month and day of a day number of the year
// held in the record.  he_month_length: the length of a month (February
// corrected), 0 for a month outside 1 to 12.  he_getnum: an integer read
// from the start of a text, checked against bounds.  he_moment: the
// seconds since 1970 of the clock fields taken in the record's own zone.
// he_local_offset: the offset of a local zone at a moment, with its name.
// he_month_text_labels: the month names for he_short_find.
//
// Diagnostics: none; these only compute.
#ifndef VORL_SRC_HEADER_HE_DATES_INTERNAL_H
#define VORL_SRC_HEADER_HE_DATES_INTERNAL_H

#include <cstdint>

#include "vorl/header/dates.h"
#include "vorl/util/timezone.h"
#include "vorl/util/types.h"

namespace vorl::header {

inline bool he_isleap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int32_t he_month_length(int64_t year, int32_t month) {
    if (month < 1 || month > 12) return 0;
    return month == 2 && he_isleap(year) ? 29 : he_month_size[month];
}

// Day number 1 to 366 of a date; month outside 1 to 12 counts as January.
int32_t he_doy(int32_t y, int32_t m, int32_t d);

// Sets month and day of dt from day n (1 to 366) of dt's year; a day
// beyond the year's end stays in December.
void he_cal(int32_t n, time_vector *dt);

// The integer at the start of line (its first 252 characters, ended by a
// blank, a tab or the end), or lb - 1 when there is none or it lies
// outside lb to ub.
int32_t he_getnum(const vstring *line, int32_t lb, int32_t ub);

// Days since 1970-01-01 of a proleptic Gregorian date; a day beyond the
// month's end counts on.
int64_t he_days_from_civil(int64_t y, int32_t m, int32_t d);

// Seconds since 1970 of the clock fields (second above 59 taken as 0)
// less the zone.
int64_t he_moment(const time_vector *t);

// The offset in minutes east of UTC of the local zone of local_index at
// moment (seconds since 1970) and its text as the zone lookup writes it
// (" +hhmm (NAME)").  False when the moment cannot be looked up or the
// offset does not decode.
bool he_local_offset(int64_t moment, int local_index, int32_t *offset, vstring *text);

// The zone name inside the parentheses of a zone lookup's text, empty when
// there is none.
void he_zone_name(const vstring *text, vstring *name);

// "JAN" to "DEC" with their numbers, sorted by name for he_short_find.
constexpr int kMonthLabelCount = 12;
extern const he_short_text he_month_text_labels[kMonthLabelCount];

}  // namespace vorl::header

#endif
