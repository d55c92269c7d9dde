// dates_test.cc - RFC 822 date-times: reading against python's
// email.utils.parsedate_tz, writing against email.utils.format_datetime,
// two-digit years against a model of the current year, and the zone moves
// against python's zoneinfo under zones with daylight-saving changes.

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "date_kit.h"
#include "python_oracle.h"
#include "support/testkit.h"
#include "vorl/header/dates.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// Wraps the reader for std::string input and turns its boolean into a bool. Callers pass an
// uninitialised vector and check `valid` even after a refusal, so the reader has to set that field
// on both outcomes.
bool decode(const std::string &text, time_vector *tv) {
    bigvstring b = big(text);
    return he_decode_datetime(&b, tv) != FALSE;
}

// The output length is zeroed first because the writer appends to what is there. A refusal comes
// back as "<fail>", which lets a table hold it as an ordinary expected text. With the default
// empty charset8, an 8-bit zone name is left out.
std::string encode(const time_vector &tv, bool four, bool dow, const std::string &charset8 = "") {
    bigvstring out;
    out.length = 0;
    vstring cs = vs(charset8);
    if (!he_encode_datetime(&tv, &out, four ? TRUE : FALSE, dow ? TRUE : FALSE, &cs)) return "<fail>";
    return str(out);
}

// The year by the local clock, not UTC, so around New Year it depends on the zone the test runs
// in.
int current_year() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// The century rule for a two-digit year: the current century, or the one
// before or after when strictly nearer (the one before tried first).
int model_year(int yy, int now) {
    // Years of three digits count from 1900, so 101 gives 2001; from 1000 on the year stands as
    // written.
    if (yy >= 1000) return yy;
    if (yy >= 100) return yy + 1900;
    // With now = 2026, 77 starts as 2077, 51 years off, while 1977 is 49 off and wins. 75 stays
    // 2075, 49 off against 51. 76 is a tie at 50, and since the tests below are strict it stays
    // 2076.
    int here = now / 100 * 100 + yy;
    auto dist = [now](int y) { return y > now ? y - now : now - y; };
    if (dist(here - 100) < dist(here)) return here - 100;
    // Matters late in a century: with now = 2080, 5 starts as 2005, 75 years off, and becomes
    // 2105, 25 off.
    if (dist(here + 100) < dist(here)) return here + 100;
    return here;
}

// Prints one line per input line, so results pair up by index. parsedate_tz gives the offset in
// seconds, or None when it has none; it is printed in minutes, with None as 0, so -0700 gives
// -25200 // 60 = -420.
constexpr const char *kParseScript = R"(
import sys
from email.utils import parsedate_tz
for line in sys.stdin:
    r = parsedate_tz(line.rstrip('\n'))
    if r is None:
        print('None')
    else:
        tz = 0 if r[9] is None else r[9] // 60
        print(r[0], r[1], r[2], r[3], r[4], r[5], tz)
)";

// The written year is kept apart because python resolves two digits at a fixed pivot, not by
// distance from the current year. For such rows the test puts model_year's answer in place of
// python's.
struct CorpusCase {
    const char *text;
    int two_digit;  // the year as written when it has two digits, else -1
};

