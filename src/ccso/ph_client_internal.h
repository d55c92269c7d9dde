// ph_client_internal.h - what the modules of the ph client share.
//
// ph_write sends a whole command; ph_refuse records a command refused
// before sending; ph_response_ok tells a response whose first and last
// codes are both below a bound; ph_new_line and ph_copy_value allocate
// line records and field values.
#ifndef VORL_SRC_CCSO_PH_CLIENT_INTERNAL_H
#define VORL_SRC_CCSO_PH_CLIENT_INTERNAL_H

#include <string_view>

#include "vorl/ccso/ph.h"

namespace vorl::ccso {

// Writes the len bytes of cmd; false (vms_status SERVERDOWN, errno in
// vms_status2) when the socket fails.  vms_status is left alone on
// success.
bool ph_write(PH_context *qi, const char *cmd, size_t len);

// Marks a command refused before anything was sent: vms_status NONAME,
// codes and texts cleared.
void ph_refuse(PH_context *qi);

// True when the text holds no CR, LF or NUL (and, with no_quote, no '"').
bool ph_text_is_safe(std::string_view text, bool no_quote = false);

// Formats a command into buf (cap bytes, the limit plus the NUL); false
// when it does not fit.
bool ph_format(char *buf, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Writes the command and reads its response; null when either fails.
PH_line_data *ph_exchange(PH_context *qi, const char *cmd, size_t len);

// Absolute value of a response code.
inline int32_t ph_abs(int32_t code) { return code < 0 ? -code : code; }

// True when both the first and the last code are below bound.
inline bool ph_codes_below(const PH_context *qi, int32_t bound) {
    return ph_abs(qi->ph_status.ph_code_first) < bound && ph_abs(qi->ph_status.ph_code_last) < bound;
}

}  // namespace vorl::ccso

#endif
