// db_lock.h - the lock file that guards a keyed database (or any other
// file set) between processes.
//
// take_lock_file opens the lock file for writing (creating it with mode
// 0664 when it is missing; an existing file keeps its mode) and asks for an
// exclusive write lock on the whole file without waiting, 11 attempts 100
// milliseconds apart (about one second).  It returns the descriptor that
// holds the lock, or -1 after writing "failure accessing lock file %s --
// %s" or "unable to obtain exclusive lock on %s -- %s" to the debug output;
// those two messages are written whether or not debug is on.
//
// release_lock_file unlocks the whole file (waiting form) and closes the
// descriptor; when the unlock fails and report is set it writes who
// followed by "unable to free exclusive lock -- %s".  A descriptor below 0
// is ignored.
//
// lock_descriptor makes the same attempts on a descriptor already open on
// the lock file and writes the same message when they fail (the descriptor
// stays open); try_lock_descriptor makes one attempt and writes nothing;
// unlock_descriptor unlocks as release_lock_file does but
// leaves the descriptor open, for a caller that keeps it for its next lock.
//
// lock_error_text: the system's text for an error number, or "(No
// formatted text for errno = N)".
#ifndef VORL_UNIXDB_DB_LOCK_H
#define VORL_UNIXDB_DB_LOCK_H

#include <string>

namespace vorl::unixdb {

// Attempts and the wait between them.
inline constexpr int kLockAttempts = 11;
inline constexpr int kLockRetryMilliseconds = 100;
// Mode of a newly created lock file.
inline constexpr int kLockFileMode = 0664;

int take_lock_file(const std::string &lock_name);
void release_lock_file(int fd, const char *who, bool report);
bool lock_descriptor(int fd, const std::string &lock_name);
bool try_lock_descriptor(int fd);
void unlock_descriptor(int fd, const char *who, bool report);
std::string lock_error_text(int error_number);

}  // namespace vorl::unixdb

#endif
