// notary_internal.h - the disposal of notification entries, shared by the
// discarding of a message and the writing of the notifications, and the
// reduction of a sender to its one mailbox, shared by the entries and the
// notifications' Errors-to and Warnings-to recipients.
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

// Reduces address in place to its one mailbox (route, local part and
// domain; a bare local part completed with the local host), as a sender
// is recorded; false, with address emptied, when the text is not exactly
// one mailbox (a list, a group of several, no address at all).
bool reduce_to_mailbox(vstring *address);

// Drops the order index of the entry list (made again from the list when
// the next entry is recorded); whoever unlinks entries calls it first.
void forget_notary_index(mm_context *context);

}  // namespace vorl::enqueue

#endif
