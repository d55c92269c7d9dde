// header_dates_fuzz.cc - RFC 822 dates, ISO 8601 date-times, periods and
// recurrence rules read from arbitrary bytes.
//
// The input is split at its first two NUL bytes into a date text, a period
// or ISO 8601 text and a recurrence text.  Each is read; what was read is
// written back (the written date must read again), a period is added to
// the date, the date is moved to UTC, and the next occurrence of a rule
// that was read is asked for, from the date as start, at several later
// times.  Nothing may crash, overrun or loop without end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_pieces.h"
#include "vorl/header/dates.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;
using vorl::fuzz::piece;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *at = data, *end = data + size;
    size_t n1, n2, n3;
    const uint8_t *p1 = piece(at, end, &n1), *p2 = piece(at, end, &n2), *p3 = piece(at, end, &n3);

    static bigvstring date_text;
    biginitstring(&date_text, reinterpret_cast<const char *>(p1), static_cast<int32_t>(n1 > 8192 ? 8192 : n1));
    time_vector date;
    bool have_date = he_decode_datetime(&date_text, &date) != FALSE;
    check(have_date == (date.valid != FALSE));
    if (have_date) {
        static bigvstring out;
        out.length = 0;
        vstring charset8;
        initstrings(&charset8, "utf-8");
        if (he_encode_datetime(&date, &out, TRUE, TRUE, &charset8)) {
            time_vector again;
            check(he_decode_datetime(&out, &again) != FALSE);
            check(again.year == date.year && again.month == date.month && again.day == date.day);
        }
        time_vector utc = date;
        he_shift_datetime(&utc);
    }

    vstring text;
    initstring(&text, reinterpret_cast<const char *>(p2), static_cast<int32_t>(n2 > 252 ? 252 : n2));
    vstring copy = text;
    time_vector period;
    if (he_decode_iso_8601p(&period, &text)) {
        vstring written;
        written.length = 0;
        he_encode_iso_8601p(&written, &period);
        time_vector back;
        check(he_decode_iso_8601p(&back, &written) != FALSE);
        if (have_date) he_offset_datetime(&date, &period);
    }
    time_vector iso;
    if (he_decode_iso_8601(&iso, &copy, 0)) {
        vstring written;
        written.length = 0;
        he_encode_iso_8601(&written, &iso);
    }

    vstring rule_text;
    initstring(&rule_text, reinterpret_cast<const char *>(p3), static_cast<int32_t>(n3 > 252 ? 252 : n3));
    he_recurrence rule;
    if (he_decode_recurrence(&rule, &rule_text, 0)) {
        vstring written;
        written.length = 0;
        if (he_encode_recurrence(&written, &rule)) {
            he_recurrence back;
            check(he_decode_recurrence(&back, &written, 0) != FALSE);
        }
        time_vector start;
        std::memset(&start, 0, sizeof start);
        start.year = 2000;
        start.month = start.day = 1;
        start.second = 61;
        start.hundredths = 100;
        if (have_date) start = date;
        time_vector given = start, o;
        for (int k = 0; k < 4; ++k) {
            he_next_occurrence(&rule, &start, &given, &o);
            given.year = static_cast<uint16_t>(given.year + 1 + k * 997);
        }
    }
    return 0;
}
