// iso8601_test.cc - ISO 8601 date-times against datetime.fromisoformat,
// periods against isodate.parse_duration, adding periods against a Julian
// day model, recurrence texts, and next occurrences against dateutil's
// rrule over random rules (fixed seed).

#include <stdlib.h>
#include <time.h>

#include <algorithm>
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

// Checks the he_ date, period and recurrence functions by turning results into plain text and
// comparing strings. The peer tests collect one text line per case, hand the whole batch to a
// Python script through python_lines, and compare answers by index, so each script has to print
// exactly one line per input line, refusals included. They assert the exit status and the line
// count before indexing. fields() is the common form both sides print: six numbers, without zone,
// hundredths or the valid flag. The remaining tests pin exact output, refusals and untouched
// arguments with fixed values. No state is shared between tests; each random one seeds its own
// generator.
std::string fields(const time_vector &t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %d %d %d %d %d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

// The encoder appends to s, so a prefix stays in front of the result. On failure the returned text
// carries what s holds by then, which lets a caller see that a refused time left the prefix alone.
std::string iso(const time_vector &t, const std::string &prefix = "") {
    vstring s = vs(prefix);
    if (!he_encode_iso_8601(&s, &t)) return "<fail:" + str(s) + ">";
    return str(s);
}

// The zone is in minutes east of UTC and is subtracted before writing: 15:04:05 at -420 becomes
// 22:04:05Z, and 00:30 on 1 March 2024 at +60 falls back to 23:30 on 29 February, a leap day. A
// second of 61 is written as 00, while day 32 and hour 24 are refused.
TEST(Iso8601Write, ByteExactAndRanges) {
    EXPECT_EQ(iso(tv_of(1999, 6, 7, 15, 4, 5, -420)), "19990607T220405Z");
    EXPECT_EQ(iso(tv_of(1999, 6, 7, 15, 4, 61, -420)), "19990607T220400Z");
    EXPECT_EQ(iso(tv_of(2024, 3, 1, 0, 30, 0, 60)), "20240229T233000Z");
    EXPECT_EQ(iso(tv_of(1999, 6, 32, 15, 4, 5), "keep"), "<fail:keep>");
    EXPECT_EQ(iso(tv_of(1999, 6, 7, 24, 4, 5), "keep"), "<fail:keep>");
    EXPECT_EQ(iso(tv_of(1999, 6, 7, 10, 4, 5), "at "), "at 19990607T100405Z");
}

// A text Python cannot read still yields a line, 'None', which keeps the output aligned with the
// input.
constexpr const char *kIsoScript = R"(
import sys
from datetime import datetime
for line in sys.stdin:
    try:
        d = datetime.fromisoformat(line.strip())
        print(d.year, d.month, d.day, d.hour, d.minute, d.second)
    except ValueError:
        print('None')
)";

// Basic-form texts with and without Z, valid and not, compared in a child
// whose local zone is Europe/Berlin (local forms carry its offset).
TEST(Iso8601Read, AgreesWithFromisoformat) {
    VORL_REQUIRE_PEER(python_has("zoneinfo"), "python3 datetime");
    std::vector<std::string> texts = {"19990607T220405Z", "19990607T220405", "19990229T000000Z", "20000229T000000Z",
                                      "19991307T000000Z", "19990607T240000Z", "19990607T226000Z", "00000101T000000Z",
                                      "19990431T000000Z", "20240331T023000", "20241027T023000", "99991231T235959Z"};
    std::mt19937 rng(19);
    // The ranges reach just past the valid ones: month 1 to 13, hour 0 to 24, minute and second 0
    // to 60, and day up to 31 in every month. Refusals therefore turn up among the good texts. Odd
    // rounds get the Z, even ones are local times.
    for (int i = 0; i < 200; ++i) {
        char buf[32];
        unsigned f[6];
        const unsigned mod[6] = {9999, 13, 31, 25, 61, 61};
        for (int k = 0; k < 6; ++k) f[k] = static_cast<unsigned>(rng() % mod[k]) + (k < 3 ? 1 : 0);
        std::snprintf(buf, sizeof buf, "%04u%02u%02uT%02u%02u%02u%s", f[0], f[1], f[2], f[3], f[4], f[5],
                      i % 2 ? "Z" : "");
        texts.push_back(buf);
    }
    int status = -1;
    auto lines = python_lines(kIsoScript, texts, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), texts.size());
    // replace() leaves fold at 0, which settles the two awkward local times in the list. 02:30 on
    // 27 October 2024 happens twice and takes the first, "120 CEST"; 02:30 on 31 March 2024 is
    // skipped by the clock change and takes the offset from before it, "60 CET".
    const char *zonecheck = R"(
