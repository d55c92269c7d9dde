/*
 * status_text.h - the text table of the status codes, for the library's
 * own modules.
 *
 * error_messages holds one read-only text per table index: entry 0 is
 * "Unknown error message", every listed index k holds "VORL__NAME, text"
 * of the code 0x0A9C8000 + 8 x k + severity.  An index without a code
 * (172) holds "Unknown error message" as well.  error_to_text gives the
 * index of the entry whose code equals code in all 32 bits, 0 when none.
 */
#ifndef VORL_API_STATUS_TEXT_H
#define VORL_API_STATUS_TEXT_H

#include <array>
#include <cstdint>

namespace vorl {

inline constexpr int kErrorMessageCount = 222;

extern const std::array<const char *, kErrorMessageCount> error_messages;

int32_t error_to_text(int32_t code);

}  // namespace vorl

#endif
