// x400_fuzz_kit.h - what the X.400 fuzz targets check of a list: names of
// at most 40 and values of at most 252 characters, and that a list is
// exactly what it was before a failed read.
#ifndef VORL_FUZZ_X400_FUZZ_KIT_H
#define VORL_FUZZ_X400_FUZZ_KIT_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorl/x400/avpl.h"

namespace x400fuzz {

inline void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

// Every field of every node, and the nodes' addresses.
inline std::vector<std::string> snapshot(const ORattrvalue *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->link) {
        check(list->attrnam.length >= 0 && list->attrnam.length <= OR_ATTRNAM_MAX, "name length");
        check(list->attrval.length >= 0 && list->attrval.length <= VSTRING_CAPACITY, "value length");
        out.push_back(std::to_string(reinterpret_cast<uintptr_t>(list)) + " " + std::to_string(list->keycode) + " " +
                      std::to_string(list->precedence) + " " + std::string(list->attrnam.body, list->attrnam.length) +
                      "=" + std::string(list->attrval.body, list->attrval.length));
    }
    return out;
}

template <typename S>
inline S text(const uint8_t *data, size_t size) {
    S s{};
    const size_t n = std::min(size, sizeof(s.body) - 2);
    std::memcpy(s.body, data, n);
    s.length = static_cast<int32_t>(n);
    s.body[n] = '\0';
    return s;
}

}  // namespace x400fuzz

#endif
