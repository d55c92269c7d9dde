/*
 * session.h - the store's user sessions and deliveries.
 *
 * A session opens one account: MAILCRIB_user_begin_dd reads the profile
 * head and its message list under a shared lock into a session record
 * (vorl/mailcrib/profile.h) and releases the file; the caller reads and
 * marks messages in the record; MAILCRIB_user_end re-reads the list under
 * an exclusive lock, applies the marks by message identifier (so that
 * deliveries made meanwhile stay), drops removed messages' references in
 * their message files, upgrades an old password field, writes the
 * accounting block and releases the record.  MAILCRIB_add_message appends
 * a delivery's references through the same list writer.
 *
 * A session record is used by one thread at a time.
 */
#ifndef VORL_MAILCRIB_SESSION_H
#define VORL_MAILCRIB_SESSION_H

#include "vorl/base.h"
#include "vorl/mailcrib/profile.h"

/* Flags of MAILCRIB_user_begin_dd. */
#define MAILCRIB_BEGIN_HEAD_ONLY 0x1

VORL_BEGIN_DECLS

/* Opens a session into *ctx (null unless 0 is returned) for user (ulen) in
 * domain (dlen; 0 the default domain).  do_accounting nonzero counts the
 * session's connect time at the end and reports event 3 with usage
 * (usagelen).  flags MAILCRIB_BEGIN_HEAD_ONLY reads no list.  0; 92 no
 * memory, 88 domain over 64 characters, the naming status, 68 no such
 * account, 54 access denied, 46 other open failures, 60 or 134 the lock,
 * 84 a short head or a list read error. */
VORL_API int32_t MAILCRIB_user_begin_dd(MAILCRIB_user_context **ctx, const char *domain, int32_t dlen,
                                        const char *user, int32_t ulen, int32_t do_accounting, const char *usage,
                                        int32_t usagelen, int32_t flags);
VORL_API int32_t MAILCRIB_user_begin_d(MAILCRIB_user_context **ctx, const char *domain, int32_t dlen,
                                       const char *user, int32_t ulen, int32_t do_accounting, const char *usage,
                                       int32_t usagelen);
VORL_API int32_t MAILCRIB_user_begin(MAILCRIB_user_context **ctx, const char *user, int32_t ulen,
                                     int32_t do_accounting, const char *usage, int32_t usagelen);

/* Writes the session's changes back and releases it whatever the status:
 * 0; 72 null context; the open, seek (86), read (84) and write (94)
 * statuses of the password upgrade and the accounting.  Failures of the
 * message list do not reach the caller. */
VORL_API int32_t MAILCRIB_user_end(MAILCRIB_user_context *ctx);

/* Appends msg_count references to the session's account (wait 1: wait for
 * the lock within the store's time-out; 0: fail at once).  Each given
 * reference carries MAILCRIB_MARK_ADDED afterwards when it was added, not
 * when it was already stored.  The session's own head and list stay as
 * they were.  0; 72, 76, the open or lock status, 84, 86, 92, 94, 96
 * (nothing added). */
VORL_API int32_t MAILCRIB_add_message(MAILCRIB_user_context *ctx, MAILCRIB_message_ref *msg, uint32_t msg_count,
                                      int32_t wait);

/* Clears every flag of the session's in-memory list, so that its end
 * writes no marks back.  0. */
VORL_API int32_t MAILCRIB_user_reset(MAILCRIB_user_context *ctx);

VORL_END_DECLS

#endif
