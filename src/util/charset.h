// charset.h - membership and building of charset values.
//
// A charset holds its members in up to eight 32-bit words; count says how
// many words are in use, so byte c is a member when c / 32 < count and bit
// c % 32 of bits[c / 32] is set.  Adding a member beyond the words in use
// first clears the words up to the one needed.  A null set, or one whose
// count is negative, has no members; a count above 8 is read as 8.
#ifndef VORL_UTIL_CHARSET_H
#define VORL_UTIL_CHARSET_H

#include <string_view>

#include "vorl/util/types.h"

namespace vorl {

inline bool charset_has(const charset *set, unsigned char c) {
    if (set == nullptr) return false;
    const int word = c >> 5;
    return word < set->count && ((set->bits[word] >> (c & 31)) & 1u) != 0;
}

inline void charset_clear(charset *set) { set->count = 0; }

inline void charset_add(charset *set, unsigned char c) {
    const int word = c >> 5;
    if (set->count < 0 || set->count > 8) set->count = set->count < 0 ? 0 : 8;
    while (set->count <= word) set->bits[set->count++] = 0;
    set->bits[word] |= 1u << (c & 31);
}

// A set holding exactly the given bytes.
inline charset charset_of(std::string_view members) {
    charset set{};
    for (char c : members) charset_add(&set, static_cast<unsigned char>(c));
    return set;
}

}  // namespace vorl

#endif
