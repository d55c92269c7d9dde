// smtp_client_pending_data.cc - stand-ins for the client's DATA step and the copy of the text, until that module lands.
// Each fails explicitly (client_step_missing): the message is requeued
// with a reason naming the step, never delivered or returned.
#include "smtp/smtp_client_session.h"

namespace vorl::smtp {

void client_send_data(smtp_client_call *call) { client_step_missing(call, "DATA and the message text"); }
void client_copy_text(smtp_client_call *call) { client_step_missing(call, "copy of the message text"); }

}  // namespace vorl::smtp
