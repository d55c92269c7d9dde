// ff_datetime.cc - the fixed-format dates of older attachment lists: a
// numeric date word and a time word read into a time_vector as local time,
// and a time_vector written as those two words in the local zone.
//
// Interface (vorl/mime/fixed_dates.h): ff_decode_datetime,
// ff_encode_datetime and the field routines ff_do_year_decode,
// ff_do_month_decode, ff_do_day_decode, ff_do_year_encode,
// ff_do_month_encode, ff_do_day_encode.
//
// Reading compresses the blanks of both words, then reads the fields with
// getnum at a running position: the date with blank, tab and "-" as the
// ends of its numbers, the time with blank, tab and ":".  A number must
// hold a digit; getnum alone would read a lone sign, or nothing before a
// terminator, as 0, and a missing year or hour would then pass as 2000 or
// midnight.  The local zone is looked up at the moment the fields name
// (os_time_vector_to_time, then os_cattimezone), or now when that moment
// lies outside the system time range, and its " +hhmm (NAME)" text gives
// zone, zoneexp and zonetext.
//
// Writing re-expresses the date-time against the local zone at its moment
// (he_adjust_datetime), shifts the fields by the difference
// (he_shift_datetime) and writes both words into local buffers; they are
// appended only when everything succeeded and both fit, so a failure
// leaves the caller's texts as they were.  The local zone is known only
// for moments inside the system time range (1970 to early 2106), so dates
// outside it are not written.  The fields are checked again after the
// shift, so that four year digits always hold the year written.
//
// Diagnostics: none; failures are false results.
#include "vorl/mime/fixed_dates.h"

#include <cstdint>
#include <cstring>

#include "vorl/header/dates.h"
#include "vorl/os/time.h"
#include "vorl/util/scan.h"
#include "vorl/util/timezone.h"

