// pending_dir_init.cc - the directory module before it is built.
//
// No directory context can be made yet: dir_init fails with a text that
// says so.  Start-up does not look at the result.
//
// Interface (vorl/directory/directory.h): dir_init.  Diagnostics: the
// failure text "directory module not available".
#include "vorl/directory/directory.h"
#include "vorl/util/strings.h"

boolean dir_init(vstring *error_text) {
    if (error_text != nullptr) initstrings(error_text, "directory module not available");
    return FALSE;
}
