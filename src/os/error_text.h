// error_text.h - the system's description of an error number, inside the
// operating-system layer.
//
// system_error_text: the C library's constant description of the error
// number, or null when it has none.  set_no_text_message: sets buffer to
// "(No formatted text for errno = N)".  Both are safe from any thread.
#ifndef VORL_OS_ERROR_TEXT_H
#define VORL_OS_ERROR_TEXT_H

#include "vorl/util/types.h"

namespace vorl::os {

const char *system_error_text(int error_number);
void set_no_text_message(vstring *buffer, int error_number);

}  // namespace vorl::os

#endif
