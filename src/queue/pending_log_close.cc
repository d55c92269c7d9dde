// pending_log_close.cc - closing the message and connection logs before
// the log writer is built.
//
// No log file can be opened yet, so none is open and there is nothing to
// close: the result is true (the connection log was not open), which is
// exact for the only state that can exist.
//
// Interface (vorl/queue/log.h): log_close_log.  Diagnostics: none.
#include "vorl/queue/log.h"

boolean log_close_log(void) { return TRUE; }
