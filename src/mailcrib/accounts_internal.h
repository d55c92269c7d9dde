// accounts_internal.h - what the account modules (creation, deletion,
// copy and rename) share inside the library.
#ifndef VORL_MAILCRIB_ACCOUNTS_INTERNAL_H
#define VORL_MAILCRIB_ACCOUNTS_INTERNAL_H

#include <cstdint>

#include "vorl/mailcrib/profile.h"

namespace vorl::mailcrib {

// A new account's profile path, reserved: the name is free and the store
// type's counter raised by one (counted true).  130 for a store type
// other than 0, 1, 2; 90 when the account exists; the naming and counter
// statuses.
struct NewAccount {
    MAILCRIB_string path = {};
    int32_t dirlen = 0;
    int32_t store_type = 0;
    bool counted = false;
};
int32_t user_create(const char *domain, int32_t dlen, const char *user, int32_t ulen, int32_t store_type,
                    NewAccount *account);
// Gives back a reservation that did not become an account.
void uncount(NewAccount *account);

// Makes the profile appear whole: head (as given, its password field as
// it is to be stored) and count references written to a hidden file
// beside it, made durable, then linked to the path, which fails on an
// existing name.  0; 90 when the name exists; 32, 46, 94.
int32_t publish_profile(const NewAccount &account, const MAILCRIB_user_data &head, const MAILCRIB_message_ref *refs,
                        uint32_t count);

// The account's group must be one the manager may manage: 0, 120 for a
// refusal, or the group routine's status.  No manager: 0.
int32_t managed(MAILCRIB_user_context *mgr_ctx, const char *domain, int32_t dlen, const MAILCRIB_user_data &head);

// Reports an account event (10 or 11) with the head (its password
// blanked) when mask bit bit is on.
void log_account(uint32_t *log_subid, int32_t type, uint32_t bit, int32_t status, const MAILCRIB_user_data &head);

}  // namespace vorl::mailcrib

#endif