namespace vorl::mime {
namespace {

constexpr int32_t kFieldOk = 0;
constexpr int32_t kFieldBad = 1;

const charset kDateTerms = scan_terms(" \t-");
const charset kTimeTerms = scan_terms(" \t:");

bool is_white(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int32_t length_of(const vstring *s) {
    if (s->length < 0) return 0;
    return s->length > VSTRING_CAPACITY ? VSTRING_CAPACITY : s->length;
}

// Reads one number from lb to ub at the running position.  The text must
// hold a digit after white space and signs, so that an empty field is a
// missing number rather than 0.
bool read_number(const vstring *text, int32_t *pos, const charset *terms, int32_t lb, int32_t ub,
                 int32_t *value) {
    if (!text || !pos) return false;
    const int32_t len = length_of(text);
    int32_t p = *pos < 1 ? 1 : *pos;
    if (p > len + 1) p = len + 1;
    while (p <= len && is_white(text->body[p - 1])) ++p;
    int32_t q = p;
    while (q <= len && (text->body[q - 1] == '+' || text->body[q - 1] == '-')) ++q;
    if (q > len || !is_digit(text->body[q - 1])) {
        *pos = p;
        return false;
    }
    // getnum keeps its option bits above the low byte of the position word;
    // a vstring position never reaches them.
    vstring bounded = *text;
    bounded.length = len;
    int32_t at = p, v = 0;
    const bool ok = getnum(&bounded, &at, &v, terms) != FALSE;
    *pos = at;
    if (!ok || v < lb || v > ub) return false;
    *value = v;
    return true;
}

// 0 to 49 are 2000 to 2049, 50 to 99 are 1950 to 1999.
int32_t full_year(int32_t year) {
    if (year < 50) return year + 2000;
    if (year < 100) return year + 1900;
    return year;
}

// Appends text when all of it fits.
bool append_all(vstring *st, const char *text, int32_t len) {
    const int32_t have = st->length;
    if (have < 0 || have > VSTRING_CAPACITY || len > VSTRING_CAPACITY - have) return false;
    std::memcpy(st->body + have, text, static_cast<size_t>(len));
    st->length = have + len;
    st->body[st->length] = '\0';
    return true;
}

void append_digits(vstring *text, uint32_t value, int width) {
    char digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    append_all(text, digits, width);
}

void set_zonetext(time_vector *tv, const char *text, int32_t len) {
    std::memcpy(tv->zonetext.body, text, static_cast<size_t>(len));
    tv->zonetext.body[len] = '\0';
    tv->zonetext.length = len;
}

// The local zone of the date-time as zone, zoneexp and zonetext; false
// when no zone can be had.
bool attach_local_zone(time_vector *tv) {
    vstring text;
    text.length = 0;
    os_system_time when = 0;
    const bool have_moment = os_time_vector_to_time(tv, &when) != FALSE;
    const boolean got = have_moment ? os_cattimezone(&text, &when, 0, FALSE) : os_cattimezone(&text, nullptr, 0, TRUE);
    if (!got) return false;
    vstring outside, comment;
    extract_comments(&text, &outside, &comment);
    compress_blanks(&outside, &outside);
    vstring offset = outside;
    int32_t minutes = 0;
    tv->zoneexp = he_decode_timezone(&offset, &minutes) ? TRUE : FALSE;
    tv->zone = static_cast<int16_t>(tv->zoneexp ? minutes : 0);
    const int32_t clen = length_of(&comment), olen = length_of(&outside);
    if (clen >= 1 && clen <= 40)
        set_zonetext(tv, comment.body, clen);
    else if (olen >= 1 && olen <= 39 && is_letter(outside.body[0]))
        set_zonetext(tv, outside.body, olen);
    else
        set_zonetext(tv, "", 0);
    return true;
}

bool read_date(const vstring *date, boolean att, time_vector *tv) {
    int32_t pos = 1;
    if (att)
        return ff_do_month_decode(date, &pos, &kDateTerms, tv) == kFieldOk &&
               ff_do_day_decode(date, &pos, &kDateTerms, tv) == kFieldOk &&
               ff_do_year_decode(date, &pos, &kDateTerms, tv) == kFieldOk;
    return ff_do_year_decode(date, &pos, &kDateTerms, tv) == kFieldOk &&
           ff_do_month_decode(date, &pos, &kDateTerms, tv) == kFieldOk &&
           ff_do_day_decode(date, &pos, &kDateTerms, tv) == kFieldOk;
}

bool read_time(const vstring *time_word, time_vector *tv) {
    int32_t pos = 1, hour = 0, minute = 0;
    if (!read_number(time_word, &pos, &kTimeTerms, 0, 23, &hour)) return false;
    if (!read_number(time_word, &pos, &kTimeTerms, 0, 59, &minute)) return false;
    tv->hour = static_cast<uint16_t>(hour);
    tv->minute = static_cast<uint16_t>(minute);
    return true;
}

void clear_fields(time_vector *tv) {
    std::memset(tv, 0, sizeof *tv);
    tv->second = 61;
    tv->hundredths = 100;
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

extern "C" {

int32_t ff_do_year_decode(const vstring *text, int32_t *pos, const charset *terms, time_vector *tv) {
    int32_t v = 0;
    if (!tv || !read_number(text, pos, terms, 0, 9999, &v)) return kFieldBad;
    tv->year = static_cast<uint16_t>(full_year(v));
    return kFieldOk;
}

int32_t ff_do_month_decode(const vstring *text, int32_t *pos, const charset *terms, time_vector *tv) {
    int32_t v = 0;
    if (!tv || !read_number(text, pos, terms, 1, 12, &v)) return kFieldBad;
    tv->month = static_cast<uint16_t>(v);
    return kFieldOk;
}

int32_t ff_do_day_decode(const vstring *text, int32_t *pos, const charset *terms, time_vector *tv) {
    int32_t v = 0;
    if (!tv || !read_number(text, pos, terms, 1, 31, &v)) return kFieldBad;
    tv->day = static_cast<uint16_t>(v);
    return kFieldOk;
}

void ff_do_year_encode(const time_vector *tv, vstring *text) {
    if (tv && text) append_digits(text, tv->year % 10000u, 4);
}

void ff_do_month_encode(const time_vector *tv, vstring *text) {
    if (tv && text) append_digits(text, tv->month % 100u, 2);
}

void ff_do_day_encode(const time_vector *tv, vstring *text) {
    if (tv && text) append_digits(text, tv->day % 100u, 2);
}

boolean ff_decode_datetime(const vstring *date_text, const vstring *time_text, time_vector *result, boolean att) {
    if (!result) return FALSE;
    clear_fields(result);
    if (!date_text || !time_text) return FALSE;
    vstring date, time_word;
    compress_blanks(date_text, &date);
    compress_blanks(time_text, &time_word);
    if (!read_date(&date, att, result) || !read_time(&time_word, result)) return FALSE;
    if (!attach_local_zone(result)) return FALSE;
    result->valid = TRUE;
    return TRUE;
}

boolean ff_encode_datetime(time_vector tv, vstring *date_text, vstring *time_text, boolean att) {
    if (!date_text || !time_text) return FALSE;
    if (tv.year < 1 || tv.year > 9999 || tv.month < 1 || tv.month > 12 || tv.day < 1 || tv.day > 31)
        return FALSE;
    if (!he_adjust_datetime(&tv, 0) || !he_shift_datetime(&tv)) return FALSE;
    if (tv.hour > 23 || tv.minute > 59 || tv.year < 1 || tv.year > 9999) return FALSE;
    vstring date, time_word;
    date.length = time_word.length = 0;
    if (att) {
        ff_do_month_encode(&tv, &date);
        append_all(&date, "-", 1);
        ff_do_day_encode(&tv, &date);
        append_all(&date, "-", 1);
        ff_do_year_encode(&tv, &date);
    } else {
        ff_do_year_encode(&tv, &date);
        append_all(&date, "-", 1);
        ff_do_month_encode(&tv, &date);
        append_all(&date, "-", 1);
        ff_do_day_encode(&tv, &date);
    }
    append_digits(&time_word, tv.hour, 2);
    append_all(&time_word, ":", 1);
    append_digits(&time_word, tv.minute, 2);
    const int32_t dl = date_text->length, tl = time_text->length;
    if (dl < 0 || tl < 0 || dl > VSTRING_CAPACITY - date.length || tl > VSTRING_CAPACITY - time_word.length)
        return FALSE;
    append_all(date_text, date.body, date.length);
    append_all(time_text, time_word.body, time_word.length);
    return TRUE;
}

}  // extern "C"
