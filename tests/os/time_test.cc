// time_test.cc - time values, their conversions and fixed text forms,
// checked against GNU date under several zones.

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::run_command;

void use_zone(const std::string &zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
}

// The seconds of the clock the library reads.  time() may read a coarser
// clock that lags it by up to a tick, so it cannot bracket the library's
// readings.
time_t clock_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

bool have_date() { return !vorl::test::find_program("date").empty(); }

// GNU date's rendering of each time in the zone, one line per time.
std::vector<std::string> date_lines(const std::string &zone, const std::vector<int64_t> &times,
                                    const std::string &format) {
    std::string cmd = "for t in";
    for (int64_t t : times) cmd += " " + std::to_string(t);
    cmd += "; do TZ='" + zone + "' date -d @$t '+" + format + "'; done";
    int status = -1;
    std::istringstream out(run_command(cmd, &status));
    EXPECT_EQ(status, 0) << cmd;
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), times.size()) << cmd;
    lines.resize(times.size());
    return lines;
}

// GNU date's reading of a local date-time text in the zone, in seconds.
int64_t date_seconds(const std::string &zone, const std::string &local) {
    int status = -1;
    std::string out = run_command("TZ='" + zone + "' date -d '" + local + "' +%s", &status);
    EXPECT_EQ(status, 0) << local;
    return std::stoll(out);
}

std::string text(const vstring &s) { return std::string(s.body, static_cast<size_t>(s.length)); }

// The zone part as this library writes it, derived from date's %z and %Z:
// a zero offset is written " (GMT)" whatever the zone is called.
std::string expected_zone_part(const std::string &offset, const std::string &name) {
    if (offset == "+0000" || offset == "-0000") return " +0000 (GMT)";
    return " " + offset + " (" + name + ")";
}

// Times around the interesting edges: days below 10, the change to and
// from summer time in central Europe (01:00 UTC on the last Sundays of
// March and October 2026), the turn of the year and of a day of the year
// on either side of UTC, the epoch and the last 32-bit second before 2038.
const std::vector<int64_t> kEdgeTimes = {
    0,          86399,      1780000000, 1774745999, 1774746000, 1792889999, 1792890000,
    1767205799, 1767205800, 1767229200, 1767207600, 1782849600, 1767139200, 2147483647,
    1757073600, 4000000000,
};

const std::vector<std::string> kZones = {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin",
                                         "Pacific/Kiritimati", "Pacific/Pago_Pago"};

// Every text form of a given time against date, in each zone.
TEST(TimeText, FormsMatchDateInEachZone) {
    VORL_REQUIRE_PEER(have_date(), "GNU date");
    const std::string fmt = "%a, %e %b %Y %H:%M:%S|%z|%Z|%e-%b-%Y %H:%M:%S|%Y %m %d %H %M %S";
    for (const std::string &zone : kZones) {
        use_zone(zone);
        std::vector<std::string> lines = date_lines(zone, kEdgeTimes, fmt);
        for (size_t i = 0; i < kEdgeTimes.size(); ++i) {
            std::vector<std::string> f;
            std::istringstream in(lines[i]);
            for (std::string part; std::getline(in, part, '|');) f.push_back(part);
            ASSERT_EQ(f.size(), 5u) << lines[i];
            const os_system_time t = static_cast<os_system_time>(kEdgeTimes[i]);
            SCOPED_TRACE(zone + " @" + std::to_string(t));

            vstring s;
            initstrings(&s, "Date: ");
            os_catdatetime_time(&s, t, 0);
            EXPECT_EQ(text(s), "Date: " + f[0] + expected_zone_part(f[1], f[2]));

            os_system_time tz_t = t;
            initstrings(&s, "");
            EXPECT_TRUE(os_cattimezone(&s, &tz_t, 0, FALSE));
            EXPECT_EQ(text(s), expected_zone_part(f[1], f[2]));
            EXPECT_EQ(tz_t, t);

            char stamp[OS_TIMESTR_LENGTH + 1] = {};
            EXPECT_TRUE(os_asctim(stamp, t));
            EXPECT_EQ(std::string(stamp), f[3] + "   ");

            time_vector tv;
            std::memset(&tv, 0x5a, sizeof tv);
            os_system_time tv_t = t;
            ASSERT_TRUE(os_time_to_time_vector(&tv_t, &tv, FALSE));
            std::ostringstream fields;
            fields << tv.year << ' ' << (tv.month < 10 ? "0" : "") << tv.month << ' ' << (tv.day < 10 ? "0" : "")
                   << tv.day << ' ' << (tv.hour < 10 ? "0" : "") << tv.hour << ' ' << (tv.minute < 10 ? "0" : "")
                   << tv.minute << ' ' << (tv.second < 10 ? "0" : "") << tv.second;
            EXPECT_EQ(fields.str(), f[4]);
            EXPECT_EQ(tv.hundredths, 100);
            EXPECT_TRUE(tv.valid);
            EXPECT_EQ(tv_t, t);
            EXPECT_EQ(tv.zoneexp, 0x5a5a5a5a);  // fields the Part does not own stay as they were

            // Back from the vector (zone 0: the vector is in local time).
            tv.zone = 0;
            os_system_time back = 0;
            if (t != 1792889999 && t != 1792890000) {  // the doubled autumn hour is ambiguous
                EXPECT_TRUE(os_time_vector_to_time(&tv, &back));
                EXPECT_EQ(back, t);
                EXPECT_TRUE(os_time_vector_to_timestr(&tv, stamp));
                EXPECT_EQ(std::string(stamp, OS_TIMESTR_LENGTH), f[3] + ".00");
            }
        }
    }
}

