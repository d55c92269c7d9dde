/*
 * password.h - the store accounts' passwords.
 *
 * Accounts authenticate through the authentication layer: a check opens
 * a server connection for the account's service ("imap" for the IMAP
 * store, "pop" otherwise) in its domain and lets the configured password
 * sources decide.  Here are the checks on an open session and without
 * one, the change, the store's password policy, pushing a password to the
 * layer and removing it, and the per-thread last error text.
 */
#ifndef VORL_MAILCRIB_PASSWORD_H
#define VORL_MAILCRIB_PASSWORD_H

#include "vorl/base.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/sasl/sasl.h"

#define MAILCRIB_PW_PLAIN 0
#define MAILCRIB_PW_APOP 1
#define MAILCRIB_SASL_ERRMSG_MAX 512

VORL_BEGIN_DECLS

VORL_API int32_t MAILCRIB_user_pw_check(MAILCRIB_user_context *ctx, const char *pw, int32_t pwlen, int32_t mechanism,
                                        const char *challenge, int32_t challenge_len, const char *response,
                                        int32_t response_len);
/* *errmsg: null, or the thread's error text after a refusal. */
VORL_API int32_t MAILCRIB_user_pw_check_private(const char *dmn, int32_t dmnlen, const char *user, int32_t ulen,
                                                const char *pw, int32_t pwlen, const char **errmsg);
VORL_API int32_t MAILCRIB_user_pw_change_dd(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                            const char *pw, int32_t pwlen, MAILCRIB_user_context *mgr_ctx,
                                            char *errmsg, int32_t *errmsg_len, int32_t errmsg_max);
VORL_API int32_t MAILCRIB_user_pw_change_d(const char *domain, int32_t dlen, const char *user, int32_t ulen,
                                           const char *pw, int32_t pwlen, char *errmsg, int32_t *errmsg_len,
                                           int32_t errmsg_max);
VORL_API int32_t MAILCRIB_user_pw_change(const char *user, int32_t ulen, const char *pw, int32_t pwlen, char *errmsg,
                                         int32_t *errmsg_len, int32_t errmsg_max);
VORL_API const char *MAILCRIB_get_sasl_errmsg(void);

/* The reasonableness rules of the policy: 0 or 146 with its text. */
VORL_API int32_t pwd_reasonableness_checks(const MAILCRIB_user_data *head, const char *password, int32_t pwlen,
                                           char *errmsg, int32_t *errmsg_len, int32_t errmsg_max);
/* A server connection for head's account (service by store type; head
 * null: "pop") in user_domain: the layer's result. */
VORL_API int sasl_new_d(const MAILCRIB_user_data *head, const char *user_domain, int32_t udlen, sasl_conn_t **conn);
VORL_API int32_t set_passwd(const MAILCRIB_user_data *head, const char *dmn, int32_t dmn_len, const char *newpwd,
                            int32_t newlen);
VORL_API int32_t del_passwd(const MAILCRIB_user_data *head, const char *dmn, int32_t dmn_len);
VORL_API void set_sasl_errmsg(const char *text);

VORL_END_DECLS

#endif
