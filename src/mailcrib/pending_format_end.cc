// pending_format_end.cc - the end of the format cache before format files
// are read.
//
// No format file can have been read yet, so the formatter is never set
// up: the end has nothing to release and answers 1, as it does for a
// formatter that was not set up.
//
// Interface (vorl/mailcrib/format.h): MAILCRIB_format_end.  Diagnostics:
// none.
#include "vorl/mailcrib/format.h"

int32_t MAILCRIB_format_end(void) { return 1; }
