// he_dates.cc - RFC 822 date-times: reading, writing, completing two-digit
// years and moving a date-time between zones.
//
// Interface (vorl/header/dates.h): he_monstrs, he_daystrs, he_month_size,
// he_decode_datetime, he_encode_datetime, he_fix_year, he_shift_datetime,
// he_adjust_datetime, he_shift_local, he_get_timezone; and for the ISO 8601
// and recurrence code (he_dates_internal.h) the calendar helpers and the
// month-name table.
//
// A date-time reads "[Wdy,] d Mon yy[yy] hh:mm[:ss][.hh] zone [(comment)]".
// Numbers are read as getnum reads them; hundredths follow the minutes or
// the seconds after a full stop, as a decimal fraction of one or two
// digits.  The comments' text becomes the zone text when it is short
// enough, else a zone name standing as the zone token does.
//
// Two-digit years go to the century that brings them nearest to the
// current year, which is read once per process under he_cache_mutex (the
// other century only when strictly nearer).
//
// Zone moves find the moment of a date-time from its clock fields in its
// own zone, so a date lying near a daylight-saving change of the local
// zone is looked up at the moment it names.  The local zones come from
// os_cattimezone (" +hhmm (NAME)"), whose offset he_decode_timezone reads.
//
// Diagnostics: none; failures are false results.
#include <cstdint>
#include <cstring>

#include "he_dates_internal.h"
#include "vorl/header/encoded_words.h"
#include "vorl/header/model.h"
#include "vorl/os/mutex.h"
#include "vorl/os/time.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/timezone.h"

namespace vorl::header {

// Pads the three-letter name with blanks to the eight characters of a label.
constexpr he_short_text M(const char *name, int16_t value) {
    return he_short_text{value, 3, {name[0], name[1], name[2], ' ', ' ', ' ', ' ', ' '}};
}

// The entries stand in alphabetical order, so the month number has to come from the value: JUL is
// sixth in the table yet carries 7.
const he_short_text he_month_text_labels[kMonthLabelCount] = {
    M("APR", 4), M("AUG", 8), M("DEC", 12), M("FEB", 2), M("JAN", 1), M("JUL", 7),
    M("JUN", 6), M("MAR", 3), M("MAY", 5), M("NOV", 11), M("OCT", 10), M("SEP", 9),
};

// Counts from 1, so 1 January gives 1 and 1 March of a common year gives 31 + 28 + 1 = 60. A month
// above 12 adds no more than the twelve real ones.
int32_t he_doy(int32_t y, int32_t m, int32_t d) {
    int32_t n = d;
    for (int32_t i = 1; i < m && i <= 12; ++i) n += he_month_length(y, i);
    return n;
}

// The inverse of he_doy; dt->year must be set beforehand, because it decides the month lengths.
// Day 60 of a common year becomes 29 after January and 1 after February, so 1 March. The loop
// stops at December, so a number past the year's end stays there as a day above 31.
void he_cal(int32_t n, time_vector *dt) {
    int32_t m = 1;
    while (m < 12 && n > he_month_length(dt->year, m)) n -= he_month_length(dt->year, m++);
    dt->month = static_cast<uint16_t>(m);
    dt->day = static_cast<uint16_t>(n);
}

namespace {

const charset kBlankTerms = scan_terms(" \t");
// Serves both hour and minute: the minute may be followed by a colon (seconds), a full stop
// (hundredths) or a blank (zone).
const charset kHourTerms = scan_terms(" \t:.");
const charset kSecondTerms = scan_terms(" \t.");

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the 1-based positions of a vstring.
struct Scanner {
    const vstring *line;
    int32_t pos = 1;

