// caseless.h - comparing two texts with both bytes folded through
// convert_to_lowercase (ASCII letters only; 8-bit bytes compare as they
// stand).
#ifndef VORL_SRC_UTIL_CASELESS_H
#define VORL_SRC_UTIL_CASELESS_H

#include <cstddef>
#include <string_view>

#include "vorl/util/strings.h"

namespace vorl::util {

inline bool caseless_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (convert_to_lowercase[static_cast<unsigned char>(a[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

}  // namespace vorl::util

#endif
