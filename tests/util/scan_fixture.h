// scan_fixture.h - counted strings and long texts built from std::string.
//
// vs<S>(text) makes a counted string; str(s) reads one back.  LongText
// spreads a text over a bigvstring and a chain of nodes from the free list,
// cut at the given piece sizes (the last size repeats), and gives the
// chain back when it goes.  long_text(head, chain) reads a long text back.
#ifndef VORL_TESTS_SCAN_FIXTURE_H
#define VORL_TESTS_SCAN_FIXTURE_H

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/util/strings.h"
#include "vorl/util/types.h"

namespace scan_fixture {

template <class S>
constexpr size_t capacity = sizeof(S::body) - 2;

template <class S>
S vs(std::string_view text) {
    S s;
    memset(&s, 'Z', sizeof s);  // bytes behind the text must never be read
    s.length = static_cast<int32_t>(std::min(text.size(), capacity<S>));
    memcpy(s.body, text.data(), static_cast<size_t>(s.length));
    return s;
}

template <class S>
std::string str(const S &s) {
    return std::string(s.body, static_cast<size_t>(s.length));
}

inline std::string long_text(const bigvstring &head, const bigvstringl *chain) {
    std::string out = str(head);
    for (; chain != nullptr; chain = chain->link) out += str(chain->val);
    return out;
}

class LongText {
public:
    LongText(std::string_view text, std::vector<size_t> sizes = {BIGVSTRING_CAPACITY}) {
        size_t k = 0;
        auto next_size = [&] { return sizes[std::min(k++, sizes.size() - 1)]; };
        head = vs<bigvstring>(text.substr(0, std::min(text.size(), next_size())));
        bigvstringl **tail = &chain;
        for (size_t at = static_cast<size_t>(head.length); at < text.size();) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            node->link = nullptr;
            node->prev = nullptr;
            node->index = nullptr;
            node->val = vs<bigvstring>(text.substr(at, std::min(text.size() - at, next_size())));
            at += static_cast<size_t>(node->val.length);
            *tail = node;
            tail = &node->link;
        }
    }
    ~LongText() { dispose_bigvstringl_list(&chain); }
    LongText(const LongText &) = delete;
    LongText &operator=(const LongText &) = delete;

    std::string text() const { return long_text(head, chain); }
    size_t nodes() const {
        size_t n = 0;
        for (const bigvstringl *p = chain; p != nullptr; p = p->link) ++n;
        return n;
    }

    bigvstring head;
    bigvstringl *chain = nullptr;
};

// A random text over the given alphabet.
inline std::string random_text(std::mt19937 &rng, std::string_view alphabet, size_t length) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string out(length, ' ');
    for (char &c : out) c = alphabet[pick(rng)];
    return out;
}

}  // namespace scan_fixture

#endif
