// timezone.cc - zone texts into minutes, short keyword tables, Julian days.
//
// Interface (vorl/util/timezone.h): he_tzone_text_labels, he_short_find,
// he_decode_timezone, util_julday, util_juldate.
//
// The zone table is one constexpr table whose order is checked when the
// library is compiled.  Three daylight-saving names carry their usual
// offsets: CED (central European daylight) +0200, EEST (eastern European
// summer) +0300, WET-DST (western European summer) +0100.  The table holds
// no name EETDST: it would be the summer name of EET, and no entry of the
// table spells it.
//
// The Julian-day arithmetic is done in 64 bits, so no input overflows; a
// date whose year does not fit the 16-bit field of the calendar record
// keeps its low 16 bits there.
//
// Diagnostics: none.
#include "vorl/util/timezone.h"

#include <cmath>
#include <cstdint>

#include "vorl/util/scan.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace {

constexpr he_short_text E(const char *name, int16_t value) {
    he_short_text entry{value, 0, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
    while (name[entry.length] != '\0') {
        entry.body[entry.length] = name[entry.length];
        ++entry.length;
    }
    return entry;
}

}  // namespace

constexpr he_short_text he_tzone_text_labels[HE_TZONE_TEXT_COUNT] = {
    E("A", -100), E("ACDT", 1030), E("ACSST", 1030), E("ACST", 930), E("ADT", -300),
    E("AEDT", 1100), E("AESST", 1100), E("AEST", 1000), E("AHST", -1000), E("AKDT", -800),
    E("AKST", -900), E("AST", -400), E("AT", -200), E("AWST", 800), E("B", -200),
    E("BDT", -1000), E("BST", 100), E("BT", -1100), E("C", -300), E("CADT", 1030),
    E("CAST", 930), E("CAT", -1000), E("CCT", 800), E("CDT", -500), E("CED", 200),
    E("CET", 100), E("CST", -600), E("D", -400), E("E", -500), E("EADT", 1100), E("EAST", 1000),
    E("EDT", -400), E("EEST", 300), E("EET", 200), E("EST", -500), E("F", -600), E("FST", 200),
    E("FWT", 100), E("G", -700), E("GDT", 100), E("GMT", 0), E("GST", -300), E("H", -800),
    E("HDT", -900), E("HFE", 200), E("HFH", 100), E("HST", -1000), E("I", -900),
    E("IDLE", 1200), E("IDLW", -1200), E("IST", 530), E("IT", 330), E("JST", 900), E("JT", 730),
    E("K", -1000), E("L", -1100), E("M", -1200), E("MDT", -600), E("MEST", 200), E("MESZ", 200),
    E("MET", 100), E("MET-DST", 200), E("MEWT", 100), E("MEWZ", 100), E("MEZ", 100),
    E("MEZ-DST", 200), E("MST", -700), E("MT", 830), E("N", 100), E("NFT", -330),
    E("NST", -330), E("NT", -1100), E("NZDT", 1300), E("NZST", 1200), E("NZT", 1200),
    E("O", 200), E("P", 300), E("PDT", -700), E("PDT8", -700), E("PST", -800), E("PST8", -800),
    E("Q", 400), E("R", 500), E("S", 600), E("SADT", 1030), E("SAST", 930), E("SST", 700),
    E("SWT", 100), E("T", 700), E("U", 800), E("UCT", 0), E("UT", 0), E("UTC", 0), E("V", 900),
    E("W", 1000), E("WADT", 900), E("WAST", 800), E("WAT", -100), E("WDT", 200), E("WET", 0),
    E("WET-DST", 100), E("WST", 800), E("X", 1100), E("Y", 1200), E("YDT", -800),
    E("YST", -900), E("Z", 0), E("Z-3003", 330), E("Z-3004", 430), E("Z-3005", 530),
    E("Z-3006", 630), E("Z-3009", 930), E("Z-3010", 1030), E("Z-3011", 1130), E("Z-4505", 545),
    E("Z-4512", 1245), E("Z3003", -330), E("Z3009", -930), E("ZE10", 1000), E("ZE11", 1100),
    E("ZE12", 1200), E("ZE2", 200), E("ZE3", 300), E("ZE4", 400), E("ZE5", 500), E("ZE6", 600),
    E("ZE7", 700), E("ZE8", 800), E("ZE9", 900), E("ZP1", 100), E("ZP2", 200), E("ZP3", 300),
    E("ZP4", 400), E("ZP5", 500), E("ZP6", 600), E("ZP7", 700), E("ZP8", 800), E("ZP9", 900),
    E("ZW1", -100), E("ZW12", -1200), E("ZW2", -200), E("ZW3", -300),
};

