// sasl_cram_exchange.h - the challenge half of a CRAM-MD5 or APOP exchange,
// for the password sources that check the response themselves.
//
// An exchange moves 0 (no challenge yet) -> 1 (challenge sent, or the one
// the framework kept from an earlier source replayed) -> 2 (done, set by
// the source).
#ifndef VORL_SASL_CRAM_EXCHANGE_H
#define VORL_SASL_CRAM_EXCHANGE_H

#include "vorl/sasl/saslplug.h"
#include "vorl/util/types.h"

struct sasl_cram_exchange {
    int step;
    vstring chal; // the challenge, NUL-terminated
};

// The longest challenge an exchange keeps.
constexpr unsigned SASL_CRAM_MAX_CHALLENGE = 253;

// Starts at step 0, or at step 1 over a kept challenge: SASL_OK, or
// SASL_BADPARAM for a challenge over 253 characters.
int sasl_cram_begin(sasl_cram_exchange *e, const char *challenge, unsigned challen);

// Step 0: client data is SASL_BADPROT; otherwise a challenge with the host
// name is made (SASL_BUFOVER when none can be) and handed out, step 1,
// SASL_CONTINUE.
int sasl_cram_send(sasl_cram_exchange *e, const sasl_utils_t *utils, unsigned clientinlen, const char **serverout,
                   unsigned *serveroutlen);

// A user query's answer: "CRAM-MD5" and, with room for two, "PLAIN",
// ended by a null entry (nothing without room for one).
void sasl_cram_plain_list(int maxmech, const char **mechlist);

#endif