// Named and numeric zones, no seconds, two-digit years, comments, weekdays
// and garbage, all in forms that both readers take alike.
const CorpusCase kCorpus[] = {
    {"Mon, 07 Jun 1999 15:04:05 -0700", -1},
    {"Mon, 07 Jun 1999 15:04:05 -0700 (EST)", -1},
    {"7 jun 99 15:04 EST", 99},
    {"Tue, 1 Feb 2000 00:00:00 +0530", -1},
    {"1 Feb 2000 23:59 GMT", -1},
    {"Sun, 31 Dec 2023 23:59:60 +0000", -1},
    {"29 Feb 2024 12:00:00 PDT", -1},
    {"15 Aug 1947 05:30:00 +0530 (IST)", -1},
    {"Fri, 13 Oct 2023 08:15:00 -0230 (a long zone comment)", -1},
    {"3 Mar 05 10:10:10 UT", 5},
    {"4 Apr 2010 4:5:6 CDT", -1},
    {"Sat, 5 Dec 2026 10:20:30 MST", -1},
    {"5 dec 2026 10:20 edt", -1},
    {"Wed,  8 Jul 2020 17:00:00 +0200", -1},
    {"Thu, 1 Jan 1970 00:00:00 Z", -1},
    {"12 NOV 1999 01:02:03 UTC", -1},
    {"6 Jun 80 06:06 CST", 80},
    {"Mon,07 Jun 1999 15:04:05 +1245", -1},
    {"17 Sep 2001 09:00:00 -1100 (Pacific/Pago_Pago)", -1},
    {"2 May 2033 22:22 +0000 trailing words ignored", -1},
    {"garbage", -1},
    {"", -1},
    {"Mon,", -1},
    {"7 Foo 1999 10:00 GMT", -1},
    {"7 Jun", -1},
    {"7 Jun 1999", -1},
    {"7 Jun 1999 10 GMT", -1},
    {"7 Jun 1999 ab:cd GMT", -1},
    {"x7 Jun 1999 10:00 GMT", -1},
};

TEST(DatesRead, CorpusAgreesWithPythonParsedateTz) {
    VORL_REQUIRE_PEER(python_has("email.utils"), "python3 email package");
    std::vector<std::string> texts;
    for (const auto &c : kCorpus) texts.push_back(c.text);
    int status = -1;
    auto lines = python_lines(kParseScript, texts, &status);
    ASSERT_EQ(status, 0);
    // The loop below indexes `lines` by text number, so a missing or extra line has to stop the
    // test here.
    ASSERT_EQ(lines.size(), texts.size());
    const int now = current_year();
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        time_vector tv;
        bool ok = decode(texts[i], &tv);
        ASSERT_EQ(ok, lines[i] != "None") << lines[i];
        EXPECT_EQ(tv.valid != FALSE, ok);
        // For refused text only `valid` is checked, and python's line holds no numbers to read.
        if (!ok) continue;
        std::istringstream in(lines[i]);
        int y, mo, d, h, mi, s, tz;
        in >> y >> mo >> d >> h >> mi >> s >> tz;
        int year = kCorpus[i].two_digit >= 0 ? model_year(kCorpus[i].two_digit, now) : y;
        EXPECT_EQ(tv.year, year);
        EXPECT_EQ(tv.month, mo);
        EXPECT_EQ(tv.day, d);
        EXPECT_EQ(tv.hour, h);
        EXPECT_EQ(tv.minute, mi);
        // Second 61 marks a time written without seconds, which python reports as 0. A written
        // leap second, as in 23:59:60, is 60 on both sides and is compared as it is.
        EXPECT_EQ(tv.second == 61 ? 0 : tv.second, s);
        EXPECT_EQ(tv.zone, tz);
        EXPECT_EQ(tv.hundredths, 100);
    }
}

