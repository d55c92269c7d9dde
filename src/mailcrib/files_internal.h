// files_internal.h - what the store's file modules share inside the
// library, and the hooks their tests use.
#ifndef VORL_MAILCRIB_FILES_INTERNAL_H
#define VORL_MAILCRIB_FILES_INTERNAL_H

#include <sys/types.h>

#include <cstdint>

namespace vorl::mailcrib {

// The product account's user id into *uid when it is known (looked up once
// under mailcrib_init_mutex; an empty VORL_USER is looked up again).
bool product_uid(uid_t *uid);

// The store's wait before a retry (mailcrib_info.sleep, or the
// operating-system layer's when none is set).
void retry_wait();

// The store status of a result of os_database_increment_atomic.
int32_t db_atomic_status(int result);

// Points the exclusive-create lock file into dir for the rest of the
// process (tests only; null restores the build's directory); closes the
// descriptors opened on the former file.
void set_excl_lock_dir_for_test(const char *dir);

}  // namespace vorl::mailcrib

#endif
