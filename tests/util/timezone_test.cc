// timezone_test.cc - zone texts, the zone table and Julian day numbers.
//
// The zone table is checked entry by entry against the published list of
// names and offsets (with the three daylight-saving names that carry their
// usual offsets), its order against std::is_sorted over folded names, and
// every name is decoded in both letter cases.  Numeric zones are checked
// against python3's email.utils.parsedate_tz, Julian day numbers both ways
// against python3's date.toordinal() + 1721425 (proleptic Gregorian; dates
// before 15 October 1582 are Julian, ten days later in the Gregorian count
// from March 1500 on).
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/util/strings.h"
#include "vorl/util/timezone.h"

namespace {

using vorl::test::run_command;

using vorl::test::vs;

// Holds the flag and the minutes together so that one comparison checks both. A refused text must
// equal {false, 0}, which means that the minutes have to be set on failure too.
struct Decoded {
    bool ok;
    int32_t minutes;
    bool operator==(const Decoded &) const = default;
};

Decoded decode(const std::string &text) {
    vstring s = vs(text);
    // The odd starting value lies outside the accepted offsets, so a decoder that fails without
    // writing the minutes shows up as 12345 instead of 0.
    int32_t minutes = 12345;
    const bool ok = he_decode_timezone(&s, &minutes) != 0;
    return {ok, minutes};
}

// Lets gtest print both parts of a Decoded when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Decoded &d) {
    return os << (d.ok ? "true " : "false ") << d.minutes;
}

// The zone list as published, in its order.
const char kZoneList[] =
    "A -100, ACDT +1030, ACSST +1030, ACST +930, ADT -300, AEDT +1100, AESST +1100, "
    "AEST +1000, AHST -1000, AKDT -800, AKST -900, AST -400, AT -200, AWST +800, B -200, "
    "BDT -1000, BST +100, BT -1100, C -300, CADT +1030, CAST +930, CAT -1000, CCT +800, "
    "CDT -500, CED +100, CET +100, CST -600, D -400, E -500, EADT +1100, EAST +1000, "
    "EDT -400, EEST +100, EET +200, EST -500, F -600, FST +200, FWT +100, G -700, GDT +100, "
    "GMT 0, GST -300, H -800, HDT -900, HFE +200, HFH +100, HST -1000, I -900, IDLE +1200, "
    "IDLW -1200, IST +530, IT +330, JST +900, JT +730, K -1000, L -1100, M -1200, MDT -600, "
    "MEST +200, MESZ +200, MET +100, MET-DST +200, MEWT +100, MEWZ +100, MEZ +100, "
    "MEZ-DST +200, MST -700, MT +830, N +100, NFT -330, NST -330, NT -1100, NZDT +1300, "
    "NZST +1200, NZT +1200, O +200, P +300, PDT -700, PDT8 -700, PST -800, PST8 -800, "
    "Q +400, R +500, S +600, SADT +1030, SAST +930, SST +700, SWT +100, T +700, U +800, "
    "UCT 0, UT 0, UTC 0, V +900, W +1000, WADT +900, WAST +800, WAT -100, WDT +200, WET 0, "
    "WET-DST +200, WST +800, X +1100, Y +1200, YDT -800, YST -900, Z 0, Z-3003 +330, "
    "Z-3004 +430, Z-3005 +530, Z-3006 +630, Z-3009 +930, Z-3010 +1030, Z-3011 +1130, "
    "Z-4505 +545, Z-4512 +1245, Z3003 -330, Z3009 -930, ZE10 +1000, ZE11 +1100, ZE12 +1200, "
    "ZE2 +200, ZE3 +300, ZE4 +400, ZE5 +500, ZE6 +600, ZE7 +700, ZE8 +800, ZE9 +900, "
    "ZP1 +100, ZP2 +200, ZP3 +300, ZP4 +400, ZP5 +500, ZP6 +600, ZP7 +700, ZP8 +800, "
    "ZP9 +900, ZW1 -100, ZW12 -1200, ZW2 -200, ZW3 -300"
    ;

// Names whose published offset is not the zone's usual one.
const std::vector<std::pair<std::string, int>> kMended = {
    {"CED", 200}, {"EEST", 300}, {"WET-DST", 100}};

