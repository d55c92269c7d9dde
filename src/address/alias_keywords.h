// alias_keywords.h - the alias keyword table: its entries, and its names
// as the configuration layer's order check sees them.
#ifndef VORL_SRC_ADDRESS_ALIAS_KEYWORDS_H
#define VORL_SRC_ADDRESS_ALIAS_KEYWORDS_H

#include <cstdint>

#include "config/mm_startup.h"
#include "vorl/base.h"

// One entry (34 bytes): the keyword in lower case, blank-padded to 32
// characters and ended by a NUL, then its action number 1 to 58.
typedef struct mm_alias_keyword {
    char name[33];
    uint8_t action;
} mm_alias_keyword;

#define MM_ALIAS_KEYWORD_COUNT 58

VORL_BEGIN_DECLS
// The table, sorted by name on the first 31 characters.
VORL_API extern const mm_alias_keyword mm_alias_keywords[MM_ALIAS_KEYWORD_COUNT];
VORL_END_DECLS

namespace vorl::address {

static_assert(sizeof(mm_alias_keyword) == 34, "alias keyword entry layout");

// The names of mm_alias_keywords (32 characters each, sorted by name).
vorl::config::keyword_names alias_keyword_names();

}  // namespace vorl::address

#endif