    void skip_white() {
        while (pos <= line->length && (line->body[pos - 1] == ' ' || line->body[pos - 1] == '\t')) ++pos;
    }
    // Reads a number from lb to ub ended by one of terms or the end; the
    // character that ended it goes to *end ('\0' for the end of the text).
    bool number(const charset &terms, int32_t lb, int32_t ub, int32_t *value, char *end) {
        skip_white();
        if (pos > line->length) return false;
        char first = line->body[pos - 1];
        // Refuses a word before getnum sees it; a sign passes here and is left to the range check.
        if (!is_digit(first) && first != '+' && first != '-') return false;
        int32_t v = 0;
        if (!getnum(line, &pos, &v, &terms) || v < lb || v > ub) return false;
        // Index pos - 2 is the character just before the cursor. With "12:30" and the cursor moved
        // to 4, that is the colon. When the number ran to the end of the text it is a digit
        // instead, which the next test turns into '\0'.
        char last = pos >= 2 && pos - 1 <= line->length ? line->body[pos - 2] : '\0';
        bool consumed = last == ' ' || last == '\t' || last == ':' || last == '.';
        *end = consumed ? last : '\0';
        *value = v;
        return true;
    }
    // The next token of non-blank characters.
    void token(vstring *tok) {
        skip_white();
        int32_t start = pos;
        while (pos <= line->length && line->body[pos - 1] != ' ' && line->body[pos - 1] != '\t') ++pos;
        // At the end of the text this gives an empty token, so callers check the length before
        // they look at a character.
        initstring(tok, line->body + start - 1, pos - start);
    }
};

// Hundredths after a full stop: one digit is tenths, two are hundredths.
bool read_hundredths(Scanner &s, time_vector *tv, char *end) {
    const vstring *l = s.line;
    int32_t start = s.pos, v = 0;
    while (s.pos <= l->length && is_digit(l->body[s.pos - 1]) && s.pos - start < 2)
        v = v * 10 + (l->body[s.pos++ - 1] - '0');
    // ".5" gives 50 and ".05" gives 5. ".123" fails because a digit stands where a blank or the
    // end must follow, and a full stop without digits fails as well. The field is stored only on
    // success.
    int32_t digits = s.pos - start;
    if (digits == 0) return false;
    if (s.pos <= l->length) {
        char c = l->body[s.pos - 1];
        if (c != ' ' && c != '\t') return false;
        ++s.pos;
        *end = c;
    } else {
        *end = '\0';
    }
    tv->hundredths = static_cast<uint16_t>(digits == 1 ? v * 10 : v);
    return true;
}

// Cuts at 40 bytes; the terminator may then land at index 40, so the body needs one byte more than
// the longest text.
void set_zonetext(time_vector *tv, const char *text, int32_t len) {
    if (len < 0) len = 0;
    if (len > 40) len = 40;
    std::memcpy(tv->zonetext.body, text, static_cast<size_t>(len));
    tv->zonetext.body[len] = '\0';
    tv->zonetext.length = len;
}

// 61 seconds and 100 hundredths lie outside the values that can be read and mean "not given".
// he_encode_datetime leaves out a second of 61, and he_moment counts it as 0.
void clear_fields(time_vector *tv) {
    std::memset(tv, 0, sizeof *tv);
    tv->second = 61;
    tv->hundredths = 100;
}

// Reads strictly from left to right and stores each field as soon as it is accepted. A failure
// therefore leaves the earlier fields filled in, and only the valid flag tells the caller that the
// rest is missing.
bool parse_fields(const vstring *line, time_vector *tv) {
    Scanner s{line};
    int32_t v = 0;
    char end = 0;
    if (!s.number(kBlankTerms, 1, 31, &v, &end)) return false;
    tv->day = static_cast<uint16_t>(v);
    vstring tok;
    s.token(&tok);
    if (tok.length < 1) return false;
    int32_t month = he_short_find(&tok, 1, kMonthLabelCount, he_month_text_labels);
    if (month < 1 || month > 12) return false;
    tv->month = static_cast<uint16_t>(month);
    if (!s.number(kBlankTerms, 0, 9999, &v, &end)) return false;
    tv->year = static_cast<uint16_t>(he_fix_year(v));
    if (!s.number(kHourTerms, 0, 23, &v, &end)) return false;
    tv->hour = static_cast<uint16_t>(v);
    // The hour may be followed by a colon or a blank, but hundredths can belong only to minutes or
    // seconds.
    if (end == '.') return false;
    if (!s.number(kHourTerms, 0, 59, &v, &end)) return false;
    tv->minute = static_cast<uint16_t>(v);
    if (end == ':') {
        // The upper limit of 60 admits a leap second.
        if (!s.number(kSecondTerms, 0, 60, &v, &end)) return false;
        tv->second = static_cast<uint16_t>(v);
    }
    if (end == '.' && !read_hundredths(s, tv, &end)) return false;
    s.token(&tok);
    // Decoding works on a copy so that tok keeps its spelling for the zone text below. An unknown
    // or absent zone is no error: the offset becomes 0 and zoneexp FALSE.
    vstring zone = tok;
    int32_t offset = 0;
    tv->zoneexp = he_decode_timezone(&zone, &offset) ? TRUE : FALSE;
    tv->zone = static_cast<int16_t>(tv->zoneexp ? offset : 0);
    // Comment text takes precedence, so this runs only when there was none. "EST" is kept as the
    // zone text, while "+0100" ends in a digit and is not.
    if (tv->zonetext.length == 0 && tok.length >= 1 && tok.length <= 39) {
        char last = tok.body[tok.length - 1];
        if (last != '+' && last != '-' && !is_digit(last)) set_zonetext(tv, tok.body, tok.length);
    }
    return true;
}

// Appends len bytes to a long text, cut at its capacity.
void big_append(bigvstring *s, const char *text, int32_t len) {
    int32_t room = BIGVSTRING_CAPACITY - s->length;
    if (len > room) len = room;
    if (len <= 0) return;
    std::memcpy(s->body + s->length, text, static_cast<size_t>(len));
    s->length += len;
    s->body[s->length] = '\0';
}

// Writes the last two decimal digits and expects v not to be negative; he_encode_datetime drops
// the sign of the zone first.
void put2(char *p, int32_t v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

bool has_8bit(const shortvstring &s) {
    for (int32_t i = 0; i < s.length; ++i)
        if (static_cast<unsigned char>(s.body[i]) >= 0x80) return true;
    return false;
}

// C++ division rounds towards zero, but borrowing needs rounding down: -30 minutes must give -1
// hour with 30 minutes left, where plain division would give 0 hours.
int32_t floor_div(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local offset and name at the moment of the date-time.
bool local_zone_at(const time_vector *tv, int local_index, int32_t *offset, vstring *name) {
    vstring text;
    if (!he_local_offset(he_moment(tv), local_index, offset, &text)) return false;
    he_zone_name(&text, name);
    // Without a usable name in parentheses, the characters up to the first blank stand in for it;
    // if they number 40 or more, the name is left empty.
    if (name->length == 0 || name->length > 40) {
        compress_blanks(&text, name);
        int32_t cut = 0;
        while (cut < name->length && name->body[cut] != ' ') ++cut;
        name->length = cut < 40 ? cut : 0;
    }
    return true;
}

// The -1 for a failed clock must differ from 0, since he_fix_year reads the clock again as long as
// the cache holds 0.
int32_t year_cache_now() {
    os_system_time now;
    time_vector tv;
    if (!os_current_time(&now) || !os_time_to_time_vector(&now, &tv, FALSE)) return -1;
    return tv.year;
}

}  // namespace

// Failure is reported as lb - 1, a value no accepted number can have: with bounds 1 and 12, "13"
// gives 0.
int32_t he_getnum(const vstring *line, int32_t lb, int32_t ub) {
    int32_t pos = 1, v = 0;
    if (!getnum(line, &pos, &v, &kBlankTerms) || v < lb || v > ub) return lb - 1;
    return v;
}

int64_t he_days_from_civil(int64_t y, int32_t m, int32_t d) {
    // Years are counted from March, so that a leap day falls at the very end and does not disturb
    // the month formula. January and February therefore belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // Days before the month, counted from March: April (mp 1) gives 155 / 5 = 31 and May (mp 2)
    // gives 308 / 5 = 61.
    const int64_t doy = (153 * mp + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves the zero point to 1 January
    // 1970.
    return era * 146097 + doe - 719468 + (d - 1);
}

// Seconds since 1970 in UTC. The zone is in minutes east, hence subtracted: 01:00 on 1 January
// 1970 with zone 60 gives 3600 - 3600 = 0. A month out of range counts as January, and a second
// above 59 as 0.
int64_t he_moment(const time_vector *t) {
    int32_t m = t->month >= 1 && t->month <= 12 ? t->month : 1;
    int64_t days = he_days_from_civil(t->year, m, 1) + (t->day - 1);
    int64_t s = t->second > 59 ? 0 : t->second;
    return days * 86400 + t->hour * 3600LL + (t->minute - static_cast<int64_t>(t->zone)) * 60 + s;
}

bool he_local_offset(int64_t moment, int local_index, int32_t *offset, vstring *text) {
    *offset = 0;
    text->length = 0;
    // Moments before 1970 or beyond the unsigned 32-bit range are refused before the cast; the
    // offset is then 0 and the text empty.
    if (moment < 0 || moment >= 0xFFFFFFFFLL) return false;
    os_system_time when = static_cast<os_system_time>(moment);
    if (!os_cattimezone(text, &when, local_index, FALSE)) return false;
    // Decoded from a copy, because the caller still searches the text for the zone's name.
    vstring zone = *text;
    int32_t minutes = 0;
    if (!he_decode_timezone(&zone, &minutes)) return false;
    *offset = minutes;
    return true;
}

// Takes what lies between the first opening and the last closing parenthesis, so "(A (B))" gives
// "A (B)". Without such a pair the name is empty.
void he_zone_name(const vstring *text, vstring *name) {
    name->length = 0;
    int32_t open = -1, close = -1;
    for (int32_t i = 0; i < text->length; ++i) {
        if (text->body[i] == '(' && open < 0) open = i;
        if (text->body[i] == ')') close = i;
    }
    if (open >= 0 && close > open) initstring(name, text->body + open + 1, close - open - 1);
}

}  // namespace vorl::header

using namespace vorl::header;

extern "C" {

const char he_monstrs[37] = "JanFebMarAprMayJunJulAugSepOctNovDec";
const char he_daystrs[22] = "MonTueWedThuFriSatSun";
// Indexed by month number, with December in front at 0 and January behind at 13, so a step past
// either end of the year still finds a length. February is always 28 here.
const int32_t he_month_size[HE_MONTH_SIZES] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31};

// The current year, fetched on the first two-digit year: 0 not yet read,
// -1 when the clock could not be read.
int32_t he_year_cache = 0;

boolean he_decode_datetime(const bigvstring *time_string, time_vector *time_structure) {
    time_vector *tv = time_structure;
    clear_fields(tv);
    if (!time_string) return FALSE;
    bigvstring outside, comments;
    // Comments are taken out before the search for the comma, so a comma inside one cannot pass
    // for the end of the weekday.
    bigextract_comments(time_string, &outside, &comments);
    // A longer comment is dropped rather than cut, which leaves the zone text free for the zone's
    // name.
    if (comments.length <= 40) set_zonetext(tv, comments.body, comments.length);
    int32_t start = 0;
    while (start < outside.length && outside.body[start] != ',') ++start;
    if (start < outside.length) {
        // The weekday itself is not compared with any name or with the date; whatever precedes the
        // first comma is skipped.
        if (start < outside.length - 1) tv->wdayexp = TRUE;
        ++start;
    } else {
        start = 0;
    }
    vstring line;
    int32_t len = outside.length - start;
    initstring(&line, outside.body + start, len > VSTRING_CAPACITY ? VSTRING_CAPACITY : len);
    if (!parse_fields(&line, tv)) {
        tv->valid = FALSE;
        return FALSE;
    }
    tv->valid = TRUE;
    return TRUE;
}

boolean he_encode_datetime(const time_vector *time_structure, bigvstring *time_string, boolean four_digit_date,
                           boolean day_of_week, const vstring *charset8) {
    const time_vector *t = time_structure;
    if (!t || !time_string) return FALSE;
    // A second of 61 must pass, as it stands for "not given". Zones of a full day or more are
    // refused, which keeps the hours of the offset within two digits.
    if (t->day < 1 || t->day > 31 || t->month < 1 || t->month > 12 || t->year < 1 || t->year > 9999 ||
        t->hour >= 24 || t->minute >= 60 || t->second >= 62 || t->zone >= 24 * 60 || t->zone <= -24 * 60)
        return FALSE;
    // The longest form, with weekday, four-digit year and seconds, takes 31 bytes.
    char buf[64];
    int32_t n = 0;
    if (day_of_week) {
        // The day number modulo 7 is used with 0 as Monday, the order of he_daystrs.
        int32_t wd = util_julday(t->year, t->month, t->day) % 7;
        std::memcpy(buf, he_daystrs + 3 * wd, 3);
        buf[3] = ',';
        buf[4] = ' ';
        n = 5;
    }
    put2(buf + n, t->day);
    buf[n + 2] = ' ';
    std::memcpy(buf + n + 3, he_monstrs + 3 * (t->month - 1), 3);
    buf[n + 6] = ' ';
    n += 7;
    if (four_digit_date) {
        put2(buf + n, t->year / 100);
        n += 2;
    }
    put2(buf + n, t->year % 100);
    buf[n + 2] = ' ';
    n += 3;
    put2(buf + n, t->hour);
    buf[n + 2] = ':';
    put2(buf + n + 3, t->minute);
    n += 5;
    if (t->second <= 60) {
        buf[n] = ':';
        put2(buf + n + 1, t->second);
        n += 3;
    }
    int32_t z = t->zone;
    buf[n] = ' ';
    // The sign is written separately so that both parts are divided as positive numbers: -210
    // becomes "-0330".
    buf[n + 1] = z >= 0 ? '+' : '-';
    if (z < 0) z = -z;
    put2(buf + n + 2, z / 60);
    put2(buf + n + 4, z % 60);
    n += 6;
    // Adds behind whatever time_string already holds, so the caller must have set its length.
    big_append(time_string, buf, n);
    if (t->zonetext.length <= 0) return TRUE;
    vstring text;
    initstring(&text, t->zonetext.body, t->zonetext.length > 40 ? 40 : t->zonetext.length);
    if (has_8bit(t->zonetext)) {
        // Eight-bit zone text cannot be written without a charset name; the date-time then stands
        // without its comment, and the result is still TRUE.
        if (!charset8 || charset8->length <= 0) return TRUE;
        vstring language;
        language.length = 0;
        language.body[0] = '\0';
        vstring encoded;
        he_encode_vstring(&text, &encoded, charset8, &language, TRUE);
        text = encoded;
    }
    big_append(time_string, " (", 2);
    big_append(time_string, text.body, text.length);
    big_append(time_string, ")", 1);
    return TRUE;
}

int he_fix_year(int year) {
    if (year >= 1000 || year < 0) return year;
    // Three-digit years count from 1900, so 124 becomes 2024.
    if (year >= 100) return year + 1900;
    // The lock covers both the test and the filling of the cache, so concurrent first calls do not
    // race on it.
    os_lock_mutex(&he_cache_mutex);
    if (he_year_cache == 0) he_year_cache = year_cache_now();
    const int32_t now = he_year_cache;
    os_unlock_mutex(&he_cache_mutex);
    if (now < 0) return year >= 70 ? 1900 + year : 2000 + year;
    // With 2024 as the current year, 99 starts as 2099, 75 years away, and becomes 1999, 25 years
    // away. 74 is 50 years away both as 2074 and as 1974, and stays 2074.
    const int32_t here = now / 100 * 100 + year;
    const int32_t before = here - 100, after = here + 100;
    auto distance = [now](int32_t y) { return y > now ? y - now : now - y; };
    if (distance(before) < distance(here)) return before;
    if (distance(after) < distance(here)) return after;
    return here;
}

boolean he_shift_datetime(time_vector *time_structure) {
    // Works on a copy, so a failed move leaves the caller's date-time untouched.
    time_vector t = *time_structure;
    if (t.month < 1 || t.month > 12) return FALSE;
    const int32_t z = t.zone;
    // Moves the clock to UTC. For 00:15 on 1 March at +0130, the minute is 15 - 30 = -15, which
    // becomes 45 with one hour borrowed; the hour is 0 - 1 - 1 = -2, which becomes 22 with one day
    // borrowed. In a common year the result is 22:45 on 28 February.
    int32_t minute = t.minute - z % 60;
    int32_t hour = t.hour - z / 60 + floor_div(minute, 60);
    minute -= 60 * floor_div(minute, 60);
    int32_t carry = floor_div(hour, 24);
    hour -= 24 * carry;
    int32_t year = t.year, month = t.month, day = t.day;
    if (carry != 0) {
        day += carry;
        while (day < 1) {
            if (--month < 1) {
                month = 12;
                --year;
            }
            day += he_month_length(year, month);
        }
        while (day > he_month_length(year, month)) {
            day -= he_month_length(year, month);
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    if (year < 1 || year > 65535) return FALSE;
    t.year = static_cast<uint16_t>(year);
    t.month = static_cast<uint16_t>(month);
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(hour);
    t.minute = static_cast<uint16_t>(minute);
    t.zone = 0;
    // The old zone text no longer describes the moved time, so it goes together with the offset.
    t.zonetext.length = 0;
    t.zonetext.body[0] = '\0';
    *time_structure = t;
    return TRUE;
}

// Changes the zone only, not the clock fields: it becomes relative to the local zone. With zone
// -300 and a local offset of 60 it becomes -360, and a later he_shift_datetime would then yield
// local time. On failure the zone is set to 0 and marked as not known.
boolean he_adjust_datetime(time_vector *time_structure, int local_index) {
    int32_t offset = 0;
    vstring name;
    if (!local_zone_at(time_structure, local_index, &offset, &name)) {
        time_structure->zone = 0;
        time_structure->zoneexp = FALSE;
        return FALSE;
    }
    time_structure->zone = static_cast<int16_t>(time_structure->zone - offset);
    time_structure->zonetext.length = 0;
    time_structure->zonetext.body[0] = '\0';
    return TRUE;
}

boolean he_shift_local(time_vector *time_structure, int local_index) {
    int32_t offset = 0;
    vstring name;
    // The lookup must come before the zone is changed, because he_moment needs the original one to
    // find the moment.
    if (!local_zone_at(time_structure, local_index, &offset, &name)) return FALSE;
    time_vector t = *time_structure;
    // Shifting by the difference lands on local instead of UTC time: 12:00 at -0500 with a local
    // offset of 60 moves by 360 minutes to 18:00, which is then labelled +0100.
    t.zone = static_cast<int16_t>(t.zone - offset);
    if (!he_shift_datetime(&t)) return FALSE;
    t.zone = static_cast<int16_t>(offset);
    set_zonetext(&t, name.body, name.length);
    *time_structure = t;
    return TRUE;
}

boolean he_get_timezone(int local_index, int *local_offset) {
    *local_offset = 0;
    vstring text;
    text.length = 0;
    // No moment is passed here, unlike in he_local_offset, so the result is not tied to any
    // date-time.
    if (!os_cattimezone(&text, nullptr, local_index, TRUE)) return FALSE;
    int32_t minutes = 0;
    if (!he_decode_timezone(&text, &minutes)) return FALSE;
    *local_offset = minutes;
    return TRUE;
}

}  // extern "C"
