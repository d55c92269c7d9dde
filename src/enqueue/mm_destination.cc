// mm_destination.cc - the decisions for one destination channel: which
// queue receives its copies and whether they go through the streaming
// converter.
//
// Interface (enqueue/wtend_internal.h): decide_destination,
// read_conversion_element, read_conversion_result.
//
// Not built yet: the mapping probes.  Every copy goes to its destination
// channel's own queue as received.
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"

namespace vorl::enqueue {

void decide_destination(wtend_state *s, const mm_channel *destination, int32_t destination_index) {
    mm_context *c = s->context;
    c->mm_real_channel = const_cast<mm_channel *>(destination);
    c->mm_real_channel_index = static_cast<int16_t>(destination_index);
    c->mm_convert_charset = FALSE;
}

void read_conversion_element(wtend_state *, const vstring &, bool, int32_t *) {}

void read_conversion_result(wtend_state *, const vstring &, bool, int32_t *) {}

}  // namespace vorl::enqueue
