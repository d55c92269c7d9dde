// start_internal.h - the accounts that the start of a message asks about,
// behind a boundary of their own: the operating-system layer's account
// record and the configuration's record of the same name cannot be seen
// from one file.
#ifndef VORL_SRC_ENQUEUE_START_INTERNAL_H
#define VORL_SRC_ENQUEUE_START_INTERNAL_H

#include <cstdint>

#include "vorl/util/types.h"

namespace vorl::enqueue {

// The login name of the calling process.
void submitter_login_name(vstring *name);

// os_user_info's answer: whether user is a listed member of group (1), not
// (0), or the negative and other answers of os_user_info.
int32_t submitter_in_group(const vstring *user, const vstring *group);

// Whether the local part names an existing account, with the account
// names' case rule (user_case 1 keeps case) and the subaddress separator
// (a blank or NUL: none).
bool local_account_exists(const vstring *local, int32_t user_case, char subaddress_char);

}  // namespace vorl::enqueue

#endif
