// mm_running_channel.cc - the channel of the running program.
//
// mm_my_channel reads VORL_CHANNEL into the caller's 32-character buffer
// and looks the channel up among the configured ones; a found channel may
// switch debugging on (switch_channel_debugging).  A channel that is not
// set or not configured ends the program through the fatal error exit.
//
// Interface (vorl/enqueue/settings.h): mm_my_channel.
// Diagnostics: for a channel that cannot be found, a time-stamped empty
// line and "Cannot find channel NAME in the configuration file." (the name
// up to its first blank) on the debug output, then the fatal error exit.
#include "enqueue/context_internal.h"
#include "os/fatal_exit.h"
#include "vorl/address/channel.h"
#include "vorl/enqueue/settings.h"
#include "vorl/os/system.h"
#include "vorl/util/debug.h"

namespace {

constexpr int kFatalCode = 1;

// The name in a 32-character channel field: up to its first blank or NUL.
int name_length(const char name[32]) {
    int n = 0;
    while (n < 32 && name[n] != ' ' && name[n] != '\0') ++n;
    return n;
}

[[noreturn]] void channel_not_found(const char name[32]) {
    debug_write_line("\n");
    debug_write_line("Cannot find channel %.*s in the configuration file.\n", name_length(name), name);
    vorl::os::fatal_exit(kFatalCode);
}

}  // namespace

extern "C" struct mm_channel *mm_my_channel(char name[32]) {
    mm_channel *channel = os_my_channel(name) ? mm_lookup_channel(name) : nullptr;
    if (channel == nullptr) channel_not_found(name);
    vorl::enqueue::switch_channel_debugging(channel, name);
    return channel;
}
