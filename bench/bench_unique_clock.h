// bench_unique_clock.h - a clock for the unique strings of a benchmark
// that makes many names: one second per thousand strings, from the real
// time at the first call on, so that no name waits for the next second of
// the real clock (a process may make only 1,296 strings a second).  The
// names stay unique: the clock never goes back.
//
// Interface: install() makes it the unique strings' clock for the rest of
// the process; clock() is the routine itself.
#ifndef VORL_BENCH_BENCH_UNIQUE_CLOCK_H
#define VORL_BENCH_BENCH_UNIQUE_CLOCK_H

#include <atomic>
#include <cstdint>

#include "os/unique_string.h"
#include "vorl/os/time.h"

namespace bench_unique_clock {

inline int64_t clock() {
    static std::atomic<int64_t> calls{0};
    static const int64_t start = [] {
        os_system_time now = 0;
        os_current_time(&now);
        return static_cast<int64_t>(now);
    }();
    return start + calls.fetch_add(1) / 1000;
}

inline void install() { vorl::os::set_unique_string_source_for_test(clock, nullptr); }

}  // namespace bench_unique_clock

#endif
