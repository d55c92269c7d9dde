// fixed_dates_fuzz.cc - the date and time words of older attachment lists
// read from arbitrary bytes, under one of several local zones.
//
// The first byte picks the zone (its low bits) and the month-first order
// (its top bit).  The rest is split at its first two NUL bytes into a date
// text, a time text and the raw fields of a date-time.  The words are read;
// what was read obeys the ranges of the fields and, when its moment is a
// real local time, is written again and must read back to the same clock
// fields and zone.  The raw date-time is written as well: a failure leaves
// both texts as they were, a success appends exactly one word to each.
// The raw bytes also give the numbers of a well-formed pair of words,
// which must read exactly when every number is in range, and go round
// again.  The field readers run along the date text from a position the
// input chooses.  Nothing may crash, overrun or loop without end.

#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_pieces.h"
#include "vorl/mime/fixed_dates.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace {

const char *const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe",
                              "XYZ-1", "America/St_Johns", "Pacific/Kiritimati"};
constexpr size_t kZoneCount = sizeof kZones / sizeof kZones[0];

using vorl::fuzz::check;
using vorl::fuzz::piece;

void set_zone(size_t index) {
    static size_t current = kZoneCount;
    if (index == current) return;
    current = index;
    setenv("TZ", kZones[index], 1);
    tzset();
}

// True when the clock fields name one moment of local time that the
// system time range holds: not skipped by a change to daylight-saving
// time, not moved to the current time for want of a moment.
bool real_local_time(const time_vector &tv) {
    time_vector clock = tv;
    clock.zone = 0;
    os_system_time when = 0;
    if (!os_time_vector_to_time(&clock, &when)) return false;
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return false;
    return tm.tm_year + 1900 == tv.year && tm.tm_mon + 1 == tv.month && tm.tm_mday == tv.day &&
           tm.tm_hour == tv.hour && tm.tm_min == tv.minute;
}

void check_fields(const time_vector &tv) {
    check(tv.valid != FALSE);
    check((tv.year >= 100 && tv.year <= 9999) || (tv.year >= 1950 && tv.year <= 2049));
    check(tv.month >= 1 && tv.month <= 12 && tv.day >= 1 && tv.day <= 31);
    check(tv.hour <= 23 && tv.minute <= 59 && tv.second == 61 && tv.hundredths == 100);
    check(tv.zonetext.length >= 0 && tv.zonetext.length <= 40);
}

void round_trip(const time_vector &tv, boolean att) {
    if (!real_local_time(tv)) return;
    vstring date, time_word;
    date.length = time_word.length = 0;
    if (!ff_encode_datetime(tv, &date, &time_word, att)) return;
    time_vector back;
    check(ff_decode_datetime(&date, &time_word, &back, att) != FALSE);
    check(back.year == tv.year && back.month == tv.month && back.day == tv.day && back.hour == tv.hour &&
          back.minute == tv.minute && back.zone == tv.zone);
}

void write_raw(const uint8_t *raw, size_t len, boolean att) {
    time_vector tv;
    std::memset(&tv, 0, sizeof tv);
    std::memcpy(&tv, raw, len < sizeof tv ? len : sizeof tv);
    tv.zonetext.length = tv.zonetext.length < 0 || tv.zonetext.length > 40 ? 0 : tv.zonetext.length;
    vstring date, time_word;
    initstrings(&date, "d:");
    initstrings(&time_word, "t:");
    const bool ok = ff_encode_datetime(tv, &date, &time_word, att) != FALSE;
    check(date.length == (ok ? 12 : 2) && time_word.length == (ok ? 7 : 2));
    check(std::memcmp(date.body, "d:", 2) == 0 && std::memcmp(time_word.body, "t:", 2) == 0);
}

void read_fields(const vstring &text, uint8_t start) {
    charset terms{8, {}};
    terms.bits['-' / 32] |= 1u << ('-' % 32);
    terms.bits[' ' / 32] |= 1u << (' ' % 32);
    time_vector tv;
    std::memset(&tv, 0, sizeof tv);
    int32_t pos = start % (text.length + 2);
    for (int i = 0; i < 4; ++i) {
        const int32_t before = pos;
        int32_t r = i % 3 == 0 ? ff_do_year_decode(&text, &pos, &terms, &tv)
                    : i % 3 == 1 ? ff_do_month_decode(&text, &pos, &terms, &tv)
                                 : ff_do_day_decode(&text, &pos, &terms, &tv);
        check(r == 0 || r == 1);
        check(pos >= 1 && pos <= text.length + 1);
        if (r == 0) check(pos > before);
    }
}

// Words made of numbers taken from the raw bytes, so that most of them
// read and the round trip is tried in every zone and season.
void read_made_words(const uint8_t *raw, size_t len, boolean att) {
    uint8_t b[8] = {};
    std::memcpy(b, raw, len < sizeof b ? len : sizeof b);
    const int year = (b[0] | b[1] << 8) % 10100, month = b[2] % 14, day = b[3] % 33;
    const int hour = b[4] % 25, minute = b[5] % 61;
    static const char *const seps[] = {"-", " ", "\t", " - "};
    const char *sep = seps[b[6] % 4];
    char date_text[64], time_text[32];
    if (att)
        std::snprintf(date_text, sizeof date_text, "%02d%s%02d%s%d", month, sep, day, sep, year);
    else
        std::snprintf(date_text, sizeof date_text, "%d%s%02d%s%d", year, sep, month, sep, day);
    std::snprintf(time_text, sizeof time_text, b[7] & 1 ? "%d:%d" : "%02d:%02d", hour, minute);
    vstring date, time_word;
    initstrings(&date, date_text);
    initstrings(&time_word, time_text);
    time_vector tv;
    const bool ok = ff_decode_datetime(&date, &time_word, &tv, att) != FALSE;
    // " - " leaves a lone sign where a number should be: never a date.
    const bool readable = year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
                          minute <= 59 && std::strcmp(sep, " - ") != 0;
    check(ok == readable);
    if (ok) {
        check_fields(tv);
        round_trip(tv, att);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const boolean att = (data[0] & 0x80) ? TRUE : FALSE;
    set_zone((data[0] & 0x7f) % kZoneCount);
    const uint8_t *at = data + 1, *end = data + size;
    size_t n1, n2, n3;
    const uint8_t *p1 = piece(at, end, &n1), *p2 = piece(at, end, &n2), *p3 = piece(at, end, &n3);

    vstring date, time_word;
    initstring(&date, reinterpret_cast<const char *>(p1), static_cast<int32_t>(n1 > 252 ? 252 : n1));
    initstring(&time_word, reinterpret_cast<const char *>(p2), static_cast<int32_t>(n2 > 252 ? 252 : n2));
    const vstring date_copy = date, time_copy = time_word;
    time_vector tv;
    const bool ok = ff_decode_datetime(&date, &time_word, &tv, att) != FALSE;
    check(std::memcmp(&date, &date_copy, sizeof date) == 0 && std::memcmp(&time_word, &time_copy, sizeof date) == 0);
    check(ok == (tv.valid != FALSE));
    if (ok) {
        check_fields(tv);
        round_trip(tv, att);
    }
    write_raw(p3, n3, att);
    read_made_words(p3, n3, att);
    read_fields(date, n3 ? p3[0] : 0);
    return 0;
}
