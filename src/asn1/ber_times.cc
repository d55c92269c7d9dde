// ber_times.cc - UTCTime and GeneralizedTime as calendar records.
//
// UTCTime: YYMMDDhhmm[ss] and Z or a signed hhmm zone; the two-digit year
// goes to the century nearest the current year.  GeneralizedTime:
// YYYYMMDDhhmm[ss][.f[f]] and Z, a signed hhmm zone, or nothing for the
// local zone at that date; a value of 12 or 13 characters that looks like
// a two-digit year is taken as one.  Zone digits stay within 19:59.  Every
// look-ahead stays within the value: a character past its end counts as
// not a digit.  The readers give 1 for a good value, 0 for a value read
// that is not a valid time (reply 201 with the reason), -1 when the
// element could not be read.  Second 61 and hundredths 100 mean "not
// given".  Writers write seconds 0 to 60 as they are, and
// GeneralizedTime's tenths of a second.
#include <string.h>

#include "asn1/ber_values.h"
#include "vorl/header/dates.h"
#include "vorl/os/time.h"
#include "vorl/util/timezone.h"

namespace vorl::asn1 {

namespace {

// A time value's characters, 0 past the end.
struct chars {
    const char *p;
    int32_t n;
    // The bounds test lets every other helper look ahead freely: an index before the start or past
    // n yields a zero character, which fails every digit, sign and letter test.
    char at(int32_t i) const { return i >= 0 && i < n ? p[i] : '\0'; }
    bool digit(int32_t i) const { return at(i) >= '0' && at(i) <= '9'; }
    // Does plain arithmetic with no check of its own, so call digits() or zone_digits() on the
    // same characters first. "47" gives 4 * 10 + 7 = 47.
    int two(int32_t i) const { return (at(i) - '0') * 10 + (at(i + 1) - '0'); }
    bool digits(int32_t from, int32_t count) const {
        for (int32_t i = from; i < from + count; ++i)
            if (!digit(i)) return false;
        return true;
    }
    // hhmm with each digit at most that of "1959"
    bool zone_digits(int32_t from) const {
        // Each position has its own limit, so this is no numeric comparison: "0960" fails because
        // its third digit exceeds 5, and "2000" fails on its first. The largest zone accepted is
        // 19 * 60 + 59 = 1199 minutes.
        static const char kMax[] = "1959";
        for (int32_t i = 0; i < 4; ++i)
            if (!digit(from + i) || at(from + i) > kMax[i]) return false;
        return true;
    }
    // Minutes without a sign, which the callers apply: "0530" gives 5 * 60 + 30 = 330.
    int zone(int32_t from) const { return two(from) * 60 + two(from + 2); }
};

// Returns the readers' 0 so that a caller can set the reply and leave in one statement. By then
// read_time_string has already consumed the element.
int32_t invalid(const module &m, const char *text) {
    fail(m, RP_NO, text);
    return 0;
}

int32_t invalid_length(const module &m, const char *text, int32_t length) {
    fail(m, RP_NO, text);
    append(m, " ");
    append_number(m, length);
    return 0;
}

// The time value's identifier and characters; false: -1.
bool read_time_string(const module &m, stream_type *s, int32_t eid, int32_t tag, const id_texts &t, vstring *v) {
    // The identifier is read and checked here, so get_string must not read it again. Passing form
    // - 2 tells it so: primitive 0 becomes -2 and constructed 1 becomes -1, the same convention
    // that read_typed_id decodes for eid <= 0.
    form_range form;
    if (!read_typed_id(m, s, eid, tag, t, &form)) return false;
    return get_string(m, s, form - 2, v->body, VSTRING_CAPACITY, &v->length) != FALSE;
}

// month, day, hour and minute from characters at `from`; the first texts
// of the four out-of-range failures.
const char *calendar(const chars &c, int32_t from, time_vector *tv, const char *const texts[4]) {
    // The eight characters must already be known to be digits. The four fields are stored only
    // after all four pass, though the caller has set the year by then, so a failed read can leave
    // the record partly changed. The day limit is 31 for every month.
    const int month = c.two(from), day = c.two(from + 2), hour = c.two(from + 4), minute = c.two(from + 6);
    if (month < 1 || month > 12) return texts[0];
    if (day < 1 || day > 31) return texts[1];
    if (hour > 23) return texts[2];
    if (minute > 59) return texts[3];
    tv->month = static_cast<uint16_t>(month);
    tv->day = static_cast<uint16_t>(day);
    tv->hour = static_cast<uint16_t>(hour);
    tv->minute = static_cast<uint16_t>(minute);
    return nullptr;
}

// The local zone's offset at the vector's date and time, 0 when unknown.
int16_t local_zone(const time_vector &tv) {
    // Works on a copy with zone 0 because get_generalized_time has not stored a zone yet when it
    // calls here; the field may still hold whatever the caller left in it.
    time_vector t = tv;
    t.zone = 0;
    os_system_time when;
    if (!os_time_vector_to_time(&t, &when)) return 0;
    vstring text;
    text.length = 0;
    if (!os_cattimezone(&text, &when, 0, FALSE)) return 0;
    // " +hhmm (name)": the number alone
    int32_t i = 0;
    while (i < text.length && text.body[i] == ' ') ++i;
    // Copies the one word between the leading blanks and the next blank, so " +0100 (CET)" leaves
    // "+0100" for he_decode_timezone.
    vstring number;
    number.length = 0;
    while (i < text.length && text.body[i] != ' ' && number.length < VSTRING_CAPACITY)
        number.body[number.length++] = text.body[i++];
    int32_t offset = 0;
    return he_decode_timezone(&number, &offset) ? static_cast<int16_t>(offset) : 0;
}

char *put_two(char *p, int v) {
    // The second modulo brings negative input into 0 to 99 as well, so two digits always come out:
    // 2024 gives "24" and -3 gives "97".
    v = (v % 100 + 100) % 100;
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// Zone is in minutes. The sign is written first and the digits come from the absolute value, so
// -330 becomes "-", 330 / 60 = "05" and 330 % 60 = "30".
char *put_zone(char *p, int zone) {
    if (zone == 0) {
        *p++ = 'Z';
        return p;
    }
    *p++ = zone < 0 ? '-' : '+';
    const int a = zone < 0 ? -zone : zone;
    p = put_two(p, a / 60);
    return put_two(p, a % 60);
}

// Writes a single length octet, which holds only for n up to 127; the callers pass at most 17 and
// 21 characters. With implicit set the tag octet is left out, and the room asked for is then one
// more than needed.
void put_time(const module &m, stream_type *s, boolean implicit, uint8_t tag, const char *text, int32_t n) {
    make_room(m, s, 2 + n);
    // Taken after make_room, so that it reflects the buffer position which that call leaves.
    uint8_t *p = s->buffer->body + s->buffer_position;
    int k = 0;
    if (!implicit) p[k++] = tag;
    p[k++] = static_cast<uint8_t>(n);
    memcpy(p + k, text, static_cast<size_t>(n));
    s->buffer_position += k + n;
}

}  // namespace

int32_t get_utc_time(const module &m, stream_type *s, int32_t eid, time_vector *tv) {
    static const id_texts kId = {"; UTCTime tag expected", "class not universal for UTCTime value",
                                 "expected UTCTime id, found id = "};
    static const char *const kRange[4] = {"UTCTime month is out of range 1-12", "UTCTime day is out of range 1-31",
                                          "UTCTime hour is out of range 0-23", "UTCTime minute is out of range 0-59"};
    vstring v;
    if (!read_time_string(m, s, eid, 23, kId, &v)) return -1;
    const int32_t n = v.length;
    if (n <= 10) {
        invalid_length(m, "UTCTime length must be >10; got length =", n);
        return -1;
    }
    if (n >= 18) {
        invalid_length(m, "UTCTime length must be <18; got length =", n);
        return -1;
    }
    // From here n is 11 to 17. The layouts are 11 (minutes, Z), 13 (seconds, Z), 15 (minutes,
    // signed zone) and 17 (seconds, signed zone), so the length alone decides what follows the ten
    // leading digits.
    const chars c{v.body, n};
    if (!c.digits(0, 10)) return invalid(m, "UTCTime contains nondigit in YYMMDDhhmm");
    tv->year = static_cast<uint16_t>(he_fix_year(c.two(0)));
    if (const char *t = calendar(c, 2, tv, kRange)) return invalid(m, t);
    tv->second = 61;
    tv->zone = 0;
    int32_t zone_at = -1;  // the sign's index
    if (n == 12 || n == 14 || n == 16) return invalid_length(m, "UTCTime length not valid; got length =", n);
    if (n == 13 || n == 17) {
        // The digit test has to come first, as two() would turn other characters into a
        // meaningless number. 60 is accepted for a leap second.
        if (!c.digits(10, 2) || c.two(10) > 60) return invalid(m, "UTCTime second is out of range 0-60");
        tv->second = static_cast<uint16_t>(c.two(10));
    }
    if (n == 11 || n == 13) {
        if (c.at(n - 1) != 'Z' && c.at(n - 1) != 'z') return invalid(m, "UTCTime timezone letter is not Z");
    } else {
        // A signed zone fills the last five characters. In "240315103000+0530" n is 17, the sign
        // is at 12, and the zone becomes 330.
        zone_at = n - 5;
        if (!c.zone_digits(zone_at + 1)) return invalid(m, "UTCTime contains bogus digit in +zzzz");
        const char sign = c.at(zone_at);
        if (sign != '+' && sign != '-') return invalid(m, "UTCTime contains invalid zone sign");
        tv->zone = static_cast<int16_t>(sign == '-' ? -c.zone(zone_at + 1) : c.zone(zone_at + 1));
    }
    // UTCTime carries no fraction, so hundredths always reads as not given.
    tv->hundredths = 100;
    tv->zonetext.length = 0;
    return 1;
}

// Only the last two digits of the year are written. A second of 61 leaves the field out, which
// get_utc_time turns back into 61. The longest text is 12 digits plus a five-character zone, 17 in
// all.
void put_utc_time(const module &m, stream_type *s, boolean implicit, const time_vector *tv) {
    char text[24];
    char *p = put_two(text, tv->year);
    p = put_two(p, tv->month);
    p = put_two(p, tv->day);
    p = put_two(p, tv->hour);
    p = put_two(p, tv->minute);
    if (tv->second <= 60) p = put_two(p, tv->second);
    p = put_zone(p, tv->zone);
    put_time(m, s, implicit, 0x17, text, static_cast<int32_t>(p - text));
}

int32_t get_generalized_time(const module &m, stream_type *s, int32_t eid, time_vector *tv) {
    static const id_texts kId = {"; GeneralizedTime tag expected", "class not universal for GeneralizedTime value",
                                 "expected GeneralizedTime id, found id = "};
    static const char *const kRange[4] = {
        "GeneralizedTime month is out of range 1-12", "GeneralizedTime day is out of range 1-31",
        "GeneralizedTime hour is out of range 0-23", "GeneralizedTime minute is out of range 0-59"};
    vstring v;
    if (!read_time_string(m, s, eid, 24, kId, &v)) return -1;
    int32_t n = v.length;
    if (n < 12 || n >= 24) {
        fail(m, RP_NO, n < 12 ? "GeneralizedTime length must be >=12; got string \""
                              : "GeneralizedTime length must be <24; got string \"");
        // append takes a terminated string, while a vstring carries a length, so the terminator
        // goes into a copy.
        vstring quoted = v;
        quoted.body[std::min(quoted.length, VSTRING_CAPACITY)] = '\0';
        append(m, quoted.body);
        append(m, "\"");
        return 0;
    }
    // The spare octets take the two century zeros or the one padded seconds digit added below.
    char buf[VSTRING_CAPACITY + 4];
    int32_t k = 0;
    const char c2 = v.body[2], c0 = v.body[0], c1 = v.body[1];
    // "990315103000" starts with 9 and has 0 in third place, so it becomes "00990315103000" and
    // he_fix_year receives 99. "202403151030" and "199903151030" start like four-digit years and
    // stay as they are.
    if ((n == 12 || n == 13) && c2 >= '0' && c2 <= '2' &&
        (c0 == '0' || (c0 >= '3' && c0 <= '9') || (c0 == '1' && c1 != '9'))) {
        buf[k++] = '0';
        buf[k++] = '0';
    }
    memcpy(buf + k, v.body, static_cast<size_t>(n));
    n += k;
    chars c{buf, n};
    if (!c.digits(0, 12)) return invalid(m, "GeneralizedTime contains nondigit in YYYYMMDDhhmm");
    tv->year = static_cast<uint16_t>(he_fix_year(c.two(0) * 100 + c.two(2)));
    if (const char *t = calendar(c, 4, tv, kRange)) return invalid(m, t);
    // From here on, at is the index of the next character not yet accounted for; the steps below
    // move it, and the value is good only if it ends at n.
    int32_t at = 12;
    const char s13 = c.at(12);
    // Without the n > 12 test a value ending at the minutes would be read as having seconds, since
    // the zero character past the end is no zone mark. A '.' directly after the minutes also lands
    // here and fails as a seconds digit.
    if (n > 12 && s13 != '-' && s13 != '+' && s13 != 'z' && s13 != 'Z') {
        if (n == 13) {
            // "2024031510304" is read as 40 seconds. c.n must grow along with n, or the added
            // digit would count as past the end.
            buf[n++] = '0';  // one seconds digit counts as tens
            c.n = n;
        }
        if (!c.digits(12, 2)) return invalid(m, "GeneralizedTime second contains invalid character");
        if (c.two(12) >= 61) return invalid(m, "GeneralizedTime second is out of range 0-60");
        tv->second = static_cast<uint16_t>(c.two(12));
        at = 14;
    } else {
        tv->second = 61;
    }
    tv->hundredths = 100;
    if (c.at(at) == '.') {
        if (c.digit(at + 1)) {
            // ".5" gives 50 and ".57" gives 57; further digits are skipped without rounding, so
            // ".579" is also 57. A '.' with no digit after it is accepted and leaves hundredths at
            // 100.
            tv->hundredths = static_cast<uint16_t>((c.at(at + 1) - '0') * 10);
            at += 2;
            if (c.digit(at)) tv->hundredths = static_cast<uint16_t>(tv->hundredths + (c.at(at++) - '0'));
            while (c.digit(at)) ++at;
        } else {
            at += 1;
        }
    }
    if (at >= n) {
        // Must follow the storing of date and time, because local_zone looks the offset up from
        // those fields.
        tv->zone = local_zone(*tv);
    } else if (c.at(at) == 'Z' || c.at(at) == 'z') {
        tv->zone = 0;
        at += 1;
    } else if (c.at(at) == '+' || c.at(at) == '-') {
        if (!c.zone_digits(at + 1)) return invalid(m, "GeneralizedTime contains nondigit in zone");
        const int zone = c.zone(at + 1);
        tv->zone = static_cast<int16_t>(c.at(at) == '-' ? -zone : zone);
        at += 5;
    } else {
        return invalid(m, "GeneralizedTime zone specification is not valid");
    }
    if (at < n) return invalid(m, "Spurious characters found at end of GeneralizedTime");
    tv->zonetext.length = 0;
    return 1;
}

// Seconds and one fraction digit are always written, so a second of 61 goes out as "00" and
// hundredths of 100 as ".0"; reading the result back gives 0 for both, not the "not given" values.
// Hundredths are cut, not rounded: 57 gives ".5". The longest text is 21 characters.
void put_generalized_time(const module &m, stream_type *s, boolean implicit, const time_vector *tv) {
    char text[24];
    char *p = put_two(text, tv->year / 100);
    p = put_two(p, tv->year % 100);
    p = put_two(p, tv->month);
    p = put_two(p, tv->day);
    p = put_two(p, tv->hour);
    p = put_two(p, tv->minute);
    p = put_two(p, tv->second <= 60 ? tv->second : 0);
    *p++ = '.';
    *p++ = static_cast<char>('0' + (tv->hundredths < 100 ? tv->hundredths / 10 : 0));
    p = put_zone(p, tv->zone);
    put_time(m, s, implicit, 0x18, text, static_cast<int32_t>(p - text));
}

}  // namespace vorl::asn1
