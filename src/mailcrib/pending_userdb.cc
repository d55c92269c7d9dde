// pending_userdb.cc - the user-database calls other store modules make,
// before the user database is built.
//
// Every call fails with the set-up failure MAILCRIB_STATUS_NOT_BUILT.
//
// Interface (vorl/mailcrib/userdb.h): put_userdb, adjust_user_count,
// MAILCRIB_user_list_inner, MAILCRIB_user_list_abort.  Diagnostics: none.
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/userdb.h"

int32_t put_userdb(const char *, int32_t, const char *, int32_t, const MAILCRIB_userdb_data *) {
    return MAILCRIB_STATUS_NOT_BUILT;
}
int32_t adjust_user_count(int32_t, int32_t) { return MAILCRIB_STATUS_NOT_BUILT; }
int32_t MAILCRIB_user_list_inner(MAILCRIB_list_context **, int32_t, const char *, int32_t, const char *, int32_t,
                                 char *, int32_t *, int32_t, MAILCRIB_userdb_data *, MAILCRIB_user_context *,
                                 MAILCRIB_group_data *) {
    return MAILCRIB_STATUS_NOT_BUILT;
}
int32_t MAILCRIB_user_list_abort(MAILCRIB_list_context **) { return 0; }
