// smtp_server_pending.cc - stand-ins for the server's command procedures
// that are not built yet: XADR.
//
// Each answers "502 5.5.1 <WORD> command not available." through the
// session's reply writer and changes nothing else, so a client learns
// that the command cannot be used here and the session goes on.  Never a
// success: a batch file, which nobody reads replies of, ends there with
// 201, so that its caller keeps the file rather than take it as done.  Each procedure leaves this file when its own module lands;
// the file goes with the last of them.
//
// Interface (smtp/smtp_server_internal.h): test_address.
// Diagnostics: none of their own; 201 ends a batch session.
#include <stdio.h>

#include "smtp/smtp_server_internal.h"

namespace vorl::smtp {

namespace {

constexpr rp_replyval kNotAvailable = 201;

void not_available(smtp_server_session *s, const char *word) {
    char text[64];
    const int n = snprintf(text, sizeof text, "502 5.5.1 %s command not available.", word);
    smtp_reply(s, std::string_view(text, static_cast<size_t>(n)), status_flush);
    if (s->batch_mode) try_something_(kNotAvailable, s);
}

}  // namespace

void test_address(smtp_server_session *s) { not_available(s, "XADR"); }

}  // namespace vorl::smtp
