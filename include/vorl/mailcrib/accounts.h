/*
 * accounts.h - making store accounts.
 *
 * MAILCRIB_user_add_internal creates the account of a prepared head in a
 * domain, without the management checks and without pushing its password
 * to the authentication layer (the store's own password source, which
 * keeps the password in the profile, calls it).
 */
#ifndef VORL_MAILCRIB_ACCOUNTS_H
#define VORL_MAILCRIB_ACCOUNTS_H

#include "vorl/base.h"
#include "vorl/mailcrib/profile.h"

VORL_BEGIN_DECLS

/* 0 or a store status (90 when the account exists). */
VORL_API int32_t MAILCRIB_user_add_internal(MAILCRIB_user_data *head, const char *domain, int32_t dlen);

VORL_END_DECLS

#endif
