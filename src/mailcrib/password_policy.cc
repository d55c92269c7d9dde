// password_policy.cc - the reasonableness rules of the store's password
// policy.
//
// The level is PASSWORD_REASONABLENESS (mailcrib_info.pwd_reasonable):
// from 1 a password may not be the user name (the same bytes, case
// counts); from 2 it may not lie inside the owner field either (compared
// in lower case, the password's first 32 characters).  An empty password
// passes.  The minimum length and the site's routine are checked by the
// callers (the item-list update and user_set).
//
// Interface (vorl/mailcrib/password.h): pwd_reasonableness_checks.
// Diagnostics, into the caller's buffer (at most errmsg_max characters,
// the length in *errmsg_len, ended by NUL only when there is room):
// "Password identical to username", "Password is substring of owner
// field", both with status 146.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/password.h"

namespace {

constexpr size_t kCompared = 32;  // characters of the password held against the owner
constexpr size_t kOwnerMax = sizeof(MAILCRIB_user_data::owner);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether owner, lower-cased, contains password, lower-cased.
bool owner_contains(std::string_view owner, std::string_view password) {
    if (password.empty() || password.size() > owner.size()) return false;
    const auto same = [](char a, char b) { return lower(a) == lower(b); };
    return std::search(owner.begin(), owner.end(), password.begin(), password.end(), same) != owner.end();
}

int32_t refuse(const char *text, char *errmsg, int32_t *errmsg_len, int32_t errmsg_max) {
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(std::strlen(text)), errmsg_max);
    if (errmsg != nullptr && n > 0) std::memcpy(errmsg, text, static_cast<size_t>(n));
    if (errmsg != nullptr && n < errmsg_max) errmsg[n] = '\0';
    if (errmsg_len != nullptr) *errmsg_len = errmsg != nullptr ? n : 0;
    return MAILCRIB_ERR_PWDUNREASONABLE;
}

}  // namespace

extern "C" int32_t pwd_reasonableness_checks(const MAILCRIB_user_data *head, const char *password, int32_t pwlen,
                                             char *errmsg, int32_t *errmsg_len, int32_t errmsg_max) {
    errmsg_max = std::max<int32_t>(errmsg_max, 0);
    if (errmsg_len != nullptr) *errmsg_len = 0;
    // A buffer of no characters has no first character to clear.
    if (errmsg != nullptr && errmsg_max > 0) errmsg[0] = '\0';
    if (pwlen <= 0) return MAILCRIB_OK;
    if (head == nullptr || password == nullptr) return MAILCRIB_ERR_BADARG;
    const int level = mailcrib_info.pwd_reasonable;
    const std::string_view typed(password, static_cast<size_t>(pwlen));
    const std::string_view user(head->username, std::min<size_t>(head->ulen, sizeof head->username));
    if (level >= 1 && typed == user) return refuse("Password identical to username", errmsg, errmsg_len, errmsg_max);
    const std::string_view owner(head->owner, std::min<size_t>(head->olen, kOwnerMax));
    if (level >= 2 && !owner.empty() && owner_contains(owner, typed.substr(0, kCompared)))
        return refuse("Password is substring of owner field", errmsg, errmsg_len, errmsg_max);
    return MAILCRIB_OK;
}