std::vector<std::pair<std::string, int>> published_zones() {
    std::vector<std::pair<std::string, int>> zones;
    std::string list = kZoneList;
    // With the commas turned into blanks, the stream operator splits the list into name and
    // number. Names contain hyphens but no blanks, and signed numbers such as +1030 are read as
    // plain decimal integers in hours and minutes, not as minutes.
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream in(list);
    std::string name;
    int value;
    while (in >> name >> value) zones.emplace_back(name, value);
    return zones;
}

std::string folded(std::string s) {
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The body is padded with blanks and has no terminator to rely on, so the length decides where the
// name ends.
std::string name_of(const he_short_text &e) { return std::string(e.body, e.length); }

TEST(TimezoneTable, MatchesPublishedListInCountOrderAndOffsets) {
    auto zones = published_zones();
    // Both counts are fatal checks because the loop below indexes zones with the table's count.
    ASSERT_EQ(zones.size(), 142u);
    ASSERT_EQ(HE_TZONE_TEXT_COUNT, 142);
    // The three mended names take their usual offsets before the comparison; the rest of the list
    // is compared as published.
    for (auto &[name, value] : zones)
        for (const auto &[mname, mvalue] : kMended)
            if (name == mname) value = mvalue;
    for (int i = 0; i < HE_TZONE_TEXT_COUNT; ++i) {
        const he_short_text &e = he_tzone_text_labels[i];
        EXPECT_EQ(name_of(e), zones[i].first) << "entry " << i + 1;
        EXPECT_EQ(e.offset, zones[i].second) << zones[i].first;
        // The unused part of the eight-character body must be blank, not zero.
        EXPECT_EQ(std::string(e.body + e.length, 8 - e.length), std::string(8 - e.length, ' '));
    }
    std::vector<std::string> names;
    for (const auto &e : he_tzone_text_labels) names.push_back(folded(name_of(e)));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // In a sorted list equal names stand side by side, so finding no equal neighbours means that
    // no name occurs twice, even in another letter case.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(TimezoneTable, MilitaryLettersFollowTheMailConvention) {
    // The position in the string gives the hours. J is left out, so K is the tenth letter of the
    // western half and stands for -600 minutes, while M and Y reach -720 and +720.
    const std::string west = "ABCDEFGHIKLM", east = "NOPQRSTUVWXY";
    for (size_t i = 0; i < west.size(); ++i) {
        EXPECT_EQ(decode(west.substr(i, 1)), (Decoded{true, -60 * int(i + 1)})) << west[i];
        EXPECT_EQ(decode(east.substr(i, 1)), (Decoded{true, 60 * int(i + 1)})) << east[i];
    }
    EXPECT_EQ(decode("Z"), (Decoded{true, 0}));
    EXPECT_EQ(decode("J"), (Decoded{false, 0}));
}

TEST(TimezoneDecode, EveryNameIsFoundInEitherCase) {
    for (const auto &e : he_tzone_text_labels) {
        const std::string name = name_of(e);
        const int v = e.offset < 0 ? -e.offset : e.offset;
        // Offsets are stored as hours and minutes in decimal, so they are split at 100: -330
        // becomes 3 * 60 + 30 = 210 and then -210 minutes.
        const int minutes = (e.offset < 0 ? -1 : 1) * (v / 100 * 60 + v % 100);
        std::string lower = name;
        for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(decode(name), (Decoded{true, minutes})) << name;
        EXPECT_EQ(decode(lower), (Decoded{true, minutes})) << lower;
    }
    // These names look like a letter with a numeric zone behind it, but they are names as a whole:
    // Z-3006 stands for +630, or 390 minutes, and has nothing to do with the digits it contains.
    EXPECT_EQ(decode("Z-3006"), (Decoded{true, 390}));
    EXPECT_EQ(decode("Z-4505"), (Decoded{true, 345}));
}

// Numeric zones run from -1200 to +1300 and may follow UTC without a blank. Two digits of minutes
// are taken as they are, so +0199 is 60 + 99 = 159. Comments in parentheses are dropped, but other
// text left behind a zone makes the whole text invalid, and a name must match in full: ESTX and
// EETDST are refused.
TEST(TimezoneDecode, TextForms) {
    const struct {
        const char *text;
        Decoded want;
    } cases[] = {
        {"+0530", {true, 330}},       {"-0800", {true, -480}},
        {"UTC+0100", {true, 60}},     {"utc-0330", {true, -210}},
        {"est", {true, -300}},        {"GMT", {true, 0}},
        {"+0000 (UT)", {true, 0}},    {"  (zone) PST  ", {true, -480}},
        {"+0199", {true, 159}},       {"+1300", {true, 780}},
        {"-1200", {true, -720}},      {"+1400", {false, 0}},
        {"-1201", {false, 0}},        {"XYZ", {false, 0}},
        {"", {false, 0}},             {"+", {false, 0}},
        {"-", {false, 0}},            {"UTC+", {false, 0}},
        {"+0530X", {false, 0}},       {"+0530 EST", {false, 0}},
        {"EETDST", {false, 0}},       {"ESTX", {false, 0}},
        {"MET-DST", {true, 120}},     {"UTC", {true, 0}},
        {"UTC 0100", {false, 0}},     {"(only a comment)", {false, 0}},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.text), c.want) << '"' << c.text << '"';
}

