// fixed_dates_test.cc - the numeric date and time words of older
// attachment lists: reading and writing under several local zones, each in
// a child process of its own, against python's datetime with zoneinfo for
// the local offsets and names and for the move of a date-time into the
// local zone; the two-digit years, the field routines, appending, and
// failures that leave the caller's texts alone.

#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "header/python_oracle.h"
#include "support/testkit.h"
#include "vorl/mime/fixed_dates.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// Each name becomes one instance of the zone suite. UTC checks the zero offset, Kolkata an offset
// of 5 hours 30 minutes, and Lord Howe a summer time that moves the clock by 30 minutes, which
// code that assumes whole-hour steps would get wrong.
const char *const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"};

// A date word and a time word with the fields they name (year 0: the pair
// does not read).
struct DecodeCase {
    const char *date;
    const char *time;
    // Fourth argument of the decoder, which sets the order of the date fields: with it the month
    // comes first, without it the year. "01-02-03" reads as 2 January 2003 with att and as 3
    // February 2001 without.
    bool att;
    int year, month, day, hour, minute;
};

// The 03:00 rows in March and October stand just after a clock change in Berlin, New York and Lord
// Howe, so none of the three names a local time that the clock skips. The expected offset is not
// in the table, since it depends on the zone; it comes from Python.
const DecodeCase kDecodeCases[] = {
    {"2001-02-03", "04:05", false, 2001, 2, 3, 4, 5},
    {"12-31-99", "23:59", true, 1999, 12, 31, 23, 59},
    {"01-02-03", "12:00", true, 2003, 1, 2, 12, 0},
    {"01-02-03", "12:00", false, 2001, 2, 3, 12, 0},
    {"50-06-15", "10:00", false, 1950, 6, 15, 10, 0},
    {"49-06-15", "10:00", false, 2049, 6, 15, 10, 0},
    {"100-06-15", "10:00", false, 100, 6, 15, 10, 0},
    {"9999-12-31", "23:59", false, 9999, 12, 31, 23, 59},
    {"2200-01-01", "00:00", false, 2200, 1, 1, 0, 0},
    {"1969-12-31", "23:59", false, 1969, 12, 31, 23, 59},
    {"1970-01-01", "00:00", false, 1970, 1, 1, 0, 0},
    {"2024-07-01", "0:5", false, 2024, 7, 1, 0, 5},
    {"  2024 \t 7\t1  ", " 9 \t 30 ", false, 2024, 7, 1, 9, 30},
    {"7 1 2024", "9\t30", true, 2024, 7, 1, 9, 30},
    {"+2024-+07-+01", "+9:+30", false, 2024, 7, 1, 9, 30},
    {"2024-07-01", "09:30:59", false, 2024, 7, 1, 9, 30},
    {"2024-03-31", "03:00", false, 2024, 3, 31, 3, 0},
    {"2024-03-10", "03:00", false, 2024, 3, 10, 3, 0},
    {"2024-10-06", "03:00", false, 2024, 10, 6, 3, 0},
    {"2024-02-29", "23:59", false, 2024, 2, 29, 23, 59},
    {"2038-01-19", "03:14", false, 2038, 1, 19, 3, 14},
    {"2024-07-01", "24:00", false, 0, 0, 0, 0, 0},
    {"2024-07-01", "23:60", false, 0, 0, 0, 0, 0},
    {"2024-00-01", "10:00", false, 0, 0, 0, 0, 0},
    {"2024-13-01", "10:00", false, 0, 0, 0, 0, 0},
    {"2024-07-00", "10:00", false, 0, 0, 0, 0, 0},
    {"2024-07-32", "10:00", false, 0, 0, 0, 0, 0},
    {"13-01-2024", "10:00", true, 0, 0, 0, 0, 0},
    {"10000-01-01", "10:00", false, 0, 0, 0, 0, 0},
    {"-1-01-01", "10:00", false, 0, 0, 0, 0, 0},
    {"2024/07/01", "10:00", false, 0, 0, 0, 0, 0},
    {"2024-07-01x", "10:00", false, 0, 0, 0, 0, 0},
    {"2024-07-01", "10.00", false, 0, 0, 0, 0, 0},
    {"2024-07", "10:00", false, 0, 0, 0, 0, 0},
    {"2024-07-01", "10", false, 0, 0, 0, 0, 0},
    {"", "10:00", false, 0, 0, 0, 0, 0},
    {"2024-07-01", "", false, 0, 0, 0, 0, 0},
    // Fields without digits are missing numbers, not zeros.
    {"+ 07 01", "10:00", false, 0, 0, 0, 0, 0},
    {"07 01 -", "10:00", true, 0, 0, 0, 0, 0},
    {"2024-07-01", ":30", false, 0, 0, 0, 0, 0},
    {"2024-07-01", "7 : 30", false, 0, 0, 0, 0, 0},
};

