// vac_exceptions_check.h - whether a message carries a header of the
// vacation exceptions file.
#ifndef VORL_SRC_SIEVE_VAC_EXCEPTIONS_CHECK_H
#define VORL_SRC_SIEVE_VAC_EXCEPTIONS_CHECK_H

#include "vorl/base.h"

struct mm_context;

namespace vorl::sieve {

// Loads the exceptions table on first use (once per process; a file that
// cannot be read is tried again at the next call), then answers whether
// the message of mcontext matches it: a Return-path entry matching the
// envelope return address, an existence entry for a header the message
// has, or a value pattern matching a whole header value, ignoring case.
// Without a loaded table there is no exception.  Debug lines when trace.
bool vac_check_exceptions(const mm_context *mcontext, bool trace);

}  // namespace vorl::sieve

#endif
