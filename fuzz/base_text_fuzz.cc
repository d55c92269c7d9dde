// base_text_fuzz.cc - the small text parsers of the base read from
// arbitrary bytes, each against a plain model of its rules.
//
// The first byte chooses the parser (its low three bits) and gives it a
// few switches (the other bits); the rest is the text:
//   0  day-month-year texts with a clock (os_timestr_to_time_t and the
//      32-bit form, under one of four zones) and month names;
//   1  zone texts (he_decode_timezone) and the binary search of the zone
//      and month tables (he_short_find) over bounds the input chooses;
//   2  inline option text, line after line, in both widths, the whole
//      text fed once or four times over;
//   3  file specifications merged from a file, a default and a related
//      one (os_parse_file);
//   4  delimited elements of short and long texts (catelement,
//      catbigelement, catbigquoteelement);
//   5  multi-precision numbers (multi_getnum), written back and read again;
//   6  digest names (md_cl_get_hash);
//   7  program arguments (os_get_arg, os_find_param, os_find_param_opt).
// Every answer is compared with a model written here from the rules of
// the routine; a difference, a crash, an overrun or a leak ends the run.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_pieces.h"
#include "header/he_dates_internal.h"
#include "vorl/md.h"
#include "vorl/multi.h"
#include "vorl/os/files.h"
#include "vorl/os/program_args.h"
#include "vorl/os/time.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/number.h"
#include "vorl/util/options.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/timezone.h"
#include "../tests/util/option_value.h"

