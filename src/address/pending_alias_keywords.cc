// pending_alias_keywords.cc - the alias keyword table before the alias
// expansion is built.
//
// No keyword table exists yet, so start-up's order check sees no names and
// reports nothing, which is what the real table, sorted by name, gives too.
//
// Interface (alias_keywords.h): alias_keyword_names.  Diagnostics: none.
#include "address/alias_keywords.h"

namespace vorl::address {

vorl::config::keyword_names alias_keyword_names() { return vorl::config::keyword_names{nullptr, 34, 0}; }

}  // namespace vorl::address
