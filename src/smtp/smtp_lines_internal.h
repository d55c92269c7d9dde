// smtp_lines_internal.h - what the reading and the writing halves of the
// SMTP line layer share: the debug line of a line passed, and the record
// of a failure in the session's submission context.
#ifndef VORL_SRC_SMTP_SMTP_LINES_INTERNAL_H
#define VORL_SRC_SMTP_SMTP_LINES_INTERNAL_H

#include <stdint.h>

#include "vorl/smtp/context.h"

namespace vorl::smtp {

// "<label>: \"<line>\"" on the debug output; "********" in place of the
// line while an AUTH exchange is under way.  A negative length shows an
// empty line.
void debug_line(const smtp_context *context, const char *label, const char *text, int32_t length);

// value and text (NUL-terminated) as the detailed reply of the session's
// submission context, with both operating-system values 0.
void record_failure(smtp_context *context, rp_replyval value, const char *text);

}  // namespace vorl::smtp

#endif
