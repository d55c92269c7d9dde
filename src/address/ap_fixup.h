// ap_fixup.h - what the two halves of parse repair share: the marks the
// rescan gathers for one piece and the repair of one text.
//
// repair_text runs the textual repairs on text followed by chain, each
// only while nothing has parsed, and returns the list that parsed (null
// when none did); marks may change (an "@" or a quote added).
#ifndef VORL_SRC_ADDRESS_AP_FIXUP_H
#define VORL_SRC_ADDRESS_AP_FIXUP_H

#include <string>
#include <string_view>

#include "vorl/address/parse.h"

namespace vorl::address {

// Marks of one piece, reset after each piece.
struct piece_marks {
    int32_t atsign = 0;    // "@" outside quotes, comments and literals
    int32_t bracket = 0;   // 1-based position of the first "<", 0 when none
    int32_t colon = 0;     // ":" counted
    bool quote = false;    // a quoted string was seen or added
    bool decnet1 = false;  // the previous character was ":"
    bool decnet2 = false;  // two colons in a row were seen
    bool percent = false;  // a "%" was seen
    bool bang = false;     // a "!" was seen
    int32_t group = 0;     // which ":" (1 for the first) follows a group's name, 0 when none
    int32_t members = 0;   // commas kept between a group's members
    bool closed = false;   // the group's ";" was seen
    bool route = false;    // inside "<", a source route is being read (up to its ":")
    int32_t hops = 0;      // "@" that began a hop of a source route
};

struct repair_hosts {
    std::string_view local;   // for a local part that routes by "%" or "!"
    std::string_view remote;  // for any other bare local part
};

ap_address_list *repair_text(std::string text, const bigvstringl *chain, piece_marks &marks,
                             const repair_hosts &hosts);

}  // namespace vorl::address

#endif
