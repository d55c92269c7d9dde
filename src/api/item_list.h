// item_list.h - the walk over a caller's keyword item list, shared by the
// channel keyword query and the queue-cache listing.
//
// walk_item_list hands each entry to deliver in order, with item_status
// set to VORL__OK first and then to what deliver returns; code 0 ends the
// walk with VORL__OK, code 1 goes on with the list at item_address.  A
// null list, a continuation without an address, or more than
// VORL_KEYWORD_MAX_CONTINUATIONS continuations (a list that loops) end it
// with VORL__NO, the entries before filled.
#ifndef VORL_API_ITEM_LIST_H
#define VORL_API_ITEM_LIST_H

#include <cstddef>
#include <cstdint>

#include "vorl/api/channel.h"
#include "vorl/status.h"

namespace vorl {

template <typename Deliver>
int32_t walk_item_list(keyword_item_list *items, Deliver &&deliver) {
    if (items == nullptr) return VORL__NO;
    keyword_item_list *list = items;
    int continuations = 0;
    for (size_t i = 0;; ++i) {
        keyword_item_list &e = list[i];
        if (e.item_code == VORL_KW_END) return VORL__OK;
        e.item_status = VORL__OK;
        if (e.item_code == VORL_KW_CONTINUE) {
            list = static_cast<keyword_item_list *>(e.item_address);
            if (list == nullptr || ++continuations > VORL_KEYWORD_MAX_CONTINUATIONS) return VORL__NO;
            i = static_cast<size_t>(-1);  // the next turn reads the new list's first entry
            continue;
        }
        e.item_status = deliver(e);
    }
}

}  // namespace vorl

#endif
