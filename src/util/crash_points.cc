// crash_points.cc - the crash points of test builds.
//
// Interface (util/crash_points.h): crash_point, set_crash_point.
// Diagnostics: none.
#include "util/crash_points.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vorl/build_config.h"

namespace vorl {

#if VORL_TEST_BUILD
namespace {
char armed_point[32];
int32_t armed_count;
}  // namespace

void set_crash_point(const char *point, int32_t count) {
    snprintf(armed_point, sizeof armed_point, "%s", point != nullptr ? point : "");
    armed_count = count;
}

void crash_point(const char *point) {
    if (armed_point[0] == '\0' || strcmp(point, armed_point) != 0) return;
    if (--armed_count <= 0) kill(getpid(), SIGKILL);
}
#else
void set_crash_point(const char *, int32_t) {}
void crash_point(const char *) {}
#endif

}  // namespace vorl