import sys
from datetime import datetime
from zoneinfo import ZoneInfo
for line in sys.stdin:
    d = datetime.fromisoformat(line.strip()).replace(tzinfo=ZoneInfo('Europe/Berlin'))
    print(int(d.utcoffset().total_seconds()) // 60, d.tzname())
)";
    std::vector<std::string> local;
    // Zones are compared only for readable texts without Z in the years 1971 to 2037. Comparing
    // the first four characters as strings works because every year is written with four digits.
    // Local texts outside that span still have their six clock fields checked.
    for (size_t i = 0; i < texts.size(); ++i)
        if (lines[i] != "None" && texts[i].back() != 'Z' && texts[i].compare(0, 4, "1970") > 0 &&
            texts[i].compare(0, 4, "2038") < 0)
            local.push_back(texts[i]);
    auto zones = python_lines(zonecheck, local, &status);
    ASSERT_EQ(status, 0);
    vorl::test::TempDir dir;
    const std::string path = dir.file("ours.txt");
    // TZ is process-wide, so it is set in the child, where it cannot change the zone other tests
    // run in. The results come back through the file, and a file that cannot be opened gives 2,
    // which fails the check on rc.
    int rc = vorl::test::in_child([&] {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        FILE *out = std::fopen(path.c_str(), "w");
        if (!out) return 2;
        for (const auto &t : texts) {
            vstring v = vs(t);
            time_vector tv;
            if (!he_decode_iso_8601(&tv, &v, 0))
                std::fprintf(out, "None\n");
            else
                std::fprintf(out, "%s|%d %d %s\n", fields(tv).c_str(), tv.zoneexp, tv.zone,
                             std::string(tv.zonetext.body, static_cast<size_t>(tv.zonetext.length)).c_str());
        }
        // Closing flushes the buffered lines, and this has to happen before the child ends because
        // the parent reads the file next.
        std::fclose(out);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::istringstream ours(vorl::test::read_file(path));
    size_t next_local = 0;
    // local keeps the order of texts, so one cursor, next_local, is enough to pair each local text
    // with its line in zones. It moves on only when the current text is the one it points at.
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        std::string mine;
        ASSERT_TRUE(static_cast<bool>(std::getline(ours, mine)));
        if (lines[i] == "None") {
            EXPECT_EQ(mine, "None");
            continue;
        }
        // This has to be an ASSERT: if our side printed "None" there is no bar, and the zone cut
        // out below would be meaningless.
        ASSERT_EQ(mine.substr(0, mine.find('|')), lines[i]);
        std::string zone = mine.substr(mine.find('|') + 1);
        if (texts[i].back() == 'Z') {
            EXPECT_EQ(zone, "1 0 GMT");
        } else if (next_local < local.size() && local[next_local] == texts[i]) {
            EXPECT_EQ(zone, "1 " + zones[next_local]);
            ++next_local;
        }
    }
    // Confirms that the cursor used up every zone line, so no local text went without its zone
    // check.
    EXPECT_EQ(next_local, local.size());
}

// Starts from "junk" to show that the period encoder replaces the string, unlike
// he_encode_iso_8601, which appends to it.
std::string period_text(const time_vector &t) {
    vstring s = vs("junk");
    he_encode_iso_8601p(&s, &t);
    return str(s);
}

