// he_iso8601.cc - ISO 8601 basic date-times and periods, adding a period
// to a date-time, and comparing date-times.
//
// Interface (vorl/header/dates.h): he_encode_iso_8601, he_decode_iso_8601,
// he_encode_iso_8601p, he_decode_iso_8601p, he_offset_datetime,
// he_compare_datetime.
//
// A date-time is written "YYYYMMDDTHHMMSSZ" in UTC.  Without the final
// "Z" a text is local time of the chosen local zone, whose offset and name
// at that moment the date-time then carries.  A period "P[nY][nM][nD]
// [T[nH][nM][nS]]" or "PnW" is read by a small state machine; minutes,
// seconds and hours carry upward, so "PT90M" is one hour and a half.
// Adding a period carries seconds, minutes and hours with floor division,
// sums the months with whole years carried, and lets a day beyond the
// month's end run on through the Julian day number.
//
// Diagnostics: none; failures are false results.
#include <cstdint>
#include <cstring>

#include "he_dates_internal.h"
#include "vorl/os/time.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

using namespace vorl::header;

namespace {

bool digits(const char *p, int n, int32_t *value) {
    int32_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

void put_digits(char *p, int n, int32_t v) {
    for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void set_text(shortvstring *s, const char *text, int32_t len) {
    std::memcpy(s->body, text, static_cast<size_t>(len));
    s->body[len] = '\0';
    s->length = len;
}

// The local zone of a date-time whose clock fields are local time.  Near a
// change of the zone's offset the clock fields name two moments or none;
// the offset in force before the change is taken then, as for the first
// of two moments.
void local_zone(time_vector *t, int local_index) {
    int32_t before = 0, after = 0, at = 0;
    vstring text_before, text_after, probe, name;
    t->zone = 0;
    const int64_t clock = he_moment(t);  // the clock fields as if they were UTC
    if (!he_local_offset(clock - 86400, local_index, &before, &text_before) ||
        !he_local_offset(clock + 86400, local_index, &after, &text_after))
        return;
    int32_t offset = before;
    const vstring *text = &text_before;
    if (he_local_offset(clock - 60LL * before, local_index, &at, &probe) && at == before) {
        text = &probe;
    } else if (he_local_offset(clock - 60LL * after, local_index, &at, &probe) && at == after) {
        offset = after;
        text = &probe;
    }
    t->zoneexp = TRUE;
    t->zone = static_cast<int16_t>(offset);
    he_zone_name(text, &name);
    if (name.length >= 1 && name.length <= 40) {
        set_text(&t->zonetext, name.body, name.length);
        return;
    }
    compress_blanks(text, &name);
    char c = name.length > 0 ? name.body[0] : '\0';
    if (name.length < 40 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        set_text(&t->zonetext, name.body, name.length);
}

// The states of the period reader.
enum { afternothing, afteryear, aftermonth, afterday, afterweek, aftertime, afterhour, afterminute, aftersecond };

const charset kDesignators = [] {
    charset set{8, {}};
    for (const char *p = "YMWDHSymwdhs"; *p; ++p)
        set.bits[static_cast<unsigned char>(*p) / 32] |= 1u << (static_cast<unsigned char>(*p) % 32);
    return set;
}();

// Adds count minutes (or seconds, with unit 60) to the time part of a
// period, carrying into hours and days.
void carry_time(int64_t f[6], int64_t count, bool seconds) {
    if (seconds) {
        f[5] = count % 60;
        count = f[4] + count / 60;
    }
    f[4] = count % 60;
    int64_t hours = f[3] + count / 60;
    f[3] = hours % 24;
    f[2] += hours / 24;
}

bool read_period(const vstring *st, int64_t f[6]) {
    if (st->length < 1 || (st->body[0] != 'P' && st->body[0] != 'p')) return false;
    int state = afternothing;
    int32_t pos = 2;
    while (pos <= st->length) {
        char c = st->body[pos - 1];
        if (c == 'T' || c == 't') {
            if (state >= aftertime) return false;
            state = aftertime;
            ++pos;
            continue;
        }
        if (c < '0' || c > '9') return false;
        int32_t n = 0;
        if (!getnum(st, &pos, &n, &kDesignators) || n < 0) return false;
        if (pos > st->length && st->body[st->length - 1] >= '0' && st->body[st->length - 1] <= '9' &&
            (pos < 2 || !std::strchr("YMWDHSymwdhs", st->body[pos - 2])))
            break;  // a number that ends the text without a designator
        char d = static_cast<char>(st->body[pos - 2] & ~0x20);
        switch (d) {
        case 'Y':
            if (state != afternothing) return false;
            f[0] += n;
            state = afteryear;
            break;
        case 'M':
            if (state == afternothing || state == afteryear) {
                f[1] += n;
                state = aftermonth;
            } else if (state == aftertime || state == afterhour) {
                carry_time(f, n, false);
                state = afterminute;
            }
            break;
        case 'W':
            if (state != afternothing || n > 306783378) return false;
            f[2] = 7LL * n;
            state = afterweek;
            break;
        case 'D':
            if (state != afternothing && state != afteryear && state != aftermonth) return false;
            f[2] = n;
            state = afterday;
            break;
        case 'H':
            if (state != aftertime) return false;
            f[3] = n % 24;
            f[2] += n / 24;
            state = afterhour;
            break;
        case 'S':
            if (state != aftertime && state != afterhour && state != afterminute) return false;
            carry_time(f, n, true);
            state = aftersecond;
            break;
        default:
            return false;
        }
        for (int i = 0; i < 6; ++i)
            if (f[i] >= 65536) return false;
    }
    return state != afternothing && state != aftertime;
}

void cat_count(vstring *st, int32_t v, char designator) {
    char buf[16];
    int n = 0;
    char tmp[12];
    int k = 0;
    do {
        tmp[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (k > 0) buf[n++] = tmp[--k];
    buf[n++] = designator;
    catnchar(st, buf, n);
}

}  // namespace

extern "C" {

boolean he_encode_iso_8601(vstring *st, const time_vector *it) {
    if (!st || !it) return FALSE;
    time_vector t = *it;
    if (t.day < 1 || t.day > 31 || t.hour >= 24 || t.minute >= 60 || t.second >= 62) return FALSE;
    if (!he_shift_datetime(&t)) return FALSE;
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour >= 24 ||
        t.minute >= 60 || t.second >= 62)
        return FALSE;
    char buf[16];
    put_digits(buf, 4, t.year);
    put_digits(buf + 4, 2, t.month);
    put_digits(buf + 6, 2, t.day);
    buf[8] = 'T';
    put_digits(buf + 9, 2, t.hour);
    put_digits(buf + 11, 2, t.minute);
    put_digits(buf + 13, 2, t.second == 61 ? 0 : t.second);
    buf[15] = 'Z';
    if (st->length + 16 > VSTRING_CAPACITY) return FALSE;
    catnchar(st, buf, 16);
    return TRUE;
}

boolean he_decode_iso_8601(time_vector *t_, vstring *st_, int local_index) {
    time_vector t;
    std::memset(&t, 0, sizeof t);
    t.hundredths = 100;
    t_->valid = FALSE;
    if (!st_) return FALSE;
    compress_blanks(st_, st_);
    const char *p = st_->body;
    const int32_t len = st_->length;
    int32_t y, mo, d, h, mi, s;
    if ((len != 15 && len != 16) || (len == 16 && p[15] != 'Z') || p[8] != 'T') return FALSE;
    if (!digits(p, 4, &y) || !digits(p + 4, 2, &mo) || !digits(p + 6, 2, &d) || !digits(p + 9, 2, &h) ||
        !digits(p + 11, 2, &mi) || !digits(p + 13, 2, &s))
        return FALSE;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > he_month_length(y, mo) || h > 23 || mi > 59 || s > 59)
        return FALSE;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(mo);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(h);
    t.minute = static_cast<uint16_t>(mi);
    t.second = static_cast<uint16_t>(s);
    if (len == 16) {
        t.zoneexp = TRUE;
        set_text(&t.zonetext, "GMT", 3);
    } else {
        local_zone(&t, local_index);
    }
    t.valid = TRUE;
    *t_ = t;
    return TRUE;
}

void he_encode_iso_8601p(vstring *st, const time_vector *t) {
    st->length = 0;
    catchar(st, 'P');
    if (t->year) cat_count(st, t->year, 'Y');
    if (t->month) cat_count(st, t->month, 'M');
    if (t->day) cat_count(st, t->day, 'D');
    if (t->hour || t->minute || t->second || st->length == 1) catchar(st, 'T');
    if (t->hour) cat_count(st, t->hour, 'H');
    if (t->minute) cat_count(st, t->minute, 'M');
    if (t->second || (st->length == 2 && st->body[1] == 'T')) cat_count(st, t->second, 'S');
}

boolean he_decode_iso_8601p(time_vector *t_, vstring *st) {
    std::memset(t_, 0, sizeof *t_);
    if (!st) return FALSE;
    compress_blanks(st, st);
    int64_t f[6] = {0, 0, 0, 0, 0, 0};
    if (!read_period(st, f)) {
        std::memset(t_, 0, sizeof *t_);
        return FALSE;
    }
    t_->year = static_cast<uint16_t>(f[0]);
    t_->month = static_cast<uint16_t>(f[1]);
    t_->day = static_cast<uint16_t>(f[2]);
    t_->hour = static_cast<uint16_t>(f[3]);
    t_->minute = static_cast<uint16_t>(f[4]);
    t_->second = static_cast<uint16_t>(f[5]);
    t_->valid = TRUE;
    return TRUE;
}

void he_offset_datetime(time_vector *t, const time_vector *o) {
    if (!t || !o || !t->valid || !o->valid) return;
    int64_t s = (t->second > 59 ? 59 : t->second) + static_cast<int64_t>(o->second);
    int64_t mi = t->minute + static_cast<int64_t>(o->minute) + floor_div(s, 60);
    int64_t h = t->hour + static_cast<int64_t>(o->hour) + floor_div(mi, 60);
    int64_t days = floor_div(h, 24);
    int64_t months = t->month + static_cast<int64_t>(o->month);
    int64_t years = t->year + static_cast<int64_t>(o->year) + floor_div(months - 1, 12);
    months -= 12 * floor_div(months - 1, 12);
    t->second = static_cast<uint16_t>(s - 60 * floor_div(s, 60));
    t->minute = static_cast<uint16_t>(mi - 60 * floor_div(mi, 60));
    t->hour = static_cast<uint16_t>(h - 24 * days);
    int64_t j = util_julday(static_cast<int32_t>(years), static_cast<int32_t>(months), t->day) + days + o->day;
    util_juldate(static_cast<int32_t>(j), t);
}

int he_compare_datetime(const time_vector *a, const time_vector *b) {
    auto sec = [](const time_vector *t) { return t->second > 60 ? 0 : t->second; };
    const int32_t x[7] = {a->year, a->month, a->day, a->hour, a->minute % 60, sec(a), a->hundredths % 100};
    const int32_t y[7] = {b->year, b->month, b->day, b->hour, b->minute % 60, sec(b), b->hundredths % 100};
    for (int i = 0; i < 7; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // extern "C"
