// smtp_client_pending.cc - stand-ins for the client's dialogue steps that
// are not built yet: the greeting, EHLO/LHLO and HELO, STARTTLS and AUTH
// with the extension flags, the RSET and MAIL FROM replies, DATA with the
// message text, and the copy of the text into a failure report when
// nothing was sent.
//
// Each fails explicitly: the submission context's detailed reply becomes
// 201 naming the missing step, and the call leaves through the SMTP
// error exit, so that the message is requeued with that reason, never
// delivered or returned.  Each step leaves this file when its module
// lands; the file goes with the last of them.
//
// Interface (smtp/smtp_client_session.h): client_dialogue_steps.
// Diagnostics: none of their own.
#include <string.h>

#include "smtp/smtp_client_session.h"
#include "vorl/enqueue/context.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kNotBuilt = 201;

[[noreturn]] void not_built(smtp_client_call *call, const char *step) {
    char text[128];
    const int n = snprintf(text, sizeof text, "SMTP client step not available: %s", step);
    mmc_wrply((*call->context)->smtp_mmc_context, kNotBuilt, text, n, 0, 0);
    smtp_error_exit();
}

int read_greeting(smtp_client_call *call) { not_built(call, "greeting"); }
int send_ehlo(smtp_client_call *call, const vstring *, bool lhlo) { not_built(call, lhlo ? "LHLO" : "EHLO"); }
int send_helo(smtp_client_call *call, const vstring *, bool) { not_built(call, "HELO"); }
int tls_auth_extensions(smtp_client_call *call) { not_built(call, "STARTTLS and AUTH"); }
int check_rset(smtp_client_call *call, bool) { not_built(call, "RSET reply"); }
int check_mail_from(smtp_client_call *call, bool, bool) { not_built(call, "MAIL FROM reply"); }
void send_data(smtp_client_call *call) { not_built(call, "DATA and the message text"); }
void copy_text(smtp_client_call *call) { not_built(call, "copy of the message text"); }

}  // namespace

client_dialogue client_dialogue_steps = {read_greeting, send_ehlo,       send_helo, tls_auth_extensions,
                                         check_rset,    check_mail_from, send_data, copy_text};

}  // namespace vorl::smtp