// The decoder edits its argument: blanks and the comment are gone afterwards. A caller that still
// needs the original text must keep a copy.
TEST(TimezoneDecode, CleansTheTextInPlace) {
    vstring s = vs("  +0100   (CET)  ");
    int32_t minutes = 0;
    ASSERT_TRUE(he_decode_timezone(&s, &minutes));
    EXPECT_EQ(std::string(s.body, s.length), "+0100");
}

TEST(TimezoneDecode, NumericZonesAgreeWithPython) {
    std::vector<std::string> zones;
    // Steps of 37 also give minute parts above 59. The first one after -1200 is -1163, which is 11
    // * 60 + 63 = 723 minutes west; it is accepted because the limit applies to the digits, not to
    // the minutes they amount to.
    for (int v = -1200; v <= 1300; v += 37) {
        char text[8];
        snprintf(text, sizeof text, "%c%04d", v < 0 ? '-' : '+', v < 0 ? -v : v);
        if (v != 0) zones.push_back(text);
    }
    for (const char *z : {"+0000", "+0001", "-0059", "+0099", "+1259", "-0330", "+0545"})
        zones.push_back(z);
    std::string script = "import email.utils as u\nfor z in [";
    for (const auto &z : zones) script += "'" + z + "',";
    // Item 9 of the tuple is the offset in seconds, so the script prints minutes, one line for
    // each zone in the order of the list.
    script += "]:\n    print(u.parsedate_tz('Mon, 1 Jan 2001 00:00:00 ' + z)[9] // 60)\n";
    const std::string path = ::testing::TempDir() + "zones.py";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    int status = -1;
    std::istringstream out(run_command("python3 " + path, &status));
    ASSERT_EQ(status, 0);
    for (const auto &z : zones) {
        int32_t want = 99999;
        // Lines are matched to zones by order alone, so a missing line must stop the test before
        // later values are compared with the wrong zone.
        ASSERT_TRUE(out >> want) << z;
        EXPECT_EQ(decode(z), (Decoded{true, want})) << z;
        EXPECT_EQ(decode("UTC" + z), (Decoded{true, want})) << z;
    }
}

// ---- Julian day numbers ----

struct Date {
    int y, m, d;
};

