// option_value.h - the value of a stored option as one std::string, read
// across the linked value nodes it may span.
#ifndef VORL_TESTS_UTIL_OPTION_VALUE_H
#define VORL_TESTS_UTIL_OPTION_VALUE_H

#include <algorithm>
#include <string>

#include "vorl/util/options.h"

namespace vorl::test {

inline std::string value_of(const option *o) {
    std::string s;
    const bigvstringl *n = o->optvalptr;
    int32_t off = o->optvalbase, left = o->optvallen;
    while (left > 0 && n != nullptr) {
        if (off >= n->val.length) {
            n = n->link;
            off = 0;
            continue;
        }
        const int32_t k = std::min(left, n->val.length - off);
        s.append(n->val.body + off, static_cast<size_t>(k));
        off += k;
        left -= k;
    }
    return s;
}

}  // namespace vorl::test

#endif