// Smaller units carry upwards as far as days: PT3661S becomes 1 hour, 1 minute and 1 second, PT25H
// becomes 1 day and 1 hour, and P2W becomes 14 days. Days are not carried into months, whose
// length varies, so years and months stay as given. Writing uses the carried fields, hence P2W
// comes back as P14D.
TEST(Iso8601Periods, AgreeWithIsodateWhereTheGrammarsMeet) {
    VORL_REQUIRE_PEER(python_has("isodate"), "python3-isodate");
    struct Row {
        const char *text;
        const char *fields;  // year month day hour minute second, or refused
        const char *written;
    } rows[] = {
        {"P1Y2M10DT2H30M", "1 2 10 2 30 0", "P1Y2M10DT2H30M"},
        {"PT90M", "0 0 0 1 30 0", "PT1H30M"},
        {"PT25H", "0 0 1 1 0 0", "P1DT1H"},
        {"P2W", "0 0 14 0 0 0", "P14D"},
        {"PT0S", "0 0 0 0 0 0", "PT0S"},
        {"PT36H", "0 0 1 12 0 0", "P1DT12H"},
        {"PT3661S", "0 0 0 1 1 1", "PT1H1M1S"},
        {"P1DT1H1M1S", "0 0 1 1 1 1", "P1DT1H1M1S"},
        {"P3M", "0 3 0 0 0 0", "P3M"},
        {"  P1D ", "0 0 1 0 0 0", "P1D"},
        {"P", "refused", ""},
        {"P1X", "refused", ""},
        {"P-1D", "refused", ""},
        {"P1H", "refused", ""},
        {"PT1D", "refused", ""},
    };
    std::vector<std::string> texts;
    for (const auto &r : rows) texts.push_back(r.text);
    // isodate returns a plain timedelta when there are no years or months, and otherwise an object
    // holding them beside a tdelta; the getattr defaults and the hasattr test cover both. Blanks
    // are removed only for isodate, so our reader still has to cope with "  P1D " itself.
    const char *script = R"(
import sys, isodate
for line in sys.stdin:
    try:
        d = isodate.parse_duration(line.rstrip('\n').replace(' ', ''))
        y = getattr(d, 'years', 0); m = getattr(d, 'months', 0)
        td = d.tdelta if hasattr(d, 'tdelta') else d
        print(int(y), int(m), int(td.total_seconds()))
    except Exception:
        print('refused')
)";
    int status = -1;
    auto lines = python_lines(script, texts, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        vstring v = vs(texts[i]);
        time_vector t;
        bool ok = he_decode_iso_8601p(&t, &v) != FALSE;
        // The valid flag has to mirror the return value, for refused texts too, as callers such as
        // he_offset_datetime go by the flag.
        EXPECT_EQ(t.valid != FALSE, ok);
        if (std::string(rows[i].fields) == "refused") {
            EXPECT_FALSE(ok);
            EXPECT_EQ(lines[i], "refused");
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(fields(t), rows[i].fields);
        EXPECT_EQ(period_text(t), rows[i].written);
        // Everything below months is folded into seconds to match the script's total.
        // P1Y2M10DT2H30M gives 864000 + 7200 + 1800, so the line compared is "1 2 873000".
        long long secs = t.day * 86400LL + t.hour * 3600LL + t.minute * 60LL + t.second;
        EXPECT_EQ(lines[i], std::to_string(t.year) + " " + std::to_string(t.month) + " " + std::to_string(secs));
    }
}

// Where isodate's grammar is wider: it takes "PT" as zero and "P1W2D" as
// nine days; both are refused here.
TEST(Iso8601Periods, RefusalsBeyondIsodate) {
    // Besides isodate's wider forms, the list covers repeated units (PT1H2H), units out of order
    // (P1D1Y), a second T and a missing P. The last two are about range: 65536 is one more than a
    // 16-bit day can hold, and 2000000 hours carry to 83333 days.
    for (const char *text : {"PT", "P1W2D", "P1WT1H1W", "PT1H2H", "P1D1Y", "PTT1H", "", "1D", "P65536D", "PT2000000H"}) {
        vstring v = vs(text);
        time_vector t;
        EXPECT_FALSE(he_decode_iso_8601p(&t, &v)) << text;
        EXPECT_FALSE(t.valid) << text;
    }
    vstring v = vs("p1y2m3dt4h5m6s");  // isodate takes upper case only
    time_vector t;
    ASSERT_TRUE(he_decode_iso_8601p(&t, &v));
    EXPECT_EQ(fields(t), "1 2 3 4 5 6");
    v = vs("P12");  // a number without designator is ignored, but nothing was read
    EXPECT_FALSE(he_decode_iso_8601p(&t, &v));
    // The trailing number is ignored here as well, but one day had been read before it, so the
    // text is accepted.
    v = vs("P1D2");
    ASSERT_TRUE(he_decode_iso_8601p(&t, &v));
    EXPECT_EQ(fields(t), "0 0 1 0 0 0");
}

