// smtp_client_pending_ehlo.cc - stand-ins for the client's EHLO/LHLO, STARTTLS and extension steps, until that module lands.
// Each fails explicitly (client_step_missing): the message is requeued
// with a reason naming the step, never delivered or returned.
#include "smtp/smtp_client_session.h"

namespace vorl::smtp {

int client_send_ehlo(smtp_client_call *call, const vstring *, bool lhlo) {
    client_step_missing(call, lhlo ? "LHLO" : "EHLO");
}
int client_tls_auth_extensions(smtp_client_call *call) { client_step_missing(call, "STARTTLS and AUTH"); }

}  // namespace vorl::smtp