// A date-time to write: its fields and zone, and what the texts held.
struct EncodeCase {
    // zone counts minutes east of UTC, so UTC is the given time minus zone: 23:30 on 31 December
    // 1999 with -300 is 04:30 UTC on 1 January 2000, which Berlin writes as 05:30.
    int year, month, day, hour, minute, zone;
    bool att;
    // Text already in the word before the call. A write appends to it, and a refused write must
    // leave exactly this.
    const char *date_before;
    const char *time_before;
};

// Pairs of rows one minute apart stand on both sides of a clock change given in UTC. On 31 March
// 2024, 00:59 is 01:59 in Berlin and 01:00 is 03:00. The end of the range is paired too: 06:28 on
// 7 February 2106 is 2^32 - 16 seconds and is written, 06:29 is past 2^32 - 1 and is refused.
const EncodeCase kEncodeCases[] = {
    {2001, 2, 3, 4, 5, 0, false, "", ""},
    {2001, 2, 3, 4, 5, 0, true, "", ""},
    {2001, 2, 3, 4, 5, 0, false, "Created ", "at "},
    {1999, 12, 31, 23, 30, -300, false, "", ""},
    {2000, 1, 1, 0, 15, 330, true, "x", "y"},
    {2024, 2, 28, 23, 30, 0, false, "", ""},
    {2024, 3, 31, 0, 59, 0, false, "", ""},
    {2024, 3, 31, 1, 0, 0, false, "", ""},
    {2024, 10, 27, 0, 59, 0, false, "", ""},
    {2024, 10, 27, 1, 0, 0, false, "", ""},
    {2024, 3, 10, 6, 59, 0, false, "", ""},
    {2024, 3, 10, 7, 0, 0, false, "", ""},
    {2024, 4, 6, 14, 59, 0, false, "", ""},
    {2024, 4, 6, 15, 0, 0, true, "", ""},
    {2024, 10, 5, 15, 29, 0, false, "", ""},
    {2024, 10, 5, 15, 30, 0, false, "", ""},
    {2024, 6, 30, 22, 0, -765, false, "", ""},
    {1970, 1, 1, 0, 0, 0, false, "", ""},
    {1970, 1, 1, 0, 30, 60, false, "", ""},
    {2106, 2, 7, 6, 28, 0, false, "", ""},
    {2106, 2, 7, 6, 29, 0, false, "", ""},
    {1969, 12, 31, 23, 59, 0, false, "", ""},
    {1950, 6, 15, 10, 0, 0, false, "", ""},
    {2038, 1, 19, 3, 14, 0, true, "", ""},
};

// Python's answers, one line per input line:
//   D zone y m d H M  ->  the offset in minutes and name of the zone in force
//                         at that local time (now when it lies outside
//                         1970 to 2106)
//   E zone y m d H M z -> "ok" and the local y m d H M of that date-time with
//                         offset z, or "fail" outside 1970 to 2106
constexpr const char *kOracle = R"(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
LAST = 2**32 - 1
for line in sys.stdin:
    f = line.split()
    z = ZoneInfo(f[1])
    y, mo, d, h, mi = map(int, f[2:7])
    if f[0] == 'D':
        t = datetime(y, mo, d, h, mi, tzinfo=z)
        ts = t.timestamp()
        if not (0 <= ts < LAST):
            t = datetime.now(z)
        off = int(t.utcoffset().total_seconds()) // 60
        print(off, 'GMT' if off == 0 else t.tzname())
    else:
        src = datetime(y, mo, d, h, mi, tzinfo=timezone(timedelta(minutes=int(f[7]))))
        ts = src.timestamp()
        if not (0 <= ts < LAST):
            print('fail')
            continue
        loc = src.astimezone(z)
        print('ok', loc.year, loc.month, loc.day, loc.hour, loc.minute)
)";

