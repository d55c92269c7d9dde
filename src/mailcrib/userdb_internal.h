// userdb_internal.h - what the user-database, listing, billing and
// field-access modules share inside the library.
#ifndef VORL_MAILCRIB_USERDB_INTERNAL_H
#define VORL_MAILCRIB_USERDB_INTERNAL_H

#include <cstdint>

#include "vorl/mailcrib/profile.h"
#include "vorl/os/mutex.h"

namespace vorl::mailcrib {

// Holds a mutex of the pluggable layer for the life of the object.
class HeldMutex {
  public:
    explicit HeldMutex(OS_MUTEX *mutex) : mutex_(mutex) { os_lock_mutex(mutex_); }
    ~HeldMutex() { os_unlock_mutex(mutex_); }
    HeldMutex(const HeldMutex &) = delete;
    HeldMutex &operator=(const HeldMutex &) = delete;

  private:
    OS_MUTEX *mutex_;
};

// The store status of an interface status of the keyed-database calls:
// after an add, and after a read or a listing search.
int32_t userdb_add_status(int32_t vorl_status);
int32_t userdb_read_status(int32_t vorl_status);

// The profile path of (domain, user) into path, NUL-ended, and its
// directory length into *dir when dir is given: the naming status.
int32_t account_path(const char *domain, int32_t dlen, const char *user, int32_t ulen, MAILCRIB_string *path,
                     int32_t *dir = nullptr);

// The status of a profile that could not be opened: 68 when it or a
// directory is missing, 54 when access is denied or not permitted, else
// status.
int32_t open_failure(const char *path, int32_t status);

// Whether the path still names the open file (same device and inode).
bool names_file(int fd, const char *path);

}  // namespace vorl::mailcrib

#endif
