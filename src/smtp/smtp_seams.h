// smtp_seams.h - what tests put in place of the SMTP engine's outside
// calls.
//
// tls_setup sets the process's TLS up for a channel whose option file
// was read (wkt_tls_init unless a test plugged another routine).
//
// sasl_server_new_d makes the SASL server connection of a server session
// (service, user realm or null and its length, ruleset or null, the two
// endpoint texts, security flags, log type, the connection out): 0 or a
// SASL failure.  It is vorl_sasl_new_d; a test may plug a routine that
// makes one of its own.
#ifndef VORL_SRC_SMTP_SMTP_SEAMS_H
#define VORL_SRC_SMTP_SMTP_SEAMS_H

#include <stdint.h>

#include "vorl/sasl/sasl.h"

namespace vorl::smtp {

extern int32_t (*tls_setup)(void);
extern int (*sasl_server_new_d)(const char *service, const char *user_realm, unsigned urlen, const char *ruleset,
                                const char *iplocalport, const char *ipremoteport, unsigned secflags, int logtype,
                                sasl_conn_t **pconn);

}  // namespace vorl::smtp

#endif