// Builds the questions for Python, the child's output and the expected lines, so all three share
// one form without padding: 04:05 ends in "4 5". Five ints of at most 11 characters, four spaces
// and the NUL need 60 bytes.
std::string fields_text(int y, int mo, int d, int h, int mi) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %d %d %d %d", y, mo, d, h, mi);
    return buf;
}

// Serves the trace texts; the comparisons use the raw words. Tabs become visible, so rows that
// differ in their blanks can be told apart in a failure message.
std::string printable(const std::string &s) {
    std::string out;
    for (char c : s) out += c == '\t' ? std::string("\\t") : std::string(1, c);
    return out;
}

// What we make of the cases under zone, computed in a child with TZ set.
std::vector<std::string> ours_under(const char *zone) {
    TempDir dir;
    // The child hands back just a number as its result, so its lines travel through this file,
    // which the parent reads after the child has ended.
    const std::string out_path = dir.file("ours.txt");
    int rc = in_child([&] {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ value. Both calls happen in the child, so the
        // test process and the other zones keep their own setting.
        tzset();
        FILE *out = std::fopen(out_path.c_str(), "w");
        if (!out) return 2;
        for (const auto &c : kDecodeCases) {
            vstring date = vs(c.date), time_word = vs(c.time);
            // Nothing is put into tv before the call, so the valid=0 that a failing row expects
            // has to be written by the decoder itself.
            time_vector tv;
            bool ok = ff_decode_datetime(&date, &time_word, &tv, c.att ? TRUE : FALSE) != FALSE;
            if (!ok) {
                std::fprintf(out, "fail valid=%d\n", tv.valid);
                continue;
            }
            // MatchesZoneinfo compares this line as a whole, so its form and the expected text
            // there must change together. Seconds in the time word are not taken over: "09:30:59"
            // gives s=61 like a word without seconds.
            std::fprintf(out, "%s | %d %s | exp=%d s=%d h=%d valid=%d\n",
                         fields_text(tv.year, tv.month, tv.day, tv.hour, tv.minute).c_str(), tv.zone,
                         str(tv.zonetext).c_str(), tv.zoneexp, tv.second, tv.hundredths, tv.valid);
        }
        for (const auto &c : kEncodeCases) {
            time_vector tv;
            // Gives a known value to the fields a row does not set, such as zonetext.
            std::memset(&tv, 0, sizeof tv);
            tv.year = static_cast<uint16_t>(c.year);
            tv.month = static_cast<uint16_t>(c.month);
            tv.day = static_cast<uint16_t>(c.day);
            tv.hour = static_cast<uint16_t>(c.hour);
            tv.minute = static_cast<uint16_t>(c.minute);
            tv.second = 61;
            tv.hundredths = 100;
            tv.zone = static_cast<int16_t>(c.zone);
            tv.zoneexp = TRUE;
            tv.valid = TRUE;
            // Compared after the call: kept=1 shows that the writer left the caller's time_vector
            // alone, although it moves the time into the local zone.
            const time_vector before = tv;
            vstring date = vs(c.date_before), time_word = vs(c.time_before);
            bool ok = ff_encode_datetime(tv, &date, &time_word, c.att ? TRUE : FALSE) != FALSE;
            bool kept = std::memcmp(&before, &tv, sizeof tv) == 0;
            std::fprintf(out, "%s [%s] [%s] kept=%d\n", ok ? "ok" : "fail", str(date).c_str(),
                         str(time_word).c_str(), kept);
        }
        // Flushes the buffered lines to the file before the child returns.
        std::fclose(out);
        return 0;
    });
    // ASSERT macros need a void function, so a failed child is just recorded here; the caller's
    // check of the line count then stops the test if lines are missing.
    EXPECT_EQ(rc, 0) << "child under " << zone;
    std::vector<std::string> lines;
    std::istringstream in(read_file(out_path));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The width is a minimum: pad(5, 2) is "05" and pad(2001, 4) is "2001".
std::string pad(int v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}

class FixedDatesZone : public ::testing::TestWithParam<const char *> {};

TEST_P(FixedDatesZone, MatchesZoneinfo) {
    const char *zone = GetParam();
    VORL_REQUIRE_PEER(python_has("zoneinfo"), "python3 with zoneinfo");
    std::vector<std::string> questions;
    // Rows with year 0 must fail in any zone, so they get no question, and the answers are fewer
    // than the rows.
    for (const auto &c : kDecodeCases)
        if (c.year)
            questions.push_back(std::string("D ") + zone + " " +
                                fields_text(c.year, c.month, c.day, c.hour, c.minute));
    for (const auto &c : kEncodeCases)
        questions.push_back(std::string("E ") + zone + " " + fields_text(c.year, c.month, c.day, c.hour, c.minute) +
                            " " + std::to_string(c.zone));
    int status = -1;
    auto answers = python_lines(kOracle, questions, &status);
    ASSERT_EQ(status, 0);
    // The loops below index both lists without a bounds check, and one line too few would set
    // later rows against the wrong answer.
    ASSERT_EQ(answers.size(), questions.size());
    auto ours = ours_under(zone);
    ASSERT_EQ(ours.size(), std::size(kDecodeCases) + std::size(kEncodeCases));

    // Two cursors over the same tables: o moves with each row, a just with rows that had a
    // question. The order must stay the one used to build the questions, decode rows first.
    size_t a = 0, o = 0;
    for (const auto &c : kDecodeCases) {
        SCOPED_TRACE(std::string(zone) + ": decode [" + printable(c.date) + "] [" + printable(c.time) + "]" +
                     (c.att ? " att" : ""));
        const std::string &mine = ours[o++];
        if (!c.year) {
            EXPECT_EQ(mine, "fail valid=0");
            continue;
        }
        std::istringstream in(answers[a++]);
        int offset = 0;
        std::string name;
        in >> offset >> name;
        // For 2024-03-31 03:00 in Berlin this is "2024 3 31 3 0 | 120 CEST | exp=1 s=61 h=100
        // valid=1".
        EXPECT_EQ(mine, fields_text(c.year, c.month, c.day, c.hour, c.minute) + " | " + std::to_string(offset) +
                            " " + name + " | exp=1 s=61 h=100 valid=1");
    }
    for (const auto &c : kEncodeCases) {
        SCOPED_TRACE(std::string(zone) + ": encode " + fields_text(c.year, c.month, c.day, c.hour, c.minute) +
                     " zone " + std::to_string(c.zone) + (c.att ? " att" : ""));
        const std::string &mine = ours[o++];
        std::istringstream in(answers[a++]);
        std::string verdict;
        // A "fail" answer holds no numbers; the fields then stay 0 and are not used.
        int y = 0, mo = 0, d = 0, h = 0, mi = 0;
        in >> verdict >> y >> mo >> d >> h >> mi;
        if (verdict != "ok") {
            EXPECT_EQ(mine, std::string("fail [") + c.date_before + "] [" + c.time_before + "] kept=1");
            continue;
        }
        std::string date = c.att ? pad(mo, 2) + "-" + pad(d, 2) + "-" + pad(y, 4)
                                 : pad(y, 4) + "-" + pad(mo, 2) + "-" + pad(d, 2);
        // In UTC the row with "Created " and "at " gives "ok [Created 2001-02-03] [at 04:05]
        // kept=1".
        EXPECT_EQ(mine, std::string("ok [") + c.date_before + date + "] [" + c.time_before + pad(h, 2) + ":" +
                            pad(mi, 2) + "] kept=1");
    }
}

// Test names may hold letters, digits and underscores, so "Europe/Berlin" becomes Europe_Berlin.
INSTANTIATE_TEST_SUITE_P(Zones, FixedDatesZone, ::testing::ValuesIn(kZones), [](const auto &info) {
    std::string n = info.param;
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// Runs body in a child with TZ set; its exit status.
template <class F>
int under_zone(const char *zone, F body) {
    // A failed expectation inside the child would not reach the parent's test result, so the
    // bodies return a number: 0 for success, otherwise a code for the failed check or a count of
    // failures.
    return in_child([&] {
        setenv("TZ", zone, 1);
        tzset();
        return body();
    });
}

// Writes the same moment twice, first into empty words with the year first, then after existing
// text with the month first; 04:05 UTC becomes 05:05 in both. In a POSIX zone string the sign
// counts hours west, so "XYZ-1" lies one hour east.
TEST(FixedDates, OneHourEastWritesTheShiftedWords) {
    // Central European time in February: one hour east of UTC, as is the
    // fixed POSIX zone.
    for (const char *zone : {"Europe/Berlin", "XYZ-1"}) {
        SCOPED_TRACE(zone);
        int rc = under_zone(zone, [] {
            time_vector tv;
            std::memset(&tv, 0, sizeof tv);
            tv.year = 2001, tv.month = 2, tv.day = 3, tv.hour = 4, tv.minute = 5;
            tv.second = 61, tv.hundredths = 100;
            vstring d1 = vs(""), t1 = vs(""), d2 = vs("Date: "), t2 = vs("Time: ");
            if (!ff_encode_datetime(tv, &d1, &t1, FALSE) || !ff_encode_datetime(tv, &d2, &t2, TRUE)) return 1;
            if (str(d1) != "2001-02-03" || str(t1) != "05:05") return 2;
            if (str(d2) != "Date: 02-03-2001" || str(t2) != "Time: 05:05") return 3;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// Years 0 to 120 in three widths show that the value decides, not the number of digits: "5", "05"
// and "005" all read as 2005.
TEST(FixedDates, TwoDigitYears) {
    int rc = under_zone("UTC", [] {
        for (int y = 0; y <= 120; ++y) {
            for (const char *form : {"%d-06-15", "%02d-06-15", "%03d-06-15"}) {
                char text[32];
                std::snprintf(text, sizeof text, form, y);
                vstring date = vs(text), time_word = vs("12:00");
                time_vector tv;
                if (!ff_decode_datetime(&date, &time_word, &tv, FALSE)) return 1;
                // The window turns at 50: 49 is 2049, 50 is 1950, 99 is 1999, and from 100 on the
                // number stands as written.
                const int want = y < 50 ? 2000 + y : y < 100 ? 1900 + y : y;
                if (tv.year != want) return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FixedDates, FieldReadersRunAlongTheWord) {
    charset terms{8, {}};
    // The set keeps 32 characters to a word: '-' is 45, so it is bit 13 of word 1. These
    // characters end a field.
    for (unsigned char c : {' ', '\t', '-'}) terms.bits[c / 32] |= 1u << (c % 32);
    struct Step {
        int32_t (*read)(const vstring *, int32_t *, const charset *, time_vector *);
        int32_t result, pos_after, year, month, day;
    };
    vstring word = vs("12-31-99-0-x");
    time_vector tv;
    std::memset(&tv, 0, sizeof tv);
    // Positions count from 1. "12-" moves pos from 1 to 4, past the terminator. The "0" read as a
    // day returns 1 and moves on to 12, but the day stays 31; the "x" read as a year returns 1 and
    // moves nothing.
    const Step steps[] = {
        {ff_do_month_decode, 0, 4, 0, 12, 0},  {ff_do_day_decode, 0, 7, 0, 12, 31},
        {ff_do_year_decode, 0, 10, 1999, 12, 31}, {ff_do_day_decode, 1, 12, 1999, 12, 31},
        {ff_do_year_decode, 1, 12, 1999, 12, 31},
    };
    int32_t pos = 1;
    // pos and tv carry over from one step to the next, so the expected values hold for this order
    // alone.
    for (const auto &s : steps) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(s.read(&word, &pos, &terms, &tv), s.result);
        EXPECT_EQ(pos, s.pos_after);
        EXPECT_EQ(tv.year, s.year);
        EXPECT_EQ(tv.month, s.month);
        EXPECT_EQ(tv.day, s.day);
    }
}

TEST(FixedDates, FieldWritersPadAndAppend) {
    struct Case {
        int year, month, day;
        const char *want;
    };
    const Case cases[] = {
        {2001, 2, 3, "<2001|02|03>"}, {7, 12, 31, "<0007|12|31>"}, {99, 1, 9, "<0099|01|09>"},
        {12345, 10, 10, "<2345|10|10>"},
    };
    // 12345 keeps its last four digits, 2345, so the field stays four wide.
    for (const auto &c : cases) {
        time_vector tv;
        std::memset(&tv, 0, sizeof tv);
        tv.year = static_cast<uint16_t>(c.year);
        tv.month = static_cast<uint16_t>(c.month);
        tv.day = static_cast<uint16_t>(c.day);
        vstring out = vs("<");
        ff_do_year_encode(&tv, &out);
        catchar(&out, '|');
        ff_do_month_encode(&tv, &out);
        catchar(&out, '|');
        ff_do_day_encode(&tv, &out);
        catchar(&out, '>');
        EXPECT_EQ(str(out), c.want);
    }
    // A text without room for the digits is left as it is.
    time_vector tv;
    std::memset(&tv, 0, sizeof tv);
    tv.year = 2001;
    // After 250 characters the four digits of a year would need 254, while the two of a month
    // reach 252, which fits. The month is 0 here, so just the length is checked.
    vstring full = vs(std::string(250, 'a'));
    ff_do_year_encode(&tv, &full);
    EXPECT_EQ(str(full), std::string(250, 'a'));
    ff_do_month_encode(&tv, &full);
    EXPECT_EQ(full.length, 252);
}

TEST(FixedDates, FailedWritesLeaveBothTexts) {
    struct Case {
        int year, month, day, hour, minute;
        int date_len, time_len;
        bool ok;
    };
    // A word takes 252 characters. A date adds 10 and a time 5, so 242 and 247 are the longest
    // texts that still have room; 243 or 248 refuses the whole write.
    const Case cases[] = {
        {0, 6, 15, 10, 0, 3, 3, false},      {10000, 6, 15, 10, 0, 3, 3, false},
        {2001, 0, 15, 10, 0, 3, 3, false},   {2001, 13, 15, 10, 0, 3, 3, false},
        {2001, 6, 0, 10, 0, 3, 3, false},    {2001, 6, 32, 10, 0, 3, 3, false},
        {1960, 6, 15, 10, 0, 3, 3, false},   {2001, 6, 15, 10, 0, 242, 247, true},
        {2001, 6, 15, 10, 0, 243, 3, false}, {2001, 6, 15, 10, 0, 3, 248, false},
    };
    int rc = under_zone("America/New_York", [&] {
        // Returned as the exit status; ten rows with at most two failures each stay far below its
        // limit of 255.
        int failures = 0;
        for (const auto &c : cases) {
            time_vector tv;
            std::memset(&tv, 0, sizeof tv);
            tv.year = static_cast<uint16_t>(c.year);
            tv.month = static_cast<uint16_t>(c.month);
            tv.day = static_cast<uint16_t>(c.day);
            tv.hour = static_cast<uint16_t>(c.hour);
            tv.minute = static_cast<uint16_t>(c.minute);
            const std::string d0(static_cast<size_t>(c.date_len), 'd'), t0(static_cast<size_t>(c.time_len), 't');
            vstring date = vs(d0), time_word = vs(t0);
            bool ok = ff_encode_datetime(tv, &date, &time_word, FALSE) != FALSE;
            if (ok != c.ok) ++failures;
            // A time word without room must also keep the date from being appended: both words are
            // written or neither.
            if (!ok && (str(date) != d0 || str(time_word) != t0)) ++failures;
            // New York is four hours behind UTC in June, so 10:00 becomes 06:00.
            if (ok && (str(date) != d0 + "2001-06-15" || str(time_word) != t0 + "06:00")) ++failures;
        }
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vorl::test
