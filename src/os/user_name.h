// user_name.h - conditioning a local user name for the terminal calls.
//
// condition_user_name changes the name in place: quotes of a quoted name
// (more than two characters) removed with the backslash escapes inside,
// blanks compressed, a leading "_", "`" or "~" removed.  The leading
// character sets the block-forwarding flag, "_" also the block-delivery
// flag.  The result is the length of the user part (the text before the
// first "+" or "|").
#ifndef VORL_OS_USER_NAME_H
#define VORL_OS_USER_NAME_H

#include "vorl/util/types.h"

namespace vorl::os {

struct UserNameFlags {
    bool block_forwarding = false;
    bool block_delivery = false;
};

int32_t condition_user_name(vstring *name, UserNameFlags *flags);

// True when the name holds ":", "%" or "!" (a name that is not local).
bool non_local_name(const vstring &name);

}  // namespace vorl::os

#endif
