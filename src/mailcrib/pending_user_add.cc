// pending_user_add.cc - account creation before it is built.
//
// No account can be created yet: every call fails with the set-up
// failure MAILCRIB_STATUS_NOT_BUILT and creates nothing.
//
// Interface (vorl/mailcrib/accounts.h): MAILCRIB_user_add_internal.
// Diagnostics: none.
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/naming.h"

int32_t MAILCRIB_user_add_internal(MAILCRIB_user_data *, const char *, int32_t) { return MAILCRIB_STATUS_NOT_BUILT; }