TEST(TimeText, UniversalAndLocalSplit) {
    use_zone("Asia/Kolkata");
    struct tm tm;
    time_t t = 1767205800;  // 2025-12-31 18:30:00 UTC, 1 January 00:00 in India
    ASSERT_EQ(os_time_t_to_tm(&t, &tm, TRUE), 0);
    EXPECT_EQ(tm.tm_year + 1900, 2025);
    EXPECT_EQ(tm.tm_hour, 18);
    ASSERT_EQ(os_time_t_to_tm(&t, &tm, FALSE), 0);
    EXPECT_EQ(tm.tm_year + 1900, 2026);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(os_time_t_to_tm(nullptr, &tm, FALSE), -1);
    EXPECT_EQ(os_time_t_to_tm(&t, nullptr, FALSE), -1);
}

// The zone parts the Part names, and the day correction on both sides of
// the turn of the year.
TEST(TimeZonePart, OffsetsAndDayCorrection) {
    struct Case {
        const char *zone;
        os_system_time t;
        const char *part;
    } cases[] = {
        {"Asia/Kolkata", 1767205799, " +0530 (IST)"},      // 31 Dec 23:59:59 local, 18:29:59 UTC
        {"Asia/Kolkata", 1767205800, " +0530 (IST)"},      // 1 Jan 00:00 local, still 31 Dec in UTC
        {"Asia/Kolkata", 1767207600, " +0530 (IST)"},      // 1 Jan 00:30 local
        {"America/St_Johns", 1767229200, " -0330 (NST)"},  // 1 Jan 01:00 UTC, 31 Dec 21:30 local
        {"America/St_Johns", 1782849600, " -0230 (NDT)"},  // summer
        {"UTC", 1767205800, " +0000 (GMT)"},
        {"Europe/London", 1767205800, " +0000 (GMT)"},
        {"Europe/London", 1782849600, " +0100 (BST)"},
        {"Pacific/Kiritimati", 1767139200, " +1400 (+14)"},  // 31 Dec 00:00 UTC, 14:00 local
        {"Pacific/Kiritimati", 1767175200, " +1400 (+14)"},  // 31 Dec 10:00 UTC, 1 Jan local
        {"<+0245>-2:45", 1767200000, " +0245 (+0245)"},
    };
    for (const Case &c : cases) {
        use_zone(c.zone);
        vstring s;
        initstrings(&s, "");
        os_system_time t = c.t;
        EXPECT_TRUE(os_cattimezone(&s, &t, 0, FALSE)) << c.zone;
        EXPECT_EQ(text(s), c.part) << c.zone << " @" << c.t;
    }
}

