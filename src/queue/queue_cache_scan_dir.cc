// queue_cache_scan_dir.cc - making the process-wide queue directory scan
// serve one iteration's channel.
//
// The scan is one per process (os_environment.channel_opened names its
// channel, blanks when it serves the whole queue or none).  Contexts of
// different channels used alternately take it over from each other: a
// context whose state says opened while the scan serves another channel
// ends that scan and starts its own, and its caller then restarts the
// iteration.  A context that wants every channel ("*") goes on with the
// scan it finds and marks it as serving "*".  Starting a scan runs under
// os_insure_open_cache_mutex.
//
// Interface (vorl/queue_cache.h): os_insure_open_queue_dir.
//
// Diagnostics: with debug set, "Closing down existing access to queue
// dir." when another channel's scan is ended.
#include <string.h>

#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/search.h"
#include "vorl/queue_cache.h"

namespace {

constexpr size_t kChannelLength = sizeof(ch_chancode);

// The channel "*" and blanks: every channel.
bool every_channel(const char *channel) {
    if (channel[0] != '*') return false;
    for (size_t i = 1; i < kChannelLength; ++i)
        if (channel[i] != ' ' && channel[i] != '\0') return false;
    return true;
}

// Equal channel names, blank or NUL ending either.
bool same_channel(const char *a, const char *b) {
    for (size_t i = 0; i < kChannelLength; ++i) {
        const bool a_end = a[i] == ' ' || a[i] == '\0', b_end = b[i] == ' ' || b[i] == '\0';
        if (a_end || b_end) return a_end && b_end;
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool is_open(os_database_states state) { return state == opened || state == openedwrite; }

struct InsureOpenHold {
    InsureOpenHold() { os_lock_mutex(&os_insure_open_cache_mutex); }
    ~InsureOpenHold() { os_unlock_mutex(&os_insure_open_cache_mutex); }
    InsureOpenHold(const InsureOpenHold &) = delete;
    InsureOpenHold &operator=(const InsureOpenHold &) = delete;
};

}  // namespace

boolean os_insure_open_queue_dir(os_database_states *cache_state, const char *cache_channel, boolean debug) {
    const bool wants_all = every_channel(cache_channel);
    const bool other_channel = !wants_all && !same_channel(cache_channel, os_environment.channel_opened);
    boolean result = FALSE;
    if (is_open(*cache_state) && other_channel) {
        if (debug) os_write_message("Closing down existing access to queue dir.");
        os_qu_close_dir();
        *cache_state = closed;
        result = TRUE;
    }
    if (*cache_state == closed || other_channel) {
        InsureOpenHold hold;
        os_qu_init_dir(cache_channel);
        *cache_state = opened;
        return result;
    }
    if (*cache_state == opened && wants_all && !every_channel(os_environment.channel_opened)) {
        memset(os_environment.channel_opened, ' ', kChannelLength);
        os_environment.channel_opened[0] = '*';
    }
    return result;
}
