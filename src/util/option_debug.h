// option_debug.h - the option readers' logging mask and debug output.
//
// logging_mask is the process-wide mask set by option_log (bit 1 echo the
// input lines, bit 2 dump the interpreted options).  Debug lines go to the
// debug output stream with a dated time stamp, each group of lines under
// lock_debug_mutex.  Secret options never show their values there: a name
// is secret when it holds PASSWORD, SECRET or PASSPHRASE anywhere, or KEY as
// a whole word part (parts are separated by anything but letters and
// digits: PRIVATE_KEY, KEY, API-KEY; not KEYBOARD or MONKEY), without
// regard to case; its value is shown as "********".
#ifndef VORL_UTIL_OPTION_DEBUG_H
#define VORL_UTIL_OPTION_DEBUG_H

#include <atomic>
#include <string_view>

#include "vorl/util/options.h"

namespace vorl::opt {

extern std::atomic<int32_t> logging_mask;

inline constexpr std::string_view secret_mask = "********";

bool is_secret_name(std::string_view name);

// Holds lock_debug_mutex for its lifetime (released also when the fatal
// error exit unwinds through).
class DebugLock {
public:
    DebugLock();
    ~DebugLock();
    DebugLock(const DebugLock &) = delete;
    DebugLock &operator=(const DebugLock &) = delete;
};

// Writes a time stamp and the text (which carries its own line end) to the
// debug output; the caller holds a DebugLock.
void debug_text(std::string_view text);
// The same under its own DebugLock.
void debug_message(std::string_view text);

// write_options with the values of secret options masked, for the dump of
// the interpreted options; the caller holds a DebugLock.
void write_options_masked(FILE *f, const option *options);

}  // namespace vorl::opt

#endif
