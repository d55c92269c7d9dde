// unique_string.h - the unique-string maker's parts, inside the library.
//
// format_unique_string writes the 14 characters for a time, a process id
// and a counter value in the layout of names.h.  The clock and the process
// id come from the system; a test may replace both (null restores the
// system's) and start the counter again from 0, so that a string's inputs
// are known.
#ifndef VORL_OS_UNIQUE_STRING_H
#define VORL_OS_UNIQUE_STRING_H

#include <cstdint>

namespace vorl::os {

inline constexpr int unique_string_length = 14;

void format_unique_string(char out[unique_string_length], uint64_t time, uint64_t pid, uint64_t counter);

using unique_clock_routine = int64_t (*)();
using unique_pid_routine = int64_t (*)();
void set_unique_string_source_for_test(unique_clock_routine clock, unique_pid_routine pid);
void reset_unique_counter_for_test();

}  // namespace vorl::os

#endif