// Our reading rules where python reads differently or not at all.
TEST(DatesRead, EdgeCases) {
    // Expected fields per text; in rows with ok false the columns after it are never read. Zones
    // are minutes east: -0700 is -420, and the unsigned 1030 is 10 * 60 + 30 = 630. Fractions are
    // in hundredths, so .5 gives 50. In "15:04.07" the fraction follows the minutes, so seconds
    // stay 61, not given. An unknown zone name leaves zone 0 and zoneexp false but is kept as
    // text; a comment longer than forty characters is dropped while the date still reads.
    struct Row {
        const char *text;
        bool ok;
        int second, zone, hundredths;
        bool zoneexp, wdayexp;
        const char *zonetext;
    } rows[] = {
        {"Mon, 07 Jun 1999 15:04:05 -0700", true, 5, -420, 100, true, true, ""},
        {"7 jun 99 15:04 EST", true, 61, -300, 100, true, false, "EST"},
        {"07 Jun 1999 15:04:05 +0100 (CET)", true, 5, 60, 100, true, false, "CET"},
        {"07 Jun 1999 15:04:05 -0000", true, 5, 0, 100, true, false, ""},
        {"07 Jun 1999 15:04:05 XYZ", true, 5, 0, 100, false, false, "XYZ"},
        {"07 Jun 1999 15:04:05", true, 5, 0, 100, false, false, ""},
        {"07 Jun 1999 15:04:05.25 -0700", true, 5, -420, 25, true, false, ""},
        {"07 Jun 1999 15:04:05.5 -0700", true, 5, -420, 50, true, false, ""},
        {"07 Jun 1999 15:04.07 +0000", true, 61, 0, 7, true, false, ""},
        {"07 Jun 1999 15:04:05.123 -0700", false, 0, 0, 0, false, false, ""},
        {"07 Jun 1999 15:04:05. -0700", false, 0, 0, 0, false, false, ""},
        {"Monday (x), 07 Jun 1999 15:04 GMT", true, 61, 0, 100, true, true, "x"},
        {"07 Jun 1999 15:04 +0100 (" "a comment that is longer than forty characters!)", true, 61, 60, 100, true,
         false, ""},
        {"32 Jun 1999 10:00 GMT", false, 0, 0, 0, false, false, ""},
        {"0 Jun 1999 10:00 GMT", false, 0, 0, 0, false, false, ""},
        {"7 June 1999 10:00 GMT", false, 0, 0, 0, false, false, ""},
        {"Jun 7 1999 10:00 GMT", false, 0, 0, 0, false, false, ""},
        {"7 Jun 1999 24:00 GMT", false, 0, 0, 0, false, false, ""},
        {"7 Jun 1999 10:60 GMT", false, 0, 0, 0, false, false, ""},
        {"7 Jun 1999 10:00:61 GMT", false, 0, 0, 0, false, false, ""},
        {"7 Jun 10000 10:00 GMT", false, 0, 0, 0, false, false, ""},
        {"7 Jun 1999 10:00:60 GMT", true, 60, 0, 100, true, false, "GMT"},
        {"7 Jun 1999 10:00 1030", true, 61, 630, 100, true, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        time_vector tv;
        ASSERT_EQ(decode(r.text, &tv), r.ok);
        EXPECT_EQ(tv.valid != FALSE, r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(tv.second, r.second);
        EXPECT_EQ(tv.zone, r.zone);
        EXPECT_EQ(tv.hundredths, r.hundredths);
        EXPECT_EQ(tv.zoneexp != FALSE, r.zoneexp);
        EXPECT_EQ(tv.wdayexp != FALSE, r.wdayexp);
        EXPECT_EQ(str(tv.zonetext), r.zonetext);
    }
}

TEST(DatesWrite, ByteExactForms) {
    time_vector tv;
    ASSERT_TRUE(decode("Mon, 07 Jun 1999 15:04:05 -0700 (EST)", &tv));
    EXPECT_EQ(encode(tv, true, true), "Mon, 07 Jun 1999 15:04:05 -0700 (EST)");
    ASSERT_TRUE(decode("Mon, 07 Jun 1999 15:04:05 -0700", &tv));
    EXPECT_EQ(encode(tv, true, true), "Mon, 07 Jun 1999 15:04:05 -0700");
    // With both flags off the weekday goes and the year shrinks to two digits.
    EXPECT_EQ(encode(tv, false, false), "07 Jun 99 15:04:05 -0700");
    ASSERT_TRUE(decode("7 jun 99 15:04 EST", &tv));
    // 99 means 1999 only while that is strictly nearer than 2099: in 2048 the distances are 49 and
    // 51, in 2049 both are 50 and the current century wins. The missing seconds stay missing in
    // the output, and the name EST moves into a comment after its offset.
    if (current_year() < 2049) {
        EXPECT_EQ(encode(tv, true, false), "07 Jun 1999 15:04 -0500 (EST)");
    }
    // Both name tables are unseparated runs of three letters, so the name at position i, counted
    // from 0, starts at 3 * i.
    EXPECT_EQ(std::string(he_monstrs), "JanFebMarAprMayJunJulAugSepOctNovDec");
    EXPECT_EQ(std::string(he_daystrs), "MonTueWedThuFriSatSun");
    // Month numbers index the table directly. December is repeated at 0 and January at 13, so
    // month - 1 and month + 1 stay inside it for months 1 to 12. February holds 28; a leap day is
    // not in the table.
    const int32_t sizes[14] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(he_month_size[i], sizes[i]);
}

// The rows sit on both sides of each limit: second 61 omits the seconds, 60 is written, 62 is
// refused; a zone of 1439 minutes passes, 1440 fails in either direction. Year 5 is padded to
// 0005, and zone -90 becomes -0130.
TEST(DatesWrite, FieldRangesAndAppending) {
    struct Row {
        time_vector tv;
        const char *out;
    } rows[] = {
        {tv_of(1999, 6, 7, 15, 4, 61, -420), "07 Jun 1999 15:04 -0700"},
        {tv_of(1999, 6, 7, 15, 4, 60, 0), "07 Jun 1999 15:04:60 +0000"},
        {tv_of(1999, 6, 7, 15, 4, 62, 0), "<fail>"},
        {tv_of(1999, 6, 7, 15, 4, 5, 24 * 60), "<fail>"},
        {tv_of(1999, 6, 7, 15, 4, 5, -24 * 60), "<fail>"},
        {tv_of(1999, 6, 7, 15, 4, 5, 23 * 60 + 59), "07 Jun 1999 15:04:05 +2359"},
        {tv_of(1999, 6, 32, 15, 4, 5, 0), "<fail>"},
        {tv_of(1999, 13, 7, 15, 4, 5, 0), "<fail>"},
        {tv_of(0, 6, 7, 15, 4, 5, 0), "<fail>"},
        {tv_of(10000, 6, 7, 15, 4, 5, 0), "<fail>"},
        {tv_of(1999, 6, 7, 24, 4, 5, 0), "<fail>"},
        {tv_of(1999, 6, 7, 23, 60, 5, 0), "<fail>"},
        {tv_of(5, 1, 2, 3, 4, 5, -90), "02 Jan 0005 03:04:05 -0130"},
    };
    for (const auto &r : rows) EXPECT_EQ(encode(r.tv, true, false), r.out);
    // Starting from a filled string shows two rules: a refused date leaves the output as it was,
    // and a good one goes after the existing text.
    bigvstring out = big("Date: ");
    vstring none = vs("");
    time_vector bad = tv_of(1999, 6, 32, 15, 4, 5, 0);
    EXPECT_FALSE(he_encode_datetime(&bad, &out, TRUE, FALSE, &none));
    EXPECT_EQ(str(out), "Date: ");
    time_vector good = tv_of(1999, 6, 7, 15, 4, 5, 0);
    EXPECT_TRUE(he_encode_datetime(&good, &out, TRUE, TRUE, &none));
    EXPECT_EQ(str(out), "Date: Mon, 07 Jun 1999 15:04:05 +0000");
}

// An 8-bit zone text is written as encoded words in the given character
// set, or left out when none is given.  (Needs the real encoder of
// encoded words.)
TEST(DatesWrite, EightBitZoneText) {
    time_vector tv = tv_of(2024, 1, 15, 10, 0, 0, 60, "Mitteleurop\xc3\xa4ische Zeit");
    EXPECT_EQ(encode(tv, true, false, ""), "15 Jan 2024 10:00:00 +0100");
    std::string out = encode(tv, true, false, "utf-8");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("15 Jan 2024 10:00:00 +0100 (", 0), 0u) << out;
    EXPECT_NE(out.find("=?utf-8?"), std::string::npos) << out;
    // The unsigned type matters: where plain char is signed, a byte such as 0xc3 would be negative
    // and pass the comparison.
    for (unsigned char c : out) EXPECT_LT(c, 0x80) << out;
}

// What we write is read back by python as the same moment, and equals
// format_datetime where the forms meet (weekday, four digits, seconds, no
// zone text).
TEST(DatesWrite, AgreesWithPythonFormatDatetime) {
    VORL_REQUIRE_PEER(python_has("email.utils"), "python3 email package");
    // A fixed seed and plain remainders give the same 300 dates on each run; the standard's
    // distributions may differ between libraries.
    std::mt19937 rng(19);
    std::vector<std::string> texts;
    std::vector<long long> moments;
    for (int i = 0; i < 300; ++i) {
        int y = 1900 + static_cast<int>(rng() % 200), mo = 1 + static_cast<int>(rng() % 12);
        // Days stop at 28 so that each one exists in any month.
        int d = 1 + static_cast<int>(rng() % 28), h = static_cast<int>(rng() % 24);
        int mi = static_cast<int>(rng() % 60), s = static_cast<int>(rng() % 60);
        // The remainder runs from 0 to 1680, so the zone lies between -840 and 840 minutes, 14
        // hours either way.
        int zone = static_cast<int>(rng() % (2 * 14 * 60 + 1)) - 14 * 60;
        // Each fifth zone is cut to whole hours, towards zero: -95 becomes -60.
        if (i % 5 == 0) zone = zone / 60 * 60;
        time_vector tv = tv_of(y, mo, d, h, mi, s, zone);
        texts.push_back(encode(tv, true, true));
        struct tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        // Subtracting the zone turns local time into UTC. The result may be far outside 0 to 59,
        // which timegm normalises: minute 10 at zone 60 gives -50, ten past the previous hour.
        // timegm also ignores the process's own zone.
        tm.tm_min = mi - zone;
        tm.tm_sec = s;
        moments.push_back(static_cast<long long>(timegm(&tm)));
    }
    const char *script = R"(
import sys
from email.utils import parsedate_to_datetime, format_datetime
for line in sys.stdin:
    line = line.rstrip('\n')
    dt = parsedate_to_datetime(line)
    print(int(dt.timestamp()), format_datetime(dt))
)";
    int status = -1;
    auto lines = python_lines(script, texts, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // One comparison covers both claims: the number shows that python reads the same moment,
        // the rest that format_datetime reproduces our text byte for byte.
        EXPECT_EQ(lines[i], std::to_string(moments[i]) + " " + texts[i]);
    }
}

