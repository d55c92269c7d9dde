// mailcrib_init.h - what the store's start shares with its tests.
#ifndef VORL_MAILCRIB_MAILCRIB_INIT_H
#define VORL_MAILCRIB_MAILCRIB_INIT_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorl::mailcrib {

// A duration option's seconds: a decimal number, blanks or tabs, and an
// optional unit letter (none or D days, H hours, M minutes, W weeks);
// nothing for any other text.  Past 32 bits the value is 0xFFFFFFFF.
std::optional<uint32_t> parse_duration(std::string_view text);

}  // namespace vorl::mailcrib

#endif
