// fixed_paths.cc - the fixed system paths, as the build set them.

#include "os/fixed_paths.h"

#include <string>

#include "vorl/build_config.h"

namespace vorl::os {

namespace {

constexpr const char *kBuilt[] = {VORL_TAILOR_FILE, VORL_SYSLOG_SOCKET, VORL_TERMINAL_LOCK_DIR,
                                  VORL_HOSTS_FILE, VORL_NSSWITCH_FILE};
static_assert(sizeof kBuilt / sizeof kBuilt[0] == static_cast<int>(FixedPath::count));

std::string overrides[static_cast<int>(FixedPath::count)];
bool overridden[static_cast<int>(FixedPath::count)];

}  // namespace

const char *fixed_path(FixedPath which) {
    int i = static_cast<int>(which);
    return overridden[i] ? overrides[i].c_str() : kBuilt[i];
}

void set_fixed_path_for_test(FixedPath which, const char *path) {
    int i = static_cast<int>(which);
    overridden[i] = path != nullptr;
    overrides[i] = path ? path : "";
}

}  // namespace vorl::os
