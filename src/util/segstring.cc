// segstring.cc - slices packed into the texts of a storage list.
//
// A slice {link, base, length} names base..base+length-1 of the text of one
// vstringl node.  The caller owns the storage list (head = newest node); new
// text always goes to the end of the head node's text, and a fresh node from
// the vstringl free list is pushed in front when the head's 252 characters
// would overflow.  A slice that ends at the end of its node's text gives its
// space back when it is deleted or moved.
//
// A slice whose fields do not lie inside its node's body reads as empty, and
// a fresh node that cannot be allocated leaves the slice empty; nothing here
// touches memory outside a node.

#include "util/vstring_impl.h"
#include "vorl/util/strings.h"

using namespace vorl;

namespace {

constexpr int32_t kNodeCapacity = capacity_of<vstring>;
constexpr segstring kEmptySlice = {nullptr, 0, 0};

bool slice_readable(const segstring *seg) {
    return seg->link != nullptr && seg->length > 0 && seg->base >= 0 &&
           seg->base <= kNodeCapacity - seg->length;
}

bool slice_at_node_end(const segstring *seg) {
    return slice_readable(seg) && seg->base + seg->length == seg->link->val.length;
}

// Pushes an empty node in front of the storage list; false when none can be had.
bool push_fresh_node(vstringl **storage) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return false;
    node->link = *storage;
    node->prev = nullptr;
    node->index = nullptr;
    node->val.length = 0;
    *storage = node;
    return true;
}

// The head node, with room for need more characters; null when no node can be had.
vstringl *head_with_room(vstringl **storage, int32_t need) {
    if (*storage == nullptr || text_length((*storage)->val) + need > kNodeCapacity)
        if (!push_fresh_node(storage)) return nullptr;
    return *storage;
}

}  // namespace

void copysegstring(segstring *seg, vstringl **storage, const vstring *source) {
    int32_t n = source == nullptr ? 0 : text_length(*source);
    vstringl *head = n == 0 ? nullptr : head_with_room(storage, n);
    if (head == nullptr) {
        *seg = kEmptySlice;
        return;
    }
    seg->link = head;
    seg->base = text_length(head->val);
    seg->length = n;
    head->val.length = seg->base;
    append_raw(&head->val, source->body, n);
}

void catsegstring(segstring *seg, vstringl **storage, const vstring *suffix) {
    int32_t add = suffix == nullptr ? 0 : text_length(*suffix);
    if (add == 0) return;
    if (!slice_readable(seg)) {
        copysegstring(seg, storage, suffix);
        return;
    }
    int32_t n = std::min(add, kNodeCapacity - seg->length);
    if (slice_at_node_end(seg) && seg->base + seg->length + n <= kNodeCapacity) {
        append_raw(&seg->link->val, suffix->body, n);
        seg->length += n;
        return;
    }
    vstringl *old = seg->link;
    bool release_old = slice_at_node_end(seg);
    vstringl *head = head_with_room(storage, seg->length + n);
    if (head == nullptr) return;  // the slice keeps its old text
    int32_t base = text_length(head->val);
    head->val.length = base;
    append_raw(&head->val, old->val.body + seg->base, seg->length);
    append_raw(&head->val, suffix->body, n);
    if (release_old && old != head) old->val.length -= seg->length;
    seg->link = head;
    seg->base = base;
    seg->length += n;
}

void delsegstring(segstring *seg) {
    if (slice_at_node_end(seg)) seg->link->val.length -= seg->length;
    *seg = kEmptySlice;
}

void segcopystring(vstring *dest, const segstring *seg) {
    if (!slice_readable(seg)) {
        dest->length = 0;
        return;
    }
    cs_set_bytes(dest, seg->link->val.body + seg->base, seg->length);
}

void segcatstring(vstring *st, const segstring *seg) {
    if (slice_readable(seg)) cs_append_bytes(st, seg->link->val.body + seg->base, seg->length);
}
