// naming_tables.h - the translation tables of the store's naming module.
//
// base_xlate: the 36 digits that spread style-1 names over directories.
// domain_to_file_xlate / file_to_domain_xlate: domain characters to
// directory characters and back.  check_user_to_file_2: the characters a
// style-2 name may hold.  xlate_from_hex: hexadecimal digit values (-1 for
// every other byte).  lower_case_table (USERNAME_CHARSET 0-9): the store's
// own lower-case tables, null for any other set.  Bytes index as unsigned.
#ifndef VORL_MAILCRIB_NAMING_TABLES_H
#define VORL_MAILCRIB_NAMING_TABLES_H

#include <array>
#include <cstdint>

namespace vorl::mailcrib {

using ByteTable = std::array<uint8_t, 256>;

extern const char base_xlate[37];
extern const ByteTable domain_to_file_xlate;
extern const ByteTable file_to_domain_xlate;
extern const std::array<bool, 256> check_user_to_file_2;
extern const std::array<int8_t, 256> xlate_from_hex;

// The lower-case table of a character set, or null.
const ByteTable *lower_case_table(int32_t charset);

}  // namespace vorl::mailcrib

#endif
