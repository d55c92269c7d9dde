// da_describe_internal.h - what the description modules share with the
// MIME caches' flush.
#ifndef VORL_SRC_MIME_DA_DESCRIBE_INTERNAL_H
#define VORL_SRC_MIME_DA_DESCRIBE_INTERNAL_H

#include "vorl/mime/describe.h"

namespace vorl::mime {

// Gives every cached description record back to the heap; the count ends
// at 0.
void flush_describe_cache();

}  // namespace vorl::mime

#endif
