// sasl_drovenex_setpass.cc - password changes of the store's password
// source, and the store accounts it creates for unknown users when the
// caller allows creation.
//
// A change opens the user's session in the connection's domain and hands
// the store one item list: the password (item -2, which applies the
// store's password policy and records the change time), or the mark that
// the password is kept elsewhere (31) when none is given, after clearing
// that mark (32) for an account that kept it; with no old password but an
// old length of 1, the last change time is set to 0 (63).  An old password
// given must still open the account, an expired one included.
//
// Interface (sasl_drovenex.h): setpass, adduser.  Diagnostics: the
// store's error text of a refused update as the error detail; nothing
// names a password.
#include <cstring>

#include "sasl/sasl_drovenex.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/update.h"
#include "vorl/os/lookaside.h"

namespace drovenex {

namespace {

constexpr unsigned kCreate = 1; // sasl_setpass's create bit
constexpr int32_t kPasswordLocked = 80;
constexpr int32_t kErrorRoom = 252;
// The item codes of the password-elsewhere flag.
constexpr int32_t kSetElsewhere = 31, kClearElsewhere = 32;

// Up to three items and the end.
struct item_list {
    MAILCRIB_item_list items[4] = {};
    int n = 0;
    void add(int32_t code, const void *address = nullptr, int32_t length = 0) {
        items[n++] = MAILCRIB_item_list{code, const_cast<void *>(address), length};
    }
};

// The change on the open session: a result.
int change(MAILCRIB_user_context *session, const sasl_utils_t *utils, const char *pass, unsigned passlen,
           const char *oldpass, unsigned oldpasslen, unsigned flags) {
    if (!session->profile) return mailcrib2saslerr(utils, kNoProfile);
    const MAILCRIB_user_data &head = *session->profile;
    if (head.flags & MAILCRIB_FLAG_DISUSER) return SASL_DISABLED;
    item_list list;
    if (head.flags & MAILCRIB_FLAG_PWD_ELSEWHERE) {
        if (!pass) return SASL_NOCHANGE;
        if (!(flags & kCreate)) return SASL_NOVERIFY;
        list.add(kClearElsewhere);
    }
    if (pass) {
        bool nopw = false;
        if (pw_check_internal(session, false, pass, passlen, CHECK_PLAIN, nullptr, 0, nullptr, 0, &nopw) == 0)
            return SASL_NOCHANGE;
        list.add(MAILCRIB_ITEM_PROFILE_PASSWORD, pass, static_cast<int32_t>(passlen));
    } else {
        list.add(kSetElsewhere);
    }
    if (oldpass && oldpasslen) {
        bool nopw = false;
        const int32_t status =
            pw_check_internal(session, false, oldpass, oldpasslen, CHECK_PLAIN, nullptr, 0, nullptr, 0, &nopw);
        if (status != 0 && status != kExpired) return mailcrib2saslerr(utils, status);
    }
    static const int32_t kNever = 0;
    if (!oldpass && oldpasslen == 1) list.add(MAILCRIB_ITEM_LAST_PWD_CHANGE, &kNever, sizeof kNever);
    list.add(MAILCRIB_ITEM_END);

    char text[kErrorRoom + 1] = "";
    int32_t textlen = 0;
    const int32_t status = MAILCRIB_user_update(session, list.items, text, &textlen, kErrorRoom);
    if (status == 0) return SASL_OK;
    if (textlen > 0)
        utils->seterror(utils->conn, 0, "%.*s", textlen < kErrorRoom ? static_cast<int>(textlen) : kErrorRoom, text);
    return status == kPasswordLocked ? SASL_PWLOCK : SASL_FAIL;
}

} // namespace

int adduser(const char *domain, unsigned dlen, const char *user, unsigned ulen, const char *pass, unsigned passlen) {
    MAILCRIB_user_data head{};
    const auto ul = static_cast<int32_t>(ulen);
    const bool prepared = MAILCRIB_user_data_set(&head, MAILCRIB_ITEM_RESET) == 0 &&
                          MAILCRIB_user_data_set(&head, MAILCRIB_ITEM_USERNAME, ul, user) == 0 &&
                          MAILCRIB_user_data_set(&head, MAILCRIB_ITEM_OWNER, ul, user) == 0 &&
                          MAILCRIB_user_data_set(&head, MAILCRIB_ITEM_PROFILE_PASSWORD,
                                                 static_cast<int32_t>(passlen), pass) == 0 &&
                          MAILCRIB_user_data_set(&head, MAILCRIB_ITEM_STORE_NATIVE) == 0;
    int32_t status = -1;
    if (prepared) {
        os_lock_file_mutex();
        status = MAILCRIB_user_add_internal(&head, domain, static_cast<int32_t>(domain ? dlen : 0));
        os_unlock_file_mutex();
    }
    explicit_bzero(head.password, sizeof head.password);
    return status == 0 ? SASL_OK : SASL_FAIL;
}

int setpass(void *, sasl_server_params_t *sparams, const char *user, const char *pass, unsigned passlen,
            const char *oldpass, unsigned oldpasslen, unsigned flags) {
    if (!user) return SASL_BADPARAM;
    const sasl_utils_t *utils = sparams->utils;
    const char *domain = sparams->user_realm;
    unsigned dlen = domain ? sparams->urlen : 0;
    realm_fixup(domain, &dlen);
    const auto ulen = static_cast<unsigned>(std::strlen(user));
    MAILCRIB_user_context *session = nullptr;
    const int32_t status = open_user(&session, domain, dlen, user, ulen, true);
    if (status == kNoUser) {
        if (!pass) return SASL_NOCHANGE;
        if (flags & kCreate) return adduser(domain, dlen, user, ulen, pass, passlen);
        return SASL_NOUSER;
    }
    if (status != 0) return mailcrib2saslerr(utils, status);
    const int r = change(session, utils, pass, passlen, oldpass, oldpasslen, flags);
    os_lock_file_mutex();
    MAILCRIB_user_end(session);
    os_unlock_file_mutex();
    return r;
}

} // namespace drovenex
