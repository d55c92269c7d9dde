/*
 * dates.h - RFC 822 date-times, ISO 8601 date-times and periods,
 * recurrence rules.
 *
 * RFC 822: he_decode_datetime reads "[Wdy,] d Mon yy[yy] hh:mm[:ss][.hh]
 * zone [(comment)]" into a time_vector (second 61 and hundredths 100 when
 * not given); he_encode_datetime writes "[Wdy, ]dd Mon yyyy hh:mm[:ss]
 * +hhmm[ (zone text)]".  Two-digit years go to the century nearest the
 * current year.  Dates move to UTC, to a local zone (os_cattimezone's), or
 * are re-expressed against one.
 *
 * ISO 8601 basic form "YYYYMMDDTHHMMSS[Z]", periods "P1Y2M10DT2H30M" (a
 * period is a time_vector of counts), and recurrence rules in the
 * vCalendar 1.0 style ("W2 MO WE #10", "YD1 1 100 #0", "D1 19991231T000000Z")
 * read, write and give their next occurrence.
 *
 * Nothing here writes diagnostics; failures are the false results.
 */
#ifndef VORL_HEADER_DATES_H
#define VORL_HEADER_DATES_H

#include "vorl/time_vector.h"
#include "vorl/util/types.h"

typedef enum he_recurrence_termtypes {
    he_recur_term_none = 0,  /* for ever */
    he_recur_term_count = 1,
    he_recur_term_until = 2
} he_recurrence_termtypes;

typedef struct he_recurrence_termination {
    he_recurrence_termtypes ttype;
    union {
        int32_t count;
        time_vector time;
    } un;
} he_recurrence_termination;

/* Members 0 to 511; member m is bit 7 - (m mod 8) of byte m div 8. */
typedef struct he_recurrence_set {
    uint8_t bits[64];
} he_recurrence_set;

typedef enum he_recurrence_types {
    he_recur_never = 0,
    he_recur_minutely = 1,
    he_recur_hourly = 2,
    he_recur_daily = 3,
    he_recur_weekly = 4,
    he_recur_monthly = 5,
    he_recur_yearly = 6
} he_recurrence_types;

/* A recurrence rule (channel records and the compiled configuration hold
 * it: 156 bytes in this field order). */
typedef struct he_recurrence {
    int32_t rinterval;
    he_recurrence_termination rtermination;
    he_recurrence_set rset;   /* weekly: 0-6 Monday-Sunday, 7 days given;
                                 yearly: 1-365 or 1-12, 0 numbers given */
    he_recurrence_types rtype;
    boolean rday;             /* monthly: by day (else by position);
                                 yearly: by day of the year (else by month) */
} he_recurrence;

#ifdef __cplusplus
static_assert(sizeof(time_vector) == 76, "time_vector layout");
static_assert(sizeof(he_recurrence) == 156, "he_recurrence layout");
#endif

/* Month lengths: entry m (1-12) month m, 0 the December before, 13 the
 * January after; February uncorrected. */
#define HE_MONTH_SIZES 14

VORL_BEGIN_DECLS

/* "JanFebMar...Dec" and "MonTue...Sun", three characters an entry. */
VORL_API extern const char he_monstrs[37];
VORL_API extern const char he_daystrs[22];
VORL_API extern const int32_t he_month_size[HE_MONTH_SIZES];

/* ---- RFC 822 ---- */

/* True with valid set when the text is a date-time; false with valid
 * false (other fields may have been set). */
VORL_API boolean he_decode_datetime(const bigvstring *time_string, time_vector *time_structure);
/* Appends the date-time; false, nothing appended, when a field is out of
 * range.  A zone text with 8-bit bytes is written as encoded words in
 * charset8, or left out when charset8 is empty. */
VORL_API boolean he_encode_datetime(const time_vector *time_structure, bigvstring *time_string,
                                    boolean four_digit_date, boolean day_of_week, const vstring *charset8);
/* The full year for a year as written. */
VORL_API int he_fix_year(int year);
/* To UTC in place (zone 0, zone text empty); false when the date would
 * fall before year 1 (the fields are then left as they were). */
VORL_API boolean he_shift_datetime(time_vector *time_structure);
/* Keeps the clock fields, sets zone to the old zone minus the local
 * zone's offset at that moment; false when the local zone is unknown. */
VORL_API boolean he_adjust_datetime(time_vector *time_structure, int local_index);
/* Into the local zone of local_index; false when it is unknown. */
VORL_API boolean he_shift_local(time_vector *time_structure, int local_index);
/* The offset in minutes of that local zone now; false and 0 when unknown. */
VORL_API boolean he_get_timezone(int local_index, int *local_offset);

/* ---- ISO 8601 ---- */

/* Appends YYYYMMDDTHHMMSSZ of the date-time in UTC; false, st unchanged,
 * when a field is out of range. */
VORL_API boolean he_encode_iso_8601(vstring *st, const time_vector *it);
/* Reads that form; without "Z" local time of local_index. */
VORL_API boolean he_decode_iso_8601(time_vector *t_, vstring *st_, int local_index);
/* Sets st to the period. */
VORL_API void he_encode_iso_8601p(vstring *st, const time_vector *t);
/* Reads a period (blanks of st compressed in place first). */
VORL_API boolean he_decode_iso_8601p(time_vector *t_, vstring *st);
/* Adds the period o to t in place; nothing unless both are valid. */
VORL_API void he_offset_datetime(time_vector *t, const time_vector *o);
/* -1, 0 or 1 by the clock fields; zones are not considered. */
VORL_API int he_compare_datetime(const time_vector *a, const time_vector *b);

/* ---- recurrence rules ---- */

/* Appends the rule's text; false (st_ unchanged) for a rule that never
 * recurs or an end time that cannot be written. */
VORL_API boolean he_encode_recurrence(vstring *st_, const he_recurrence *r_);
/* Reads a rule; false on any error, with rtype never. */
VORL_API boolean he_decode_recurrence(he_recurrence *r_, vstring *ist, int local_index);
/* The first occurrence of the rule started at ib that lies after iss, in
 * o; false when it is beyond the rule's termination.  A weekly rule
 * without days, or a yearly one without numbers, takes the start's and
 * is updated in place. */
VORL_API boolean he_next_occurrence(he_recurrence *r, const time_vector *ib, const time_vector *iss,
                                    time_vector *o);

VORL_END_DECLS

#endif