TEST(Iso8601Offset, AgreesWithJulianDayModel) {
    VORL_REQUIRE_PEER(python_has("datetime"), "python3");
    // The day is not clamped to the shorter month. Adding one month to 31 January gives "31
    // February", counted on from 1 February, which is 3 March in 2023.
    time_vector t = tv_of(2023, 1, 31, 10, 0, 0);
    time_vector p = tv_of(0, 1, 0, 0, 0, 0);
    he_offset_datetime(&t, &p);
    EXPECT_EQ(fields(t), "2023 3 3 10 0 0");
    // An offset whose valid flag is off must leave the time as it was.
    time_vector invalid = p;
    invalid.valid = FALSE;
    time_vector before = t;
    he_offset_datetime(&t, &invalid);
    EXPECT_EQ(fields(t), fields(before));

    std::mt19937 rng(19);
    std::vector<std::string> cases;
    std::vector<std::string> ours;
    // Start days run to 31 in any month and start seconds to 61, so days past the month's end and
    // seconds that are not real ones are covered. Offsets go well beyond one unit, such as 29
    // months or 4999 seconds, to force carries at every level.
    for (int i = 0; i < 400; ++i) {
        time_vector a = tv_of(1600 + static_cast<int>(rng() % 800), 1 + static_cast<int>(rng() % 12),
                              1 + static_cast<int>(rng() % 31), static_cast<int>(rng() % 24),
                              static_cast<int>(rng() % 60), static_cast<int>(rng() % 62));
        time_vector o = tv_of(static_cast<int>(rng() % 5), static_cast<int>(rng() % 30), static_cast<int>(rng() % 400),
                              static_cast<int>(rng() % 50), static_cast<int>(rng() % 200),
                              static_cast<int>(rng() % 5000));
        // he_offset_datetime writes its result into a, so the input has to be recorded before the
        // call.
        cases.push_back(fields(a) + " " + fields(o));
        he_offset_datetime(&a, &o);
        ours.push_back(fields(a));
    }
    // The order matters: the clock carries first, then months settle the year and month, and only
    // then are days counted from the first of that month. For 1999-12-31 23:59:61 plus one second,
    // the 61 is taken as 59, the sum of 60 carries through minute and hour into one extra day, and
    // the result is 2000-01-01 00:00:00.
    const char *script = R"(
import sys
from datetime import date
for line in sys.stdin:
    y, mo, d, h, mi, s, py, pm, pd, ph, pmi, ps = map(int, line.split())
    s = min(s, 59) + ps
    mi = mi + pmi + s // 60; s %= 60
    h = h + ph + mi // 60; mi %= 60
    days = h // 24; h %= 24
    m = mo + pm
    y = y + py + (m - 1) // 12; m = (m - 1) % 12 + 1
    day = date(y, m, 1).toordinal() + d - 1 + days + pd
    r = date.fromordinal(day)
    print(r.year, r.month, r.day, h, mi, s)
)";
    int status = -1;
    auto lines = python_lines(script, cases, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], lines[i]) << cases[i];
}

// The zone plays no part: 9:00 at +60 and 9:00 at -300 compare equal although the instants are six
// hours apart. Resetting b from a before the later checks leaves one field different at a time,
// which shows that hundredths and the year both count.
TEST(Iso8601Compare, ClockFieldsOnly) {
    time_vector a = tv_of(2024, 5, 1, 9, 0, 0, 60), b = tv_of(2024, 5, 1, 9, 0, 0, -300);
    EXPECT_EQ(he_compare_datetime(&a, &b), 0);
    b.second = 61;  // not given counts as 0
    EXPECT_EQ(he_compare_datetime(&a, &b), 0);
    b.second = 1;
    EXPECT_EQ(he_compare_datetime(&a, &b), -1);
    EXPECT_EQ(he_compare_datetime(&b, &a), 1);
    b = a;
    b.hundredths = 5;
    EXPECT_EQ(he_compare_datetime(&a, &b), -1);
    b = a;
    b.year = 2023;
    EXPECT_EQ(he_compare_datetime(&a, &b), 1);
}

