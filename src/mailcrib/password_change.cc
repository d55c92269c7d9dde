// password_change.cc - changing a store account's password, for itself or
// for a manager.
//
// The change opens a session on the account (no accounting), checks that
// a manager may manage the account's group, and applies the one-item list
// {10: the new password} through the item-list update, which hands the
// password to the authentication layer; the store's own source then
// writes it into the profile, where the store's policy is checked.  The
// password is passed on by address, never copied here.
//
// Interface (vorl/mailcrib/password.h): MAILCRIB_user_pw_change_dd,
// MAILCRIB_user_pw_change_d, MAILCRIB_user_pw_change.  Diagnostics: the
// update's error text in the caller's buffer.
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/update.h"

extern "C" {

int32_t MAILCRIB_user_pw_change_dd(const char *domain, int32_t dlen, const char *user, int32_t ulen, const char *pw,
                                   int32_t pwlen, MAILCRIB_user_context *mgr_ctx, char *errmsg, int32_t *errmsg_len,
                                   int32_t errmsg_max) {
    if (errmsg_len != nullptr) *errmsg_len = 0;
    MAILCRIB_user_context *ctx = nullptr;
    if (const int32_t status = MAILCRIB_user_begin_dd(&ctx, domain, dlen, user, ulen, 0, nullptr, 0, 0);
        status != MAILCRIB_OK)
        return status;
    if (mgr_ctx != nullptr) {
        int32_t status = MAILCRIB_group_ismember(mgr_ctx, domain, dlen, ctx->profile->group, ctx->profile->glen);
        if (status == MAILCRIB_ERR_NOMATCH) status = MAILCRIB_ERR_NOTMANAGED;
        if (status != MAILCRIB_OK) {
            MAILCRIB_user_end(ctx);
            return status;
        }
    }
    MAILCRIB_item_list list[] = {{MAILCRIB_ITEM_PASSWORD, const_cast<char *>(pw), pwlen},
                                 {MAILCRIB_ITEM_END, nullptr, 0}};
    const int32_t status = MAILCRIB_user_update(ctx, list, errmsg, errmsg_len, errmsg_max);
    MAILCRIB_user_end(ctx);
    return status;
}

int32_t MAILCRIB_user_pw_change_d(const char *domain, int32_t dlen, const char *user, int32_t ulen, const char *pw,
                                  int32_t pwlen, char *errmsg, int32_t *errmsg_len, int32_t errmsg_max) {
    return MAILCRIB_user_pw_change_dd(domain, dlen, user, ulen, pw, pwlen, nullptr, errmsg, errmsg_len, errmsg_max);
}

int32_t MAILCRIB_user_pw_change(const char *user, int32_t ulen, const char *pw, int32_t pwlen, char *errmsg,
                                int32_t *errmsg_len, int32_t errmsg_max) {
    return MAILCRIB_user_pw_change_dd(nullptr, 0, user, ulen, pw, pwlen, nullptr, errmsg, errmsg_len, errmsg_max);
}

}  // extern "C"
