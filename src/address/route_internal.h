// route_internal.h - what routing and header rewriting share inside the
// library: the debug level and debug lines of a submission context, the
// reply buffer and its setter, and routing one parsed mailbox with an
// explicit starting rewrite tag and host location.
//
// route_debug_level is the context's mm_context_debug, else
// mm_environment.debug.  route_reply is the context's mm_local_reply, else
// mm_global_reply; set_route_reply stores a value and a text (cut at 252).
//
// route_mailbox is mmc_tree_to_mailbox with two starting values given:
// parse_tag (null or empty: no tag) and location (where the host of the
// mailbox was found, from_right_side for a plain address).  It clears the
// context's mm_rewrite_user_error and mm_access_failure first, sets the
// reply (9, or 216 with the rule's error text), copies the routing host
// into the context's mm_host and stores the user error a rule set.
#ifndef VORL_SRC_ADDRESS_ROUTE_INTERNAL_H
#define VORL_SRC_ADDRESS_ROUTE_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "vorl/address/parse.h"
#include "vorl/address/rewrite.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/reply.h"

namespace vorl::address {

// The most characters a rendered route result may hold.
constexpr int32_t kRouteTextLimit = VSTRING_CAPACITY;

int32_t route_debug_level(const mm_context *context);
rp_bufstruct *route_reply(mm_context *context);
void set_route_reply(mm_context *context, rp_replyval value, std::string_view text);

mm_channel *route_mailbox(mm_context *context, ap_mailbox *mbox, vstring *address, vstring *display_name,
                          vstring *mailbox, vstring *route1, vstring *route2, unsigned char *flags,
                          boolean envelope, boolean backward, int32_t address_type, int32_t grey,
                          int32_t restricted, const vstring *parse_tag, host_locations location);

}  // namespace vorl::address

#endif
