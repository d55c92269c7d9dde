// he_recurrence.cc - recurrence rules: their text and their next
// occurrence.
//
// Interface (vorl/header/dates.h): he_encode_recurrence,
// he_decode_recurrence, he_next_occurrence.
//
// A rule's text is a frequency with its interval ("MI5", "H1", "D2", "W2",
// "MD1", "MP1", "YD1", "YM1"), the weekdays of a weekly rule or the days of
// the year or months of a yearly rule, and a termination: "#" and a count
// ("#0" for ever) or an end time in ISO 8601 basic form.
//
// Occurrences: the start is the first.  Minutely, hourly and daily rules
// step whole units from the start and give the first step whose unit lies
// after the unit of the given time.  Weekly rules take their days of each
// interval-th week (weeks begin on Monday), yearly rules their days of the
// year, or their months on the start's day of the month, in each
// interval-th year; monthly rules the start's day of the month, or the
// start's weekday in the same position of the month ("second Tuesday"),
// every interval months.  A month or year without that day is passed over.
// Every candidate is at the start's time of day and counts only from the
// start's date on; the answer is the first one after the given time.  The
// searches are bounded: a rule whose days never come again gives false.
//
// Diagnostics: none; failures are false results.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "he_dates_internal.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

using namespace vorl::header;

