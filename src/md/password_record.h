// password_record.h - the scrambling of stored passwords and the site key.
//
// Internal to the password records (password_record.cc); the tests call
// these directly to check the scramble byte for byte.
#ifndef VORL_MD_PASSWORD_RECORD_H
#define VORL_MD_PASSWORD_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorl::md {

// Bytes of the site key mixed into every keystream block.
constexpr std::size_t kScrambleKeyLength = 12;

// The key used when the tailor option PASSWORD_SCRAMBLE_KEY_FILE is unset.
extern const unsigned char kBuiltinScrambleKey[kScrambleKeyLength];

// The longest value that is scrambled, and the longest scrambled form
// (one length byte and the value padded to at least 16 bytes).
constexpr std::size_t kMaxScrambledValue = 252;
constexpr std::size_t kMaxScrambledForm = 1 + kMaxScrambledValue;

struct ScrambleKey {
    unsigned char bytes[kScrambleKeyLength];
    ScrambleKey();   // the built-in key
    ~ScrambleKey();  // wipes
    ScrambleKey(const ScrambleKey &) = delete;
    ScrambleKey &operator=(const ScrambleKey &) = delete;
};

// Fills key from the site's key file, or leaves the built-in key when the
// option is unset.  False when the file is refused; the operator has then
// been told why.
bool load_scramble_key(ScrambleKey *key);

// out (kMaxScrambledForm bytes) := the scrambled form of value (n bytes,
// at most kMaxScrambledValue) under the entry name and code; returns its
// length, 1 + max(n, 16).  0 when n is too long.
std::size_t scramble_value(const ScrambleKey &key, std::string_view entry_name, unsigned char code,
                           const unsigned char *value, std::size_t n, unsigned char *out);

// out (kMaxScrambledValue bytes) := the value recovered from a scrambled
// form of `length` bytes; returns its length (at most length - 1).  0 for
// an empty form.
std::size_t unscramble_value(const ScrambleKey &key, std::string_view entry_name, unsigned char code,
                             const unsigned char *stored, std::size_t length, unsigned char *out);

}  // namespace vorl::md

#endif
