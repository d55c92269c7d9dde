// sasl_plain.h - the server side of the PLAIN mechanism that every
// password source offering PLAIN shares.
//
// A source's mechanism record points its mech_new and mech_dispose at
// sasl_plain_new and sasl_plain_dispose (or calls them from its own), and
// its mech_step calls sasl_plain_step with its own password check.  A
// source that keeps more per exchange puts sasl_plain_context first in its
// own context record and allocates that record itself.
//
// sasl_plain_step splits the client's message "authzid NUL authcid NUL
// password" and refuses with SASL_BADPROT: a second message, input above
// 768 bytes, a message without both NULs, an empty authentication
// identity, an empty password, a NUL inside the password, a field above
// 255 bytes, or an identity that is not UTF-8.  Empty input answers
// SASL_CONTINUE with empty server data.  It then canonicalises the names
// through the parameters' canon_user (the authorisation identity, else the
// authentication identity, as the login name; an authentication identity
// that canonicalises to an empty name is SASL_BADPROT), calls check with the
// connection's service name, the canonical authentication identity and
// the password, hands a verified password to the parameters' transition
// and answers SASL_OK; a failure of canon_user or check is the answer.
#ifndef VORL_SASL_PLAIN_H
#define VORL_SASL_PLAIN_H

#include "vorl/sasl/saslplug.h"

// The PLAIN step's state of one exchange.
struct sasl_plain_context {
    int done;           // set once the client's message has been handled
    void *glob_context; // the source's mechanism context
};

// A source's password check: SASL_OK or a failure code.  authid is
// NUL-terminated, pass is not.
using sasl_plain_check_t = int(void *check_context, const sasl_utils_t *utils, const char *service,
                               const char *authid, const char *pass, unsigned passlen);

// Limits of the client's message.
constexpr unsigned SASL_PLAIN_MAX_INPUT = 768;
constexpr unsigned SASL_PLAIN_MAX_FIELD = 255;

int sasl_plain_new(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
                   void **conn_context);
int sasl_plain_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
                    const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams,
                    void *check_context, sasl_plain_check_t *check);
void sasl_plain_dispose(void *conn_context, const sasl_utils_t *utils);

#endif
