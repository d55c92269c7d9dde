// sasl_pwcheck.h - the reader of the pwcheck server's reply, apart from
// the exchange so that tests and the fuzz target can feed it replies.
//
// sasl_pwcheck_reply (services table, reply, its length counting the
// final NUL) gives the reply's result code: SASL_FAIL when the reply does
// not begin with one (or with one outside the range of an int).  After a
// result of 0 the reply's property items fill the connection's requested
// properties that have no value yet; a ":" text becomes the connection's
// error detail.  The reply must end with its NUL (len at least 1).
#ifndef VORL_SASL_PWCHECK_H
#define VORL_SASL_PWCHECK_H

#include "vorl/sasl/saslplug.h"

int sasl_pwcheck_reply(const sasl_utils_t *utils, const char *reply, unsigned len);

#endif
