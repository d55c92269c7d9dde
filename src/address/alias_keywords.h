// alias_keywords.h - the alias keyword table as the configuration layer's
// order check sees it.
#ifndef VORL_SRC_ADDRESS_ALIAS_KEYWORDS_H
#define VORL_SRC_ADDRESS_ALIAS_KEYWORDS_H

#include "config/mm_startup.h"

namespace vorl::address {

// The names of mm_alias_keywords (32 characters each, sorted by name).
vorl::config::keyword_names alias_keyword_names();

}  // namespace vorl::address

#endif
