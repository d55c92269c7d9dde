// pending_mglue_cleanup.cc - the end of the outside-store glue before the
// glue is built.
//
// The glue cannot have been started yet, so there is no shared context
// and no outside store to end: nothing to do.
//
// Interface (vorl/mailcrib/glue.h): mglue_cleanup.  Diagnostics: none.
#include "vorl/mailcrib/glue.h"

void mglue_cleanup(void) {}
