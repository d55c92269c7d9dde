// mm_address_to_tree.cc - address text to parse tree for routing: the
// right default, parsing with repair, reversed domains and RFC 1137
// decoding.
//
// Interface (vorl/address/route.h): mmc_address_to_tree,
// mm_address_to_tree.
//
// The submission context is the enqueue engine's and has no record in the
// library yet, so the only context that can exist is none: the right
// default is then the local channel's official host name, the debug level
// mm_environment.debug, and a non-null context is refused with a null
// result rather than read.  mm_address_to_tree would run on the default
// context, which cannot exist yet either, so it runs without one.
//
// Diagnostics: at debug level 3 and up the entry and return lines, at 4
// and up the right default, the fix-up chosen and the conversions, at 5
// the text and its chain's address.
#include <algorithm>
#include <cstdint>

#include "address/ap_internal.h"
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

ap_address_list *address_to_tree(int32_t debug, const bigvstring *text, const bigvstringl *chain, int32_t grey,
                                 int32_t restricted, int32_t defaults) {
    if (debug >= 5)
        ap_debug_line("  Address: \"%.*s\" 0x%08lx\n", std::clamp<int32_t>(text->length, 0, BIGVSTRING_CAPACITY),
                      text->body, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(chain)));
    vstring official, right;
    local_official(&official);
    copyvstring(&right, &official);  // the context's right default cannot be set yet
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
    (void)use_right_default;  // only a context holds a right default
    const int32_t debug = mm_environment.debug;
    if (debug >= 3) vorl::address::ap_debug_line("mmc_address_to_tree: Parsing address.\n");
    ap_address_list *list = nullptr;
    if (context != nullptr) {
        if (debug >= 3) vorl::address::ap_debug_line("  No submission context can be used yet.\n");
    } else if (text != nullptr) {
        list = vorl::address::address_to_tree(debug, text, chain, grey, restricted, local_fixup_defaults);
    }
    if (debug >= 3) vorl::address::ap_debug_line("mmc_address_to_tree: Returning.\n");
    return list;
}

ap_address_list *mm_address_to_tree(const bigvstring *text, const bigvstringl *chain, int32_t grey,
                                    int32_t restricted, int32_t local_fixup_defaults, boolean use_right_default) {
    return mmc_address_to_tree(nullptr, text, chain, grey, restricted, local_fixup_defaults, use_right_default);
}
