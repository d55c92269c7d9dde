// mm_alias_keywords.cc - the alias keyword table.
//
// The keywords an alias or list definition may carry in square brackets,
// 58 names in ascending byte order, lower case, blank-padded to 32
// characters and ended by a NUL, each with its action number 1 to 58.  The
// alias expansion looks a name up by halving on its first 31 characters;
// the start-up order check reads the names through alias_keyword_names.
//
// Interface (alias_keywords.h): mm_alias_keywords, alias_keyword_names.
// Diagnostics: none.
#include "address/alias_keywords.h"

namespace vorl::address {
namespace {

constexpr int kNameWidth = 32;

template <size_t N>
constexpr mm_alias_keyword_entry A(const char (&name)[N], int action) {
    static_assert(N - 1 <= kNameWidth, "alias keyword longer than 32 characters");
    mm_alias_keyword_entry e{};
    for (int i = 0; i < kNameWidth; ++i) e.name[i] = i < int(N - 1) ? name[i] : ' ';
    e.name[kNameWidth] = '\0';
    e.action = static_cast<int16_t>(action);
    return e;
}

}  // namespace
}  // namespace vorl::address

using vorl::address::A;

extern "C" const mm_alias_keyword_entry mm_alias_keywords[MM_ALIAS_KEYWORD_COUNT] = {
    A("auth_channel", 50),
    A("auth_list", 1),
    A("auth_mapping", 3),
    A("auth_username", 55),
    A("blocklimit", 29),
    A("cant_channel", 51),
    A("cant_list", 2),
    A("cant_mapping", 4),
    A("cant_username", 56),
    A("conversion_tag", 57),
    A("deferred", 35),
    A("deferred_list", 36),
    A("deferred_mapping", 37),
    A("delay_notifications", 45),
    A("digest_recurrence", 28),
    A("direct_list", 38),
    A("direct_mapping", 39),
    A("envelope_from", 44),
    A("expandable", 5),
    A("expiry", 25),
    A("filter", 48),
    A("header_addition", 49),
    A("header_alias", 10),
    A("header_expansion", 9),
    A("hold_list", 40),
    A("hold_mapping", 41),
    A("importance", 23),
    A("keep_delivery", 15),
    A("keep_read", 16),
    A("linelimit", 30),
    A("list_name", 27),
    A("moderator_address", 19),
    A("moderator_list", 17),
    A("moderator_mapping", 18),
    A("nodelay_notifications", 46),
    A("nohold_list", 42),
    A("nohold_mapping", 43),
    A("nonexpandable", 6),
    A("nooriginator_reply", 14),
    A("noreceivedfor", 32),
    A("noreceivedfrom", 34),
    A("originator_reply", 13),
    A("precedence", 24),
    A("priority", 21),
    A("private", 12),
    A("public", 11),
    A("receivedfor", 31),
    A("receivedfrom", 33),
    A("reprocess", 58),
    A("sensitivity", 22),
    A("sequence_prefix", 7),
    A("sequence_strip", 26),
    A("sequence_suffix", 8),
    A("tag", 47),
    A("username", 20),
    A("username_auth_list", 52),
    A("username_cant_list", 54),
    A("username_moderator_list", 53),
};

namespace vorl::address {

vorl::config::keyword_names alias_keyword_names() {
    return vorl::config::keyword_names{mm_alias_keywords[0].name, sizeof(mm_alias_keyword_entry), MM_ALIAS_KEYWORD_COUNT};
}

}  // namespace vorl::address
