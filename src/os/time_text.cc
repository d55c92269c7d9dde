// time_text.cc - the fixed text forms of a time: day-month-year, clock,
// the system time text, the listing, time vector and delivery start
// stamps, the log bounds, the zone part and the RFC 822 date-time.
//
// Interface (vorl/os/time.h): os_date, os_time, os_unix_ctime, os_asctim,
// os_time_vector_to_timestr, os_get_deliver_start_timestr,
// os_start_log_time, os_end_log_time, os_cattimezone(_enc),
// os_catdatetime_time(_enc), os_catdatetime(_enc).
//
// Every form takes its weekday, month, day, clock and year texts out of the
// system's standard time text ("Sat Dec  5 10:20:30 2026", asctime_r of the
// local time), so days below 10 carry a leading blank.  The zone part
// refreshes the zone rules and splits the time under os_timezone_mutex,
// released on every path.  No diagnostics: failures are false, or nothing
// is written.

#include <cstdio>
#include <cstring>

#include "vorl/os/lookaside.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace {

// The system time text and the positions of its fields.
struct SystemText {
    static constexpr int kWeekday = 0, kMonth = 4, kDay = 8, kClock = 11, kYear = 20;
    char text[26];

    const char *at(int pos) const { return text + pos; }
};

bool make_system_text(time_t t, SystemText *out) {
    // localtime_r need not look at the zone again, while the zone part
    // does; both halves of one text must see the same zone.
    tzset();
    struct tm tm;
    if (!localtime_r(&t, &tm) || !asctime_r(&tm, out->text)) return false;
    return std::strlen(out->text) == OS_UNIX_CTIME_LENGTH + 1;  // the text and its newline
}

bool system_text_of(os_system_time t, SystemText *out) { return make_system_text(static_cast<time_t>(t), out); }

bool system_text_of_now(SystemText *out, os_system_time *now = nullptr) {
    os_system_time t;
    if (!os_current_time(&t) || !system_text_of(t, out)) return false;
    if (now) *now = t;
    return true;
}

// Day-month-year: " 5-Dec-2026", 11 characters.
char *put_day_month_year(char *out, const SystemText &st) {
    std::memcpy(out, st.at(SystemText::kDay), 2);
    out[2] = '-';
    std::memcpy(out + 3, st.at(SystemText::kMonth), 3);
    out[6] = '-';
    std::memcpy(out + 7, st.at(SystemText::kYear), 4);
    return out + OS_DATE_LENGTH;
}

char *put_clock(char *out, const SystemText &st) {
    std::memcpy(out, st.at(SystemText::kClock), OS_TIME_LENGTH);
    return out + OS_TIME_LENGTH;
}

// The three 23-character stamps: day-month-year, separator, clock, tail.
void put_stamp(char *out, const SystemText &st, char separator, const char *tail) {
    out = put_day_month_year(out, st);
    *out++ = separator;
    out = put_clock(out, st);
    std::memcpy(out, tail, 3);
}

// hhmmss of the clock, six characters.
void put_log_clock(char *out, const SystemText &st) {
    const char *c = st.at(SystemText::kClock);
    const char digits[6] = {c[0], c[1], c[3], c[4], c[6], c[7]};
    std::memcpy(out, digits, sizeof digits);
}

// Offset of local time from UTC in minutes, from the split fields: the
// clock difference, corrected by a day when the dates differ.
int zone_offset_minutes(const struct tm &loc, const struct tm &utc) {
    int offset = (loc.tm_hour - utc.tm_hour) * 60 + loc.tm_min - utc.tm_min;
    int date_order = loc.tm_year != utc.tm_year ? loc.tm_year - utc.tm_year : loc.tm_yday - utc.tm_yday;
    if (date_order > 0) offset += 1440;
    if (date_order < 0) offset -= 1440;
    return offset;
}

// The zone part of t into part (counted string); false when t cannot be
// split.  Called with os_timezone_mutex held.
bool make_zone_part(time_t t, vstring *part) {
    tzset();
    struct tm loc, utc;
    if (!localtime_r(&t, &loc) || !gmtime_r(&t, &utc)) return false;
    int offset = zone_offset_minutes(loc, utc);
    int magnitude = offset < 0 ? -offset : offset;
    char text[32];
    std::snprintf(text, sizeof text, " %c%02d%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    initstrings(part, text);
    if (offset == 0) {
        catvstrings(part, " (GMT)");
    } else if (loc.tm_zone && *loc.tm_zone) {
        catvstrings(part, " (");
        catvstrings(part, loc.tm_zone);
        catchar(part, ')');
    }
    return true;
}

}  // namespace