std::vector<std::string> python_lines(const std::string &script) {
    // A script file of this case's own: cases run side by side.
    vorl::test::TempDir dir;
    const std::string path = dir.write("julian.py", script);
    int status = -1;
    std::istringstream out(run_command("python3 " + path, &status));
    // A fatal ASSERT cannot be used in a function that returns a value. After a failed script the
    // callers stop at their own check of the number of lines.
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

TEST(TimezoneJulian, FixedPoints) {
    EXPECT_EQ(util_julday(2000, 1, 1), 2451545);
    EXPECT_EQ(util_julday(1582, 10, 15), 2299161);
    // The 4th and the 15th of October 1582 have consecutive numbers, since the ten dates between
    // them were skipped in the change of calendar.
    EXPECT_EQ(util_julday(1582, 10, 4), 2299160);
    time_vector tv{};
    // The time of day, zone and valid flag are set beforehand to show that util_juldate changes
    // the date fields and leaves these alone.
    tv.hour = 7;
    tv.zone = -300;
    tv.valid = TRUE;
    util_juldate(2451545, &tv);
    EXPECT_EQ(tv.year, 2000);
    EXPECT_EQ(tv.month, 1);
    EXPECT_EQ(tv.day, 1);
    EXPECT_EQ(tv.hour, 7);
    EXPECT_EQ(tv.zone, -300);
    EXPECT_EQ(tv.valid, TRUE);
}

TEST(TimezoneJulian, GregorianDatesAgreeWithPython) {
    // Every 13th day from 15 October 1582 to 2200, and the days around the
    // turns of month, year and century that the formulas split on.
    const auto lines = python_lines(
        "import datetime as d\n"
        "start = d.date(1582, 10, 15).toordinal()\n"
        "days = list(range(start, d.date(2200, 12, 31).toordinal(), 13))\n"
        "for y in (1600, 1700, 1900, 2000, 2100):\n"
        "    for m in (1, 2, 3, 12):\n"
        "        x = d.date(y, m, 1).toordinal()\n"
        "        days += [x - 1, x]\n"
        "for o in days:\n"
        "    t = d.date.fromordinal(o)\n"
        "    print(t.year, t.month, t.day, o + 1721425)\n");
    // The range yields a little over 17,300 days, so this catches a script that printed only part
    // of its output; the loop by itself would pass with no lines at all.
    ASSERT_GT(lines.size(), 17000u);
    for (const auto &line : lines) {
        std::istringstream in(line);
        int y, m, d, j;
        ASSERT_TRUE(in >> y >> m >> d >> j) << line;
        ASSERT_EQ(util_julday(y, m, d), j) << line;
        time_vector tv{};
        util_juldate(j, &tv);
        ASSERT_EQ(std::vector<int>({tv.year, tv.month, tv.day}), std::vector<int>({y, m, d})) << line;
    }
}

TEST(TimezoneJulian, JulianCalendarBeforeTheReform) {
    // From 1 March 1500 to 4 October 1582 a Julian date is the Gregorian
    // date of the same name ten days later; util_juldate always
    // answers in the (proleptic) Gregorian calendar.
    const auto lines = python_lines(
        "import datetime as d\n"
        "for o in range(d.date(1500, 3, 1).toordinal(), d.date(1582, 10, 5).toordinal(), 7):\n"
        "    t = d.date.fromordinal(o)\n"
        "    g = d.date.fromordinal(o + 10)\n"
        "    print(t.year, t.month, t.day, o + 1721425 + 10, g.year, g.month, g.day)\n");
    // The start in March 1500 avoids 29 February of that year, which exists in the Julian calendar
    // but not in the Gregorian. From there to the reform both have the same leap years, so the gap
    // stays at ten days. About 4,300 lines are expected.
    ASSERT_GT(lines.size(), 4000u);
    for (const auto &line : lines) {
        std::istringstream in(line);
        int y, m, d, j, gy, gm, gd;
        ASSERT_TRUE(in >> y >> m >> d >> j >> gy >> gm >> gd) << line;
        ASSERT_EQ(util_julday(y, m, d), j) << line;
        time_vector tv{};
        util_juldate(j, &tv);
        ASSERT_EQ(std::vector<int>({tv.year, tv.month, tv.day}), std::vector<int>({gy, gm, gd})) << line;
    }
}

TEST(TimezoneJulian, DaysBeyondTheMonthRunOn) {
    // A day past the end of the month simply counts on, also across the end of a year. In the leap
    // year 2000, 30 February is therefore 1 March.
    EXPECT_EQ(util_julday(2001, 1, 32), util_julday(2001, 2, 1));
    EXPECT_EQ(util_julday(2000, 2, 30), util_julday(2000, 3, 1));
    EXPECT_EQ(util_julday(2001, 12, 32), util_julday(2002, 1, 1));
}

TEST(TimezoneJulian, ExtremeInputsStayDefined) {
    // The results are ignored: the calls merely have to return, without a trap from an overflow on
    // the largest and smallest values or on month 0.
    const int32_t extremes[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
    for (int32_t a : extremes)
        for (int32_t b : extremes) {
            (void)util_julday(a, b, a);
            time_vector tv{};
            util_juldate(b, &tv);
        }
    // Null pointers are accepted by both functions. For a null text the minutes are still set,
    // from 5 to 0, just as for a text that cannot be decoded.
    util_juldate(0, nullptr);
    int32_t minutes = 5;
    EXPECT_FALSE(he_decode_timezone(nullptr, &minutes));
    EXPECT_EQ(minutes, 0);
}

}  // namespace
