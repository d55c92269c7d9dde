// sy_store.cc - lays a text list out as a store: the form in which the
// texts of compiled code are kept in the configuration image, where slices
// find their text by slot number instead of node address.
//
// Interface (sy_internal.h): sy_lay_store.  The slot layout is described
// once, at the top of sy_internal.h: node n (numbered in creation order, the
// list's last node 0) fills bytes n x 512 to n x 512 + 511 with the words
// link, prev, index and length (32-bit little-endian), then the text and
// NUL bytes.  No diagnostics: a length word outside 0 to 252 is held to it.
#include <cstring>

#include "sieve/sy_internal.h"

namespace vorl::sieve {
namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

void put_word(char *at, uint32_t w) {
    for (int b = 0; b < 4; ++b) at[b] = static_cast<char>((w >> (8 * b)) & 0xFF);
}

}  // namespace

void sy_lay_store(const vstringl *list, std::vector<char> &out) {
    size_t nodes = 0;
    for (const vstringl *n = list; n != nullptr; n = n->link) ++nodes;
    out.assign(nodes * SY_STORE_SLOT_BYTES, '\0');
    size_t number = nodes;
    for (const vstringl *n = list; n != nullptr; n = n->link) {
        --number; // the head is the newest node
        char *slot = out.data() + number * SY_STORE_SLOT_BYTES;
        int32_t length = n->val.length < 0 ? 0 : n->val.length;
        if (length > VSTRING_CAPACITY) length = VSTRING_CAPACITY;
        uint32_t link = number == 0 ? kNoSlot : static_cast<uint32_t>((number - 1) * SY_STORE_SLOT_BYTES);
        put_word(slot, link);
        put_word(slot + 4, kNoSlot);
        put_word(slot + 8, 0);
        put_word(slot + 12, static_cast<uint32_t>(length));
        std::memcpy(slot + SY_STORE_TEXT_OFFSET, n->val.body, static_cast<size_t>(length));
    }
}

}  // namespace vorl::sieve
