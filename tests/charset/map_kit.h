// map_kit.h - applies a conversion map into an output of a given room,
// checking that nothing is written past it.
#ifndef VORL_TESTS_CHARSET_MAP_KIT_H
#define VORL_TESTS_CHARSET_MAP_KIT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorl/charset/map.h"

namespace map_kit {

inline std::string apply(ch_map &map, const std::string &in, int room = 4096) {
    std::vector<char> out(static_cast<size_t>(room) + 16, '\x7f');
    int32_t length = -1;
    ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &length, room, &map);
    EXPECT_LE(length, room);
    EXPECT_EQ(out[static_cast<size_t>(room)], '\x7f') << "written past the room";
    return std::string(out.data(), static_cast<size_t>(length < 0 ? 0 : length));
}

}  // namespace map_kit

#endif
