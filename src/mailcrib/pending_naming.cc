// pending_naming.cc - the store's naming routines before the store is
// built.
//
// Without the store there are no naming settings and no profile files, so
// both routines fail with MAILCRIB_STATUS_NOT_BUILT and fill in nothing;
// a caller never takes a made-up path for a user's file.
//
// Interface (vorl/mailcrib/naming.h): MAILCRIB_naming_init,
// MAILCRIB_user_to_file.  Diagnostics: none.
#include "vorl/mailcrib/naming.h"

int32_t MAILCRIB_naming_init(const option *, boolean, boolean) { return MAILCRIB_STATUS_NOT_BUILT; }

int32_t MAILCRIB_user_to_file(const char *, int32_t, const char *, int32_t, vstring *, int32_t *) {
    return MAILCRIB_STATUS_NOT_BUILT;
}