namespace {

constexpr const char *kDayNames[7] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
constexpr int64_t kUnixJulian = 2440588;  // the Julian day number of 1970-01-01

bool member(const he_recurrence_set &s, int m) { return (s.bits[m / 8] >> (7 - m % 8)) & 1; }
void add_member(he_recurrence_set &s, int m) { s.bits[m / 8] |= static_cast<uint8_t>(1u << (7 - m % 8)); }
void clear_members(he_recurrence_set &s, int upto) {
    for (int m = 0; m <= upto; ++m) s.bits[m / 8] &= static_cast<uint8_t>(~(1u << (7 - m % 8)));
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - b * floor_div(a, b); }

// ---- text ----

bool all_digits(const std::string &e, size_t from, int64_t limit, int64_t *value) {
    if (from >= e.size()) return false;
    int64_t v = 0;
    for (size_t i = from; i < e.size(); ++i) {
        if (e[i] < '0' || e[i] > '9') return false;
        v = v * 10 + (e[i] - '0');
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

std::string upper2(const std::string &e) {
    std::string u = e.substr(0, 2);
    for (char &c : u) c = static_cast<char>(upper_case(static_cast<unsigned char>(c)));
    return u;
}

bool parse_frequency(const std::string &e, he_recurrence *r) {
    if (e.size() < 2) return false;
    const std::string two = upper2(e);
    size_t skip = 2;
    if (two == "MI") r->rtype = he_recur_minutely;
    else if (two == "MD" || two == "MP") r->rtype = he_recur_monthly, r->rday = two == "MD";
    else if (two == "YD" || two == "YM") r->rtype = he_recur_yearly, r->rday = two == "YD";
    else {
        skip = 1;
        switch (two[0]) {
        case 'H': r->rtype = he_recur_hourly; break;
        case 'D': r->rtype = he_recur_daily; break;
        case 'W': r->rtype = he_recur_weekly; break;
        default: return false;
        }
    }
    int64_t interval = 0;
    if (!all_digits(e, skip, INT32_MAX, &interval) || interval < 1) return false;
    r->rinterval = static_cast<int32_t>(interval);
    return true;
}

int day_name(const std::string &e) {
    if (e.size() != 2) return -1;
    const std::string u = upper2(e);
    for (int d = 0; d < 7; ++d)
        if (u == kDayNames[d]) return d;
    return -1;
}

bool parse_rule(he_recurrence *r, const std::vector<std::string> &el, int local_index) {
    if (el.empty() || !parse_frequency(el[0], r)) return false;
    size_t i = 1;
    if (r->rtype == he_recur_weekly) {
        clear_members(r->rset, 7);
        for (int d; i < el.size() && (d = day_name(el[i])) >= 0; ++i) {
            add_member(r->rset, d);
            add_member(r->rset, 7);
        }
    } else if (r->rtype == he_recur_yearly) {
        const int top = r->rday ? 365 : 12;
        clear_members(r->rset, top);
        int64_t n = 0;
        for (; i < el.size() && all_digits(el[i], 0, INT32_MAX, &n); ++i) {
            if (n < 1 || n > top || member(r->rset, static_cast<int>(n))) return false;
            add_member(r->rset, static_cast<int>(n));
            add_member(r->rset, 0);
        }
    }
    if (i == el.size()) return true;
    const std::string &t = el[i];
    if (t[0] == '#') {
        int64_t count = 0;
        if (!all_digits(t, 1, INT32_MAX, &count)) return false;
        r->rtermination.ttype = count == 0 ? he_recur_term_none : he_recur_term_count;
        r->rtermination.un.count = static_cast<int32_t>(count);
    } else {
        vstring text;
        initstring(&text, t.data(), static_cast<int32_t>(t.size()));
        time_vector until;
        if (!he_decode_iso_8601(&until, &text, local_index)) return false;
        r->rtermination.ttype = he_recur_term_until;
        r->rtermination.un.time = until;
    }
    return i + 1 == el.size();
}

// ---- occurrences ----

struct Clock {
    int32_t h, m, s, c;
    explicit Clock(const time_vector *t)
        : h(t->hour), m(t->minute % 60), s(t->second > 60 ? 0 : t->second), c(t->hundredths % 100) {}
    bool later_than(const Clock &o) const {
        if (h != o.h) return h > o.h;
        if (m != o.m) return m > o.m;
        if (s != o.s) return s > o.s;
        return c > o.c;
    }
};

int64_t day_of(const time_vector *t) { return he_days_from_civil(t->year, t->month, t->day); }
int32_t weekday(int64_t day) { return static_cast<int32_t>(floor_mod(day + 3, 7)); }  // 0 Monday

const int64_t kFirstDay = he_days_from_civil(1, 1, 1);
const int64_t kLastDay = he_days_from_civil(65535, 12, 31);

// Puts the date of a day number into o; false outside years 1 to 65535.
bool set_day(time_vector *o, int64_t day) {
    if (day < kFirstDay || day > kLastDay) return false;
    util_juldate(static_cast<int32_t>(day + kUnixJulian), o);
    return true;
}

// The search shared by the calendar rules: candidates come in date order at
// the start's time of day; those before the start's date do not count.
struct Search {
    const time_vector *ib, *iss;
    int64_t start_day, given_day;
    Clock start_clock, given_clock;
    int64_t number = 0;  // occurrences counted so far
    int64_t answer = 0;

    Search(const time_vector *b, const time_vector *s)
        : ib(b), iss(s), start_day(day_of(b)), given_day(day_of(s)), start_clock(b), given_clock(s) {}

    // Counts the candidate; true when it is the answer.
    bool offer(int64_t day) {
        if (day < start_day) return false;
        ++number;
        if (day > given_day || (day == given_day && start_clock.later_than(given_clock))) {
            answer = day;
            return true;
        }
        return false;
    }
};

bool by_units(const he_recurrence *r, const time_vector *ib, const time_vector *iss, time_vector *o,
              int64_t *number) {
    if (he_compare_datetime(ib, iss) > 0) return true;
    const int64_t per = r->rtype == he_recur_minutely ? 1 : r->rtype == he_recur_hourly ? 60 : 1440;
    auto units = [per](const time_vector *t) {
        int64_t minutes = day_of(t) * 1440 + t->hour * 60LL + t->minute;
        return floor_div(minutes, per);
    };
    int64_t k = floor_div(units(iss) - units(ib), r->rinterval) + 1;
    if (k < 1) k = 1;
    const int64_t start = day_of(ib) * 1440 + ib->hour * 60LL + ib->minute;
    const int64_t minutes = start + k * r->rinterval * per;
    if (!set_day(o, floor_div(minutes, 1440))) return false;
    o->hour = static_cast<uint16_t>(floor_mod(minutes, 1440) / 60);
    o->minute = static_cast<uint16_t>(floor_mod(minutes, 60));
    *number = k + 1;
    return true;
}

bool weekly(he_recurrence *r, Search &s) {
    bool any = false;
    for (int d = 0; d < 7; ++d) any = any || member(r->rset, d);
    if (!member(r->rset, 7) || !any) {
        add_member(r->rset, weekday(s.start_day));
        add_member(r->rset, 7);
    }
    int ndays = 0, first_week = 0;
    for (int d = 0; d < 7; ++d)
        if (member(r->rset, d)) {
            ++ndays;
            if (d >= weekday(s.start_day)) ++first_week;
        }
    const int64_t step = 7LL * r->rinterval;
    int64_t monday = s.start_day - weekday(s.start_day);
    const int64_t skip = floor_div(s.given_day - weekday(s.given_day) - monday, 7) / r->rinterval;
    if (skip > 0) {
        s.number = first_week + (skip - 1) * ndays;
        monday += skip * step;
    }
    for (int block = 0; block < 3 && monday <= kLastDay; ++block, monday += step)
        for (int d = 0; d < 7; ++d)
            if (member(r->rset, d) && s.offer(monday + d)) return true;
    return false;
}

bool yearly_by_day(he_recurrence *r, Search &s) {
    bool any = false;
    for (int d = 1; d <= 366; ++d) any = any || member(r->rset, d);
    const int32_t y0 = s.ib->year;
    const int32_t doy = he_doy(y0, s.ib->month, s.ib->day);
    if (!member(r->rset, 0) || !any) {
        if (doy > 366) return false;
        add_member(r->rset, doy);
        add_member(r->rset, 0);
    }
    auto in_year = [r](int32_t y, int from) {
        int64_t n = 0;
        for (int d = from; d <= (he_isleap(y) ? 366 : 365); ++d) n += member(r->rset, d);
        return n;
    };
    int64_t skip = s.iss->year > y0 ? (s.iss->year - y0) / r->rinterval : 0;
    if (skip > 0) {
        s.number = in_year(y0, doy);
        const int64_t plain = in_year(1, 1);  // year 1 is a common year
        const bool leap_day = member(r->rset, 366);
        for (int64_t i = 1; i < skip; ++i) s.number += plain + (leap_day && he_isleap(y0 + i * r->rinterval));
    }
    // A year of the progression that holds the days comes within 400 steps.
    for (int64_t i = skip; i <= skip + 801; ++i) {
        const int64_t y = y0 + i * r->rinterval;
        if (y > 65535) return false;
        const int64_t jan1 = he_days_from_civil(y, 1, 1);
        for (int d = 1; d <= (he_isleap(y) ? 366 : 365); ++d)
            if (member(r->rset, d) && s.offer(jan1 + d - 1)) return true;
    }
    return false;
}

// The day of month (y, m) that a monthly or by-month rule names, or -1.
int64_t month_day(const Search &s, bool by_position, int64_t y, int32_t m) {
    const int32_t len = he_month_length(y, m);
    if (!by_position) return s.ib->day <= len ? he_days_from_civil(y, m, s.ib->day) : -1;
    const int64_t first = he_days_from_civil(y, m, 1);
    const int32_t nth = (s.ib->day - 1) / 7;
    const int64_t day = first + floor_mod(weekday(s.start_day) - weekday(first), 7) + 7 * nth;
    return day - first < len ? day : -1;
}

bool monthly(const he_recurrence *r, Search &s) {
    const int64_t m0 = s.ib->year * 12LL + (s.ib->month - 1);
    for (int64_t mi = m0; mi <= 65535LL * 12 + 11; mi += r->rinterval) {
        const int64_t day = month_day(s, !r->rday, mi / 12, static_cast<int32_t>(mi % 12) + 1);
        if (day >= 0 && s.offer(day)) return true;
    }
    return false;
}

bool yearly_by_month(he_recurrence *r, Search &s) {
    bool any = false;
    for (int m = 1; m <= 12; ++m) any = any || member(r->rset, m);
    if (!member(r->rset, 0) || !any) {
        add_member(r->rset, s.ib->month);
        add_member(r->rset, 0);
    }
    for (int64_t y = s.ib->year; y <= 65535; y += r->rinterval)
        for (int32_t m = 1; m <= 12; ++m) {
            if (!member(r->rset, m)) continue;
            const int64_t day = month_day(s, false, y, m);
            if (day >= 0 && s.offer(day)) return true;
        }
    return false;
}

}  // namespace

extern "C" {

boolean he_encode_recurrence(vstring *st_, const he_recurrence *r_) {
    if (!st_ || !r_) return FALSE;
    std::string t;
    switch (r_->rtype) {
    case he_recur_minutely: t = "MI"; break;
    case he_recur_hourly: t = "H"; break;
    case he_recur_daily: t = "D"; break;
    case he_recur_weekly: t = "W"; break;
    case he_recur_monthly: t = r_->rday ? "MD" : "MP"; break;
    case he_recur_yearly: t = r_->rday ? "YD" : "YM"; break;
    default: return FALSE;
    }
    t += std::to_string(r_->rinterval);
    if (r_->rtype == he_recur_weekly) {
        for (int d = 0; d < 7; ++d)
            if (member(r_->rset, d)) t += std::string(" ") + kDayNames[d];
    } else if (r_->rtype == he_recur_yearly) {
        for (int n = 1; n <= (r_->rday ? 365 : 12); ++n)
            if (member(r_->rset, n)) t += " " + std::to_string(n);
    }
    switch (r_->rtermination.ttype) {
    case he_recur_term_count: t += " #" + std::to_string(r_->rtermination.un.count); break;
    case he_recur_term_until: {
        vstring iso;
        iso.length = 0;
        if (!he_encode_iso_8601(&iso, &r_->rtermination.un.time)) return FALSE;
        t += " " + std::string(iso.body, static_cast<size_t>(iso.length));
        break;
    }
    default: t += " #0"; break;
    }
    if (st_->length + static_cast<int64_t>(t.size()) > VSTRING_CAPACITY) return FALSE;
    catnchar(st_, t.data(), static_cast<int32_t>(t.size()));
    return TRUE;
}

boolean he_decode_recurrence(he_recurrence *r_, vstring *ist, int local_index) {
    std::memset(r_, 0, sizeof *r_);
    r_->rtype = he_recur_never;
    if (!ist) return FALSE;
    compress_blanks(ist, ist);
    std::vector<std::string> elements;
    std::string text(ist->body, static_cast<size_t>(ist->length));
    for (size_t at = 0; at < text.size();) {
        size_t blank = text.find(' ', at);
        if (blank == std::string::npos) blank = text.size();
        elements.push_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    if (!parse_rule(r_, elements, local_index)) {
        std::memset(r_, 0, sizeof *r_);
        r_->rtype = he_recur_never;
        return FALSE;
    }
    return TRUE;
}

boolean he_next_occurrence(he_recurrence *r, const time_vector *ib, const time_vector *iss, time_vector *o) {
    if (!r || !ib || !iss || !o) return FALSE;
    *o = *ib;
    if (r->rtype <= he_recur_never || r->rtype > he_recur_yearly || r->rinterval < 1) return FALSE;
    if (ib->month < 1 || ib->month > 12 || ib->day < 1 || ib->day > 31 || iss->month < 1 || iss->month > 12)
        return FALSE;
    int64_t number = 1;
    bool found = false;
    if (r->rtype <= he_recur_daily) {
        found = by_units(r, ib, iss, o, &number);
    } else {
        Search s(ib, iss);
        switch (r->rtype) {
        case he_recur_weekly: found = weekly(r, s); break;
        case he_recur_monthly: found = monthly(r, s); break;
        default: found = r->rday ? yearly_by_day(r, s) : yearly_by_month(r, s); break;
        }
        found = found && set_day(o, s.answer);
        number = s.number;
    }
    if (!found) return FALSE;
    switch (r->rtermination.ttype) {
    case he_recur_term_count:
        return r->rtermination.un.count <= 0 || number <= r->rtermination.un.count ? TRUE : FALSE;
    case he_recur_term_until: return he_compare_datetime(o, &r->rtermination.un.time) <= 0 ? TRUE : FALSE;
    default: return TRUE;
    }
}

}  // extern "C"