namespace {

using vorl::fuzz::check;
using vorl::fuzz::piece;

// The view points into the vstring's own body, so it is good only while that vstring lives and
// keeps its text. Taking the length field keeps NUL bytes inside the text.
std::string_view text_of(const vstring &s) { return {s.body, static_cast<size_t>(s.length)}; }

// Text past VSTRING_CAPACITY is dropped here, so a model must be given text_of the vstring, or
// text cut the same way, not the raw input.
void set_vstring(vstring *s, std::string_view text) {
    initstring(s, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
}

// ASCII letters only, whatever the C locale says; other bytes come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// ---- 0: day-month-year texts ----

const char *const kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"};

void set_zone(size_t index) {
    // 99 is an index no caller passes (time_texts masks to 0 to 3), so the first call always sets
    // TZ. Later calls with the same zone skip the reload.
    static size_t current = 99;
    if (index == current) return;
    current = index;
    setenv("TZ", kZones[index], 1);
    tzset();
}

// Looks at the first three characters only, ignoring case: "January" and "janx" both give 1, "ja"
// gives -1.
int model_month(std::string_view s) {
    static const char *const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.size() < 3) return -1;
    for (int m = 0; m < 12; ++m)
        if (same_folded(s.substr(0, 3), names[m])) return m + 1;
    return -1;
}

// A run of digits at s[i], saturating far beyond every field's range.
bool model_digits(std::string_view s, size_t &i, long *value) {
    // Without a digit at s[i] both i and *value stay as they were; callers rely on this for fields
    // that may be missing.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    long v = 0;
    // Every digit is consumed even after the value stops growing. 99999999999 ends as 1000000000,
    // which the year test refuses, and v * 10 + 9 still fits a 64-bit long.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min(v * 10 + (s[i] - '0'), 1000000000L);
    *value = v;
    return true;
}

// The model's reading: nullopt for a malformed text, 0 for a year up to
// 1970, else the clock fields to convert.
struct ModelTime {
    // Set for the years 1900 to 1970: the expected time is 0 and tm is not used.
    bool zero = false;
    struct tm tm {};
};

// Reads blanks, day, "-", three month letters, "-", year, blanks and an optional clock. It checks
// the form and each field's range but not the calendar: 31-feb passes here, and mktime later
// carries it into March.
std::optional<ModelTime> model_timestr(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    long day, year;
    if (!model_digits(s, i, &day) || day < 1 || day > 31 || i >= s.size() || s[i] != '-') return std::nullopt;
    // s[i] is known to be "-" here, so i + 1 is at most s.size() and substr cannot throw.
    const int month = model_month(s.substr(i + 1));
    if (month < 0) return std::nullopt;
    // Steps over the dash and exactly three letters. A month written out, as in 1-january-2000,
    // therefore fails at the next dash test.
    i += 4;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (!model_digits(s, i, &year) || year < 1900 || year >= 1000000000L) return std::nullopt;
    ModelTime out;
    // This return comes before the clock is looked at, so 1-jan-1970 followed by anything still
    // reads as 0.
    if (year <= 1970) {
        out.zero = true;
        return out;
    }
    out.tm.tm_mday = static_cast<int>(day);
    out.tm.tm_mon = month - 1;
    out.tm.tm_year = static_cast<int>(year - 1900);
    while (i < s.size() && blank(s[i])) ++i;
    long field[3] = {0, 0, 0};
    // The limits are inclusive: hour 24 and second 60 are accepted and left to mktime to carry
    // over, so 24:00 becomes midnight of the next day.
    const long most[3] = {24, 59, 60};
    if (i < s.size()) {
        bool done = false;
        // Hour and minute. In "12:30:15" each round takes digits and the colon after them, leaving
        // i at the seconds. A colon where digits should be means an empty field of 0, so "::5" is
        // five seconds past midnight.
        for (int k = 0; k < 2 && !done; ++k) {
            if (i < s.size() && s[i] == ':') {
                ++i;
            } else {
                // A colon promises another field: "12:" fails here, since the minute round finds
                // neither a digit nor a colon.
                if (!model_digits(s, i, &field[k]) || field[k] > most[k]) return std::nullopt;
                // Text that ends right after the digits is complete, so "12" and "12:30" are whole
                // clocks. Any other character than a colon after the digits is malformed, a
                // trailing blank included.
                if (i == s.size()) done = true;
                else if (s[i++] != ':') return std::nullopt;
            }
            if (!done && k == 1 && i < s.size() && s[i] == ':') return std::nullopt;
        }
        // The seconds may be missing and what follows them is not looked at: "12:30:" and
        // "12:30:15 xyz" are both accepted, but "12:30:61" is not.
        if (!done && model_digits(s, i, &field[2]) && field[2] > most[2]) return std::nullopt;
    }
    out.tm.tm_hour = static_cast<int>(field[0]);
    out.tm.tm_min = static_cast<int>(field[1]);
    out.tm.tm_sec = static_cast<int>(field[2]);
    return out;
}

// The caller has already shifted the parser bits out of how, so its low two bits are the zone.
void time_texts(uint8_t how, const uint8_t *data, size_t size) {
    set_zone(how & 3);
    const uint8_t *at = data, *end = data + size;
    size_t n;
    const uint8_t *p = piece(at, end, &n);
    const std::string text(reinterpret_cast<const char *>(p), n);

    // A value neither outcome is likely to leave, so that a failure which forgets to store 0 is
    // noticed.
    time_t t = 12345;
    const int32_t r = os_timestr_to_time_t(text.c_str(), &t);
    check(r == 0 || r == -1);
    const std::optional<ModelTime> model = model_timestr(text);
    // Success is expected for a well-formed text, except where mktime itself answers -1. The
    // fields are copied first because mktime normalises the struct it is given.
    check((r == 0) == (model.has_value() && (model->zero || [&] {
                           struct tm tm = model->tm;
                           tm.tm_isdst = -1;
                           return mktime(&tm) != static_cast<time_t>(-1);
                       }())));
    if (r == 0) {
        time_t expected = 0;
        if (!model->zero) {
            struct tm tm = model->tm;
            // -1 makes mktime work out from the zone rules whether summer time applies.
            tm.tm_isdst = -1;
            expected = mktime(&tm);
        }
        check(t == expected);
    } else {
        check(t == 0);
    }
    os_system_time t32 = 7;
    const int32_t r32 = os_timestr_to_time(text.c_str(), &t32);
    // The 32-bit form must fail, and store 0, for a time the wide form can give but 32 bits cannot
    // hold, such as 1-jan-2200.
    const bool fits = r == 0 && t >= 0 && t <= static_cast<time_t>(UINT32_MAX);
    check((r32 == 0) == fits);
    check(t32 == (fits ? static_cast<os_system_time>(t) : 0));
    // A null result pointer and a null text must both be refused with -1.
    check(os_timestr_to_time(text.c_str(), nullptr) == -1 && os_timestr_to_time_t(nullptr, &t) == -1);

    // Tries the month reader at offsets 0, 1, 3, 7, 11 and so on, which also covers tails shorter
    // than three characters.
    for (size_t k = 0; k < text.size(); k += 1 + (k & 3))
        check(os_get_month(text.c_str() + k) == model_month(std::string_view(text).substr(k)));
}

// ---- 1: zone texts ----

int32_t table_minutes(int32_t v) {
    // The table value is hours and minutes written as one signed decimal number: -330 gives 3 * 60
    // + 30 = 210, returned as -210.
    const int32_t a = v < 0 ? -v : v;
    const int32_t m = a / 100 * 60 + a % 100;
    return v < 0 ? -m : m;
}

// The binary search of a sorted table against a walk through it, over the
// whole table and over a part of it the input chooses; the index of the
// entry found, or -1.
int search_table(const he_short_text *table, int count, const vstring &text, uint8_t how, uint8_t span) {
    const std::string_view name = text_of(text);
    // A zero-based index, while he_short_find takes one-based, inclusive bounds; the comparisons
    // below add 1 for this.
    int found = -1;
    for (int i = 0; i < count; ++i)
        if (same_folded(name, std::string_view(table[i].body, table[i].length))) found = i;
    // The library's search returns the entry's offset field, not its position, so the model looks
    // that field up.
    const int32_t whole = he_short_find(&text, 1, count, table);
    check(whole == (found < 0 ? HE_SHORT_NOT_FOUND : table[found].offset));
    // A part of the table: found only when the name lies inside it.
    const int32_t l1 = 1 + (how >> 3) % count;
    // l1 plus something from 0 to 39, cut at count: the range is never empty and never leaves the
    // table.
    const int32_t u1 = std::min<int32_t>(count, l1 + span % 40);
    const int32_t part = he_short_find(&text, l1, u1, table);
    // With the name at index 4, its position is 5: bounds 3 to 8 must find it, bounds 6 to 8 must
    // not.
    const bool inside = found >= 0 && found + 1 >= l1 && found + 1 <= u1;
    check(part == (inside ? table[found].offset : HE_SHORT_NOT_FOUND));
    return found;
}

void zone_texts(uint8_t how, const uint8_t *data, size_t size) {
    vstring zone, cleaned;
    set_vstring(&zone, std::string_view(reinterpret_cast<const char *>(data), size));
    // The text he_decode_timezone should work on: comments taken out first, then blanks
    // compressed, since removing a comment can leave blanks side by side.
    compress_comments(&zone, &cleaned);
    compress_blanks(&cleaned, &cleaned);
    // Preset to a non-zero value so that the 0 a failure has to store can be told from no store at
    // all.
    int32_t minutes = 99;
    const bool ok = he_decode_timezone(&zone, &minutes) != FALSE;
    check(text_of(zone) == text_of(cleaned));  // cleaned in place
    if (!ok) check(minutes == 0);
    // -819 to 879: the bounds leave room for a two-digit minute part up to 99, not just 59.
    check(minutes >= -(12 * 60 + 99) && minutes <= 13 * 60 + 99);

    // The zone table searched entry by entry.
    const int found = search_table(he_tzone_text_labels, HE_TZONE_TEXT_COUNT, cleaned, how, size ? data[size - 1] : 0);
    // A name in the table must decode, and to the table's own minutes. Other texts, numeric zones
    // among them, are held to the range check above.
    if (found >= 0) check(ok && minutes == table_minutes(he_tzone_text_labels[found].offset));
    // The month names of dates, in the same kind of table.
    search_table(vorl::header::he_month_text_labels, vorl::header::kMonthLabelCount, zone, how, size ? data[0] : 0);
}

// ---- 2: inline option text ----

struct ModelOption {
    std::string name, value;
};

// Feeds on one character at a time and keeps its state between lines, so a quote, comment,
// backslash or value left open at the end of one line goes on in the next. "a=b;c" gives the
// option a with value b, then c with an empty value.
class InlineModel {
public:
    void feed(std::string_view line) {
        for (char c : line) step(c);
    }
    // In order of first appearance, the order the library's list is compared in.
    std::vector<ModelOption> options;

private:
    void add(char c) {
        // An option comes into being with its first kept character, so ";;" or a lone "=" makes
        // none, while "=x" makes one with an empty name and the value x.
        if (current_ < 0) {
            options.push_back({});
            current_ = static_cast<int>(options.size()) - 1;
        }
        ModelOption &o = options[static_cast<size_t>(current_)];
        if (!in_value_) {
            // A name keeps its first 80 characters and drops the rest without an error; a value
            // has no limit here.
            if (o.name.size() < 80) o.name += c;
        } else {
            o.value += c;
        }
    }
    void step(char c) {
        // The character after a backslash is taken as it is, even ";" or a quote. Inside a comment
        // it is dropped without touching the depth, so "(a\)b)" is one comment.
        if (literal_) {
            literal_ = false;
            if (depth_ == 0) add(c);
            return;
        }
        // Tested before quotes and comments because a backslash works in both.
        if (c == '\\') {
            literal_ = true;
            return;
        }
        // Between quotes, blanks, ";" and "(" are ordinary; a quote ends the section and is not
        // kept.
        if (quoted_) {
            if (c == '"') quoted_ = false;
            else add(c);
            return;
        }
        // Comments nest: "(a(b)c)" takes the depth to 2 and back to 0. A quote in here has no
        // meaning.
        if (depth_ > 0) {
            if (c == '(') ++depth_;
            if (c == ')') --depth_;
            return;
        }
        switch (c) {
        case '"': quoted_ = true; return;
        case '(': depth_ = 1; return;
        // Ends the option without starting another; the next kept character does that, through
        // add.
        case ';': in_value_ = false, current_ = -1; return;
        case '=':
            // The first "=" switches from name to value and later ones belong to the value:
            // "a=b=c" has the value "b=c".
            if (!in_value_) in_value_ = true;
            else add(c);
            return;
        // Dropped when not quoted or escaped, so "a b=c d" reads as the name "ab" and the value
        // "cd".
        case '\t': case ' ': case ')': case ',': case ':': case '<': case '>': return;
        default: add(c);
        }
    }
    // quoted_ and a depth_ above 0 never hold together, as each is entered only while the other is
    // off.
    bool literal_ = false, quoted_ = false, in_value_ = false;
    // current_ is an index and not a pointer, because options may move its elements when it grows;
    // -1 means no option is open.
    int depth_ = 0, current_ = -1;
};

void inline_options(uint8_t how, const uint8_t *data, size_t size) {
    const bool big = how & 8;
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    option *list = nullptr;
    vstring_option_state state;
    std::memset(&state, 0x5a, sizeof state);  // the first call must reset it
    InlineModel model;
    bool first = true;
    auto feed = [&](std::string_view line) {
        // Cut before both readers get it, so that library and model see the same characters.
        line = line.substr(0, big ? BIGVSTRING_CAPACITY : VSTRING_CAPACITY);
        if (big) {
            static bigvstring text;
            biginitstring(&text, line.data(), static_cast<int32_t>(line.size()));
            bigvstring_options(&text, first ? TRUE : FALSE, &list, &state);
        } else {
            vstring text;
            set_vstring(&text, line);
            vstring_options(&text, first ? TRUE : FALSE, &list, &state);
        }
        model.feed(line);
        // From here on the library must carry its state over from line to line as the model does;
        // another TRUE would start it afresh.
        first = false;
    };
    // Fed four times over, the values outgrow a storage node.
    const int rounds = (how & 16) ? 4 : 1;
    // The state is not reset between rounds. "a=b" fed four times is a single option a with the
    // value "ba=ba=ba=b", since every later round lands in the open value.
    for (int round = 0; round < rounds; ++round) {
        // With <= an empty input, or one ending in a line feed, still feeds a final empty line.
        // The loop ends because start then becomes in.size() + 1.
        for (size_t start = 0; start <= in.size();) {
            size_t end = in.find('\n', start);
            if (end == std::string_view::npos) end = in.size();
            feed(in.substr(start, end - start));
            start = end + 1;
        }
    }
    size_t k = 0;
    for (const option *o = list; o != nullptr; o = o->link, ++k) {
        // Must come before the indexing below, as the library may have made more options than the
        // model.
        check(k < model.options.size());
        check(o->groupname == FALSE && o->optpart == -1);
        check(std::string_view(o->optname.body, static_cast<size_t>(o->optname.length)) == model.options[k].name);
        check(vorl::test::value_of(o) == model.options[k].value);
    }
    // Catches the opposite case, options the library left out.
    check(k == model.options.size());
    if (list != nullptr) {
        vstring name, value;
        set_vstring(&name, model.options[0].name);
        // The lookup is given a pointer of its own, so whatever it does to head, list still leads
        // to the first node for dispose_options.
        option *head = list;
        get_option_string(&head, &name, &value);
    }
    dispose_options(&list);
}

// ---- 3: file specifications ----

bool has_backslash(const vstring &s) { return text_of(s).find('\\') != std::string_view::npos; }

struct Parts {
    std::string dir, name, type;
};

// Directory (to the last slash), name (to the last dot) and type, with
// backslashes read as slashes.
Parts parts_of(std::string text) {
    // Done before the cuts, so a backslash counts as a directory separator in all of them.
    std::replace(text.begin(), text.end(), '\\', '/');
    const size_t slash = text.rfind('/');
    const size_t file = slash == std::string::npos ? 0 : slash + 1;
    // The last dot of the whole text, which may lie in the directory: "a.b/c" has the name "c" and
    // no type, "a/b.c.d" the name "b.c" and the type ".d".
    const size_t dot = text.rfind('.');
    Parts p;
    p.dir = text.substr(0, file);
    if (dot == std::string::npos || dot < file) {
        p.name = text.substr(file);
    } else {
        p.name = text.substr(file, dot - file);
        // The dot stays with the type. A text ending in a dot therefore has the non-empty type
        // ".", which keeps the default's type from being used.
        p.type = text.substr(dot);
    }
    return p;
}

// "." components go; ".." goes with the component before it unless that
// one is the root, the first of a relative directory, or another "..".
std::string folded(const std::string &dir) {
    // Takes a directory ending in "/" or an empty one, as components are stored when their slash
    // is met. "/a/../b/" gives "/b/"; the relative "a/../b/" stays as it is, because its first
    // component may not be removed; "a/b/../" gives "a/".
    const bool absolute = !dir.empty() && dir[0] == '/';
    std::vector<std::string> kept;
    std::string component;
    for (size_t i = absolute ? 1 : 0; i < dir.size(); ++i) {
        if (dir[i] != '/') {
            component += dir[i];
            continue;
        }
        // An empty component from a double slash counts as one: it is kept, and a following ".."
        // can remove it.
        if (component == ".." && !kept.empty() && kept.back() != ".." && (absolute || kept.size() >= 2))
            kept.pop_back();
        else if (component != ".")
            kept.push_back(component);
        component.clear();
    }
    std::string out = absolute ? "/" : "";
    for (const std::string &k : kept) out += k + "/";
    return out;
}

// Returns a reference to one of its arguments, so a caller passing a temporary has to copy the
// result within the same expression.
const std::string &first_of(const std::string &a, const std::string &b, const std::string &c) {
    return !a.empty() ? a : !b.empty() ? b : c;
}

void file_specs(uint8_t how, const uint8_t *data, size_t size) {
    const uint8_t *at = data, *end = data + size;
    vstring given[3];
    for (vstring &s : given) {
        size_t n;
        const uint8_t *p = piece(at, end, &n);
        set_vstring(&s, std::string_view(reinterpret_cast<const char *>(p), n));
    }
    const boolean ofp = (how & 8) ? TRUE : FALSE;
    // The parts are taken before os_parse_file runs, since that call turns the backslashes in the
    // given texts into slashes, as checked below.
    const Parts file = parts_of(std::string(text_of(given[0])));
    const Parts fallback = (how & 16) ? Parts{} : parts_of(std::string(text_of(given[1])));
    const Parts related = (how & 32) ? Parts{} : parts_of(std::string(text_of(given[2])));
    // A relative directory is put after the related one and the default's is ignored: "b/x" with
    // the related "/a/y.t" and no default gives "/a/b/x.t". The default's directory counts only
    // where the file has none.
    std::string dir = file.dir.empty() ? first_of(fallback.dir, related.dir, std::string())
                      : file.dir[0] == '/' ? file.dir
                                           : related.dir + file.dir;
    // The working directory goes in front before folding, so that ".." in the text can climb out
    // of it. With ofp set a relative result stays relative.
    if (!ofp && (dir.empty() || dir[0] != '/')) {
        char cwd[4096];
        std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
        if (here.empty() || here.back() != '/') here += '/';
        dir = here + dir;
    }
    std::string want = folded(dir) + first_of(file.name, fallback.name, related.name) +
                       first_of(file.type, fallback.type, related.type);
    if (want.size() > VSTRING_CAPACITY) want.resize(VSTRING_CAPACITY);
    vstring result;
    const bool ok = os_parse_file(&given[0], (how & 16) ? nullptr : &given[1], (how & 32) ? nullptr : &given[2], ofp,
                                  &result) != FALSE;
    check(ok == (result.length > 0) && result.length <= VSTRING_CAPACITY);
    // The texts that were passed must have been rewritten in place; one replaced by a null pointer
    // keeps what it had.
    check(!has_backslash(given[0]) && ((how & 16) || !has_backslash(given[1])) && ((how & 32) || !has_backslash(given[2])));
    check(text_of(result) == want);
    if (result.length == VSTRING_CAPACITY) return;  // cut: not a whole specification
    const std::string_view r = text_of(result);
    const std::string_view rdir = r.substr(0, r.rfind('/') == std::string_view::npos ? 0 : r.rfind('/') + 1);
    check(rdir.find("/./") == std::string_view::npos && rdir.substr(0, 2) != "./");
    if (!ofp) check(r.empty() || r[0] == '/');
    // A complete specification completes to itself.
    vstring again = result, twice;
    // again is a copy because the call may write to its first argument, while r still looks into
    // result. With ofp set, no working directory can hide a difference.
    check((os_parse_file(&again, nullptr, nullptr, TRUE, &twice) != FALSE) == ok);
    check(text_of(twice) == r);
}

// ---- 4: delimited elements ----

std::vector<std::string_view> split(std::string_view s, char d) {
    // n delimiters always make n + 1 elements, empty ones included: "a,,b" gives "a", "" and "b",
    // and an empty text gives one empty element. The views point into s.
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t at = s.find(d, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// The elements of text with delimiters inside double-quoted sections
// ordinary, as read forward: a quote opens a section, inside which a
// backslash makes the next character ordinary and a quote closes it.
std::vector<std::string_view> split_quoted_forward(std::string_view s, char d) {
    // The quotes stay part of the element: a,"b,c",d has three. An unclosed quote takes in all the
    // rest. The quote test comes before the delimiter test, so a quote as delimiter never splits.
    std::vector<std::string_view> parts;
    bool quoted = false, escape = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == d) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

// The same read backward, last element first: a quote enters a section,
// and a quote inside one ends it unless the character before it is a
// backslash.
std::vector<std::string_view> split_quoted_backward(std::string_view s, char d) {
    // Kept apart from the forward reading because the two can differ: "a,b with its quote never
    // closed is one element read forward, but two read backward, where the comma comes before the
    // quote is met.
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t end = s.size();
    // Compares before it decrements, so the unsigned index visits 0 and then stops.
    for (size_t i = s.size(); i-- > 0;) {
        const char c = s[i];
        if (quoted) {
            if (c == '"' && !(i > 0 && s[i - 1] == '\\')) quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == d) {
            parts.push_back(s.substr(i + 1, end - i - 1));
            end = i;
        }
    }
    // The piece left at the start of the text goes in last, so the result runs from the last
    // element to the first.
    parts.push_back(s.substr(0, end));
    return parts;
}

// The output of an append to a vstring that already holds prefix.
std::string appended(const std::string &prefix, std::string_view text) {
    // The prefix may not be longer than VSTRING_CAPACITY, or the subtraction would wrap; elements
    // builds it shorter than that.
    return prefix + std::string(text.substr(0, VSTRING_CAPACITY - prefix.size()));
}

void elements(uint8_t how, const uint8_t *data, size_t size) {
    // Six leading bytes: the delimiter, four for the number (three of them also place the cuts of
    // the long text) and one for the prefix length.
    if (size < 6) return;
    const char delimiter = static_cast<char>(data[0]);
    // One signed byte keeps the number near the element counts of short texts; the switch below
    // allows all 32 bits, extreme values included.
    int32_t number = static_cast<int8_t>(data[1]);
    if (how & 8) number = static_cast<int32_t>(static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                                               static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24);
    // Multiples of 8 give long prefixes that leave little room for the element, such as 200; other
    // values give 1 to 7 letters, so 9 gives one.
    const std::string prefix(data[5] % 8 == 0 ? data[5] % VSTRING_CAPACITY : data[5] % 8, 'p');
    const std::string_view text(reinterpret_cast<const char *>(data) + 6, size - 6);
    // Short text: element e and k more joined, or counted from the end.
    const std::string_view shortt = text.substr(0, VSTRING_CAPACITY);
    const std::vector<std::string_view> sparts = split(shortt, delimiter);
    vstring in, out;
    set_vstring(&in, shortt);
    set_vstring(&out, prefix);
    std::optional<std::string> want;
    if (number >= 0) {
        // The low byte is the first element and the bits above it say how many more to join. 258
        // is 1 * 256 + 2, elements 2 and 3, so "a,b,c,d" gives "c,d" with the delimiter between
        // them.
        const size_t e = static_cast<size_t>(number & 255), k = static_cast<size_t>(number >> 8);
        if (e < sparts.size()) {
            // k is capped before the addition, and a run past the end stops at the last element
            // instead of failing.
            const size_t last = std::min(sparts.size() - 1, e + std::min<size_t>(k, sparts.size()));
            const size_t from = static_cast<size_t>(sparts[e].data() - shortt.data());
            const size_t to = static_cast<size_t>(sparts[last].data() - shortt.data()) + sparts[last].size();
            want = shortt.substr(from, to - from);
        }
    } else if (-static_cast<int64_t>(number) <= static_cast<int64_t>(sparts.size())) {
        // -1 is the last element. The test before it widens the number to 64 bits, because the
        // lowest 32-bit value has no 32-bit negative.
        want = sparts[static_cast<size_t>(static_cast<int64_t>(sparts.size()) + number)];
    }
    check((catelement(&out, number, delimiter, &in) != FALSE) == want.has_value());
    // A failed call has to leave the prefix as it was.
    check(text_of(out) == (want ? appended(prefix, *want) : prefix));

    // Long text: a bigvstring and up to three chain nodes, cut where the
    // input says.
    static bigvstring head;
    static bigvstringl nodes[3];
    // The + 1 lets the cut fall anywhere from an empty head to one holding the whole text.
    const size_t cut = text.size() > 0 ? data[2] % (text.size() + 1) : 0;
    biginitstring(&head, text.data(), static_cast<int32_t>(cut));
    const bigvstringl *chain = nullptr;
    size_t from = cut;
    const int pieces = (how >> 4) & 3;
    for (int i = 0; i < pieces; ++i) {
        // The last node takes all that is left; the ones before it take up to 765 bytes, possibly
        // none, so a delimiter, quote or backslash can fall on either side of a node border.
        const size_t len = i + 1 == pieces ? text.size() - from : std::min(text.size() - from, size_t(data[3 + i]) * 3);
        biginitstring(&nodes[i].val, text.data() + from, static_cast<int32_t>(len));
        // The nodes are static, so a link left by an earlier input has to be cleared.
        nodes[i].link = nullptr;
        if (i > 0) nodes[i - 1].link = &nodes[i];
        from += len;
    }
    if (pieces > 0) chain = &nodes[0];
    // With no chain nodes the text after the cut is in nobody's hands, so the model leaves it out
    // as well.
    const std::string_view whole = text.substr(0, from);  // what the long text holds
    const std::vector<std::string_view> wparts = split(whole, delimiter);
    // Here the number is a plain index, without the packed count catelement reads from it.
    std::optional<std::string_view> wanted;
    if (number >= 0 && static_cast<int64_t>(number) < static_cast<int64_t>(wparts.size()))
        wanted = wparts[static_cast<size_t>(number)];
    else if (number < 0 && -static_cast<int64_t>(number) <= static_cast<int64_t>(wparts.size()))
        wanted = wparts[static_cast<size_t>(static_cast<int64_t>(wparts.size()) + number)];
    set_vstring(&out, prefix);
    check((catbigelement(&out, number, delimiter, &head, chain) != FALSE) == wanted.has_value());
    check(text_of(out) == (wanted ? appended(prefix, *wanted) : prefix));

    const std::vector<std::string_view> qparts =
        number >= 0 ? split_quoted_forward(whole, delimiter) : split_quoted_backward(whole, delimiter);
    // The backward list already starts at the end, so -1 is index 0 and -2 index 1, unlike the
    // plain split above.
    std::optional<std::string_view> qwanted;
    if (number >= 0 && static_cast<int64_t>(number) < static_cast<int64_t>(qparts.size()))
        qwanted = qparts[static_cast<size_t>(number)];
    else if (number < 0 && -static_cast<int64_t>(number) <= static_cast<int64_t>(qparts.size()))
        qwanted = qparts[static_cast<size_t>(-static_cast<int64_t>(number) - 1)];
    vstring quoted;
    set_vstring(&quoted, prefix);
    check((catbigquoteelement(&quoted, number, delimiter, &head, chain) != FALSE) == qwanted.has_value());
    check(text_of(quoted) == (qwanted ? appended(prefix, *qwanted) : prefix));
    // Even an empty text has one element, so the first and the last must always be found.
    if (number == 0 || number == -1) check(qwanted.has_value());
}

// ---- 5: multi-precision numbers ----

using u128 = unsigned __int128;

struct ModelNumber {
    bool ok;
    // The one-based position after the call, or -1 where the model does not say and the caller
    // skips the comparison.
    int32_t ptr;
    bool stored;  // val receives the value
    u128 value;
};

int digit_of(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Above every base up to 36, so such a character is never taken for a digit.
    return 99;
}

ModelNumber model_getnum(std::string_view s, int32_t ptr, int digits, const charset &terms) {
    const int32_t len = static_cast<int32_t>(s.size());
    // Positions count from 1, and a start below 1 is read as 1.
    int32_t pos = std::max(ptr, 1);
    while (pos <= len && (s[static_cast<size_t>(pos - 1)] == ' ' || s[static_cast<size_t>(pos - 1)] == '\t')) ++pos;
    if (pos > len) return {false, -1, false, 0};
    // Needs digits of at most 3: the shift stays below 128 bits, and a value under 2^96 times base
    // 36 still fits.
    const u128 limit = u128(1) << (32 * digits);
    u128 value = 0, base = 10;
    for (;;) {
        const bool exhausted = pos > len;
        // The end of the text acts like a blank that ends the number, without a character to step
        // over.
        const unsigned char c = exhausted ? ' ' : static_cast<unsigned char>(s[static_cast<size_t>(pos - 1)]);
        pos = exhausted ? len + 1 : pos + 1;
        // Skipped wherever it stands, so "1_000" is 1000.
        if (c == '_') continue;
        const int d = digit_of(c);
        if (static_cast<u128>(d) < base) {
            value = value * base + static_cast<u128>(d);
            // Fails at the digit that overflows, with the position just behind it and nothing
            // stored.
            if (value >= limit) return {false, pos, false, 0};
            continue;
        }
        // What was read so far becomes the radix and the value starts again: "16%ff" gives base
        // 16, then 15 * 16 + 15 = 255.
        if (c == '%' && !exhausted) {
            if (value < 2 || value > 36) return {false, pos, false, 0};
            base = value;
            value = 0;
            continue;
        }
        // One bit per character in 32-bit words: a comma, code 44, is bit 12 of word 1.
        const bool term = (c >> 5) < terms.count && ((terms.bits[c >> 5] >> (c & 31)) & 1u);
        // A number stopped by a character outside terms is stored but reported as a failure: "12x"
        // leaves 12, with the position behind the x.
        return {exhausted || term, pos, true, value};
    }
}

u128 value_of(const MULTI_DIGIT *v, int digits) {
    u128 x = 0;
    // Element 0 is the least significant, so the digits are gathered from the top down.
    for (int i = digits - 1; i >= 0; --i) x = x << 32 | v[i];
    return x;
}

void numbers(uint8_t how, const uint8_t *data, size_t size) {
    if (size < 3) return;
    // The switch allows up to 16 digits. Above 3 the model cannot follow, and only the writing and
    // reading back is checked.
    const int digits = (how & 8) ? 1 + data[0] % 16 : 1 + data[0] % 3;
    charset terms{8, {}};
    for (size_t i = 0; i < std::min<size_t>(size - 2, data[1] % 4); ++i)
        terms.bits[data[2 + i] >> 5] |= 1u << (data[2 + i] & 31);
    // Must match the loop above, so that the text begins right after the terminator bytes used.
    const size_t skip = 2 + std::min<size_t>(size - 2, data[1] % 4);
    const std::string_view text(reinterpret_cast<const char *>(data) + skip, size - skip);
    vstring line;
    set_vstring(&line, text);
    // From -2 to 13, which covers starts before the text, within it and past a short one.
    int32_t ptr = static_cast<int32_t>(how >> 4) - 2;
    MULTI_DIGIT val[16];
    // A known pattern, so that a call which should store nothing can be seen to have left val
    // alone.
    std::memset(val, 0xa5, sizeof val);
    const int32_t ptr_before = ptr;
    const bool ok = multi_getnum(&line, &ptr, val, digits, &terms) != FALSE;
    if (digits <= 3) {
        const ModelNumber m = model_getnum(text_of(line), ptr_before, digits, terms);
        check(ok == m.ok);
        if (m.ptr >= 0) check(ptr == m.ptr);
        if (m.stored) check(value_of(val, digits) == m.value);
        else check(val[0] == 0xa5a5a5a5u);
    }
    if (!ok) return;
    // Written in a base and read back in the radix form: the same number.
    const int32_t base = 2 + data[0] % 35;
    vstring written;
    written.length = 0;
    // The radix itself is written in decimal, as the reader starts in base 10 before it meets the
    // "%".
    catinteger(&written, base, 10, 0);
    catchar(&written, '%');
    multi_catinteger(&written, val, digits, base);
    // A full vstring may have lost digits, so it cannot be expected to read back the same.
    if (written.length >= VSTRING_CAPACITY) return;
    MULTI_DIGIT back[16];
    int32_t p2 = 1;
    // No terminators are needed, because the number ends with the text; the position must then be
    // one past the end.
    check(multi_getnum(&written, &p2, back, digits, nullptr) != FALSE);
    check(std::memcmp(back, val, sizeof(MULTI_DIGIT) * static_cast<size_t>(digits)) == 0);
    check(p2 == written.length + 1);
}

// ---- 6: digest names ----

md_algorithms model_hash(const std::string &name) {
    if (name.empty() || name[0] != '.') return mdnone;  // no command line is parsed here
    std::string v;
    for (char c : name.substr(1, VSTRING_CAPACITY)) v += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // Blanks compressed: no word holds one, so only the outer ones may go.
    const size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    // No accepted word is longer than five characters.
    if (v.empty() || v.size() > 5) return mdnone;
    if (v == "MD2") return md2;
    if (v == "MD4") return md4;
    if (v == "MD5") return md5;
    struct {
        const char *word;
        // The fewest letters that select the word: "S" is enough for SHA1, but "MD1" fits both
        // MD128 and MD160, so these need four.
        size_t minimum;
        md_algorithms algorithm;
    } const words[] = {{"SHA1", 1, sha}, {"HAVAL", 1, haval}, {"MD128", 4, rmd128}, {"MD160", 4, rmd160}, {"TIGER", 1, tiger}};
    for (const auto &w : words)
        if (v.size() >= w.minimum && v.size() <= strlen(w.word) && std::string_view(w.word).substr(0, v.size()) == v)
            return w.algorithm;
    return mdnone;
}

void digest_names(uint8_t how, const uint8_t *data, size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    // The library sees a C string that ends at the first NUL, so the model is given the same cut.
    name = name.substr(0, name.find('\0'));
    // Without a leading dot the model answers mdnone at once; the switch steers more inputs to the
    // word table.
    if ((how & 8) && !name.empty()) name[0] = '.';
    check(md_cl_get_hash(name.c_str()) == model_hash(name));
}

// ---- 7: program arguments ----

struct Match {
    bool ok;
    std::optional<std::string> value;  // nullopt: a bare match
};

// The argument must be the prompt itself or the prompt, "=" and a value. For "-x", "-x=5" gives
// "5", "-x=" an empty value, "-x" no value, and "-xy" does not match. An empty prompt matches
// nothing.
Match model_match(std::string_view a, std::string_view prompt) {
    if (prompt.empty() || a.size() < prompt.size() || !same_folded(a.substr(0, prompt.size()), prompt)) return {false, {}};
    if (a.size() == prompt.size()) return {true, {}};
    if (a[prompt.size()] != '=') return {false, {}};
    return {true, std::string(a.substr(prompt.size() + 1))};
}

// Lowering through the library's case table and through ASCII differ for
// 8-bit letters; the model is only asked about ASCII prompts.
bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

void program_args(uint8_t how, const uint8_t *data, size_t size) {
    (void)how;
    const uint8_t *at = data, *end = data + size;
    std::vector<std::string> args;
    while (at < end && args.size() < 40) {
        size_t n;
        const uint8_t *p = piece(at, end, &n);
        args.emplace_back(reinterpret_cast<const char *>(p), n);
    }
    if (args.empty()) args.emplace_back("prog");
    // The last argument doubles as the prompt, so it often finds itself among the arguments.
    std::string prompt_text = args.back().substr(0, SHORTVSTRING_CAPACITY);
    std::vector<const char *> argv;
    // The pointers lead into the strings of args, so args may not change from here on.
    for (const std::string &a : args) argv.push_back(a.c_str());
    check(os_set_program_args(static_cast<int32_t>(argv.size()), argv.data()) != FALSE);
    std::vector<std::string> seen;  // as the library reads them: up to NUL, 252 characters
    for (const std::string &a : args) seen.push_back(a.substr(0, VSTRING_CAPACITY));
    const int32_t n = static_cast<int32_t>(seen.size());
    auto is_option = [](const std::string &a) { return !a.empty() && a[0] == '-'; };
    shortvstring prompt;
    prompt.length = static_cast<int32_t>(prompt_text.size());
    std::memcpy(prompt.body, prompt_text.data(), prompt_text.size());
    prompt.body[prompt.length] = '\0';
    const bool askable = ascii(prompt_text);

    // Runs past both ends on purpose: -1 and everything from n on must be refused.
    for (int32_t pos = -1; pos <= n + 1; ++pos) {
        vstring arg;
        initstrings(&arg, "unchanged");
        // An empty prompt asks for the argument by position alone; position 0, the program's name,
        // is not handed out.
        shortvstring empty;
        empty.length = 0;
        const bool ok = os_get_arg(&arg, &empty, pos) != FALSE;
        check(ok == (pos >= 1 && pos < n));
        check(text_of(arg) == (ok ? std::string_view(seen[static_cast<size_t>(pos)]) : "unchanged"));

        // The pos-th positional parameter (pos 0: the first argument when an option).
        vstring param;
        initstrings(&param, "unchanged");
        std::optional<std::string> want;
        // For "prog -a x -b y", position 0 is "-a", 1 is "x" and 2 is "y".
        if (pos == 0 && n >= 2 && is_option(seen[1])) want = seen[1];
        for (int32_t i = 1, count = 0; pos > 0 && i < n; ++i)
            if (!is_option(seen[static_cast<size_t>(i)]) && ++count == pos) {
                want = seen[static_cast<size_t>(i)];
                break;
            }
        check((os_find_param(pos, &param) != FALSE) == want.has_value());
        check(text_of(param) == (want ? std::string_view(*want) : "unchanged"));

        if (!askable) continue;
        // The option among those between the (pos - 1)-th and pos-th parameters.
        vstring value;
        initstrings(&value, "unchanged");
        // In the same example, position 1 searches "-a", position 2 searches "-b", and position 0
        // searches the options wherever they stand. The first match wins.
        Match found{false, {}};
        for (int32_t i = 1, count = 0; pos >= 0 && i < n; ++i) {
            const std::string &a = seen[static_cast<size_t>(i)];
            if (!is_option(a)) {
                // Reaching the pos-th parameter closes the stretch to be searched.
                if (pos != 0 && ++count >= pos) break;
                continue;
            }
            if (pos != 0 && count != pos - 1) continue;
            if (Match m = model_match(a, prompt_text); m.ok) {
                found = m;
                break;
            }
        }
        check((os_find_param_opt(pos, &value, &prompt) != FALSE) == found.ok);
        // A bare match succeeds but has no value to give, so the preset text must still be there.
        check(text_of(value) == (found.ok && found.value ? std::string_view(*found.value) : "unchanged"));
    }
    if (askable) {
        Match first{false, {}};
        // With a prompt and position 0 all arguments are searched, not just those starting with
        // "-".
        for (int32_t i = 1; i < n && !first.ok; ++i) first = model_match(seen[static_cast<size_t>(i)], prompt_text);
        vstring arg;
        initstrings(&arg, "unchanged");
        check((os_get_arg(&arg, &prompt, 0) != FALSE) == first.ok);
        check(text_of(arg) == (first.ok && first.value ? std::string_view(*first.value) : "unchanged"));
    }
}

}  // namespace

// Takes the first byte off before handing on the rest. time_texts gets the switches shifted down;
// the other readers get the whole byte and test it from bit 3 upward.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t how = data[0];
    ++data, --size;
    switch (how & 7) {
    case 0: time_texts(how >> 3, data, size); break;
    case 1: zone_texts(how, data, size); break;
    case 2: inline_options(how, data, size); break;
    case 3: file_specs(how, data, size); break;
    case 4: elements(how, data, size); break;
    case 5: numbers(how, data, size); break;
    case 6: digest_names(how, data, size); break;
    case 7: program_args(how, data, size); break;
    }
    return 0;
}
