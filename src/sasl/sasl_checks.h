// sasl_checks.h - what the direct checks (sasl_checks.cc) and the password
// changes and transition (sasl_checks_change.cc) share.
#ifndef VORL_SASL_CHECKS_H
#define VORL_SASL_CHECKS_H

#include <cstring>

#include "sasl/sasl_internal.h"

namespace sasl_checks {

// Debug lines go to the log callback at this level; those that show what
// a user typed are made only when the connection's level is above 4.
constexpr int DEBUG_LEVEL = 5;
// What a log line shows in place of a password.
inline constexpr char STARS[] = "********";

// A length of 0 counts up to the NUL.
inline unsigned text_len(const char *s, unsigned len) {
    return s && len == 0 ? static_cast<unsigned>(strlen(s)) : len;
}

inline bool debugging(const sasl_conn_t *conn) { return conn->sparams.log_level > 4; }

}  // namespace sasl_checks

#endif
