// log_parse_entry.cc - reading the prefix of a message log line back.
//
// A program that reads the message log takes each line apart here: the
// time stamp ("07-Mar-2006 14:05:09.31 ", the seconds and the hundredths
// optional) into a calendar record, then the node and process fields as
// slices of the line.  Whether those two fields are there is not written
// in the line: the logging module's current settings say so, so the
// reader must apply the writer's logging options first.
//
// A field runs from the character after the blank that ended the one
// before it to the next blank or tab outside double quotes, or to the end
// of the line; a double quote switches quoting and a backslash takes the
// next character into the field, whatever it is.  The line is read
// strictly within its length: a line that ends inside its time stamp is
// too short, whichever character would have come next.
//
// Interface (vorl/queue/log_parse.h): log_parse_entry.
// Diagnostics: the reason of a refused line in reason_, one of
// "Record too short to contain timestamp", "Invalid day digit",
// "Bad day-month separator", "Invalid month", "Invalid month-year
// separator", "Invalid millenium digit", "Invalid century digit",
// "Invalid decade digit", "Invalid year digit", "Invalid date-time
// separator", "Invalid hour digit", "Invalid hour-minute separator",
// "Invalid minute digit", "Invalid second digit", "Invalid hundredths
// digit", "Invalid timestamp delimiter", "Field missing from record",
// "Field is too long".
#include <string.h>

#include "vorl/queue/log.h"
#include "vorl/queue/log_parse.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t log_parse_field_limit = 8192;  // characters of one field
constexpr int32_t log_parse_shortest = 20;       // a time stamp needs more than 19

constexpr const char *too_short = "Record too short to contain timestamp";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c) { return c - '0'; }

// The line being read: every access goes through at(), which knows the
// length.
struct line_view {
    const char *text;
    int32_t length;
    bool has(int32_t i) const { return i < length; }
    char at(int32_t i) const { return text[i]; }
};

// Two digits at i and i + 1 into *value; the reason when either is
// missing or no digit, null when read.
const char *two_digits(const line_view &l, int32_t i, const char *reason, uint16_t *value) {
    for (int32_t k = i; k < i + 2; ++k) {
        if (!l.has(k)) return too_short;
        if (!is_digit(l.at(k))) return reason;
    }
    *value = static_cast<uint16_t>(digit_value(l.at(i)) * 10 + digit_value(l.at(i + 1)));
    return nullptr;
}

// The day, the first character a digit or a blank (a blank counts as 0).
const char *read_day(const line_view &l, time_vector *tv) {
    const char c0 = l.at(0), c1 = l.at(1);
    if (!(is_digit(c0) || c0 == ' ') || !is_digit(c1)) return "Invalid day digit";
    tv->day = static_cast<uint16_t>((c0 == ' ' ? 0 : digit_value(c0)) * 10 + digit_value(c1));
    return nullptr;
}

// The month's three letters, with case, as log_months has them.
const char *read_month(const line_view &l, time_vector *tv) {
    for (int m = 0; m < 12; ++m)
        if (memcmp(l.text + 3, log_months[m], 3) == 0) {
            tv->month = static_cast<uint16_t>(m + 1);
            return nullptr;
        }
    return "Invalid month";
}

// The year's four digits, each with a reason of its own.
const char *read_year(const line_view &l, time_vector *tv) {
    static constexpr const char *reasons[4] = {"Invalid millenium digit", "Invalid century digit",
                                               "Invalid decade digit", "Invalid year digit"};
    int year = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = l.at(7 + k);
        if (!is_digit(c)) return reasons[k];
        year = year * 10 + digit_value(c);
    }
    tv->year = static_cast<uint16_t>(year);
    return nullptr;
}

// The seconds and hundredths after the minute; *closing receives the
// position of the time stamp's closing blank.
const char *read_seconds(const line_view &l, time_vector *tv, int32_t *closing) {
    if (l.at(17) != ':') {
        tv->second = 61;
        tv->hundredths = 100;
        *closing = 17;
        return nullptr;
    }
    if (const char *r = two_digits(l, 18, "Invalid second digit", &tv->second)) return r;
    if (!l.has(20)) return too_short;
    if (l.at(20) != '.') {
        tv->hundredths = 100;
        *closing = 20;
        return nullptr;
    }
    if (const char *r = two_digits(l, 21, "Invalid hundredths digit", &tv->hundredths)) return r;
    *closing = 23;
    return nullptr;
}

// The whole time stamp; *closing receives the position of its closing
// blank.
const char *read_timestamp(const line_view &l, time_vector *tv, int32_t *closing) {
    if (l.length < log_parse_shortest) return too_short;
    if (const char *r = read_day(l, tv)) return r;
    if (l.at(2) != '-') return "Bad day-month separator";
    if (const char *r = read_month(l, tv)) return r;
    if (l.at(6) != '-') return "Invalid month-year separator";
    if (const char *r = read_year(l, tv)) return r;
    if (l.at(11) != ' ') return "Invalid date-time separator";
    if (const char *r = two_digits(l, 12, "Invalid hour digit", &tv->hour)) return r;
    if (l.at(14) != ':') return "Invalid hour-minute separator";
    if (const char *r = two_digits(l, 15, "Invalid minute digit", &tv->minute)) return r;
    if (const char *r = read_seconds(l, tv, closing)) return r;
    if (!l.has(*closing)) return too_short;
    if (l.at(*closing) != ' ') return "Invalid timestamp delimiter";
    return nullptr;
}

// The field after the blank or tab at *at (or after the line's end, when
// the field before ended there); *at receives the position that ended
// this one.
const char *read_field(const line_view &l, int32_t *at, log_parse_desc *d) {
    const int32_t first = *at + 1;
    d->offset = first;
    d->length = 0;
    if (first >= l.length) return "Field missing from record";
    bool quoted = false;
    int32_t i = first;
    while (i < l.length) {
        const char c = l.at(i);
        if (!quoted && (c == ' ' || c == '\t')) break;
        if (c == '"')
            quoted = !quoted;
        else if (c == '\\' && l.has(i + 1))
            ++i;
        ++i;
        if (i - first > log_parse_field_limit) return "Field is too long";
    }
    d->length = i - first;
    *at = i;
    return nullptr;
}

// The node and process fields, each read only when the settings say the
// writer put it in the line.
const char *read_fields(const line_view &l, int32_t at, log_parse_data *pd) {
    const log_parse_desc absent = {-1, 0};
    if (!log_settings.log_node)
        pd->node = absent;
    else if (const char *r = read_field(l, &at, &pd->node))
        return r;
    if (!log_settings.log_process)
        pd->pid = absent;
    else if (const char *r = read_field(l, &at, &pd->pid))
        return r;
    return nullptr;
}

}  // namespace

int32_t log_parse_entry(const char *entry_ptr, int32_t entry_length_, log_parse_data *parse_data,
                        vstring *reason_) {
    log_parse_data scratch;
    if (parse_data == nullptr) parse_data = &scratch;
    const line_view line{entry_ptr, entry_ptr != nullptr && entry_length_ > 0 ? entry_length_ : 0};
    int32_t closing = 0;
    const char *reason = read_timestamp(line, &parse_data->timestamp, &closing);
    if (reason == nullptr) reason = read_fields(line, closing, parse_data);
    if (reason == nullptr) return 1;
    if (reason_ != nullptr) initstrings(reason_, reason);
    return -1;
}
