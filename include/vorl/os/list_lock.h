/*
 * list_lock.h - the read and update locks of mailing lists.
 *
 * The locks are files in the directory of the logical name
 * VORL_POSTDESK_MAIL_DIR: the list's name followed by ".dis-LOCKED" (read
 * lock) or ".dis-UPDATE-LOCK" (update lock).  Being files, they hold
 * between processes.  The update lock is refused while a read lock file
 * exists, but it does not exclude another process taking the update lock
 * at the same moment.
 *
 * A list name must stay inside the lock directory: an empty name, or one
 * holding "/", ".." or a NUL byte, is refused, and so is a name whose lock
 * file name would not fit a file name of 251 characters.  Refused names
 * give false (os_lock_list) and -1 (os_unlock_list); no file is touched.
 */
#ifndef VORL_OS_LIST_LOCK_H
#define VORL_OS_LIST_LOCK_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Read lock: creates the read lock file (mode create_exclusive) and closes
 * it; true when it was created.  Update lock: false when the read lock file
 * exists, else creates the update lock file the same way.  lock_info is not
 * used and may be null. */
VORL_API boolean os_lock_list(const vstring *list_name, boolean read_lock, void *lock_info);

/* Deletes the lock file (opened first in read_exclusive): 0 done or no such
 * lock, -1 failure or a refused name. */
VORL_API int32_t os_unlock_list(const vstring *list_name, boolean read_lock);

VORL_END_DECLS

#endif