TEST(TimeZonePart, FailuresAppendNothing) {
    use_zone("Europe/Berlin");
    vstring s;
    initstrings(&s, "x");
    os_system_time t = static_cast<os_system_time>(-1);
    EXPECT_FALSE(os_cattimezone(&s, &t, 0, FALSE));
    EXPECT_FALSE(os_cattimezone(&s, nullptr, 0, FALSE));
    EXPECT_FALSE(os_cattimezone_enc(nullptr, &t, 0, TRUE, TRUE));
    EXPECT_EQ(text(s), "x");

    // The date-time of that time still has its text, and " ???" for the zone.
    initstrings(&s, "");
    os_catdatetime_time(&s, t, 0);
    EXPECT_EQ(text(s), "Sun,  7 Feb 2106 07:28:15 ???");
}

TEST(TimeZonePart, ReadsTheClockWhenAsked) {
    use_zone("Asia/Kolkata");
    vstring s;
    initstrings(&s, "");
    os_system_time t = 0;
    time_t before = clock_seconds();
    EXPECT_TRUE(os_cattimezone(&s, &t, 7, TRUE));
    time_t after = clock_seconds();
    EXPECT_GE(static_cast<time_t>(t), before);
    EXPECT_LE(static_cast<time_t>(t), after);
    EXPECT_EQ(text(s), " +0530 (IST)");
    initstrings(&s, "");
    EXPECT_TRUE(os_cattimezone(&s, nullptr, 0, TRUE));
    EXPECT_EQ(text(s), " +0530 (IST)");
}

TEST(TimeText, AppendStopsAtCapacity) {
    use_zone("UTC");
    vstring s;
    initstrings(&s, std::string(240, 'a').c_str());
    os_catdatetime_time(&s, 1757073600, 0);
    EXPECT_EQ(s.length, VSTRING_CAPACITY);
    EXPECT_EQ(text(s), std::string(240, 'a') + "Fri,  5 Sep ");
}

// The day-month-year text: each case against date's reading of the same
// local time, in a zone with a half-hour offset and summer time.
TEST(TimeParse, TextsToTimes) {
    VORL_REQUIRE_PEER(have_date(), "GNU date");
    const std::string zone = "America/St_Johns";
    use_zone(zone);
    struct Case {
        const char *text;
        const char *local;  // as date reads it; null: a malformed text
    } cases[] = {
        {"5-dec-2026", "2026-12-05 00:00:00"},
        {" 05-DEC-2026 10", "2026-12-05 10:00:00"},
        {"5-dec-2026 10:20:30.45", "2026-12-05 10:20:30"},
        {"5-dec-2026 :20", "2026-12-05 00:20:00"},
        {"5-dec-2026 10::30", "2026-12-05 10:00:30"},
        {"5-Dec-2026 10:20", "2026-12-05 10:20:00"},
        {"5-dec-2026 10:20:", "2026-12-05 10:20:00"},
        {"5-dec-2026 10:20:60", "2026-12-05 10:21:00"},
        {"\t5-jUl-2026 \t 23:59:59 trailing", "2026-07-05 23:59:59"},
        {"5-dec-2026  \t ", "2026-12-05 00:00:00"},
        {"31-dec-2026 24", "2027-01-01 00:00:00"},
        {"31-feb-2026", "2026-03-03 00:00:00"},
        {"1-jan-1971", "1971-01-01 00:00:00"},
        {"7-feb-2106 02:58:15", "2106-02-07 02:58:15"},  // the last second of the 32-bit range
        {"32-dec-2026", nullptr},
        {"0-dec-2026", nullptr},
        {"5-dex-2026", nullptr},
        {"5/dec/2026", nullptr},
        {"5-dec/2026", nullptr},
        {"5-dec-1899", nullptr},
        {"5-dec-2026 25", nullptr},
        {"5-dec-2026 10:60", nullptr},
        {"5-dec-2026 10:20::30", nullptr},
        {"5-dec-2026 10:::30", nullptr},
        {"5-dec-2026 10:20:61", nullptr},
        {"5-dec-2026 10:", nullptr},
        {"5-dec-2026 10 ", nullptr},
        {"5-dec-2026 x", nullptr},
        {"5-dec-2026x", nullptr},
        {"", nullptr},
        {"5", nullptr},
        {"5-", nullptr},
        {"5-de", nullptr},
        {"5-dec", nullptr},
        {"5-dec-", nullptr},
        {"-dec-2026", nullptr},
        {"99999999999999999999-dec-2026", nullptr},
        {"5-dec-99999999999999999999", nullptr},
        {"7-feb-2106 02:58:16", nullptr},  // beyond the 32-bit range
    };
    for (const Case &c : cases) {
        os_system_time t = 12345;
        int32_t rc = os_timestr_to_time(c.text, &t);
        if (!c.local) {
            EXPECT_EQ(rc, -1) << '"' << c.text << '"';
            EXPECT_EQ(t, 0u) << '"' << c.text << '"';
            continue;
        }
        EXPECT_EQ(rc, 0) << '"' << c.text << '"';
        EXPECT_EQ(static_cast<int64_t>(t), date_seconds(zone, c.local)) << '"' << c.text << '"';
    }
}

