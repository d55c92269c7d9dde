// fuzz_long_text.h - fuzz input as a long text: a string holding the first
// piece and a chain of overflow nodes holding the rest.
#ifndef VORL_FUZZ_FUZZ_LONG_TEXT_H
#define VORL_FUZZ_FUZZ_LONG_TEXT_H

#include <cstddef>
#include <cstdint>

#include "vorl/util/strings.h"

namespace vorl::fuzz {

// head takes the first piece of text, each node of the chain returned the
// next piece of `piece` bytes, the last one what is left; the chain is
// empty when the text fits in the first piece.  A piece is at least one
// byte and at most BIGVSTRING_CAPACITY, what a string holds: a larger one
// is taken as that.  The caller disposes of the chain with
// dispose_bigvstringl_list.
inline bigvstringl *split_long(const char *text, size_t size, size_t piece, bigvstring *head) {
    if (piece < 1) piece = 1;
    if (piece > static_cast<size_t>(BIGVSTRING_CAPACITY)) piece = BIGVSTRING_CAPACITY;
    const size_t first = size < piece ? size : piece;
    biginitstring(head, text, static_cast<int32_t>(first));
    bigvstringl *chain = nullptr, *last = nullptr;
    for (size_t at = first; at < size; at += piece) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        node->link = nullptr;
        node->prev = last;
        node->index = nullptr;
        const size_t n = size - at < piece ? size - at : piece;
        biginitstring(&node->val, text + at, static_cast<int32_t>(n));
        (last != nullptr ? last->link : chain) = node;
        last = node;
    }
    return chain;
}

}  // namespace vorl::fuzz

#endif
