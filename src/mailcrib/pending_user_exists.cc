// pending_user_exists.cc - the store's account check before the store is
// built.
//
// Without the store there are no store accounts to look at, so the check
// fails with the set-up failure MAILCRIB_STATUS_NOT_BUILT for every name:
// never 0, 148, 150 or 68, so a caller that passes set-up failures lets
// the recipient through to the delivery side, and no caller takes a made-up
// answer for a real one.
//
// Interface (vorl/mailcrib/user.h): DROVENEX_user_exists.  Diagnostics:
// none.
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/user.h"

int32_t DROVENEX_user_exists(const char *, int32_t) { return MAILCRIB_STATUS_NOT_BUILT; }
