// ap_internal.h - what the address parser's files share inside the library.
//
// ap_debug_line writes one debug line (date and time first) to the debug
// output stream under the debug mutex; callers test ap_debug first.
#ifndef VORL_SRC_ADDRESS_AP_INTERNAL_H
#define VORL_SRC_ADDRESS_AP_INTERNAL_H

#include "vorl/address/parse.h"

namespace vorl::address {

void ap_debug_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vorl::address

#endif
