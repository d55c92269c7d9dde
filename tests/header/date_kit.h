// date_kit.h - time vectors for the date tests, made field by field.
#ifndef VORL_TESTS_HEADER_DATE_KIT_H
#define VORL_TESTS_HEADER_DATE_KIT_H

#include <cstdint>
#include <cstring>

#include "vorl/header/dates.h"

namespace vorl::test {

// A valid time vector of the given fields (hundredths 100: not given), zone in
// minutes east of UTC, with zonetext as the zone's name.
inline time_vector tv_of(int y, int mo, int d, int h, int mi, int s, int zone = 0, const char *zonetext = "") {
    time_vector t;
    std::memset(&t, 0, sizeof t);
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(mo);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(h);
    t.minute = static_cast<uint16_t>(mi);
    t.second = static_cast<uint16_t>(s);
    t.hundredths = 100;
    t.zone = static_cast<int16_t>(zone);
    t.zonetext.length = static_cast<int32_t>(std::strlen(zonetext));
    std::memcpy(t.zonetext.body, zonetext, static_cast<size_t>(t.zonetext.length) + 1);
    t.valid = TRUE;
    return t;
}

}  // namespace vorl::test

#endif
