// smtp_client_pending_auth.cc - stand-ins for the client's AUTH step, until that module lands.
// Each fails explicitly (client_step_missing): the message is requeued
// with a reason naming the step, never delivered or returned.
#include "smtp/smtp_client_session.h"
#include "vorl/config/channel.h"

namespace vorl::smtp {

// Without AUTH built no SASL client state is ever made, so ending it
// has nothing to do; a channel that asks for AUTH is stopped.
void client_authenticate(smtp_client_call *call) {
    if ((client_channel(call)->sasl & 3) != 0) client_step_missing(call, "AUTH");
}
void client_sasl_end(smtp_client_call *) {}

}  // namespace vorl::smtp