// ---- recurrence texts ----

std::string rule_round_trip(const std::string &text, bool *ok) {
    vstring v = vs(text);
    he_recurrence r;
    *ok = he_decode_recurrence(&r, &v, 0) != FALSE;
    // A refused text must also leave the type at he_recur_never. If it does not, the different
    // wording returned here fails the table's check for "<refused>".
    if (!*ok) return r.rtype == he_recur_never ? "<refused>" : "<refused but typed>";
    vstring out = vs("");
    if (!he_encode_recurrence(&out, &r)) return "<unwritable>";
    return str(out);
}

TEST(Recurrence, TextsReadAndWriteBack) {
    // Pins the sizes of both structures at compile time, so a change to their layout cannot slip
    // by unnoticed.
    static_assert(sizeof(he_recurrence) == 156);
    static_assert(sizeof(time_vector) == 76);
    struct Row {
        const char *in;
        const char *out;  // null: refused
    } rows[] = {
        {"W2 MO WE #10", "W2 MO WE #10"},
        {"YD1 1 100 #0", "YD1 1 100 #0"},
        {"MI15 #0", "MI15 #0"},
        {"H3 #5", "H3 #5"},
        {"D1 19991231T000000Z", "D1 19991231T000000Z"},
        {"MD2 #12", "MD2 #12"},
        {"MP1 #0", "MP1 #0"},
        {"YM1 1 6 12 #3", "YM1 1 6 12 #3"},
        {"w1 fr mo #2", "W1 MO FR #2"},
        {"D2", "D2 #0"},
        {"  D2    #0  ", "D2 #0"},
        {"W1", "W1 #0"},
        {"YD3 365 2", "YD3 2 365 #0"},
        {"YD1 1 1", nullptr},
        {"YD1 366", nullptr},
        {"YD1 0", nullptr},
        {"YM1 13", nullptr},
        {"D0", nullptr},
        {"X1", nullptr},
        {"D", nullptr},
        {"D1 #", nullptr},
        {"D1 #-1", nullptr},
        {"D1 #2 extra", nullptr},
        {"D1 foo", nullptr},
        {"W1 MO #1 #2", nullptr},
        {"D-1", nullptr},
        {"D+1", nullptr},
        {"Dx", nullptr},
        {"D1 19990229T000000Z", nullptr},
        {"", nullptr},
    };
    // The list is kept as a set, so writing back gives canonical order and case: "w1 fr mo #2"
    // returns as "W1 MO FR #2" and "YD3 365 2" as "YD3 2 365 #0". A rule without a termination is
    // written with #0, meaning no limit.
    for (const auto &r : rows) {
        bool ok = false;
        std::string out = rule_round_trip(r.in, &ok);
        if (r.out) {
            EXPECT_TRUE(ok) << r.in;
            EXPECT_EQ(out, r.out) << r.in;
        } else {
            EXPECT_FALSE(ok) << r.in;
            EXPECT_EQ(out, "<refused>") << r.in;
        }
    }
    vstring v = vs("W2 MO WE #10");
    he_recurrence r;
    ASSERT_TRUE(he_decode_recurrence(&r, &v, 0));
    EXPECT_EQ(r.rtype, he_recur_weekly);
    EXPECT_EQ(r.rinterval, 2);
    EXPECT_EQ(r.rtermination.ttype, he_recur_term_count);
    EXPECT_EQ(r.rtermination.un.count, 10);
    // Members are stored from the most significant bit down, so 0, 2 and 7 give 0x80 + 0x20 +
    // 0x01.
    EXPECT_EQ(r.rset.bits[0], 0xA1);  // members 0 (Monday), 2 (Wednesday), 7 (days given)
    // A rule of type never has no text; the encoder must refuse it and leave the output string
    // untouched.
    r.rtype = he_recur_never;
    vstring out = vs("kept");
    EXPECT_FALSE(he_encode_recurrence(&out, &r));
    EXPECT_EQ(str(out), "kept");
}

