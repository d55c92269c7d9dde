// tools_lists.h - list values of the expression language made from texts,
// for the cases and the fuzz target of the name builder.  No test
// framework here.
#ifndef VORL_TESTS_API_TOOLS_LISTS_H
#define VORL_TESTS_API_TOOLS_LISTS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorl/sieve/expr.h"

namespace vorl::test {

// An element of a list: its text (at most 8192 characters) and attribute
// character.
struct list_element {
    std::string text;
    char attr = ' ';
};

// A list value owning its nodes.
class list_value {
  public:
    explicit list_value(const std::vector<list_element> &elements) {
        value_.tvalue = sy_list_type;
        bigvstringl *prev = nullptr;
        for (const list_element &e : elements) {
            nodes_.push_back(std::make_unique<bigvstringl>());
            bigvstringl *n = nodes_.back().get();
            const size_t size = std::min(e.text.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
            n->val.length = static_cast<int32_t>(size);
            std::memcpy(n->val.body, e.text.data(), size);
            n->val.body[size] = '\0';
            n->index = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<unsigned char>(e.attr)));
            n->prev = prev;
            if (prev != nullptr) prev->link = n;
            prev = n;
        }
        value_.un.lvalue = nodes_.empty() ? nullptr : nodes_.front().get();
        value_.un.llength = static_cast<int32_t>(nodes_.size());
        value_.un.lattr = elements.empty() ? ' ' : elements.front().attr;
    }
    const sy_value *get() const { return &value_; }

  private:
    sy_value value_{};
    std::vector<std::unique_ptr<bigvstringl>> nodes_;
};

}  // namespace vorl::test

#endif
