// pending_update.cc - the item-list update the password change makes,
// before item lists are built.
//
// Every list fails with the set-up failure MAILCRIB_STATUS_NOT_BUILT and
// changes nothing.
//
// Interface (vorl/mailcrib/update.h): MAILCRIB_user_update.  Diagnostics:
// none.
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/update.h"

int32_t MAILCRIB_user_update(MAILCRIB_user_context *, MAILCRIB_item_list *, char *, int32_t *errmsg_len, int32_t) {
    if (errmsg_len != nullptr) *errmsg_len = 0;
    return MAILCRIB_STATUS_NOT_BUILT;
}
