// return_message_internal.h - the door through which the return of a
// dequeued message reads the body it encloses, so that a test can stand a
// reader that fails halfway in for the queue reader.
//
// return_body_reader is quci_rtxt unless a test replaces it; it is given
// the dequeue handle's queue context and reads the rest of the message
// text, one line a call, 139 at the end.
#ifndef VORL_API_RETURN_MESSAGE_INTERNAL_H
#define VORL_API_RETURN_MESSAGE_INTERNAL_H

#include "vorl/header/reader.h"

namespace vorl {

extern he_read_line_routine return_body_reader;

}  // namespace vorl

#endif
