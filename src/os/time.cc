// time.cc - the current time and the conversions between time values,
// calendar fields, the calendar record time_vector and the day-month-year
// text of command lines and options.
//
// Interface (vorl/os/time.h): os_current_time, os_future_time,
// os_get_time_since_epoch, os_time_to_time_t, os_time_t_to_time,
// os_time_t_to_tm, os_time_to_time_vector, os_time_vector_to_time,
// os_timestr_to_time, os_timestr_to_time_t, os_get_month.
//
// Times are 64-bit time_t inside; a result that does not fit the unsigned
// 32-bit os_system_time is a failure, never a wrapped value.  Every mktime
// runs under os_time_mutex; splitting into fields uses localtime_r and
// gmtime_r.  No diagnostics: failures are false or -1.

#include "vorl/os/time.h"

#include <sys/time.h>

#include <cstdint>

#include "vorl/os/lookaside.h"

namespace {

constexpr time_t kLastSystemTime = UINT32_MAX;

bool fits_system_time(time_t t) { return t >= 0 && t <= kLastSystemTime; }

// Reads the clock; false when it cannot be read or lies beyond the 32-bit
// range.  usec receives the microseconds when not null.
bool read_clock(time_t *sec, long *usec) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0 || !fits_system_time(tv.tv_sec)) return false;
    *sec = tv.tv_sec;
    if (usec) *usec = tv.tv_usec;
    return true;
}

// Converts calendar fields as local time, daylight saving decided by the
// system.  -1 from mktime is a failure (no valid result of ours is -1).
bool local_mktime(struct tm *tm, time_t *out) {
    tm->tm_isdst = -1;
    os_lock_mutex(&os_time_mutex);
    time_t t = mktime(tm);
    os_unlock_mutex(&os_time_mutex);
    if (t == static_cast<time_t>(-1)) return false;
    *out = t;
    return true;
}

// The three-letter month abbreviations of the day-month-year text.
constexpr const char *kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes c when it is the next character.
bool take(const char *&p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

void skip_blanks(const char *&p) {
    while (is_blank(*p)) ++p;
}

// Reads a run of decimal digits; false when there is none.  An overlong
// run reads as kTooBig, beyond every field's range.
constexpr long kTooBig = 1000000000;

bool read_digits(const char *&p, long *value) {
    if (!is_digit(*p)) return false;
    long v = 0;
    for (; is_digit(*p); ++p) v = v < kTooBig ? v * 10 + (*p - '0') : kTooBig;
    if (v > kTooBig) v = kTooBig;
    *value = v;
    return true;
}

// One clock field (hour or minute): a ":" alone is 0 and consumed; else
// digits up to max, then the end of the text (done) or ":" (consumed).
// Returns -1 on a malformed field, 1 when the text ended, 0 to go on.
int read_clock_field(const char *&p, long max, long *value) {
    *value = 0;
    if (take(p, ':')) return 0;
    if (!read_digits(p, value) || *value > max) return -1;
    if (*p == '\0') return 1;
    return take(p, ':') ? 0 : -1;
}

// The clock after the date: [H][:[M][:S...]].  Leaves unset fields 0.
bool parse_clock(const char *p, struct tm *tm) {
    long hour = 0, minute = 0, second = 0;
    int r = read_clock_field(p, 24, &hour);
    if (r == 0) {
        r = read_clock_field(p, 59, &minute);
        if (r == 0) {
            if (*p == ':') return false;
            if (read_digits(p, &second) && second > 60) return false;
        }
    }
    if (r < 0) return false;
    tm->tm_hour = static_cast<int>(hour);
    tm->tm_min = static_cast<int>(minute);
    tm->tm_sec = static_cast<int>(second);
    return true;
}

// Parses the whole text into *out (64-bit).  The caller has set *out to 0.
int32_t parse_timestr(const char *text, time_t *out) {
    const char *p = text;
    skip_blanks(p);
    long day, year;
    if (!read_digits(p, &day) || day < 1 || day > 31 || !take(p, '-')) return -1;
    int32_t month = os_get_month(p);
    if (month < 0) return -1;
    p += 3;
    if (!take(p, '-')) return -1;
    if (!read_digits(p, &year) || year < 1900 || year >= kTooBig) return -1;
    if (year <= 1970) return 0;
    struct tm tm{};
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = month - 1;
    tm.tm_year = static_cast<int>(year - 1900);
    skip_blanks(p);
    if (*p != '\0' && !parse_clock(p, &tm)) return -1;
    return local_mktime(&tm, out) ? 0 : -1;
}

}  // namespace