// ---- next occurrences ----

bool next(const std::string &rule, const time_vector &ib, const time_vector &iss, time_vector *o) {
    // False stands for an unreadable rule as well as for no further occurrence. The rule is
    // decoded afresh on each call because he_next_occurrence may fill in its list, as the weekly
    // case below shows.
    vstring v = vs(rule);
    he_recurrence r;
    if (!he_decode_recurrence(&r, &v, 0)) return false;
    return he_next_occurrence(&r, &ib, &iss, o) != FALSE;
}

TEST(RecurrenceNext, NamedCases) {
    time_vector o;
    // Every second day from 1 May gives the 1st, 3rd and 5th at 9:00, so the next one after noon
    // on the 4th is the 5th. That is the third occurrence, which is why a count of 3 still allows
    // it and a count of 2 does not.
    ASSERT_TRUE(next("D2 #0", tv_of(2024, 5, 1, 9, 0, 0), tv_of(2024, 5, 4, 12, 0, 0), &o));
    EXPECT_EQ(fields(o), "2024 5 5 9 0 0");
    EXPECT_TRUE(next("D2 #3", tv_of(2024, 5, 1, 9, 0, 0), tv_of(2024, 5, 4, 12, 0, 0), &o));
    EXPECT_FALSE(next("D2 #2", tv_of(2024, 5, 1, 9, 0, 0), tv_of(2024, 5, 4, 12, 0, 0), &o));
    // A weekly rule without days takes its start's weekday (Wednesday).
    vstring v = vs("W1 #0");
    he_recurrence r;
    ASSERT_TRUE(he_decode_recurrence(&r, &v, 0));
    time_vector ib = tv_of(2024, 5, 1, 9, 0, 0), iss = tv_of(2024, 5, 2, 0, 0, 0);
    ASSERT_TRUE(he_next_occurrence(&r, &ib, &iss, &o));
    EXPECT_EQ(fields(o), "2024 5 8 9 0 0");
    // The weekday taken from the start has been stored in the rule, so writing it now shows WE.
    vstring w = vs("");
    ASSERT_TRUE(he_encode_recurrence(&w, &r));
    EXPECT_EQ(str(w), "W1 WE #0");
    // A rule whose days never come again ends the search with false.
    std::memset(&r, 0, sizeof r);
    r.rtype = he_recur_yearly;
    r.rday = TRUE;
    // The rule is built by hand because the text reader refuses day 366. Steps of 400 years from
    // 2100 reach 2500, 2900 and so on, century years not divisible by 400, so none is a leap year
    // and none has a 366th day.
    r.rinterval = 400;
    r.rset.bits[0] = 0x80;                             // numbers given
    // Day 366 lies in byte 45 with remainder 6, which in this bit order is the value 2.
    r.rset.bits[366 / 8] = uint8_t(1u << (7 - 366 % 8));  // only the 366th day
    ib = tv_of(2100, 3, 1, 0, 0, 0);
    EXPECT_FALSE(he_next_occurrence(&r, &ib, &ib, &o));
    // An interval of zero would never advance, so it has to give false rather than loop.
    r.rinterval = 0;
    EXPECT_FALSE(he_next_occurrence(&r, &ib, &ib, &o));
}

