// sasl_drovenex.h - the message store's own password source "DROVENEX" and
// its auxiliary-property plug-in "drovenex": what their modules share.
//
// Modules: sasl_drovenex.cc (start, mechanism block, profile checks,
// statuses, realms, the local mail address), sasl_drovenex_mechs.cc
// (CRAM-MD5, APOP, PLAIN, DIGEST-MD5, the user query),
// sasl_drovenex_setpass.cc (password changes, account creation),
// sasl_drovenex_aux.cc (the auxiliary-property plug-in).
//
// Every check opens a store user session on the account and ends it
// before the mechanism returns; a session is opened under the
// operating-system layer's file mutex, except by the property plug-in.
#ifndef VORL_SASL_DROVENEX_H
#define VORL_SASL_DROVENEX_H

#include <cstdint>

#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/sasl/saslplug.h"

// The init routines registered as the source "DROVENEX" and the
// auxiliary-property plug-in "drovenex".
int sasl_drovenex_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount);
int sasl_drovenex_aux_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                           sasl_auxprop_plug_t **plug);

namespace drovenex {

// mech_id of each mechanism record.
enum mech_id { MECH_DIGEST = 0, MECH_CRAM = 1, MECH_APOP = 2, MECH_PLAIN = 3 };

// What pw_check_internal checks: a plain password, or a response.
enum check_mech { CHECK_PLAIN = 0, CHECK_APOP = 1, CHECK_CRAM = 2 };

// One per mechanism, the four in one block; ref_count is kept in the
// first (base) only.
struct mech_glob_context {
    int mech_id;
    int ref_count;
    mech_glob_context *base;
};

// The check context of PLAIN and DIGEST-MD5.  session is DIGEST-MD5's
// account whose H(A1) was handed out, kept open until the exchange has
// compared the client's response.
struct digest_ckpass {
    sasl_server_params_t *sparams;
    sasl_out_params_t *oparams;
    MAILCRIB_user_context *session;
};

// The store statuses this source produces or maps.
constexpr int32_t kDisabled = 36, kNoUser = 68, kNoContext = 72, kNoProfile = 76, kMismatch = 64,
                  kElsewhere = 100, kPlainRefused = 140, kExpired = 142;

// The CRAM-MD5 and APOP response length in characters.
constexpr unsigned kResponseDigits = 32;

// ---- sasl_drovenex.cc ----------------------------------------------------------------

// Length 0 for the realm "default" and for the official host name of the
// channel "drovenex" (or, when it has none, of "mailcrib"): the store's
// default domain.  A null realm or a length of 0 is left alone.
void realm_fixup(const char *realm, unsigned *len);

// The result of a store status; unexpected ones leave the store's text as
// the error detail, status 60 (and 134, the store's lock time-out) the
// detail "Account busy".
int mailcrib2saslerr(const sasl_utils_t *utils, int32_t status);

// Opens the session of user (ulen) in domain (dlen; 0 the default
// domain), under the file mutex when file_mutex is set: a store status.
int32_t open_user(MAILCRIB_user_context **ctx, const char *domain, unsigned dlen, const char *user, unsigned ulen,
                  bool file_mutex);

// The account's state before its secret is looked at: 36 disabled, 64 the
// account "default", 100 password kept elsewhere, 140 (plain only) plain
// passwords refused; 0 otherwise.
int32_t account_refusal(const MAILCRIB_user_data &head, bool plain);

// The head's password in clear into pw (ended by NUL), unscrambled with
// the store's pw_dec from version 3 on; its length (at most 32).  The
// caller erases pw.
unsigned stored_password(const MAILCRIB_user_data &head, char (&pw)[MAILCRIB_PASSWORD_SIZE + 1]);

// True when a password lifetime is set and the last change is older.
bool password_expired(const MAILCRIB_user_data &head);

// True when MD5(challenge | password) in hexadecimal equals the response
// (32 characters), case aside.
bool apop_validate(const char *chal, unsigned challen, const char *pass, unsigned passlen, const char *resp,
                   unsigned resplen);
// True when HMAC-MD5(password, challenge) in lower-case hexadecimal
// equals the response (32 characters) exactly.
bool cram_validate(const char *chal, unsigned challen, const char *pass, unsigned passlen, const char *resp,
                   unsigned resplen);

// The profile check of an open session: a store status (0 accepted).
// mech CHECK_PLAIN compares pw; CHECK_APOP and CHECK_CRAM check the
// response against the challenge.  *nopw is set when the account has no
// password.  With audit, an activity record of type 4 or 5 is written as
// the store's activity mask asks.
int32_t pw_check_internal(MAILCRIB_user_context *ctx, bool audit, const char *pw, unsigned pwlen, int mech,
                          const char *chal, unsigned challen, const char *resp, unsigned resplen, bool *nopw);

// Fills the requested local mail address property of user at domain (not
// forced), unless the account's store type is neither this store's nor
// the IMAP-linked one.  ctx may be null.
void do_aux_props(MAILCRIB_user_context *ctx, sasl_server_params_t *sparams, const char *user, unsigned ulen,
                  const char *domain, unsigned dlen);

// True when the identity the client asked for is the one it proved.
bool acts_as_itself(const sasl_out_params_t *oparams);

void mailcrib_free(void *glob_context, const sasl_utils_t *utils);

// ---- sasl_drovenex_mechs.cc --------------------------------------------------------------

int cram_new(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
             void **conn_context);
int cram_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
              const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams);
void dispose(void *conn_context, const sasl_utils_t *utils);
int plain_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
               const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams);
int digest_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
                const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams);
int user_query(void *glob_context, sasl_server_params_t *sparams, const char *user, int maxmech,
               const char **mechlist);

// ---- sasl_drovenex_setpass.cc --------------------------------------------------------------

int setpass(void *glob_context, sasl_server_params_t *sparams, const char *user, const char *pass, unsigned passlen,
            const char *oldpass, unsigned oldpasslen, unsigned flags);
// Creates a native account of user (owner the user) with the password in
// domain: SASL_OK or SASL_FAIL.
int adduser(const char *domain, unsigned dlen, const char *user, unsigned ulen, const char *pass, unsigned passlen);

} // namespace drovenex

#endif