extern "C" {

boolean os_current_time(os_system_time *t) {
    time_t now;
    bool ok = read_clock(&now, nullptr);
    if (t) *t = ok ? static_cast<os_system_time>(now) : 0;
    return ok;
}

boolean os_future_time(os_system_time *t) {
    time_t now;
    bool ok = read_clock(&now, nullptr) && fits_system_time(now + 86400);
    if (t) *t = ok ? static_cast<os_system_time>(now + 86400) : static_cast<os_system_time>(-1);
    return ok;
}

os_system_time os_get_time_since_epoch(void) {
    os_system_time t;
    os_current_time(&t);
    return t;
}

time_t os_time_to_time_t(const os_system_time *t) { return t ? static_cast<time_t>(*t) : 0; }

void os_time_t_to_time(time_t value, os_system_time *t) {
    if (t) *t = static_cast<os_system_time>(value);
}

int32_t os_time_t_to_tm(const time_t *t, struct tm *tm, boolean universal) {
    if (!t || !tm) return -1;
    struct tm *r = universal ? gmtime_r(t, tm) : localtime_r(t, tm);
    return r ? 0 : -1;
}

boolean os_time_to_time_vector(os_system_time *t, time_vector *tv, boolean get_time) {
    if (!tv) return FALSE;
    time_t when = 0;
    long usec = 0;
    bool ok;
    if (get_time) {
        ok = read_clock(&when, &usec);
        if (ok && t) *t = static_cast<os_system_time>(when);
    } else {
        ok = t != nullptr;
        if (ok) when = *t;
    }
    struct tm tm;
    if (!ok || !localtime_r(&when, &tm)) {
        tv->valid = FALSE;
        return FALSE;
    }
    tv->year = static_cast<uint16_t>(tm.tm_year + 1900);
    tv->month = static_cast<uint16_t>(tm.tm_mon + 1);
    tv->day = static_cast<uint16_t>(tm.tm_mday);
    tv->hour = static_cast<uint16_t>(tm.tm_hour);
    tv->minute = static_cast<uint16_t>(tm.tm_min);
    tv->second = static_cast<uint16_t>(tm.tm_sec);
    tv->hundredths = static_cast<uint16_t>(get_time ? usec / 10000 : 100);
    tv->valid = TRUE;
    return TRUE;
}

boolean os_time_vector_to_time(const time_vector *tv, os_system_time *t) {
    if (!tv || !t) return FALSE;
    struct tm tm{};
    tm.tm_year = tv->year - 1900;
    tm.tm_mon = tv->month - 1;
    tm.tm_mday = tv->day;
    tm.tm_hour = tv->hour;
    tm.tm_min = tv->minute - tv->zone;
    tm.tm_sec = tv->second > 60 ? 0 : tv->second;
    time_t when;
    if (!local_mktime(&tm, &when) || !fits_system_time(when)) return FALSE;
    *t = static_cast<os_system_time>(when);
    return TRUE;
}

int32_t os_timestr_to_time_t(const char *text, time_t *t) {
    if (!t) return -1;
    *t = 0;
    if (!text) return -1;
    return parse_timestr(text, t);
}

int32_t os_timestr_to_time(const char *text, os_system_time *t) {
    if (!t) return -1;
    *t = 0;
    time_t when = 0;
    if (os_timestr_to_time_t(text, &when) != 0 || !fits_system_time(when)) return -1;
    *t = static_cast<os_system_time>(when);
    return 0;
}

int32_t os_get_month(const char *text) {
    if (!text) return -1;
    for (int32_t m = 0; m < 12; ++m) {
        int i = 0;
        while (i < 3 && (text[i] | 0x20) == kMonths[m][i]) ++i;
        if (i == 3) return m + 1;
    }
    return -1;
}

}  // extern "C"
