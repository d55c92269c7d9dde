// ph_cipher_internal.h - what the ph cipher's tests reach beneath ph.h.
//
// ph_cipher_key writes the 13-character key that crypt(3) makes of the
// password with itself as salt, NUL-terminated, into key; returns false
// (key wiped) when crypt(3) refuses the password: a null result, a
// failure token starting with "*", or fewer than 13 characters.
#ifndef VORL_SRC_CCSO_PH_CIPHER_INTERNAL_H
#define VORL_SRC_CCSO_PH_CIPHER_INTERNAL_H

#include "vorl/ccso/ph.h"

namespace vorl::ccso {

constexpr int key_length = 13;

bool ph_cipher_key(const char *password, char (&key)[key_length + 1]);

}  // namespace vorl::ccso

#endif
