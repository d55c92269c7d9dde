// pending_password.cc - the password calls the item-list update makes,
// before the store's passwords are built.
//
// The reasonableness rules and the layer connection fail with the set-up
// failure MAILCRIB_STATUS_NOT_BUILT; no error text is kept.
//
// Interface (vorl/mailcrib/password.h): pwd_reasonableness_checks,
// sasl_new_d, set_sasl_errmsg.  Diagnostics: none.
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password.h"

int32_t pwd_reasonableness_checks(const MAILCRIB_user_data *, const char *, int32_t, char *, int32_t *errmsg_len,
                                  int32_t) {
    if (errmsg_len != nullptr) *errmsg_len = 0;
    return MAILCRIB_STATUS_NOT_BUILT;
}
int sasl_new_d(const MAILCRIB_user_data *, const char *, int32_t, sasl_conn_t **conn) {
    if (conn != nullptr) *conn = nullptr;
    return SASL_FAIL;
}
void set_sasl_errmsg(const char *) {}
