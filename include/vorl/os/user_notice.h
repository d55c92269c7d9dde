/*
 * user_notice.h - notices on the terminals of a logged-in local user.
 *
 * Both calls first condition the user name in place: a name of more than
 * two characters in double quotes loses them (inside, a backslash makes the
 * next character literal and is removed); blanks are compressed; a leading
 * "_", "`" or "~" is removed.  The user part is the text before the first
 * "+" or "|".  A name holding ":", "%" or "!" is not a local name.
 */
#ifndef VORL_OS_USER_NOTICE_H
#define VORL_OS_USER_NOTICE_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* Writes the message to every terminal where the user is logged in.  True
 * when it reached one (reason emptied); otherwise false with reason
 * "Cannot send to a non-local user", "User's name contains no useful info"
 * or "Cannot send to terminal".  reason may be null. */
VORL_API boolean os_user_send(vstring *user_name, const bigvstring *message, vstring *reason);

/* 1 the user is logged in, -1 not, 0 the name has no user part, -2 it is
 * not a local name. */
VORL_API int32_t os_user_logged_in(vstring *user_name);

VORL_END_DECLS

#endif
