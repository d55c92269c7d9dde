// alias_keywords.h - the alias keyword table: its entries, and its names
// as the configuration layer's order check sees them.
#ifndef VORL_SRC_ADDRESS_ALIAS_KEYWORDS_H
#define VORL_SRC_ADDRESS_ALIAS_KEYWORDS_H

#include <cstddef>
#include <cstdint>

#include "config/mm_startup.h"
#include "vorl/base.h"

// One entry (36 bytes with its alignment pad): the keyword in lower case,
// blank-padded to 32 characters and ended by a NUL, then its action number
// 1 to 58 as a 16-bit value.  (mm_alias_keyword is the routine that applies
// one, vorl/address/alias.h.)
typedef struct mm_alias_keyword_entry {
    char name[33];
    int16_t action;
} mm_alias_keyword_entry;

#define MM_ALIAS_KEYWORD_COUNT 58

VORL_BEGIN_DECLS
// The table, sorted by name on the first 31 characters.
VORL_API extern const mm_alias_keyword_entry mm_alias_keywords[MM_ALIAS_KEYWORD_COUNT];
VORL_END_DECLS

namespace vorl::address {

static_assert(sizeof(mm_alias_keyword_entry) == 36 && offsetof(mm_alias_keyword_entry, action) == 34, "alias keyword entry layout");

// The names of mm_alias_keywords (32 characters each, sorted by name).
vorl::config::keyword_names alias_keyword_names();

}  // namespace vorl::address

#endif
