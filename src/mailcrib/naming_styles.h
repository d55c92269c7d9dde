// naming_styles.h - the three ways the store spells user names on disk.
//
// Each style fixes a user name up (folding, validity, blanks), spreads the
// fixed-up name over three one-character directory levels, encodes it as
// a file name, and decodes a file name back.  The lower-case table is the
// one the installation's character set selects.
#ifndef VORL_MAILCRIB_NAMING_STYLES_H
#define VORL_MAILCRIB_NAMING_STYLES_H

#include <string>
#include <string_view>

#include "mailcrib/naming_tables.h"

namespace vorl::mailcrib {

struct NamingStyle {
    // The fixed-up name into *fixed: 0, 50 (invalid character) or 88
    // (more than 32 characters).
    int32_t (*user_fixup)(const ByteTable &lower, std::string_view user, std::string *fixed);
    // The three levels and the encoded name of a fixed-up name.
    void (*user_to_file)(std::string_view fixed, char levels[3], std::string *encoded);
    // The user name a file name spells, for a buffer of capacity bytes
    // (capacity >= 1, room for the NUL): 0, 48 (not an encoded name) or 88
    // (does not fit).
    int32_t (*file_to_user)(const ByteTable &lower, std::string_view name, int32_t capacity, std::string *user);
};

// The routines of style 1, 2 or 3; null for any other.
const NamingStyle *naming_style(int32_t style);

}  // namespace vorl::mailcrib

#endif