extern "C" {

boolean os_date(char *buf, boolean text_mode) {
    SystemText st;
    os_system_time now;
    if (!buf || !system_text_of_now(&st, &now)) return FALSE;
    if (text_mode) {
        put_day_month_year(buf, st);
        return TRUE;
    }
    time_t t = now;
    struct tm tm;
    if (!localtime_r(&t, &tm)) return FALSE;
    char text[40];  // the fields of a 32-bit time always make 10 characters
    std::snprintf(text, sizeof text, "%02d-%02d-%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    std::memcpy(buf, text, OS_DATE_LENGTH - 1);
    buf[OS_DATE_LENGTH - 1] = '\0';
    return TRUE;
}

boolean os_time(char *buf) {
    SystemText st;
    if (!buf || !system_text_of_now(&st)) return FALSE;
    put_clock(buf, st);
    return TRUE;
}

void os_unix_ctime(vstring *s) {
    if (!s) return;
    SystemText st;
    if (system_text_of_now(&st)) {
        initstring(s, st.text, OS_UNIX_CTIME_LENGTH);
    } else {
        initstring(s, "", 0);
    }
}

boolean os_asctim(char *buf, os_system_time t) {
    SystemText st;
    if (!buf || !system_text_of(t, &st)) return FALSE;
    put_stamp(buf, st, ' ', "   ");
    return TRUE;
}

boolean os_time_vector_to_timestr(const time_vector *tv, char *buf) {
    os_system_time t;
    SystemText st;
    if (!buf || !os_time_vector_to_time(tv, &t) || !system_text_of(t, &st)) return FALSE;
    put_stamp(buf, st, ' ', ".00");
    return TRUE;
}

boolean os_get_deliver_start_timestr(char *buf, os_system_time *now) {
    SystemText st;
    os_system_time t;
    if (!buf || !system_text_of_now(&st, &t)) return FALSE;
    if (now) *now = t;
    put_stamp(buf, st, ':', ".00");
    return TRUE;
}

void os_start_log_time(char *bounds) {
    SystemText st;
    if (bounds && system_text_of_now(&st)) put_log_clock(bounds, st);
}

void os_end_log_time(char *bounds) {
    SystemText st;
    if (bounds && system_text_of_now(&st)) put_log_clock(bounds + 6, st);
}

boolean os_cattimezone_enc(vstring *s, os_system_time *t, int32_t zone_index, boolean get_time,
                           boolean encode) {
    (void)zone_index;
    (void)encode;
    if (!s) return FALSE;
    vstring part;
    os_lock_mutex(&os_timezone_mutex);
    os_system_time when = 0;
    bool ok = get_time ? os_current_time(&when) : t != nullptr;
    if (ok && get_time && t) *t = when;
    if (ok && !get_time) when = *t;
    ok = ok && when != static_cast<os_system_time>(-1) && make_zone_part(static_cast<time_t>(when), &part);
    os_unlock_mutex(&os_timezone_mutex);
    if (ok) catvstring(s, &part);
    return ok;
}

boolean os_cattimezone(vstring *s, os_system_time *t, int32_t zone_index, boolean get_time) {
    return os_cattimezone_enc(s, t, zone_index, get_time, FALSE);
}

void os_catdatetime_time_enc(vstring *s, os_system_time t, int32_t zone_index, boolean encode) {
    SystemText st;
    if (!s || !system_text_of(t, &st)) return;
    catnchar(s, st.at(SystemText::kWeekday), 3);
    catvstrings(s, ", ");
    catnchar(s, st.at(SystemText::kDay), 2);
    catchar(s, ' ');
    catnchar(s, st.at(SystemText::kMonth), 3);
    catchar(s, ' ');
    catnchar(s, st.at(SystemText::kYear), 4);
    catchar(s, ' ');
    catnchar(s, st.at(SystemText::kClock), OS_TIME_LENGTH);
    if (!os_cattimezone_enc(s, &t, zone_index, FALSE, encode)) catvstrings(s, " ???");
}

void os_catdatetime_time(vstring *s, os_system_time t, int32_t zone_index) {
    os_catdatetime_time_enc(s, t, zone_index, FALSE);
}

void os_catdatetime_enc(vstring *s, boolean encode) {
    os_system_time now;
    if (os_current_time(&now)) os_catdatetime_time_enc(s, now, 0, encode);
}

void os_catdatetime(vstring *s) { os_catdatetime_enc(s, FALSE); }

}  // extern "C"