TEST(TimeParse, WideFormAndEarlyYears) {
    VORL_REQUIRE_PEER(have_date(), "GNU date");
    use_zone("Europe/Berlin");
    time_t wide = 7;
    EXPECT_EQ(os_timestr_to_time_t("5-dec-2200 10:00", &wide), 0);
    EXPECT_EQ(static_cast<int64_t>(wide), date_seconds("Europe/Berlin", "2200-12-05 10:00:00"));
    os_system_time narrow = 7;
    EXPECT_EQ(os_timestr_to_time("5-dec-2200 10:00", &narrow), -1);
    EXPECT_EQ(narrow, 0u);

    // Years from 1900 to 1970 give 0 and nothing after them is read.
    for (const char *early : {"5-dec-1950", "1-jan-1900 garbage", "31-dec-1970 25:99"}) {
        os_system_time t = 9;
        EXPECT_EQ(os_timestr_to_time(early, &t), 0) << early;
        EXPECT_EQ(t, 0u) << early;
    }
    EXPECT_EQ(os_timestr_to_time("5-dec-2026", nullptr), -1);
    EXPECT_EQ(os_timestr_to_time_t("5-dec-2026", nullptr), -1);
    os_system_time t = 9;
    EXPECT_EQ(os_timestr_to_time(nullptr, &t), -1);
    EXPECT_EQ(t, 0u);
}

TEST(TimeParse, MonthAbbreviations) {
    static const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) {
        std::string upper = names[m], lower = names[m];
        for (char &c : upper) c = static_cast<char>(toupper(c));
        for (char &c : lower) c = static_cast<char>(tolower(c));
        EXPECT_EQ(os_get_month(names[m]), m + 1);
        EXPECT_EQ(os_get_month(upper.c_str()), m + 1);
        EXPECT_EQ(os_get_month((lower + "ember").c_str()), m + 1);  // only three are read
    }
    for (const char *bad : {"", "J", "ja", "jab", "j n", "\xca\xc1\xce", "1an", "@an"}) {
        EXPECT_EQ(os_get_month(bad), -1) << bad;
    }
    EXPECT_EQ(os_get_month(nullptr), -1);
}

