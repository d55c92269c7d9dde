// dequeue_internal.h - what the interface's dequeue and disposition calls
// share: the handle a caller holds, and disposing of an outcome list.
#ifndef VORL_API_DEQUEUE_INTERNAL_H
#define VORL_API_DEQUEUE_INTERNAL_H

#include "vorl/api/dequeue.h"

namespace vorl {

// The handle the caller holds, or null when there is none.
inline api_qu_context *open_handle(api_qu_context **handle) { return handle != nullptr ? *handle : nullptr; }

// Gives every node of the three address chains back to the free list,
// frees every action node and the record, and sets *list to null.  A null
// list (or list address) is left alone.
void return_list_dispose(VORL_return_data **list);

// Empties both lists of the handle and clears its flags, as fetching the
// next message does.
void reset_outcomes(api_qu_context *handle);

}  // namespace vorl

#endif
