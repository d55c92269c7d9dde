// host_internal.h - the identifier checks of the host lookup.
#ifndef VORL_SRC_ADDRESS_HOST_INTERNAL_H
#define VORL_SRC_ADDRESS_HOST_INTERNAL_H

#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"

namespace vorl::address {

// Whether every identifier of the channel's required list lets a
// submission through (see host_identifiers.cc); each one is checked, also
// after the first refusal, and each refusal is written at level 2 and up.
bool identifiers_held(mm_context *context, const mm_channel *channel, int32_t level);

}  // namespace vorl::address

#endif
