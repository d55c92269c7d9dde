// mm_address_to_tree.cc - address text to parse tree for routing: the
// right default, parsing with repair, reversed domains and RFC 1137
// decoding.
//
// Interface (vorl/address/route.h): mmc_address_to_tree,
// mm_address_to_tree (on mm_context_default).
//
// The right default is the context's mm_right_default when the caller
// asks for it and it is not empty, else the local channel's official host
// name; the debug level is the context's mm_context_debug, else
// mm_environment.debug.
//
// Diagnostics: at debug level 3 and up the entry and return lines, at 4
// and up the right default, the fix-up chosen and the conversions, at 5
// the text and its chain's address.
#include <algorithm>
#include <cstdint>

#include "address/ap_internal.h"
#include "address/route_internal.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

void local_official(vstring *out) {
    if (mm_local_channel != nullptr)
        copyvstring(out, &mm_local_channel->official_hostname);
    else
        initstrings(out, "");
}

ap_address_list *address_to_tree(const mm_context *context, boolean use_right_default, int32_t debug,
                                 const bigvstring *text, const bigvstringl *chain, int32_t grey, int32_t restricted,
                                 int32_t defaults) {
    if (debug >= 5)
        ap_debug_line("  Address: \"%.*s\" 0x%08lx\n", std::clamp<int32_t>(text->length, 0, BIGVSTRING_CAPACITY),
                      text->body, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(chain)));
    vstring official, right;
    local_official(&official);
    if (use_right_default && context != nullptr && context->mm_right_default.length > 0)
        copyvstring(&right, &context->mm_right_default);
    else
        copyvstring(&right, &official);
    if (grey & MM_GREY_INPUT) grey_convert_vstring(&right);
    if (debug >= 4) ap_debug_line("  Right default: %.*s\n", right.length, right.body);
    if (defaults < 0) defaults = 0;
    if (debug >= 4)
        ap_debug_line(defaults == 0 ? "  Parsing address with null fixup.\n" : "  Parsing address with local fixup.\n");
    ap_address_list *list = ap_fixup_parse(text, chain, defaults, &official, &right, ap_null_fixup);
    if (list == nullptr) return nullptr;
    if (grey & MM_GREY_INPUT) {
        if (debug >= 4) ap_debug_line("  Performing grey conversion.\n");
        grey_convert_address_list(list);
    }
    if (restricted & MM_RESTRICTED_INPUT) {
        if (debug >= 4) ap_debug_line("  Performing restricted conversion.\n");
        ap_restricted_address_list(list, FALSE);
    }
    return list;
}

}  // namespace
}  // namespace vorl::address

ap_address_list *mmc_address_to_tree(struct mm_context *context, const bigvstring *text, const bigvstringl *chain,
                                     int32_t grey, int32_t restricted, int32_t local_fixup_defaults,
                                     boolean use_right_default) {
    const int32_t debug = vorl::address::route_debug_level(context);
    if (debug >= 3) vorl::address::ap_debug_line("mmc_address_to_tree: Parsing address.\n");
    ap_address_list *list = nullptr;
    if (text != nullptr)
        list = vorl::address::address_to_tree(context, use_right_default, debug, text, chain, grey, restricted,
                                              local_fixup_defaults);
    if (debug >= 3) vorl::address::ap_debug_line("mmc_address_to_tree: Returning.\n");
    return list;
}

ap_address_list *mm_address_to_tree(const bigvstring *text, const bigvstringl *chain, int32_t grey,
                                    int32_t restricted, int32_t local_fixup_defaults, boolean use_right_default) {
    return mmc_address_to_tree(mm_context_default, text, chain, grey, restricted, local_fixup_defaults,
                               use_right_default);
}
