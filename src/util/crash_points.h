// crash_points.h - the points at which a test build can end its own
// process, so that tests see what a crash at that moment leaves behind.
//
// set_crash_point (name, count) arms one point: the count-th passage of
// crash_point (name) ends the process with SIGKILL.  Other builds compile
// both to nothing.  One point is armed per process.
#ifndef VORL_SRC_UTIL_CRASH_POINTS_H
#define VORL_SRC_UTIL_CRASH_POINTS_H

#include <cstdint>

namespace vorl {

void crash_point(const char *point);
void set_crash_point(const char *point, int32_t count);

}  // namespace vorl

#endif