// Vectors whose clock is not local time, seconds not given, fields out of
// range.
TEST(TimeVector, ZoneSecondsAndNormalising) {
    VORL_REQUIRE_PEER(have_date(), "GNU date");
    const std::string zone = "Europe/Berlin";
    use_zone(zone);
    struct Case {
        uint16_t year, month, day, hour, minute, second;
        int16_t zone;
        const char *local;  // date's reading; null: no conversion
        const char *stamp;
    } cases[] = {
        {2026, 12, 5, 10, 20, 30, 0, "2026-12-05 10:20:30", " 5-Dec-2026 10:20:30.00"},
        {2026, 12, 5, 10, 20, 30, 90, "2026-12-05 08:50:30", " 5-Dec-2026 08:50:30.00"},
        {2026, 12, 5, 10, 20, 30, -600, "2026-12-05 20:20:30", " 5-Dec-2026 20:20:30.00"},
        {2026, 12, 5, 10, 20, 61, 0, "2026-12-05 10:20:00", " 5-Dec-2026 10:20:00.00"},
        {2026, 12, 5, 10, 75, 60, 0, "2026-12-05 11:16:00", " 5-Dec-2026 11:16:00.00"},
        {2026, 12, 31, 23, 59, 0, -1, "2027-01-01 00:00:00", " 1-Jan-2027 00:00:00.00"},
        {2026, 13, 1, 0, 0, 0, 0, "2027-01-01 00:00:00", " 1-Jan-2027 00:00:00.00"},
        {1969, 12, 31, 0, 0, 0, 0, nullptr, nullptr},
        {2200, 1, 1, 0, 0, 0, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        time_vector tv{};
        tv.year = c.year;
        tv.month = c.month;
        tv.day = c.day;
        tv.hour = c.hour;
        tv.minute = c.minute;
        tv.second = c.second;
        tv.zone = c.zone;
        os_system_time t = 77;
        char stamp[OS_TIMESTR_LENGTH] = {'#'};
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
        if (!c.local) {
            EXPECT_FALSE(os_time_vector_to_time(&tv, &t));
            EXPECT_EQ(t, 77u);
            EXPECT_FALSE(os_time_vector_to_timestr(&tv, stamp));
            EXPECT_EQ(stamp[0], '#');
            continue;
        }
        EXPECT_TRUE(os_time_vector_to_time(&tv, &t));
        EXPECT_EQ(static_cast<int64_t>(t), date_seconds(zone, c.local));
        EXPECT_TRUE(os_time_vector_to_timestr(&tv, stamp));
        EXPECT_EQ(std::string(stamp, sizeof stamp), c.stamp);
    }
    EXPECT_FALSE(os_time_vector_to_time(nullptr, nullptr));
}

TEST(TimeVector, FromTheClock) {
    use_zone("UTC");
    time_vector tv{};
    tv.zone = 33;
    os_system_time t = 5;
    time_t before = clock_seconds();
    ASSERT_TRUE(os_time_to_time_vector(&t, &tv, TRUE));
    time_t after = clock_seconds();
    EXPECT_GE(static_cast<time_t>(t), before);
    EXPECT_LE(static_cast<time_t>(t), after);
    EXPECT_LT(tv.hundredths, 100);
    EXPECT_EQ(tv.zone, 33);
    EXPECT_EQ(tv.second, t % 60);
    EXPECT_EQ(tv.minute, t / 60 % 60);
    EXPECT_FALSE(os_time_to_time_vector(nullptr, &tv, FALSE));
    EXPECT_FALSE(tv.valid);
    EXPECT_TRUE(os_time_to_time_vector(nullptr, &tv, TRUE));
    EXPECT_FALSE(os_time_to_time_vector(&t, nullptr, TRUE));
}

// time() reads the coarse clock, which can lag the precise clock the
// library reads by a tick across a second boundary; compare with the
// precise one.
time_t precise_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

TEST(TimeNow, ClockReaders) {
    time_t before = precise_now();
    os_system_time now = 1, future = 1;
    EXPECT_TRUE(os_current_time(&now));
    EXPECT_TRUE(os_future_time(&future));
    os_system_time since = os_get_time_since_epoch();
    time_t after = precise_now();
    EXPECT_GE(static_cast<time_t>(now), before);
    EXPECT_LE(static_cast<time_t>(since), after);
    EXPECT_LE(now, since);
    EXPECT_GE(static_cast<time_t>(future), before + 86400);
    EXPECT_LE(static_cast<time_t>(future), after + 86400);

    EXPECT_EQ(os_time_to_time_t(nullptr), 0);
    os_system_time high = 4000000000u;
    EXPECT_EQ(os_time_to_time_t(&high), static_cast<time_t>(4000000000LL));  // no sign wrap
    os_time_t_to_time(1234, &high);
    EXPECT_EQ(high, 1234u);
    os_time_t_to_time(1234, nullptr);
}

// Runs body until the clock did not tick during it, so that what it wrote
// belongs to the second read before it.
template <typename Body>
time_t within_one_second(Body body) {
    for (;;) {
        time_t before = clock_seconds();
        body();
        if (clock_seconds() == before) return before;
    }
}

// The forms of now against date's rendering of the same second.
TEST(TimeNow, FormsOfNow) {
    VORL_REQUIRE_PEER(have_date(), "GNU date");
    const std::string zone = "Asia/Kolkata";
    use_zone(zone);
    char date_text[OS_DATE_LENGTH], numeric[OS_DATE_LENGTH], clock[OS_TIME_LENGTH];
    char start[OS_TIMESTR_LENGTH];
    char bounds[OS_LOG_BOUNDS_LENGTH + 1] = "............";
    vstring ctime_text, rfc;
    os_system_time started = 0;
    time_t t = within_one_second([&] {
        EXPECT_TRUE(os_date(date_text, TRUE));
        EXPECT_TRUE(os_date(numeric, FALSE));
        EXPECT_TRUE(os_time(clock));
        os_unix_ctime(&ctime_text);
        EXPECT_TRUE(os_get_deliver_start_timestr(start, &started));
        os_end_log_time(bounds);
        initstrings(&rfc, "");
        os_catdatetime(&rfc);
    });
    std::vector<std::string> f =
        date_lines(zone, {t}, "%e-%b-%Y|%d-%m-%Y|%H:%M:%S|%a %b %e %H:%M:%S %Y|%H%M%S|%a, %e %b %Y %H:%M:%S %z (%Z)");
    std::vector<std::string> parts;
    std::istringstream in(f[0]);
    for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(std::string(date_text, OS_DATE_LENGTH), parts[0]);
    EXPECT_EQ(std::string(numeric), parts[1]);
    EXPECT_EQ(std::string(clock, OS_TIME_LENGTH), parts[2]);
    EXPECT_EQ(text(ctime_text), parts[3]);
    EXPECT_EQ(started, static_cast<os_system_time>(t));
    EXPECT_EQ(std::string(start, OS_TIMESTR_LENGTH), parts[0] + ":" + parts[2] + ".00");
    EXPECT_EQ(std::string(bounds), "......" + parts[4]);
    EXPECT_EQ(text(rfc), parts[5]);

    t = within_one_second([&] { os_start_log_time(bounds); });
    EXPECT_EQ(std::string(bounds, 6), date_lines(zone, {t}, "%H%M%S")[0]);
    EXPECT_FALSE(os_date(nullptr, TRUE));
    EXPECT_FALSE(os_time(nullptr));
}

// Plugged routines that count the locks of the time and zone mutexes.
int time_locks, time_unlocks, zone_locks, zone_unlocks;
int count_lock(OS_MUTEX *m) {
    if (m == &os_time_mutex) ++time_locks;
    if (m == &os_timezone_mutex) ++zone_locks;
    return 0;
}
int count_unlock(OS_MUTEX *m) {
    if (m == &os_time_mutex) ++time_unlocks;
    if (m == &os_timezone_mutex) ++zone_unlocks;
    return 0;
}

TEST(TimeMutex, ConversionsHoldAndReleaseTheirMutexes) {
    use_zone("Europe/Berlin");
    os_environment.lock_mutex = count_lock;
    os_environment.unlock_mutex = count_unlock;
    vstring s;
    initstrings(&s, "");
    os_system_time t = 1780000000, bad = static_cast<os_system_time>(-1);
    EXPECT_TRUE(os_cattimezone(&s, &t, 0, FALSE));
    EXPECT_FALSE(os_cattimezone(&s, &bad, 0, FALSE));
    EXPECT_FALSE(os_cattimezone(&s, nullptr, 0, FALSE));
    EXPECT_EQ(zone_locks, 3);
    EXPECT_EQ(zone_unlocks, 3);
    EXPECT_EQ(os_timestr_to_time("5-dec-2026 10", &t), 0);
    EXPECT_EQ(os_timestr_to_time("5-dec-2026 25", &t), -1);  // refused before any conversion
    EXPECT_EQ(os_timestr_to_time("5-dec-99999", &t), -1);    // converted, then out of range
    time_vector tv{};
    tv.year = 2026;
    tv.month = 1;
    tv.day = 1;
    EXPECT_TRUE(os_time_vector_to_time(&tv, &t));
    EXPECT_EQ(time_locks, 3);
    EXPECT_EQ(time_unlocks, 3);
    os_environment.lock_mutex = nullptr;
    os_environment.unlock_mutex = nullptr;
}

}  // namespace
