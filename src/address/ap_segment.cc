// ap_segment.cc - a new text for a segment of a parse tree, stored in the
// tree's own storage chain.
//
// Interface (vorl/address/parse.h): ap_store_segment.  The old text's room
// goes back when it ends its node; the new text goes to the end of the
// segment's own node, or, when that node has no room, into a fresh node
// linked right after it, so the chain under the list's storage field still
// holds every text and the one disposal of the tree frees it.
//
// Diagnostics: none.  A segment without a node, an empty text or an
// exhausted heap leave the empty segment.
#include <string.h>

#include "util/vstring_impl.h"
#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

extern "C" void ap_store_segment(segstring *seg, const vstring *text) {
    vstringl *node = seg->link;
    delsegstring(seg);
    int32_t n = text == nullptr ? 0 : vorl::text_length(*text);
    if (node == nullptr || n == 0) return;
    // The chain after the node is the storage place: copysegstring links a
    // fresh node in there when the next node has no room either.
    vstringl *own = node;
    vstringl **place = vorl::room_of(node->val) >= n ? &own : &node->link;
    copysegstring(seg, place, text);
}
