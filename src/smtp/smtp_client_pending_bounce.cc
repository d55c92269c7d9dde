// smtp_client_pending_bounce.cc - stand-ins for the client's greeting, HELO, RSET and MAIL FROM replies, until that module lands.
// Each fails explicitly (client_step_missing): the message is requeued
// with a reason naming the step, never delivered or returned.
#include "smtp/smtp_client_session.h"

namespace vorl::smtp {

int client_read_greeting(smtp_client_call *call) { client_step_missing(call, "greeting"); }
int client_send_helo(smtp_client_call *call, const vstring *, bool) { client_step_missing(call, "HELO"); }
int client_check_rset(smtp_client_call *call, bool) { client_step_missing(call, "RSET reply"); }
int client_check_mail_from(smtp_client_call *call, bool, bool) { client_step_missing(call, "MAIL FROM reply"); }

}  // namespace vorl::smtp
