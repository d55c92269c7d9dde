// fixed_paths.h - the few system paths the library cannot name logically.
//
// The tailor file, the system log socket, the terminal lock directory and
// the name-service files have fixed places.  Each is a setting of the build
// (build_config.h); code asks for it here, never spells it out.  A test,
// which links the static library, may point one into its own tree before
// first use; production programs cannot reach the setter (hidden symbol).
#ifndef VORL_OS_FIXED_PATHS_H
#define VORL_OS_FIXED_PATHS_H

namespace vorl::os {

enum class FixedPath { tailor_file, syslog_socket, terminal_lock_dir, hosts_file, nsswitch_file, count };

// The path in force: the build's value unless a test replaced it.
const char *fixed_path(FixedPath which);

// Replaces a path for the rest of the process (tests only); null restores
// the build's value.
void set_fixed_path_for_test(FixedPath which, const char *path);

}  // namespace vorl::os

#endif
