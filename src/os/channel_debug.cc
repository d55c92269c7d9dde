// channel_debug.cc - the per-channel debug switches of the environment.
//
// Interface (vorl/os/channel_debug.h): os_channel_debug.
//
// Only the process environment is read (getenv); the tailor file plays no
// part.  The channel name is the 32-byte field up to its first NUL, less
// trailing blanks.  Diagnostics: with os_environment.debug set, each
// variable tried writes a stamped "Translating NAME" followed by
// " - returned VALUE", " - returned empty string" or " - failed" to the
// debug output stream, as one line under the debug-output lock.

#include "vorl/os/channel_debug.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t chancode_length = sizeof(ch_chancode);

std::string_view channel_name(const char *chancode) {
    if (chancode == nullptr) return "";
    size_t n = strnlen(chancode, chancode_length);
    while (n > 0 && chancode[n - 1] == ' ') --n;
    return {chancode, n};
}

// "VORL_" + channel + the longest suffix + NUL.
constexpr size_t most_name = 5 + chancode_length + sizeof("_MASTER_DEBUG");

void trace(const char *name, const char *value) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    lock_debug_mutex();
    os_write_datetime(stream, FALSE);
    fprintf(stream, "Translating %s", name);
    if (value == nullptr)
        fputs(" - failed\n", stream);
    else if (*value == '\0')
        fputs(" - returned empty string\n", stream);
    else
        fprintf(stream, " - returned %.*s\n", static_cast<int>(strnlen(value, VSTRING_CAPACITY)), value);
    unlock_debug_mutex();
}

// 1 on, 0 off, -1 absent (not set, or empty).
int switch_of(const char *name) {
    const char *value = getenv(name);
    if (os_environment.debug) trace(name, value);
    if (value == nullptr || *value == '\0') return -1;
    return strchr("1TtYy", *value) != nullptr ? 1 : 0;
}

// The switch "VORL_" + channel + suffix.
int channel_switch(std::string_view channel, const char *suffix) {
    char name[most_name];
    snprintf(name, sizeof name, "VORL_%.*s%s", static_cast<int>(channel.size()), channel.data(), suffix);
    return switch_of(name);
}

}  // namespace

extern "C" boolean os_channel_debug(const char *chancode, int32_t master) {
    const std::string_view channel = channel_name(chancode);
    int on = -1;
    if (master == 1) on = channel_switch(channel, "_MASTER_DEBUG");
    if (master == 0) on = channel_switch(channel, "_SLAVE_DEBUG");
    if (on < 0) on = channel_switch(channel, "_DEBUG");
    if (on < 0) on = switch_of("VORL_CHANNEL_DEBUG");
    return on == 1 ? TRUE : FALSE;
}
