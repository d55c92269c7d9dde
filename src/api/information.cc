// information.cc - facts of the running library handed to a program: host
// and user names, the postmaster address, unique strings, dates and time
// zones, the build identification and the block size.
//
// Interface (vorl/api/information.h): every call of that header but the
// two that read the message being dequeued (information_message.cc).
//
// Each value comes from one service of the lower layers and leaves through
// the interface's output rules.  The calls that read the configuration
// check that one is loaded, so a program that asks too early gets a
// status (VORL__MMINITERR, or a block size of 0) rather than a read
// through a null record.  Diagnostics: none.

#include <cstdint>
#include <limits>

#include "api/information_internal.h"
#include "api/string_convert.h"
#include "vorl/api/information.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/settings.h"
#include "vorl/os/names.h"
#include "vorl/os/system.h"
#include "vorl/os/time.h"
#include "vorl/status.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/timezone.h"

namespace {

vstring empty() {
    vstring v;
    v.length = 0;
    v.body[0] = '\0';
    return v;
}

// The local channel's official host name; false without a configuration.
bool host_name(vstring &v) {
    if (mm_master_table == nullptr) return false;
    mm_local_hostname(&v);
    return true;
}

bool postmaster_address(vstring &v) {
    if (mm_master_table == nullptr) return false;
    copyvstring(&v, &mm_master_table->return_address);
    return true;
}

vstring user_name() {
    vstring v = empty();
    os_my_username(&v);
    return v;
}

vstring unique_string() {
    vstring v = empty();
    catuniquestring(&v);
    return v;
}

vstring date_time() {
    vstring v = empty();
    os_catdatetime(&v);
    return v;
}

// The library's time type holds the seconds from 1970 up to 2106 (its
// highest value marks a time that could not be had), so an earlier or
// later t would come out as some other date.
bool fits_system_time(time_t t) {
    return t >= 0 && static_cast<uint64_t>(t) < std::numeric_limits<os_system_time>::max();
}

}  // namespace

int32_t VORL_get_host_name(api_descriptor *host, os_uword *length) {
    vstring v = empty();
    if (!host_name(v)) return VORL__MMINITERR;
    return vorl::vstring_todesc(&v, host, length);
}

int32_t VORLgetHostName(char *host, int *length) {
    vstring v = empty();
    if (!host_name(v)) return VORL__MMINITERR;
    return vorl::vstring_tostring(&v, host, length);
}

int32_t VORL_get_user_name(api_descriptor *user, os_uword *length) {
    const vstring v = user_name();
    return vorl::vstring_todesc(&v, user, length);
}

int32_t VORLgetUserName(char *user, int *length) {
    const vstring v = user_name();
    return vorl::vstring_tostring(&v, user, length);
}

int32_t VORL_get_postmaster_address(api_descriptor *address, os_uword *length) {
    vstring v = empty();
    if (!postmaster_address(v)) return VORL__MMINITERR;
    return vorl::vstring_todesc(&v, address, length);
}

int32_t VORLgetPostmasterAddress(char *address, int *length) {
    vstring v = empty();
    if (!postmaster_address(v)) return VORL__MMINITERR;
    return vorl::vstring_tostring(&v, address, length);
}

int32_t VORL_get_unique_string(api_descriptor *text, os_uword *length) {
    if (!vorl::usable_output(text, length)) return VORL__INVSTRDES;
    const vstring v = unique_string();
    return vorl::vstring_todesc(&v, text, length);
}

int32_t VORLgetUniqueString(char *text, int *length) {
    const vstring v = unique_string();
    return vorl::vstring_tostring(&v, text, length);
}

int32_t VORL_get_date_time(api_descriptor *text, os_uword *length) {
    if (!vorl::usable_output(text, length)) return VORL__INVSTRDES;
    const vstring v = date_time();
    return vorl::vstring_todesc(&v, text, length);
}

int32_t VORLgetDateTime(char *text, int *length) {
    const vstring v = date_time();
    return vorl::vstring_tostring(&v, text, length);
}

int32_t VORLgetAnyDateTime(char *text, int *length, int capacity, time_t t) {
    if (length == nullptr) return VORL__INVSTRDES;
    *length = capacity;
    vstring v = empty();
    if (!fits_system_time(t)) {
        if (text != nullptr && capacity > 0) text[0] = '\0';
        *length = 0;
        return VORL__NO;
    }
    if (t != 0) {
        os_system_time when = 0;
        os_time_t_to_time(t, &when);
        os_catdatetime_time(&v, when, 0);
    } else {
        os_catdatetime(&v);
    }
    return vorl::vstring_tostring(&v, text, length);
}

int32_t VORLgetTimeZoneInfo(char *zone, int *length, int *offset) {
    vstring text = empty();
    os_system_time now = 0;
    if (!os_cattimezone(&text, &now, 0, TRUE)) return VORL__NO;
    vstring scratch = text;  // the decoder strips the comment in place
    int32_t minutes = 0;
    if (!he_decode_timezone(&scratch, &minutes)) return VORL__NO;
    if (offset != nullptr) *offset = minutes;
    return vorl::vstring_tostring(&text, zone, length);
}

int32_t VORLdecodeTimeZone(const char *zone, int length, int *offset) {
    vstring text;
    const int32_t status = vorl::promote_strtru(vorl::string_tovstring(zone, length, &text));
    if (status != VORL__OK) return status;
    int32_t minutes = 0;
    const bool known = he_decode_timezone(&text, &minutes) != FALSE;
    if (offset != nullptr) *offset = known ? minutes : 0;
    return known ? VORL__OK : VORL__NO;
}

int32_t VORLgetImageInfo(char *ident, int *ident_length, char *date, int *date_length) {
    shortvstring id, built;
    id.length = built.length = 0;
    image_info(&id, &built);
    const int32_t first = vorl::shortvstring_tostring(&id, ident, ident_length);
    const int32_t second = vorl::shortvstring_tostring(&built, date, date_length);
    return VORL_STATUS_IS_SUCCESS(first) ? second : first;
}

int32_t VORL_get_block_size(void) { return mm_master_table != nullptr ? mm_master_table->block_size : 0; }

int VORLgetBlockSize(void) { return VORL_get_block_size(); }
