// password_field.cc - the scrambling of a profile's password field under
// the account's user name (the transform and its key stream are described
// in vorl/mailcrib/password_field.h).
//
// The 128-byte password table is the build setting
// VORL_MAILCRIB_PASSWORD_TABLE: 256 hexadecimal digits, checked when the
// library is compiled.  A site that wants a table of its own builds every
// program of its store with -DVORL_MAILCRIB_PASSWORD_TABLE=\"...\"; the
// default below is what profiles are scrambled with otherwise.
//
// Interface (vorl/mailcrib/password_field.h): pw_enc, pw_dec.
// Diagnostics: none.
#include "vorl/mailcrib/password_field.h"

#include <array>
#include <cstring>
#include <string_view>

#include "vorl/md.h"

#ifndef VORL_MAILCRIB_PASSWORD_TABLE
#define VORL_MAILCRIB_PASSWORD_TABLE                                                                             \
    "493ba7e22f549fc2d2a8e783d36ae45a7e1badd6e6d3ca28204b9d392b3bf275cc0a854dc185ab0108b60d310fbf36d23b8e4e01bf83" \
    "ec3a150bea6bf2cdfc1d620ee57cc6aeda6821c19296fd335442004638a043048930ff16b3efe16d754fd869ad4b05f135006a410eda" \
    "2634dae6f4e81a49f00a361d43cb6140bcfc76ff"
#endif

namespace {

constexpr int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

constexpr bool table_text_ok(std::string_view text) {
    if (text.size() != 256) return false;
    for (char c : text)
        if (hex_digit(c) < 0) return false;
    return true;
}

constexpr std::string_view kTableText = VORL_MAILCRIB_PASSWORD_TABLE;
static_assert(table_text_ok(kTableText), "VORL_MAILCRIB_PASSWORD_TABLE must be 256 hexadecimal digits");

constexpr std::array<unsigned char, 128> kTable = [] {
    std::array<unsigned char, 128> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<unsigned char>(hex_digit(kTableText[2 * i]) * 16 + hex_digit(kTableText[2 * i + 1]));
    return t;
}();

// One half of the key stream: MD4 of the name and the padding taken from
// that half of the table.
void key_half(const unsigned char *name, unsigned int n, const unsigned char *half, unsigned char out[16]) {
    MD4_CTX md;
    MD4Init(&md);
    MD4Update(&md, name, n);
    if (n < 64) MD4Update(&md, half, 64 - n);
    MD4Final(out, &md);
}

void apply(const char *user, int32_t ulen, char *password, uint8_t *plen) {
    unsigned int n = user == nullptr || ulen <= 0 ? 0 : static_cast<unsigned int>(ulen > 64 ? 64 : ulen);
    const auto *name = reinterpret_cast<const unsigned char *>(user);
    unsigned char key[MAILCRIB_PASSWORD_SIZE];
    key_half(name, n, kTable.data(), key);
    key_half(name, n, kTable.data() + 64, key + 16);
    for (int i = 0; i < MAILCRIB_PASSWORD_SIZE; ++i) password[i] = static_cast<char>(password[i] ^ key[i]);
    *plen = static_cast<uint8_t>(*plen ^ key[5]);
    memset(key, 0, sizeof key);
}

}  // namespace

extern "C" {

void pw_enc(const char *user, int32_t ulen, char *password, uint8_t *plen) {
    if (password == nullptr || plen == nullptr) return;
    apply(user, ulen, password, plen);
}

void pw_dec(const char *user, int32_t ulen, char *password, uint8_t *plen) {
    if (password == nullptr || plen == nullptr) return;
    apply(user, ulen, password, plen);
    if (*plen > MAILCRIB_PASSWORD_SIZE) *plen = MAILCRIB_PASSWORD_SIZE;
}

}  // extern "C"
