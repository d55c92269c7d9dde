// he_internal.h - what the modules of the header model share inside the
// library: the label classifier both readers and he_find_label use, the
// keyword search and the case-blind comparisons.
#ifndef VORL_HEADER_HE_INTERNAL_H
#define VORL_HEADER_HE_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "vorl/header/model.h"

namespace vorl::header {

// The type of a label given with its colon: a known label in any case, else
// the X- and Content- catch-alls, else he_other.  Bounds on the label's
// length are the caller's.
he_line_types label_type(std::string_view label);

// The rank of a against b without regard to ASCII case: negative, 0 or
// positive; a prefix ranks below the longer text.
int he_strrank(std::string_view a, std::string_view b);
inline bool he_streq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && he_strrank(a, b) == 0;
}

// The keyword search: the text of header_line from 0-based start up to
// match_length against entries lower..top of a table whose first entry has
// index l1 (u1 its last); the index of the equal entry, else other.
// Halving over a sorted table, or in order when sequential.
int he_search(const bigvstring *header_line, int start, int match_length, int l1, int u1,
              const headervstring *he_keywords_, int lower, int top, int other, bool sequential);

}  // namespace vorl::header

#endif