// Our rules in rrule's terms: the start is dtstart; count and until bound
// the occurrences from the start; calendar rules take the first occurrence
// strictly after the given time; minutely, hourly and daily rules, when the
// start is not after the given time, the first occurrence in a later unit
// (seconds, minutes or the time of day are not looked at).
constexpr const char *kRruleScript = R"(
import sys
from datetime import datetime, timedelta
from dateutil.rrule import rrule, MINUTELY, HOURLY, DAILY, WEEKLY, MONTHLY, YEARLY, weekday
for line in sys.stdin:
    f = line.split()
    kind, interval, term, tval = f[0], int(f[1]), f[2], f[3]
    ib = datetime(*map(int, f[4:10])); iss = datetime(*map(int, f[10:16]))
    extra = [int(x) for x in f[16:]]
    kw = dict(dtstart=ib, interval=interval)
    if term == 'count': kw['count'] = int(tval)
    if term == 'until': kw['until'] = datetime.strptime(tval, '%Y%m%dT%H%M%SZ')
    unit = None
    if kind == 'MI': kw['freq'] = MINUTELY; unit = timedelta(minutes=1)
    elif kind == 'H': kw['freq'] = HOURLY; unit = timedelta(hours=1)
    elif kind == 'D': kw['freq'] = DAILY; unit = timedelta(days=1)
    elif kind == 'W':
        kw['freq'] = WEEKLY; kw['wkst'] = 0
        kw['byweekday'] = extra if extra else [ib.weekday()]
    elif kind == 'MD': kw['freq'] = MONTHLY; kw['bymonthday'] = ib.day
    elif kind == 'MP':
        kw['freq'] = MONTHLY; kw['byweekday'] = weekday(ib.weekday(), (ib.day - 1) // 7 + 1)
    elif kind == 'YD':
        kw['freq'] = YEARLY; kw['byyearday'] = extra if extra else [ib.timetuple().tm_yday]
    elif kind == 'YM':
        kw['freq'] = YEARLY; kw['bymonth'] = extra if extra else [ib.month]; kw['bymonthday'] = ib.day
    r = rrule(**kw)
    if unit is not None:
        if ib > iss:
            o = r.after(ib, inc=True)
        else:
            if kind == 'MI': floor = iss.replace(second=0)
            elif kind == 'H': floor = iss.replace(minute=0, second=0)
            else: floor = iss.replace(hour=0, minute=0, second=0)
            o = r.after(floor + unit, inc=True)
    else:
        o = r.after(iss)
    print('None' if o is None else '%d %d %d %d %d %d' % (o.year, o.month, o.day, o.hour, o.minute, o.second))
)";

