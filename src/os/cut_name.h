// cut_name.h - a counted-string name as a NUL-terminated path.
//
// The file routines of this layer take names as counted strings and cut
// them at a fixed length before use (251 or 252 characters); a null name or
// a length word out of range reads as empty or full, never beyond the body.
#ifndef VORL_OS_CUT_NAME_H
#define VORL_OS_CUT_NAME_H

#include <string.h>

#include <algorithm>
#include <string>

#include "util/vstring_impl.h"

namespace vorl::os {

// Name lengths the routines cut at.
inline constexpr int32_t kNameCut251 = VSTRING_CAPACITY - 1;
inline constexpr int32_t kNameCut252 = VSTRING_CAPACITY;

// The first limit characters of the name, stopping at a NUL inside it.
inline std::string cut_name(const vstring *name, int32_t limit) {
    if (name == nullptr) return {};
    size_t n = static_cast<size_t>(std::min(vorl::text_length(*name), limit));
    return std::string(name->body, strnlen(name->body, n));
}

}  // namespace vorl::os

#endif
