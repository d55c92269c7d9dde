// wild_internal.h - the IPv6 address text shared by the wildcard compiler
// and matcher, and the matcher's work counter.
//
// Both read the RFC 4291 form: groups of hexadecimal digits separated by
// ':', at most one "::" standing for a run of zero groups, and optionally the
// last two groups written as a dotted IPv4 address.  Each group keeps the low
// 16 bits of its value; groups after "::" are placed at the end; a group count
// beyond 8 overwrites the last group; groups not given are 0.  Reading stops
// at the first character that cannot belong to the address.
//
// match_work counts the work of the calling thread's last match, so that a
// test can check how the cost grows with the pattern and target, and lets
// it compare the search with the plain one and start the recording at any
// point.
//
// trace_requests turns the matcher's step trace on for the calling thread
// while it is above 0, besides PATTERN_MATCH_WILD_DEBUG; the mapping engine
// raises it for the length of an application it traces.
#ifndef VORL_UTIL_WILD_INTERNAL_H
#define VORL_UTIL_WILD_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "vorl/util/wild.h"

namespace vorl::wild {

struct Ipv6Text {
    uint16_t groups[8];
    int32_t used;  // characters read
};

// The groups before and after "::", each list overwriting its last slot
// once it holds 8; slots not written stay 0.
struct Ipv6Groups {
    uint16_t head[8] = {}, tail[8] = {};
    int8_t nhead = 0, ntail = 0;
    bool dcolon = false;

    void put(uint32_t group);
    void place(uint16_t *out) const;
    bool operator==(const Ipv6Groups &) const = default;
};

// The address text read one character at a time.  Two readers in the same
// state read the rest of a text alike, whatever they read before.
class Ipv6Reader {
  public:
    // Takes the next character; false, taking nothing, when it cannot
    // belong to the address.
    bool feed(unsigned char c);
    // The address read so far; a group or byte still being typed counts
    // only with keep_unfinished.
    void groups(bool keep_unfinished, uint16_t out[8]) const;
    bool operator==(const Ipv6Reader &) const = default;

  private:
    Ipv6Groups lists_;
    uint32_t hex_ = 0, dec_ = 0;
    uint8_t bytes_[4] = {};
    int8_t nbytes_ = 0, colons_ = 0;
    bool typed_ = false, decimal_ = true, in_tail_ = false;
};

// Reads the address at the start of text.  When the text runs out while a
// group or byte is still being typed, that value is stored only with
// keep_unfinished (a pattern that ends there drops it).
Ipv6Text read_ipv6(std::string_view text, bool keep_unfinished);

extern thread_local int32_t trace_requests;

// The matcher's work counter and the settings the tests give it, per thread.
struct MatchWork {
    // The work (elements tried, texts changed, characters scanned) that the
    // last pattern_match_wild spent; a match whose pattern has
    // back-references ends as no match once this passes step_budget.
    uint64_t last_steps = 0;
    // Above 0, matches search without recording failed states, on this
    // budget whatever the pattern: the plain search, which the tests and
    // the fuzz target hold the recording search to.
    uint64_t plain_budget = 0;
    // At 0 or above, the work after which matches start recording failed
    // states (below 0, a few times the pattern and target lengths), so that
    // the tests reach the recording from every point.
    int64_t preparation = -1;
};
extern thread_local MatchWork match_work;
inline constexpr uint64_t step_budget = MATCH_WILD_STEP_BUDGET;

}  // namespace vorl::wild

#endif
