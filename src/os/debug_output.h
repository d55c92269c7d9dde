// debug_output.h - pieces of the debug output stream shared inside the
// library.
//
// debug_stamp: the time stamp of a debug line ("dd-Mmm-yyyy hh:mm:ss.cc: ",
// the day blank-padded, the date left out with timeonly); empty when the
// clock cannot be read.  write_debug_text: writes the bytes to the stream
// in one call, ignoring errors; nothing for a null stream.  my_pid: the
// process id, read once per process (again in a child made by fork).
#ifndef VORL_OS_DEBUG_OUTPUT_H
#define VORL_OS_DEBUG_OUTPUT_H

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace vorl::os {

std::string debug_stamp(bool timeonly);
void write_debug_text(FILE *stream, std::string_view text);
pid_t my_pid();

}  // namespace vorl::os

#endif
