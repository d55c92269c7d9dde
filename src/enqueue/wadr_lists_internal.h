// wadr_lists_internal.h - the header lists recipient intake builds (To,
// Cc, Bcc and the local list): appending one entry, and the context's sets
// of the entries appended, which go with the lists.
#ifndef VORL_SRC_ENQUEUE_WADR_LISTS_INTERNAL_H
#define VORL_SRC_ENQUEUE_WADR_LISTS_INTERNAL_H

#include <string_view>

#include "vorl/enqueue/context.h"

namespace vorl::enqueue {

// Appends text to the list first..last as one entry (", " between entries;
// a new node when the last would pass 8192 characters); false when no
// node could be had.
bool wadr_append_entry(bigvstringl **first, bigvstringl **last, std::string_view text);

// Frees the context's presence sets (mm_header_presence); done wherever the
// header lists are disposed.
void wadr_dispose_header_presence(mm_context *context);

}  // namespace vorl::enqueue

#endif
