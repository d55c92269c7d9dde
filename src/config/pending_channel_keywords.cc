// pending_channel_keywords.cc - the channel keyword table before the
// channel line parser is built.
//
// No keyword table exists yet, so start-up's order check sees no names and
// reports nothing, which is what the real table, sorted by name, gives too.
//
// Interface (mm_startup.h): channel_keyword_names.  Diagnostics: none.
#include "config/mm_startup.h"

namespace vorl::config {

keyword_names channel_keyword_names() { return keyword_names{nullptr, 36, 0}; }

}  // namespace vorl::config