TEST(DatesYear, FollowsTheCurrentYearModel) {
    const int now = current_year();
    // The range reaches all three branches of the model: two digits, 100 to 999, and 1000 upwards.
    for (int y = 0; y < 1200; ++y) EXPECT_EQ(he_fix_year(y), model_year(y, now)) << y;
    EXPECT_EQ(he_fix_year(2026), 2026);
    EXPECT_EQ(he_fix_year(101), 2001);
    // These literals hold only for this year, since the nearest century shifts as the clock moves
    // on; the loop above covers other years.
    if (now == 2026) {
        EXPECT_EQ(he_fix_year(75), 2075);
        EXPECT_EQ(he_fix_year(77), 1977);
        EXPECT_EQ(he_fix_year(26), 2026);
    }
}

// The UTC clock is the local one minus the zone: 00:30 on 1 March at +60 is 23:30 the day before,
// the 29th in 2024 but the 28th in 2023. At -765, 10:05 becomes 22:50. The first row of year 1
// would land in year 0, so it is refused and its fields must stay unchanged.
TEST(DatesShift, ToUtcAcrossBoundaries) {
    struct Row {
        time_vector in;
        bool ok;
        int y, mo, d, h, mi;
    } rows[] = {
        {tv_of(2024, 3, 1, 0, 30, 0, 60), true, 2024, 2, 29, 23, 30},
        {tv_of(2023, 3, 1, 0, 30, 0, 60), true, 2023, 2, 28, 23, 30},
        {tv_of(2023, 12, 31, 23, 30, 0, -60), true, 2024, 1, 1, 0, 30},
        {tv_of(2024, 1, 1, 0, 15, 0, 30), true, 2023, 12, 31, 23, 45},
        {tv_of(2024, 2, 28, 20, 0, 0, -330), true, 2024, 2, 29, 1, 30},
        {tv_of(2024, 6, 30, 23, 59, 0, -1), true, 2024, 7, 1, 0, 0},
        {tv_of(2024, 6, 7, 10, 5, 0, -765), true, 2024, 6, 7, 22, 50},
        {tv_of(1, 1, 1, 0, 30, 0, 60), false, 1, 1, 1, 0, 30},
        {tv_of(1, 1, 1, 1, 30, 0, 60), true, 1, 1, 1, 0, 30},
    };
    for (const auto &r : rows) {
        time_vector t = r.in;
        EXPECT_EQ(he_shift_datetime(&t) != FALSE, r.ok);
        EXPECT_EQ(t.year, r.y);
        EXPECT_EQ(t.month, r.mo);
        EXPECT_EQ(t.day, r.d);
        EXPECT_EQ(t.hour, r.h);
        EXPECT_EQ(t.minute, r.mi);
        // Success leaves zone 0; a refusal keeps the zone that came in.
        EXPECT_EQ(t.zone, r.ok ? 0 : r.in.zone);
    }
    // The name goes too, as it belonged to the zone just left.
    time_vector t = tv_of(2024, 3, 1, 0, 30, 0, 60, "CET");
    ASSERT_TRUE(he_shift_datetime(&t));
    EXPECT_EQ(t.zonetext.length, 0);
}

