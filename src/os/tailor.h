// tailor.h - logical-name translation inside the operating-system layer.
//
// translate_name is os_get_tailor with the home-directory step made
// optional: the identity lookups (product account, world group) translate
// their account names without it, since the home directory is itself
// looked up under the identity mutex they hold.
#ifndef VORL_SRC_OS_TAILOR_H
#define VORL_SRC_OS_TAILOR_H

#include "vorl/util/types.h"

namespace vorl::os {

// Translates one logical name into val (opt and val may be the same
// string); true when a tailor option was found for the name or its PREFIX.
// With expand_home, a result beginning with "~" gets the caller's home
// directory in its place.
bool translate_name(const vstring &opt, vstring *val, bool expand_home);

}  // namespace vorl::os

#endif
