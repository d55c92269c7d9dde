// url_home.h - the home directory of a local user for the "$~" sequence of
// URL templates.
//
// Kept apart from the other URL modules: the account routines of the
// operating-system layer take their own mailer settings record, whose name
// the configuration's master record also uses for its delivery settings.
#ifndef VORL_CONFIG_URL_HOME_H
#define VORL_CONFIG_URL_HOME_H

#include "vorl/util/types.h"

namespace vorl::config {

// The home directory of the local account named by the local part (its
// subaddress cut at subaddress_char, unless that is NUL; case folded
// unless user_case is 1) into home; false when there is no such account or
// it has no home directory.
bool url_home_directory(const vstring *local, int32_t user_case, char subaddress_char, vstring *home);

}  // namespace vorl::config

#endif