// python's answer for each UTC moment and input offset: the clock fields
// in the zone, the zone's offset in minutes and its name.
constexpr const char *kZoneScript = R"(
import sys, random
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
zone = sys.argv[1] if len(sys.argv) > 1 else None
lines = [l.split() for l in sys.stdin]
name = lines[0][0]
z = ZoneInfo(name)
moments = [datetime(*map(int, l), tzinfo=timezone.utc) for l in lines[1:]]
random.seed(19)
for _ in range(150):
    moments.append(datetime(1971, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=random.randrange(0, 2100000000)))
for m in moments:
    for off in (0, -420, 330, 765):
        src = m.astimezone(timezone(timedelta(minutes=off)))
        loc = m.astimezone(z)
        lo = int(loc.utcoffset().total_seconds()) // 60
        print(src.year, src.month, src.day, src.hour, src.minute, src.second, off,
              loc.year, loc.month, loc.day, loc.hour, loc.minute, loc.second, lo, loc.tzname())
)";

// One zone and the UTC moments to try in it, each a line of six blank-separated numbers that the
// script splits and hands to datetime.
struct ZoneCase {
    const char *zone;
    std::vector<std::string> moments;  // UTC y m d H M S
};

// Python runs first, and each of its lines holds both the input clock and the expected answer. Our
// results for the same lines go to a file under the tested zone and are then compared line by
// line, so both loops must go through `lines` in the same order.
void run_zone_case(const ZoneCase &zc) {
    VORL_REQUIRE_PEER(python_has("zoneinfo"), "python3 zoneinfo");
    // The script takes the zone's name from the first line, so it has to precede the moments.
    std::vector<std::string> input{zc.zone};
    input.insert(input.end(), zc.moments.begin(), zc.moments.end());
    int status = -1;
    auto lines = python_lines(kZoneScript, input, &status);
    ASSERT_EQ(status, 0);
    // The 150 random moments at 4 offsets make 600 lines by themselves; more than that shows that
    // the listed moments came through as well.
    ASSERT_GT(lines.size(), 600u);
    vorl::test::TempDir dir;
    const std::string out_path = dir.file("ours.txt");
    // TZ is state of the whole process, so it is changed inside in_child. Only the lambda's return
    // value comes back as rc; the results travel through the file.
    int rc = vorl::test::in_child([&] {
        setenv("TZ", zc.zone, 1);
        // localtime_r need not look at TZ again by itself, so tzset has to follow setenv.
        tzset();
        FILE *out = std::fopen(out_path.c_str(), "w");
        if (!out) return 2;
        for (const auto &l : lines) {
            std::istringstream in(l);
            int y, mo, d, h, mi, s, off;
            in >> y >> mo >> d >> h >> mi >> s >> off;
            // The made-up name SRC shows whether the shift replaces the zone's name with the local
            // one. Both functions start from equal copies.
            time_vector local = tv_of(y, mo, d, h, mi, s, off, "SRC");
            time_vector adjusted = local;
            bool a = he_shift_local(&local, 0) != FALSE;
            bool b = he_adjust_datetime(&adjusted, 0) != FALSE;
            // Adjusting must keep the clock and change only the zone, to the input offset minus
            // the local one. Shifting that to "UTC" then yields local time: for New York at 07:00
            // UTC on 10 March 2024 with offset 330, the clock is 12:30 and the zone 330 + 240 =
            // 570, and 12:30 less 9:30 is 03:00.
            int kept = adjusted.hour * 60 + adjusted.minute;
            int zone_after_adjust = adjusted.zone;
            bool c = he_shift_datetime(&adjusted) != FALSE;
            // The zone text goes through a std::string built from its length, which gives %s a
            // terminated string.
            std::fprintf(out, "%d %d %d %d %d %d %d %d %s | %d %d %d %d %d %d %d %d\n", a, local.year, local.month,
                         local.day, local.hour, local.minute, local.second, local.zone,
                         std::string(local.zonetext.body, static_cast<size_t>(local.zonetext.length)).c_str(), b,
                         kept == h * 60 + mi, zone_after_adjust, c, adjusted.year, adjusted.month, adjusted.day,
                         adjusted.hour * 100 + adjusted.minute);
        }
        // Closing writes out the buffered lines before the file is read back.
        std::fclose(out);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::istringstream ours(vorl::test::read_file(out_path));
    for (const auto &l : lines) {
        SCOPED_TRACE(std::string(zc.zone) + ": " + l);
        std::istringstream in(l);
        int y, mo, d, h, mi, s, off, ly, lmo, ld, lh, lmi, ls, lo;
        std::string name;
        in >> y >> mo >> d >> h >> mi >> s >> off >> ly >> lmo >> ld >> lh >> lmi >> ls >> lo >> name;
        std::string mine;
        ASSERT_TRUE(static_cast<bool>(std::getline(ours, mine)));
        char expect[256];
        // This layout must match the fprintf above field for field. The constant ones are the
        // three success flags and the unchanged clock; the last number is the time as hhmm, so
        // 03:00 is 300.
        std::snprintf(expect, sizeof expect, "1 %d %d %d %d %d %d %d %s | 1 1 %d 1 %d %d %d %d", ly, lmo, ld, lh,
                      lmi, ls, lo, name.c_str(), off - lo, ly, lmo, ld, lh * 100 + lmi);
        EXPECT_EQ(mine, expect);
    }
}

// The first four moments are the seconds around each clock change: 06:59:59 UTC is 01:59:59 EST,
// one second later it is 03:00:00 EDT. Others cross a date line in local time, as 04:30 UTC on 1
// March does, still 23:30 on 29 February there.
TEST(DatesZones, NewYork) {
    run_zone_case({"America/New_York",
                   {"2024 3 10 6 59 59", "2024 3 10 7 0 0", "2024 11 3 5 59 59", "2024 11 3 6 0 0",
                    "2024 3 1 4 30 0", "2024 1 1 4 59 0", "2023 12 31 23 30 0", "2024 2 29 23 30 0"}});
}

// Both changes fall at 01:00 UTC. East of UTC the date runs ahead: 23:30 on 29 February 2024 is
// already 00:30 on 1 March. The last moment does the same in 2000, a century year with a leap day.
TEST(DatesZones, Berlin) {
    run_zone_case({"Europe/Berlin",
                   {"2024 3 31 0 59 59", "2024 3 31 1 0 0", "2024 10 27 0 59 59", "2024 10 27 1 0 0",
                    "2024 2 29 23 30 0", "2023 12 31 23 15 0", "2024 2 28 23 0 0", "2000 2 29 23 59 0"}});
}

// Daylight saving here moves the clock by only half an hour, between offsets 660 and 630, so code
// that assumes a whole hour fails. At 15:00 UTC on 6 April 2024 the local clock falls from 02:00
// to 01:30.
TEST(DatesZones, LordHowe) {
    run_zone_case({"Australia/Lord_Howe",
                   {"2024 4 6 14 59 59", "2024 4 6 15 0 0", "2024 10 5 15 29 59", "2024 10 5 15 30 0",
                    "2024 2 29 13 15 0", "2023 12 31 13 0 0", "2024 2 28 13 30 0", "2023 2 28 13 30 0"}});
}

// Kolkata keeps one offset all year, 5 * 60 + 30 = 330, so the answer does not depend on the date
// of the run. Starting from -1 makes a call that leaves the offset unset fail.
TEST(DatesZones, CurrentOffset) {
    int rc = vorl::test::in_child([] {
        setenv("TZ", "Asia/Kolkata", 1);
        tzset();
        int offset = -1;
        return he_get_timezone(0, &offset) && offset == 330 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vorl::test
