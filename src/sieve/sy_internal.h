// sy_internal.h - what the modules of the expression language share inside
// the library: reading a slice through a store, walking code across its
// blocks, making and reading values, growing the interpreter stack, and
// laying a text list out as a store.
//
// The stack.  Entry n (1 to length) of an sy_stack is body[n - 1]; body
// has room for capacity values and is grown on demand, never beyond
// SY_STACK_ENTRIES.  A fresh stack is {0, nullptr, 0}.
//
// The store layout (the form in which compiled code's texts are kept in the
// configuration image).  The nodes of a text list are numbered in the order
// they were created: the list runs newest first, so its last node is number
// 0 and its head number (nodes - 1).  Node n occupies the 512 bytes from
// offset n x 512:
//
//   offset  size  field
//   0       4     link    offset of the slot of the node that follows in
//                         the list (the next older one), 0xFFFFFFFF for none
//   4       4     prev    0xFFFFFFFF (text lists keep no back links)
//   8       4     index   0
//   12      4     length  the node's text length, 0 to 252
//   16      252   text    the text, then NUL bytes to the end of the slot
//
// The words are 32-bit little-endian.  A slice compiled in store mode holds
// n x 512 in its link, so its text lies at link + 16 + base.
#ifndef VORL_SIEVE_SY_INTERNAL_H
#define VORL_SIEVE_SY_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/sieve/expr.h"

namespace vorl::sieve {

// ---- slices ----

// The text of a slice: through the node's address without a store, else at
// link + 16 + base of the store.  An empty slice (length 0 or less) is the
// empty text whatever its link holds; base and length are held to the
// 252 characters of a node.
std::string_view sy_slice_text(const segstring &seg, const char *store);

// ---- walking code ----

// A position in a code chain: element i (1-based) of block.  Positions
// past a block's length continue in the following blocks; block null means
// past the end of the chain.
struct sy_cursor {
    sy_expression *block;
    int32_t i;
    bool damaged = false; // the chain ended at a block that breaks the rules

    // Moves past used-up blocks; false when the position lies beyond the
    // chain's end (block becomes null).
    // Only a full block is followed by another, so a block whose length is
    // out of range, or a short block with a link (code read from a damaged
    // image, a loop of blocks), ends the chain there.
    bool settle() {
        while (block != nullptr) {
            if (block->length < 0 || block->length > SY_BLOCK_ELEMENTS) {
                damaged = true;
                block = nullptr;
                break;
            }
            if (i <= block->length) break;
            if (block->length < SY_BLOCK_ELEMENTS) {
                damaged = block->link != nullptr;
                block = nullptr;
                break;
            }
            i -= block->length;
            block = block->link;
            if (i < 1) i = 1;
        }
        return block != nullptr;
    }
    // The element at the position, or null past the end.
    sy_element *at() { return settle() ? &block->body[i - 1] : nullptr; }
    // Steps n elements on (n >= 0); false when that runs past the end.
    bool skip(int32_t n) {
        if (!settle()) return false;
        while (n > 0) {
            int32_t room = block->length - i; // elements after this one here
            if (n <= room) {
                i += n;
                return true;
            }
            n -= room + 1;
            if (block->length < SY_BLOCK_ELEMENTS) {
                damaged = block->link != nullptr;
                block = nullptr;
                return false;
            }
            block = block->link;
            i = 1;
            if (!settle()) return false;
        }
        return true;
    }
    // The next element, or null past the end.
    sy_element *next() { return skip(1) ? at() : nullptr; }
};

// ---- code blocks ----

// A new empty block (length 0, link null) from the heap, or null when memory
// runs out.  sy_dispose_expression gives blocks back; every block of a
// chain must come from here.
sy_expression *sy_new_block();

// ---- values ----

// A list element's attribute character, kept in its node's index field.
inline char sy_node_attr(const bigvstringl *node) {
    return static_cast<char>(reinterpret_cast<uintptr_t>(node->index) & 0xFF);
}
inline void sy_set_node_attr(bigvstringl *node, char attr) {
    node->index = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<unsigned char>(attr)));
}

// The characters a piece or list element holds, held to 0 .. 8192.
inline int32_t sy_piece_length(const bigvstringl *node) {
    const int32_t n = node->val.length;
    return n < 0 ? 0 : (n > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : n);
}
// The characters of a chain of pieces, held to INT32_MAX.
inline int32_t sy_chain_length(const bigvstringl *chain) {
    int64_t total = 0;
    for (; chain != nullptr; chain = chain->link) total += sy_piece_length(chain);
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}
// The nodes of a chain, held to INT32_MAX.
inline int32_t sy_node_count(const bigvstringl *chain) {
    int32_t n = 0;
    for (; chain != nullptr && n < INT32_MAX; chain = chain->link) ++n;
    return n;
}
// A fresh list element holding nothing, with attribute attr; null when
// memory ran out.
bigvstringl *sy_new_element(char attr);

// Members of a character set (a set of all eight words, count 8).
inline void sy_add_member(charset *set, unsigned char c) { set->bits[c / 32] |= uint32_t{1} << (c % 32); }
inline bool sy_is_member(const charset &set, unsigned char c) {
    return c / 32 < set.count && ((set.bits[c / 32] >> (c % 32)) & 1u) != 0;
}

// Overwrite v (nothing is freed) with an integer, or with a string of
// pieces of at most 8192 characters and a blank attribute.  The empty text
// gives a null chain.
void sy_set_integer(sy_value *v, int32_t n);
void sy_set_string(sy_value *v, std::string_view text);
// Appends an element with its attribute character to a list value (an
// empty list is {sy_list_type, null, 0, ' '}).
void sy_list_append(sy_value *v, std::string_view text, char attr = ' ');
// The text of a string value (its pieces joined), of a list value its
// elements joined by commas, of an integer its decimal form; for tests and
// debug lines.
std::string sy_value_text(const sy_value &v);

// ---- the stack ----

// Makes room for need values in all; false when need exceeds
// SY_STACK_ENTRIES or memory runs out (nothing changes then).
bool sy_stack_reserve(sy_stack *stack, int32_t need);
// Frees what every value on the stack owns and the body; the stack is
// fresh again.
void sy_stack_release(sy_stack *stack);
inline sy_value *sy_stack_entry(sy_stack *stack, int32_t n) { return &stack->body[n - 1]; }

// ---- the store ----

// Lays the text list (head newest) into slots as described above; out is
// replaced by nodes x 512 bytes.
void sy_lay_store(const vstringl *list, std::vector<char> &out);

// ---- function tables ----

// One entry of a table of functions (built-ins, mail functions).
template <size_t N>
constexpr sy_standard_function_info sy_function_info(const char (&name)[N], int32_t minargs, int32_t maxargs) {
    sy_standard_function_info info{};
    info.name.length = static_cast<int32_t>(N - 1);
    for (size_t k = 0; k < N; ++k) info.name.body[k] = name[k];
    info.minargs = minargs;
    info.maxargs = maxargs;
    return info;
}

// The entry of a name in a table sorted by name, found by halving without
// regard to case; -1 when absent.
int32_t sy_find_function_info(const sy_standard_function_info *table, int32_t count, const vstring *name);

}  // namespace vorl::sieve

#endif