TEST(RecurrenceNext, AgreesWithDateutilRrule) {
    VORL_REQUIRE_PEER(python_has("dateutil.rrule"), "python3-dateutil");
    std::mt19937 rng(19);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *kinds[] = {"MI", "H", "D", "W", "MD", "MP", "YD", "YM"};
    const char *days[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    std::vector<std::string> cases, ours;
    // Kinds take turns, 200 cases each. Every third round uses interval 1; the others draw 1 to 5.
    for (int i = 0; i < 1600; ++i) {
        const std::string kind = kinds[i % 8];
        const int interval = 1 + pick(i % 3 == 0 ? 1 : 5);
        // the start, on any day the month has
        time_vector ib = tv_of(2018 + pick(10), 1 + pick(12), 1, pick(24), pick(60), pick(60));
        const int mlen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Dividing by 4 is a sufficient leap test here, as the start years run only from 2018 to
        // 2027.
        int len = mlen[ib.month - 1] + (ib.month == 2 && ib.year % 4 == 0);
        ib.day = static_cast<uint16_t>(1 + pick(len));
        // the given time: before, at, on the same date, or some units on
        long long unit_minutes = kind == "MI" ? 1 : kind == "H" ? 60 : kind == "D" ? 1440
                                 : kind == "W" ? 7 * 1440 : kind[0] == 'M' ? 31 * 1440 : 366 * 1440;
        // The shift is in minutes from the start. Units for months and years are rounded up to 31
        // and 366 days, so "on a step" is exact only for weekly and shorter rules.
        long long shift = 0;
        switch (pick(5)) {
        case 0: shift = -pick(3 * 1440); break;
        case 1: shift = 0; break;
        // Subtracting the start's minute of the day lands on a random minute of the same date:
        // from 09:30, which is 570, a draw of 100 shifts by -470 to 01:40.
        case 2: shift = pick(1440) - ib.hour * 60 - ib.minute; break;  // same date
        case 3: shift = unit_minutes * interval * pick(4); break;      // on a step
        // Dividing by 37 puts most times between steps, up to 27 intervals on. The product is
        // formed in long long because 999 five-year steps in minutes exceed a 32-bit int.
        default: shift = static_cast<long long>(pick(1000)) * unit_minutes * interval / 37; break;
        }
        struct tm tm{};
        tm.tm_year = ib.year - 1900;
        tm.tm_mon = ib.month - 1;
        tm.tm_mday = ib.day;
        tm.tm_hour = ib.hour;
        // The minute may go far outside 0 to 59, or below zero; timegm normalises it and gmtime_r
        // reads the proper fields back. Both work in UTC, so the machine's own zone has no effect.
        tm.tm_min = ib.minute + static_cast<int>(shift);
        // One time in three the start's second is reused, so that the given time can coincide
        // exactly with an occurrence, which must then not be returned for calendar rules.
        tm.tm_sec = pick(3) == 0 ? ib.second : pick(60);
        time_t when = timegm(&tm);
        gmtime_r(&when, &tm);
        time_vector iss = tv_of(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // the rule's list
        std::string rule = kind + std::to_string(interval), extra;
        // The rule gets day names and extra the matching rrule numbers, Monday being 0. When no
        // day is drawn both stay empty, and each side falls back on the start's weekday.
        if (kind == "W" && pick(3) != 0) {
            for (int d = 0; d < 7; ++d)
                if (pick(3) == 0) {
                    rule += std::string(" ") + days[d];
                    extra += " " + std::to_string(d);
                }
        } else if (kind == "YD" && pick(3) != 0) {
            std::vector<int> chosen;
            for (int n = 1 + pick(6); n > 0; --n) chosen.push_back(1 + pick(365));
            // std::unique drops only neighbouring duplicates, so the numbers are sorted first.
            std::sort(chosen.begin(), chosen.end());
            chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
            for (int d : chosen) rule += " " + std::to_string(d), extra += " " + std::to_string(d);
        } else if (kind == "YM" && pick(3) != 0) {
            for (int m = 1; m <= 12; ++m)
                if (pick(4) == 0) rule += " " + std::to_string(m), extra += " " + std::to_string(m);
        }
        // the termination
        std::string term = "none", tval = "-";
        switch (pick(3)) {
        case 0: rule += " #0"; break;
        case 1: {
            int count = 1 + pick(30);
            rule += " #" + std::to_string(count);
            term = "count";
            tval = std::to_string(count);
            break;
        }
        default: {
            struct tm u{};
            u.tm_year = ib.year - 1900;
            u.tm_mon = ib.month - 1;
            u.tm_mday = ib.day;
            u.tm_hour = ib.hour;
            // The limit lies up to 13 intervals after the start (39 / 3), in thirds of a step, so
            // it falls both on and between occurrences. Given times can lie up to 27 intervals on,
            // so some rules have already ended.
            u.tm_min = ib.minute + static_cast<int>(unit_minutes * interval * pick(40) / 3);
            u.tm_sec = pick(60);
            time_t t = timegm(&u);
            gmtime_r(&t, &u);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &u);
            rule += std::string(" ") + buf;
            term = "until";
            tval = buf;
        }
        }
        // A start whose month lacks the listed months' day is not an
        // occurrence of rrule's by-month rule either; nothing to map.
        cases.push_back(kind + " " + std::to_string(interval) + " " + term + " " + tval + " " + fields(ib) + " " +
                        fields(iss) + extra);
        time_vector o;
        ours.push_back(next(rule, ib, iss, &o) ? fields(o) : "None");
        // The rule text is attached for failure messages only, and is cut off again at the three
        // blanks before comparing.
        ours.back() += "   [" + rule + "]";
    }
    int status = -1;
    auto lines = python_lines(kRruleScript, cases, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), cases.size());
    // Guards against an agreement that proves little, such as both sides answering None nearly
    // everywhere.
    size_t found = 0;
    for (const auto &l : lines) found += l != "None";
    EXPECT_GT(found, cases.size() / 2);  // most cases have an occurrence,
    EXPECT_GT(cases.size() - found, 50u);  // and terminations end enough of them
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string mine = ours[i].substr(0, ours[i].find("   ["));
        EXPECT_EQ(mine, lines[i]) << cases[i] << ours[i].substr(ours[i].find("   ["));
    }
}

}  // namespace
}  // namespace vorl::test
