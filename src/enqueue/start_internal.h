// start_internal.h - the accounts that the start of a message and the
// recipient checks ask about, behind a boundary of their own (the
// operating-system layer's account record and the configuration's record
// of the same name cannot be seen from one file), and the header lines
// that access mappings add.
#ifndef VORL_SRC_ENQUEUE_START_INTERNAL_H
#define VORL_SRC_ENQUEUE_START_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "vorl/enqueue/context.h"
#include "vorl/util/types.h"

namespace vorl::enqueue {

// The login name of the calling process.
void submitter_login_name(vstring *name);

// os_user_info's answer: whether user is a listed member of group (1), not
// (0), or the negative and other answers of os_user_info.
int32_t submitter_in_group(const vstring *user, const vstring *group);

// Pushes one header line that an access mapping's answer adds into the
// header of the message temporary being written (its intake state 0
// becomes 1): CR, LF and NUL become blanks, so the text never starts a
// header line of its own.
void push_access_header_line(mm_context *c, std::string_view text);

// os_user_exists on the local part, with the account names' case rule
// and the subaddress separator (a blank or NUL: none): 2 an account, 8 the
// name begins with the separator, 0 no account.
int32_t local_account_status(const vstring *local, int32_t user_case, char subaddress_char);

// Whether the local part names an existing account, with the account
// names' case rule (user_case 1 keeps case) and the subaddress separator
// (a blank or NUL: none).
bool local_account_exists(const vstring *local, int32_t user_case, char subaddress_char);

}  // namespace vorl::enqueue

#endif