namespace {

constexpr char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The order he_short_find relies on: folded bytes compared as unsigned,
// the shorter name first on a common prefix.
constexpr bool ranks_before(const he_short_text &a, const he_short_text &b) {
    for (int i = 0; i < a.length && i < b.length; ++i) {
        const auto x = static_cast<unsigned char>(fold(a.body[i]));
        const auto y = static_cast<unsigned char>(fold(b.body[i]));
        if (x != y) return x < y;
    }
    return a.length < b.length;
}

constexpr bool table_sorted() {
    for (int i = 1; i < HE_TZONE_TEXT_COUNT; ++i)
        if (!ranks_before(he_tzone_text_labels[i - 1], he_tzone_text_labels[i])) return false;
    return true;
}
static_assert(sizeof(he_short_text) == 12);
static_assert(table_sorted(), "zone names must be sorted without regard to case");

// The blank as the only terminator of the numeric form.
constexpr charset blank_only() {
    charset set{};
    set.count = 2;
    set.bits[' ' / 32] = 1u << (' ' % 32);
    return set;
}

// The numeric form: an optional "UTC" directly followed by a sign, then an
// integer that ends the text and holds at least one digit.
bool numeric_zone(const vstring &zone, int32_t *value) {
    const int32_t length = zone.length < 0 ? 0 : zone.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : zone.length;
    int32_t start = 1;
    if (length > 3 && prfix2("UTC", 3, &zone, 1) && (zone.body[3] == '+' || zone.body[3] == '-'))
        start = 4;
    bool digit = false;
    for (int32_t i = start - 1; i < length; ++i)
        if (zone.body[i] >= '0' && zone.body[i] <= '9') digit = true;
    if (!digit) return false;
    const charset terms = blank_only();
    int32_t pos = start, v = 0;
    if (!getnum(&zone, &pos, &v, &terms) || (pos & 255) <= length) return false;
    if (v < -1200 || v > 1300) return false;
    *value = v;
    return true;
}

}  // namespace

int32_t he_short_find(const vstring *header_line, int32_t l1, int32_t U1,
                      const he_short_text *he_keywords) {
    if (he_keywords == nullptr) return HE_SHORT_NOT_FOUND;
    while (l1 <= U1) {
        const int32_t probe = static_cast<int32_t>((static_cast<int64_t>(l1) + U1) / 2);
        const he_short_text &entry = he_keywords[probe - 1];
        const int32_t rank = strrank(header_line, entry.body, entry.length);
        if (rank == 0) return entry.offset;
        if (rank > 0)
            l1 = probe + 1;
        else
            U1 = probe - 1;
    }
    return HE_SHORT_NOT_FOUND;
}

boolean he_decode_timezone(vstring *zone_string, int32_t *minute_offset) {
    *minute_offset = 0;
    if (zone_string == nullptr) return FALSE;
    compress_comments(zone_string, zone_string);
    compress_blanks(zone_string, zone_string);
    int32_t value = 0;
    if (!numeric_zone(*zone_string, &value)) {
        value = he_short_find(zone_string, 1, HE_TZONE_TEXT_COUNT, he_tzone_text_labels);
        if (value == HE_SHORT_NOT_FOUND) return FALSE;
    }
    const int32_t magnitude = value < 0 ? -value : value;
    const int32_t minutes = (magnitude / 100) * 60 + magnitude % 100;
    *minute_offset = value < 0 ? -minutes : minutes;
    return TRUE;
}

int32_t util_julday(int32_t year, int32_t month, int32_t day) {
    int64_t y = year, m = month + static_cast<int64_t>(1);
    if (month <= 2) {
        y = static_cast<int64_t>(year) - 1;
        m = static_cast<int64_t>(month) + 13;
    }
    int64_t j = static_cast<int64_t>(std::trunc(365.25 * static_cast<double>(y))) +
                static_cast<int64_t>(std::trunc(30.6001 * static_cast<double>(m))) + day + 1720995;
    if (31 * (12 * static_cast<int64_t>(year) + month) + day >= 588829) {
        const int64_t a = static_cast<int64_t>(std::trunc(0.01 * static_cast<double>(y)));
        j += 2 - a + static_cast<int64_t>(std::trunc(0.25 * static_cast<double>(a)));
    }
    return static_cast<int32_t>(j);
}

void util_juldate(int32_t j, time_vector *dt) {
    if (dt == nullptr) return;
    const int64_t n = 4 * static_cast<int64_t>(j) - 6884477;
    const int64_t a = n / 146097;
    const int64_t d = ((n - 146097 * a) / 4) * 4;
    const int64_t b = (d + 3) / 1461;
    const int64_t e = ((d + 3 - 1461 * b + 4) / 4) * 5 - 3;
    int64_t year = 100 * a + b, month = e / 153 + 3;
    if (e / 153 > 9) {
        month = e / 153 - 9;
        ++year;
    }
    dt->year = static_cast<uint16_t>(year);
    dt->month = static_cast<uint16_t>(month);
    dt->day = static_cast<uint16_t>((e % 153 + 5) / 5);
}
