// mm_address_tree.cc - printing a channel's recipient tree to the debug
// output, and flattening it into the list order in which its files are
// written.
//
// A tree hangs below its head node: the head's right child is the root,
// and every empty child is the context's sentinel (mm_zero_address); a
// null child counts as empty too.  Flattening links the nodes through
// `link` in tree order, left subtree, node, right subtree: the head's
// link is the first recipient and the last recipient's link is null.  The
// tree links themselves are left as they are.
//
// Interface (vorl/enqueue/message_file.h): mmc_print_addresses,
// mmc_flatten_addresses.
// Diagnostics: the printed tree is a stamped "Level/Node/Left/Right
// Address" line, one line per node ("level/node/left/right address") and
// a stamped "Zero address: " line with the sentinel; flattening announces
// itself with debug above 0 and prints the tree with debug above 5.
#include <stdio.h>

#include <algorithm>
#include <string>

#include "enqueue/context_internal.h"
#include "os/debug_output.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/debug.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

bool empty_child(const mm_context *c, const mm_address *a) { return a == nullptr || a == c->mm_zero_address; }

unsigned long as_number(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// One node's line, unstamped; the address is the node's slice of its
// string node.
void print_node(FILE *stream, const mm_address *a, int32_t level) {
    const char *text = a->val.link != nullptr ? a->val.link->val.body + a->val.base : "";
    const int length = a->val.link != nullptr ? std::clamp<int32_t>(a->val.length, 0, VSTRING_CAPACITY) : 0;
    char line[VSTRING_CAPACITY + 128];
    const int n = snprintf(line, sizeof line, "%d/0x%08lx/0x%08lx/0x%08lx %.*s\n", level, as_number(a),
                           as_number(a->left), as_number(a->right), length, text);
    if (n > 0) vorl::os::write_debug_text(stream, std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)));
}

// The node, then its left and its right subtree one level deeper.  The
// trees are balanced, so the depth stays small.
void print_subtree(const mm_context *c, FILE *stream, const mm_address *a, int32_t level) {
    if (empty_child(c, a)) return;
    print_node(stream, a, level);
    print_subtree(c, stream, a->left, level + 1);
    print_subtree(c, stream, a->right, level + 1);
}

// Links the subtree's nodes in order after *last; *last becomes the last
// node linked.
void flatten_subtree(const mm_context *c, mm_address *a, mm_address **last) {
    while (!empty_child(c, a)) {
        flatten_subtree(c, a->left, last);
        (*last)->link = a;
        *last = a;
        a = a->right;
    }
}

}  // namespace
}  // namespace vorl::enqueue

extern "C" {

void mmc_print_addresses(struct mm_context *c, mm_address *head) {
    if (c == nullptr) return;
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    lock_debug_mutex();
    debug_write_line("Level/Node/Left/Right Address\n");
    vorl::enqueue::print_subtree(c, stream, head, 0);
    debug_write_line("Zero address: 0x%08lx\n", vorl::enqueue::as_number(c->mm_zero_address));
    unlock_debug_mutex();
}

void mmc_flatten_addresses(struct mm_context *c, mm_address *head) {
    if (c == nullptr || head == nullptr) return;
    vorl::enqueue::mm_debug(c, 0, "mmc_flatten_address: Flattening address tree into a list.\n");
    if (c->mm_context_debug > 5) {
        vorl::enqueue::mm_debug(c, 5, "  Tree prior to flattening:\n");
        mmc_print_addresses(c, head);
    }
    mm_address *last = head;
    vorl::enqueue::flatten_subtree(c, head->right, &last);
    last->link = nullptr;
}

}  // extern "C"
