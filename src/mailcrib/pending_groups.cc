// pending_groups.cc - the group calls other store modules make, before the
// management groups are built.
//
// No group record can exist yet: adding fails with the set-up failure
// MAILCRIB_STATUS_NOT_BUILT, and no manager is granted any group.
//
// Interface (vorl/mailcrib/groups.h): MAILCRIB_group_add,
// MAILCRIB_group_ismember, MAILCRIB_group_ismember2,
// MAILCRIB_group_enumerate2.  Diagnostics: none.
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/naming.h"

int32_t MAILCRIB_group_add(const char *, int32_t, const char *, int32_t, const char *, int32_t, int32_t) {
    return MAILCRIB_STATUS_NOT_BUILT;
}
int32_t MAILCRIB_group_ismember(MAILCRIB_user_context *, const char *, int32_t, const char *, int32_t) { return 64; }
int32_t MAILCRIB_group_ismember2(const MAILCRIB_group_data *, const char *, int32_t) { return 64; }
int32_t MAILCRIB_group_enumerate2(const char *, int32_t, const char *, int32_t, int32_t, MAILCRIB_group_data *, void *,
                                  MAILCRIB_group_report_t) {
    return MAILCRIB_STATUS_NOT_BUILT;
}
