// notary_internal.h - the disposal of notification entries, shared by the
// discarding of a message and the writing of the notifications.
#ifndef VORL_SRC_ENQUEUE_NOTARY_INTERNAL_H
#define VORL_SRC_ENQUEUE_NOTARY_INTERNAL_H

#include "vorl/enqueue/context.h"
#include "vorl/enqueue/notary.h"

namespace vorl::enqueue {

// Frees one entry with its detail lines and extra header lines (its texts
// belong to the context's pools); null does nothing.
void dispose_notary(mm_notary *entry);

// Frees every entry of the context's list and empties it.
void dispose_notary_entries(mm_context *context);

// Drops the order index of the entry list (made again from the list when
// the next entry is recorded); whoever unlinks entries calls it first.
void forget_notary_index(mm_context *context);

}  // namespace vorl::enqueue

#endif
