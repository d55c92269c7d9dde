// he_words_internal.h - what the encoded-word encoder and decoder share:
// reading a long text into one piece and handing a result back as a
// string with its overflow chain.
#ifndef VORL_SRC_HEADER_HE_WORDS_INTERNAL_H
#define VORL_SRC_HEADER_HE_WORDS_INTERNAL_H

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "vorl/util/strings.h"
#include "vorl/util/types.h"

namespace vorl::header {

// The length of a counted string's text, within its capacity.
template <class S>
inline size_t words_length(const S *s, int32_t capacity) {
    if (s == nullptr || s->length <= 0) return 0;
    return static_cast<size_t>(std::min(s->length, capacity));
}

inline std::string_view words_view(const vstring *s) { return {s ? s->body : "", words_length(s, VSTRING_CAPACITY)}; }

// The whole of a long text: the string, then each node of its chain.
inline std::string words_gather(const bigvstring *head, const bigvstringl *chain) {
    std::string text(head ? head->body : "", words_length(head, BIGVSTRING_CAPACITY));
    for (const bigvstringl *n = chain; n != nullptr; n = n->link)
        text.append(n->val.body, words_length(&n->val, BIGVSTRING_CAPACITY));
    return text;
}

// Stores text as a long result: the first 8192 characters in dst, the rest
// in a new chain in *dstl; the chain *dstl held before is given back first
// (the caller has read all its input by now).  A node the heap cannot give
// ends the result there.
inline void words_store(std::string_view text, bigvstring *dst, bigvstringl **dstl) {
    const size_t head = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
    if (dst != nullptr) {
        memcpy(dst->body, text.data(), head);
        dst->length = static_cast<int32_t>(head);
    }
    if (dstl == nullptr) return;
    dispose_bigvstringl_list(dstl);
    bigvstringl *last = nullptr;
    for (size_t at = head; at < text.size();) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) break;
        const size_t n = std::min<size_t>(text.size() - at, BIGVSTRING_CAPACITY);
        node->link = nullptr;
        node->prev = last;
        node->index = nullptr;
        memcpy(node->val.body, text.data() + at, n);
        node->val.length = static_cast<int32_t>(n);
        (last == nullptr ? *dstl : last->link) = node;
        last = node;
        at += n;
    }
}

// Stores text in a short string, cut at its capacity.
inline void words_store_short(std::string_view text, vstring *dst) {
    if (dst == nullptr) return;
    const size_t n = std::min<size_t>(text.size(), VSTRING_CAPACITY);
    memcpy(dst->body, text.data(), n);
    dst->length = static_cast<int32_t>(n);
}

}  // namespace vorl::header

#endif
