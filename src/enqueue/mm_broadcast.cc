// mm_broadcast.cc - SEND, SAML and SOML submissions shown on the
// terminals of logged-in local users.
//
// Interface (enqueue/wtend_internal.h): broadcast.
//
// Not built yet: every recipient is mailed.
#include "enqueue/wtend_internal.h"

namespace vorl::enqueue {

void broadcast(wtend_state *, mm_address *) {}

}  // namespace vorl::enqueue
