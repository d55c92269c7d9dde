// wild_internal.h - the IPv6 address text shared by the wildcard compiler
// and matcher.
//
// Both read the RFC 4291 form: groups of hexadecimal digits separated by
// ':', at most one "::" standing for a run of zero groups, and optionally the
// last two groups written as a dotted IPv4 address.  Each group keeps the low
// 16 bits of its value; groups after "::" are placed at the end; a group count
// beyond 8 overwrites the last group; groups not given are 0.  Reading stops
// at the first character that cannot belong to the address.
//
// trace_requests turns the matcher's step trace on for the calling thread
// while it is above 0, besides PATTERN_MATCH_WILD_DEBUG; the mapping engine
// raises it for the length of an application it traces.
#ifndef VORL_UTIL_WILD_INTERNAL_H
#define VORL_UTIL_WILD_INTERNAL_H

#include <cstdint>
#include <string_view>

namespace vorl::wild {

struct Ipv6Text {
    uint16_t groups[8];
    int32_t used;  // characters read
};

// Reads the address at the start of text.  When the text runs out while a
// group or byte is still being typed, that value is stored only with
// keep_unfinished (a pattern that ends there drops it).
Ipv6Text read_ipv6(std::string_view text, bool keep_unfinished);

extern thread_local int32_t trace_requests;

}  // namespace vorl::wild

#endif
