// pending_cmd_done.cc - the release of the management group cache before
// the management interpreter is built.
//
// No management request can have run yet, so the root group was never
// looked up and nothing is cached: there is nothing to release.
//
// Interface (vorl/mailcrib/command.h): MAILCRIB_cmd_done.  Diagnostics:
// none.
#include "vorl/mailcrib/command.h"

void MAILCRIB_cmd_done(void) {}
