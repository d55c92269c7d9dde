/*
 * time_vector.h - the calendar record shared by the header code and the
 * operating-system layer.
 *
 * A date-time: year, month (1-12), day, hour, minute, second and hundredths
 * (second 61 and hundredths 100 mean "not given"), the zone as a signed
 * offset in minutes east of UTC, the zone text (up to 40 characters), flags
 * for an explicit zone and weekday, and a validity flag.  The same record
 * carries ISO 8601 periods.
 */
#ifndef VORL_TIME_VECTOR_H
#define VORL_TIME_VECTOR_H

#include "vorl/util/types.h"

typedef struct time_vector {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t hundredths;
    int16_t zone;
    shortvstring zonetext;
    boolean zoneexp;
    boolean wdayexp;
    boolean valid;
} time_vector;

#endif
