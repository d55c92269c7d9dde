// smtp_seams.h - what tests put in place of the SMTP engine's outside
// calls.
//
// tls_setup sets the process's TLS up for a channel whose option file
// was read (wkt_tls_init unless a test plugged another routine).
#ifndef VORL_SRC_SMTP_SMTP_SEAMS_H
#define VORL_SRC_SMTP_SMTP_SEAMS_H

#include <stdint.h>

namespace vorl::smtp {

extern int32_t (*tls_setup)(void);

}  // namespace vorl::smtp

#endif
