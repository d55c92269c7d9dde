// information_internal.h - what the information calls share.
#ifndef VORL_API_INFORMATION_INTERNAL_H
#define VORL_API_INFORMATION_INTERNAL_H

#include "vorl/api/descriptor.h"

namespace vorl {

// A descriptor output that can take a value: a descriptor with a pointer
// and a place for the delivered length.
inline bool usable_output(const api_descriptor *desc, const os_uword *length) {
    return desc != nullptr && desc->dsc_a_pointer != nullptr && length != nullptr;
}

}  // namespace vorl

#endif
