/*
 * user.h - the message store's account check.
 *
 * DROVENEX_user_exists (user name bytes, length) checks a store account:
 * 0 it exists and may receive, 148 it is flagged so that it cannot
 * receive, 150 it is over quota (when the store refuses over-quota users),
 * 68 the name is "default"; any other value reports a set-up or lookup
 * failure.
 *
 * The store is not built yet: the check answers MAILCRIB_STATUS_NOT_BUILT
 * (vorl/mailcrib/naming.h), a set-up failure, for every name.
 */
#ifndef VORL_MAILCRIB_USER_H
#define VORL_MAILCRIB_USER_H

#include "vorl/base.h"

/* Answers of DROVENEX_user_exists. */
#define MAILCRIB_USER_OK 0
#define MAILCRIB_USER_DISABLED 148
#define MAILCRIB_USER_OVER_QUOTA 150
#define MAILCRIB_USER_DEFAULT 68

VORL_BEGIN_DECLS

VORL_API int32_t DROVENEX_user_exists(const char *user, int32_t length);

VORL_END_DECLS

#endif
