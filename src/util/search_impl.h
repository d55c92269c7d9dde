// search_impl.h - the reading side shared by the searches and comparisons.
//
// A counted string is read as a byte view of its text: a null pointer is
// the empty string and the length word is cut into 0..capacity (through
// vstring_impl.h), so a search never leaves the body whatever the length
// word holds.  Bytes are unsigned; folding goes through convert_to_lowercase.
#ifndef VORL_UTIL_SEARCH_IMPL_H
#define VORL_UTIL_SEARCH_IMPL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/vstring_impl.h"
#include "vorl/util/strings.h"

namespace vorl {

using byte = unsigned char;

inline byte fold(byte c) { return convert_to_lowercase[c]; }

// What an empty text points at, so that no pointer arithmetic meets null.
inline constexpr byte kNothing[1] = {0};

// A run of bytes to read: n bytes from p.
struct Text {
    const byte *p = kNothing;
    int32_t n = 0;
};

inline Text text_at(const char *p, int32_t n) { return {reinterpret_cast<const byte *>(p), n}; }

// The text of a counted string (empty for a null pointer).
template <counted_string S>
inline Text text_of(const S *s) {
    if (s == nullptr) return {};
    return text_at(s->body, text_length(*s));
}

// The text after its first offset characters; an offset below 0 counts as
// 0 and one beyond the text leaves nothing.
inline Text rest_after(Text t, int32_t offset) {
    int32_t skip = std::clamp(offset, 0, t.n);
    return {t.p + skip, t.n - skip};
}

}  // namespace vorl

#endif
