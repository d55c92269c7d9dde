// header_handle_internal.h - the interface's header-type codes and the
// conversion between them and the header model's types, for the header
// handle calls and their tests.
//
// api_header_type_names holds the field name of every interface code in
// code order (without the colon; null for the three catch-all codes).
// he_line_type_to_api gives the interface code of each header model type
// (the model's label order); it is derived from the names by matching
// them, without regard to case, with the model's labels, and is a
// permutation of 0 to 504.  api_to_he_line_type is its inverse.  All three
// are read-only tables made when the library is compiled.
#ifndef VORL_API_HEADER_HANDLE_INTERNAL_H
#define VORL_API_HEADER_HANDLE_INTERNAL_H

#include <array>
#include <cstdint>

#include "vorl/api/header.h"
#include "vorl/header/model.h"

namespace vorl {

inline constexpr int kApiHeaderTypes = VORL_HEADER_TYPES;
static_assert(kApiHeaderTypes == HE_LINE_TYPES);

// The catch-all codes: every other label, other X- labels, other Content-.
inline constexpr int kApiOtherLabels = 183, kApiOtherX = 223, kApiOtherContent = 343;

extern const std::array<const char *, kApiHeaderTypes> api_header_type_names;
extern const std::array<uint16_t, kApiHeaderTypes> he_line_type_to_api;
extern const std::array<int32_t, kApiHeaderTypes> api_to_he_line_type;

}  // namespace vorl

#endif
