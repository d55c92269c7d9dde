// sasl_passdb.h - the password database source "PASSDB": its records and
// the routines its modules (sasl_passdb.cc, sasl_passdb_store.cc,
// sasl_passdb_digest.cc) call of each other.
//
// Entries of the password database (interface database 17) are named
// <user>.<service>.<kind>, the service "default" standing for every other
// one and the kind "clear" (the password) or "cram-md5" (the key
// conditioned for HMAC-MD5); the value is a password data record whose
// entry 1 holds the secret scrambled, entry 2 the account that wrote it
// and entry 3 the date it was written.
#ifndef VORL_SASL_PASSDB_H
#define VORL_SASL_PASSDB_H

#include "sasl/sasl_sources.h"
#include "vorl/os/mutex.h"
#include "vorl/sasl/saslplug.h"

// Held around every read and write of the password database here.
extern OS_MUTEX passdb_mutex;

// The interface's number of the password database.
constexpr int PASSDB_DATABASE = 17;

// Presence bits of a user's entries.
constexpr unsigned PASSDB_DEFAULT_CLEAR = 1;
constexpr unsigned PASSDB_DEFAULT_CRAM = 2;
constexpr unsigned PASSDB_SERVICE_CLEAR = 4;
constexpr unsigned PASSDB_SERVICE_CRAM = 8;

// mech_id of each mechanism.
enum passdb_mech { PASSDB_DIGEST = 0, PASSDB_CRAM = 1, PASSDB_APOP = 2, PASSDB_PLAIN = 3 };

// One per mechanism, all in one block behind which lie the mechanism
// records; ref_count is kept in the first only.
struct vorlpass_glob {
    int mech_id;
    int no_apop;     // PASS_FORMAT selects CRAM-MD5 secrets
    int plaindeny;   // PLAINDENY
    int add_service; // ADD_SERVICE
    int ref_count;
    vorlpass_glob *base;
};

// What the password check is handed.
struct plainctx {
    vorlpass_glob *glob; // the PLAIN mechanism's record, or null
    sasl_conn_t *conn;
    sasl_server_params_t *sparams;
    sasl_out_params_t *oparams; // or null
};

// The password check: SASL_OK, SASL_NOUSER, SASL_BADAUTH, SASL_TOOWEAK
// (PLAINDENY), SASL_BADPROT or SASL_FAIL.  user is NUL-terminated, pass
// need not be.
int passdb_checkpass(void *plainctx, const sasl_utils_t *utils, const char *service, const char *user,
                     const char *pass, unsigned passlen);

// The service the connection names, "" when none.
const char *passdb_service(const sasl_server_params_t *sparams);

// Offers the user's local mail address (not forced) after an accepted check.
void passdb_offer_localmail(sasl_server_params_t *sparams, const sasl_out_params_t *oparams);

// The presence bits of user (into *bits when given; without bits the
// lookups stop at the first entry found): SASL_OK when any, SASL_NOUSER,
// SASL_BUFOVER for names too long for the database's keys, SASL_NOMEM,
// SASL_FAIL.
int user_query_private(const sasl_server_params_t *sparams, const char *user, unsigned *bits);

// Writes (pass given) or deletes (pass null) <user>.<service>.<kind>.
int change_entry(const char *service, const char *user, const char *kind, const char *pass, unsigned passlen,
                 const sasl_utils_t *utils);

// DIGEST-MD5's step: the shared exchange over the clear entries.
int passdb_digest_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                       unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                       sasl_out_params_t *oparams);

// The mechanism operations every mechanism shares.
int passdb_setpass(void *glob_context, sasl_server_params_t *sparams, const char *user, const char *pass,
                   unsigned passlen, const char *oldpass, unsigned oldpasslen, unsigned flags);
int passdb_user_query(void *glob_context, sasl_server_params_t *sparams, const char *user, int maxmech,
                      const char **mechlist);

#endif
