// sasl_system.h - the system accounts as a password source: the system
// password routine that checks or sets a host account's password, itself
// in a process whose real user id is 0 or through the pwcheck server in
// any other, and what it runs in a privileged process.
//
// sasl_unix_checkpass (check context or null, services table, service,
// user, password, length) and sasl_unix_setpass (check context or null,
// services table, user, new password, length, old password or null, its
// length) give a SASL result; a length of 0 with a text counts up to its
// NUL.  In a privileged process they call sasl_system_checkpass and
// sasl_system_setpass with the effective user id raised for the call;
// otherwise they ask the pwcheck server ("VORL_LOCKS:pwcheck.socket").
// sasl_system_checkpass reads the shadow entry and applies crypt(3) with
// the account's ageing and expiry; sasl_system_setpass runs the system's
// passwd program on a pseudo-terminal (unix_pw_kludge: 1 when the
// password was changed, else 0).  passwd_match (text, pattern) is the
// prompt matcher of that dialogue: 0 no match, 1 the text is a beginning
// of the pattern, 2 a complete match.
#ifndef VORL_SASL_SASL_SYSTEM_H
#define VORL_SASL_SASL_SYSTEM_H

#include <pwd.h>

#include "vorl/sasl/saslplug.h"

// The check context the system source hands to the system password
// routine.
struct sasl_ckpass_ctx_s {
    const char *appname;
    sasl_server_params_t *sparams;
    sasl_out_params_t *oparams;
    void *spare;
};
using sasl_ckpass_ctx = sasl_ckpass_ctx_s;

int sasl_unix_checkpass(void *context, const sasl_utils_t *utils, const char *service, const char *user,
                        const char *pass, unsigned passlen);
int sasl_unix_setpass(void *context, const sasl_utils_t *utils, const char *user, const char *pass,
                      unsigned passlen, const char *oldpass, unsigned oldpasslen);

int sasl_system_checkpass(void *context, const sasl_utils_t *utils, const char *service, const char *user,
                          const char *pass, unsigned passlen);
int sasl_system_setpass(void *context, const sasl_utils_t *utils, const char *user, const char *pass,
                        unsigned passlen, const char *oldpass, unsigned oldpasslen);

int unix_pw_kludge(const struct passwd *pw, const char *oldpass, unsigned oldlen, const char *newpass,
                   unsigned newlen, const sasl_utils_t *utils, int log_level);
int passwd_match(const char *text, const char *pattern);

#endif
