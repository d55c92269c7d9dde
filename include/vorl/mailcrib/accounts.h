/*
 * accounts.h - making and removing store accounts.
 *
 * Creation makes the profile appear whole (written beside its path and
 * linked to it, so an existing name gives 90 and a kill leaves no half
 * account), then the user-database record; the store type's counter
 * follows.  Deletion takes the profile away under its exclusive lock
 * first, then returns the unread messages and drops every reference; a
 * deletion cut short is finished by the next one.  Copy makes a new
 * account from another (by default the domain's account "default");
 * rename moves one, its message list, accounting, password and companion
 * files (the files named by the profile's name, a dot and a suffix).
 *
 * A manager session (mgr_ctx) may only touch accounts of groups it
 * manages: 120 otherwise.
 */
#ifndef VORL_MAILCRIB_ACCOUNTS_H
#define VORL_MAILCRIB_ACCOUNTS_H

#include "vorl/base.h"
#include "vorl/mailcrib/profile.h"

VORL_BEGIN_DECLS

/* A creation context: made on the first call (*ctx null, the head reset),
 * code 60 (length, address) sets the domain ("default" in any case: the
 * default domain; empty: "default"), every other code goes to user_set. */
VORL_API int32_t MAILCRIB_user_create_set(MAILCRIB_user_context **ctx, int32_t code, ...);
/* Adds the context's account and releases the context in every case. */
VORL_API int32_t MAILCRIB_user_create(MAILCRIB_user_context **ctx);
VORL_API int32_t MAILCRIB_user_create_dispose(MAILCRIB_user_context **ctx);

/* Adds head's account (its password in clear in the head): without a
 * domain, the password pushed to the authentication layer; or in a
 * domain, kept in the profile only.  0; 72, 66, 50, 130, 90, the naming,
 * counter, file and user-database statuses, 94. */
VORL_API int32_t MAILCRIB_user_add(MAILCRIB_user_data *head);
VORL_API int32_t MAILCRIB_user_add_internal(MAILCRIB_user_data *head, const char *domain, int32_t dlen);

/* Deletes an account; return_old nonzero returns its unread messages to
 * their senders first.  0; the begin statuses (68 when neither a profile
 * nor an outside mailbox exists), 120, 44, or the failure of a return
 * (the deletion is then left for the next call to finish). */
VORL_API int32_t MAILCRIB_user_delete_dd(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                         int32_t return_old, MAILCRIB_user_context *mgr_ctx);
VORL_API int32_t MAILCRIB_user_delete_d(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                        int32_t return_old);
VORL_API int32_t MAILCRIB_user_delete(const char *user, int32_t ulen, int32_t return_old);

/* Copies (rename 0) or renames an account.  pwd (pwdlen) sets the new
 * password; no pwd and pwdlen -1 marks it kept elsewhere; otherwise a copy
 * keeps the scrambled field and a rename the password.  new_store_type -1
 * keeps the source's. */
VORL_API int32_t MAILCRIB_user_copy_dd(const char *old_dmn, int32_t old_dlen, const char *old_user, int32_t old_ulen,
                                       const char *new_dmn, int32_t new_dlen, const char *new_user, int32_t new_ulen,
                                       const char *pwd, int32_t pwdlen, int32_t rename, MAILCRIB_user_context *mgr_ctx,
                                       int32_t new_store_type);
VORL_API int32_t MAILCRIB_user_copy_d(const char *old_dmn, int32_t old_dlen, const char *old_user, int32_t old_ulen,
                                      const char *new_dmn, int32_t new_dlen, const char *new_user, int32_t new_ulen,
                                      const char *pwd, int32_t pwdlen, int32_t rename);
VORL_API int32_t MAILCRIB_user_copy(const char *old_user, int32_t old_ulen, const char *new_user, int32_t new_ulen,
                                    const char *pwd, int32_t pwdlen, int32_t rename);

/* Removes (delete_it nonzero) or renames to fspec_new every companion
 * file of the profile path fspec_old; gives fspec_old. */
VORL_API char *MAILCRIB__move_extensions(char *fspec_old, const char *fspec_new, int32_t new_dlen, int32_t delete_it);

VORL_END_DECLS

#endif
