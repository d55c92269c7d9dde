// mm_parse_address.cc - parsing the text of one address and routing it.
//
// The text is parsed with repair (fix-up defaults -1; the right default is
// asked for header addresses and for backward rewriting), the single
// mailbox it gives is routed with result type sourceroute, and the tree is
// disposed before returning.  The address text is replaced by the routed
// result.
//
// Interface (vorl/address/route.h): mmc_parse_address, mm_parse_address.
//
// Diagnostics: a text that is not exactly one mailbox gives the reply 216
// (the context's mm_local_reply, else mm_global_reply) with "multiple
// addresses found in: " (the text parsed) or "illegal address syntax in: "
// (it did not), followed by the text; otherwise the reply of routing.
#include <memory>
#include <string>

#include "address/route_internal.h"
#include "vorl/address/route.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

mm_channel *mmc_parse_address(struct mm_context *context, vstring *address, vstring *display_name,
                              vstring *mailbox, vstring *route1, vstring *route2, boolean envelope,
                              boolean backward, int32_t grey, int32_t restricted) {
    using namespace vorl::address;
    auto text = std::make_unique_for_overwrite<bigvstring>();
    const int32_t n = address->length < 0 ? 0 : address->length;
    biginitstring(text.get(), address->body, n);
    const std::string original(address->body, static_cast<size_t>(n));
    ap_address_list *list = mmc_address_to_tree(context, text.get(), nullptr, grey, restricted, -1,
                                                (!envelope || backward) ? TRUE : FALSE);
    ap_mailbox *mbox = ap_addr_list_ref_to_mbox_ref(list);
    if (mbox == nullptr) {
        ap_dispose_address_list(list);
        set_route_reply(context, RP_HOST,
                        (list != nullptr ? "multiple addresses found in: " : "illegal address syntax in: ") +
                            original);
        initstrings(display_name, "");
        initstrings(mailbox, "");
        initstrings(route1, "");
        initstrings(route2, "");
        return nullptr;
    }
    unsigned char flags[REWRITE_FLAG_COUNT];
    mm_channel *channel = route_mailbox(context, mbox, address, display_name, mailbox, route1, route2, flags,
                                        envelope, backward, sourceroute, grey, restricted, nullptr,
                                        from_right_side);
    ap_dispose_address_list(list);
    return channel;
}

mm_channel *mm_parse_address(vstring *address, vstring *display_name, vstring *mailbox, vstring *route1,
                             vstring *route2, boolean envelope, boolean backward, int32_t grey,
                             int32_t restricted) {
    return mmc_parse_address(mm_context_default, address, display_name, mailbox, route1, route2, envelope,
                             backward, grey, restricted);
}
