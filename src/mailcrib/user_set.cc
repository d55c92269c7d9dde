// user_set.cc - one item applied to a profile head in memory, and the
// pieces of that the item-list update shares: the flag table, the length
// rules, the password policy and the adjusting arithmetic.
//
// The setter fills heads before an account exists (creation contexts) and
// for the store's password source: it writes nothing to disk.  A password
// given to the setter stays in clear in the head (it is scrambled when the
// head is written); the update's form scrambles it under the user name at
// once.  The policy hands the site's routine a NUL-ended copy of the new
// password, wiped after the call.
//
// Interface (vorl/mailcrib/update.h): user_data_set_flags, user_set,
// MAILCRIB_user_data_set, MAILCRIB_user_set_flag_d, MAILCRIB_user_set_flag.
// Diagnostics: none.
#include <string.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "mailcrib/update_internal.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/update.h"

extern "C" {

const uint16_t user_data_set_flags[49] = {
    0,
    // 1 to 8: DISUSER, DISMAIL, LOCKPWD, MANAGE
    0x0001, 0x0001, 0x0002, 0x0002, 0x0004, 0x0004, 0x0008, 0x0008,
    // 9 to 24: fields
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 25 to 48: 0x0010 to 0x8000
    0x0010, 0x0010, 0x0020, 0x0020, 0x0040, 0x0040, 0x0080, 0x0080, 0x0100, 0x0100, 0x0200, 0x0200,
    0x0400, 0x0400, 0x0800, 0x0800, 0x1000, 0x1000, 0x2000, 0x2000, 0x4000, 0x4000, 0x8000, 0x8000,
};

}  // extern "C"

namespace vorl::mailcrib {

namespace {

constexpr int32_t kPasswordMax = 32;
constexpr int32_t kOwnerMax = 40;
constexpr int32_t kSitePrivateMax = 64;

bool is_flag(int32_t code) {
    return (code >= MAILCRIB_ITEM_SET_DISUSER && code <= MAILCRIB_ITEM_CLEAR_MANAGE) ||
           (code >= MAILCRIB_ITEM_FIRST_HIGH_FLAG && code <= MAILCRIB_ITEM_LAST_FLAG);
}

// The head's number field of a number code.
uint32_t *number_field(MAILCRIB_user_data *h, int32_t code) {
    switch (code) {
    case MAILCRIB_ITEM_QUOTA:
    case MAILCRIB_ITEM_ADJUST_QUOTA: return &h->quota;
    case MAILCRIB_ITEM_RETURN_AFTER: return &h->return_after;
    case MAILCRIB_ITEM_LAST_CONNECT: return &h->acc.last_connect;
    case MAILCRIB_ITEM_LAST_DISCONNECT: return &h->acc.last_disconnect;
    case MAILCRIB_ITEM_TOTAL_CONNECT: return &h->acc.total_connect;
    case MAILCRIB_ITEM_PAST_BLOCK_DAYS: return &h->acc.past_block_days;
    case MAILCRIB_ITEM_MESSAGE_COUNT: return &h->counters.message_count;
    case MAILCRIB_ITEM_OVERDRAFT:
    case MAILCRIB_ITEM_ADJUST_OVERDRAFT: return &h->overdraft;
    case MAILCRIB_ITEM_LAST_BILLING: return &h->acc.last_billing;
    case MAILCRIB_ITEM_RECEIVED_BYTES:
    case MAILCRIB_ITEM_ADJUST_RECEIVED_BYTES: return &h->counters.received_bytes;
    case MAILCRIB_ITEM_RECEIVED_MESSAGES:
    case MAILCRIB_ITEM_ADJUST_RECEIVED_MESSAGES: return &h->counters.received_messages;
    case MAILCRIB_ITEM_TOTAL_CONNECTIONS: return &h->acc.total_connections;
    case MAILCRIB_ITEM_QUOTA_USED:
    case MAILCRIB_ITEM_ADJUST_QUOTA_USED: return &h->counters.quota_used;
    case MAILCRIB_ITEM_LAST_PWD_CHANGE: return &h->acc.last_pwd_change;
    default: return nullptr;
    }
}

bool is_adjusting(int32_t code) {
    return (code >= MAILCRIB_ITEM_ADJUST_RECEIVED_BYTES && code <= MAILCRIB_ITEM_ADJUST_QUOTA) ||
           code == MAILCRIB_ITEM_ADJUST_QUOTA_USED;
}

// Copies a text into a zero-padded field and its length byte.
void put_field(char *field, size_t size, uint8_t *len, const char *text, int32_t length) {
    memset(field, 0, size);
    const size_t n = text == nullptr || length <= 0 ? 0 : static_cast<size_t>(length);
    if (n > 0) memcpy(field, text, n);
    *len = static_cast<uint8_t>(n);
}

// A new password: clear (the setter) or scrambled with version 3 (the
// update); either way the password is the store's again, changed now.
void put_password(MAILCRIB_user_data *head, const Item &item, bool scramble) {
    put_field(head->password, sizeof head->password, &head->plen, item.text, item.length);
    if (scramble) {
        pw_enc(head->username, head->ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : head->ulen, head->password,
               &head->plen);
        if (head->version < MAILCRIB_PROFILE_VERSION) head->version = MAILCRIB_PROFILE_VERSION;
    }
    head->flags &= static_cast<uint16_t>(~MAILCRIB_FLAG_PWD_ELSEWHERE);
    head->acc.last_pwd_change = static_cast<uint32_t>(time(nullptr));
}

int32_t put_username(MAILCRIB_user_data *head, const Item &item) {
    if (item.text == nullptr) return MAILCRIB_ERR_BADARG;
    char fixed[MAILCRIB_USER_MAX + 1];
    int32_t flen = sizeof fixed;
    const int32_t status = MAILCRIB_user_fixup(item.text, item.length, fixed, &flen);
    if (status != MAILCRIB_OK) return status;
    put_field(head->username, sizeof head->username, &head->ulen, fixed, flen);
    return MAILCRIB_OK;
}

int32_t put_group(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, const Item &item) {
    const int32_t status = MAILCRIB_profile_set_group(head, item.text, item.length);
    if (status != MAILCRIB_OK || record == nullptr) return status;
    memset(record->group, 0, sizeof record->group);
    memcpy(record->group, head->group, head->glen);
    record->glen = head->glen;
    return MAILCRIB_OK;
}

int32_t put_number(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, const Item &item) {
    uint32_t *field = number_field(head, item.code);
    if (item.code == MAILCRIB_ITEM_RETURN_AFTER && record != nullptr) record->return_after = item.value;
    if (is_adjusting(item.code)) {
        *field = adjusted(*field, static_cast<int32_t>(item.value));
    } else if (item.code == MAILCRIB_ITEM_PAST_BLOCK_DAYS) {
        if (*field != item.value) head->acc.past_block_days_remainder = 0;
        *field = item.value;
    } else {
        *field = item.value;
    }
    return MAILCRIB_OK;
}

// The setter's arguments of a code.
Item setter_item(int32_t code, va_list ap) {
    Item item;
    item.code = code;
    const ItemKind kind = item_kind(code);
    if (kind == ItemKind::text) {
        item.length = va_arg(ap, int32_t);
        item.text = va_arg(ap, const char *);
    } else if (kind == ItemKind::number) {
        item.value = static_cast<uint32_t>(va_arg(ap, int32_t));
    }
    return item;
}

int32_t user_set_v(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, int32_t code, va_list ap) {
    if (head == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (code < MAILCRIB_ITEM_PROFILE_PASSWORD || code > MAILCRIB_ITEM_LAST_PWD_CHANGE) return MAILCRIB_ERR_BADARG;
    const Item item = setter_item(code, ap);
    switch (code) {
    case MAILCRIB_ITEM_NONE:
    case MAILCRIB_ITEM_END:
    case MAILCRIB_ITEM_MESSAGE_COUNT:
    case MAILCRIB_ITEM_CONTINUE: return MAILCRIB_ERR_BADARG;
    case MAILCRIB_ITEM_NOOP:
    case MAILCRIB_ITEM_DOMAIN: return MAILCRIB_OK;
    case MAILCRIB_ITEM_PROFILE_PASSWORD:
    case MAILCRIB_ITEM_PASSWORD: {
        // The setter returns no text: the policy writes into a buffer of
        // its own.
        char unused[1];
        int32_t unused_len = 0;
        ErrorText error{unused, &unused_len, 0};
        const int32_t status = password_policy(head, item.text, item.length, false, error);
        if (status != MAILCRIB_OK) return status;
        break;
    }
    case MAILCRIB_ITEM_RETURN_AFTER:
        if (record == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
        break;
    default: break;
    }
    return apply_item(head, record, item, false);
}

}  // namespace

ItemKind item_kind(int32_t code) {
    if (is_flag(code)) return ItemKind::flag;
    switch (code) {
    case MAILCRIB_ITEM_PROFILE_PASSWORD:
    case MAILCRIB_ITEM_USERNAME:
    case MAILCRIB_ITEM_PASSWORD:
    case MAILCRIB_ITEM_OWNER:
    case MAILCRIB_ITEM_SITE_PRIVATE:
    case MAILCRIB_ITEM_GROUP: return ItemKind::text;
    default: {
        MAILCRIB_user_data probe;
        return number_field(&probe, code) != nullptr ? ItemKind::number : ItemKind::none;
    }
    }
}

void ErrorText::reset() {
    if (size < 0) size = 0;
    if (length != nullptr) *length = 0;
    if (text != nullptr && size > 0) text[0] = '\0';
}

void ErrorText::put(const char *message) {
    if (text == nullptr || length == nullptr || message == nullptr) return;
    const size_t n = strnlen(message, static_cast<size_t>(size));
    memcpy(text, message, n);
    if (n < static_cast<size_t>(size)) text[n] = '\0';
    *length = static_cast<int32_t>(n);
}

int32_t text_length(int32_t code, int32_t length) {
    int32_t max = MAILCRIB_GROUP_MAX;
    if (code == MAILCRIB_ITEM_USERNAME) {
        if (length > MAILCRIB_USER_MAX) return MAILCRIB_ERR_TOOLONG;
        return length <= 0 ? MAILCRIB_ERR_BADLEN : MAILCRIB_OK;
    }
    if (code == MAILCRIB_ITEM_OWNER) max = kOwnerMax;
    if (code == MAILCRIB_ITEM_SITE_PRIVATE) max = kSitePrivateMax;
    if (length > max) return MAILCRIB_ERR_TOOLONG;
    return length < 0 ? MAILCRIB_ERR_BADLEN : MAILCRIB_OK;
}

int32_t password_policy(const MAILCRIB_user_data *head, const char *password, int32_t length, bool lock_test,
                        ErrorText &error) {
    if (length > kPasswordMax) {
        error.put("Password too long");
        return MAILCRIB_ERR_TOOLONG;
    }
    if (length < 0) return MAILCRIB_ERR_BADLEN;
    if (password == nullptr && length > 0) return MAILCRIB_ERR_BADARG;
    if (lock_test && (head->flags & MAILCRIB_FLAG_LOCKPWD)) return MAILCRIB_ERR_PWDLOCKED;
    if (static_cast<uint32_t>(length) < mailcrib_info.pwd_min_len) {
        error.put("Password too short");
        return MAILCRIB_ERR_PWDSHORT;
    }
    if (mailcrib_info.pwd_reasonable > 0) {
        const int32_t status = pwd_reasonableness_checks(head, password, length, error.text, error.length, error.size);
        if (status != MAILCRIB_OK) return status;
    }
    if (mailcrib_info.validate_password == nullptr) return MAILCRIB_OK;
    char clear[kPasswordMax + 1] = {};
    if (length > 0) memcpy(clear, password, static_cast<size_t>(length));
    const int32_t ulen = head->ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : head->ulen;
    const int32_t status =
        mailcrib_info.validate_password(clear, length, head->username, ulen, error.text, error.length, error.size);
    explicit_bzero(clear, sizeof clear);
    return status;
}

uint32_t adjusted(uint32_t field, int32_t offset) {
    const int64_t sum = static_cast<int64_t>(field) + offset;
    if (sum <= 0) return 0;
    return sum > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

int32_t apply_item(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, const Item &item, bool scramble) {
    const int32_t code = item.code;
    if (is_flag(code)) {
        if (code >= MAILCRIB_ITEM_SET_MANAGE && code <= MAILCRIB_ITEM_CLEAR_MANAGE && !mailcrib_info.can_set_manage)
            return MAILCRIB_ERR_SETMANAGE;
        const uint16_t bit = user_data_set_flags[code];
        const bool sets = code % 2 != 0;
        head->flags = static_cast<uint16_t>(sets ? head->flags | bit : head->flags & ~bit);
        return MAILCRIB_OK;
    }
    switch (code) {
    case MAILCRIB_ITEM_PROFILE_PASSWORD:
    case MAILCRIB_ITEM_PASSWORD: put_password(head, item, scramble); return MAILCRIB_OK;
    case MAILCRIB_ITEM_USERNAME:
    case MAILCRIB_ITEM_OWNER:
    case MAILCRIB_ITEM_SITE_PRIVATE:
    case MAILCRIB_ITEM_GROUP: {
        int32_t status = text_length(code, item.length);
        if (status == MAILCRIB_OK && item.text == nullptr && item.length > 0) status = MAILCRIB_ERR_BADARG;
        if (status != MAILCRIB_OK) return status;
        if (code == MAILCRIB_ITEM_USERNAME) return put_username(head, item);
        if (code == MAILCRIB_ITEM_GROUP) return put_group(head, record, item);
        if (code == MAILCRIB_ITEM_OWNER)
            put_field(head->owner, sizeof head->owner, &head->olen, item.text, item.length);
        else
            put_field(head->site_private, sizeof head->site_private, &head->slen, item.text, item.length);
        return MAILCRIB_OK;
    }
    case MAILCRIB_ITEM_RESET:
        memset(head, 0, sizeof *head);
        head->version = MAILCRIB_PROFILE_VERSION;
        if (record != nullptr) memset(record, 0, sizeof *record);
        return MAILCRIB_OK;
    case MAILCRIB_ITEM_STORE_OWN:
    case MAILCRIB_ITEM_STORE_IMAP:
    case MAILCRIB_ITEM_STORE_NATIVE:
        head->store_type = static_cast<uint8_t>(code - MAILCRIB_ITEM_STORE_OWN);
        if (record != nullptr) record->store_type = head->store_type;
        return MAILCRIB_OK;
    default: break;
    }
    if (number_field(head, code) != nullptr) return put_number(head, record, item);
    return MAILCRIB_OK;
}

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t user_set(MAILCRIB_user_data *head, MAILCRIB_userdb_data *record, int32_t code, ...) {
    va_list ap;
    va_start(ap, code);
    const int32_t status = user_set_v(head, record, code, ap);
    va_end(ap);
    return status;
}

int32_t MAILCRIB_user_data_set(MAILCRIB_user_data *head, int32_t code, ...) {
    va_list ap;
    va_start(ap, code);
    const int32_t status = user_set_v(head, nullptr, code, ap);
    va_end(ap);
    return status;
}

int32_t MAILCRIB_user_set_flag_d(const char *domain, int32_t dlen, const char *user, int32_t ulen, int32_t flag) {
    if (flag == MAILCRIB_ITEM_SET_MANAGE || flag == MAILCRIB_ITEM_CLEAR_MANAGE)
        return mailcrib_info.can_set_manage ? MAILCRIB_ERR_BADARG : MAILCRIB_ERR_SETMANAGE;
    if (!is_flag(flag)) return MAILCRIB_ERR_BADARG;
    MAILCRIB_user_context *ctx = nullptr;
    int32_t status = MAILCRIB_user_begin_dd(&ctx, domain, dlen, user, ulen, 0, nullptr, 0, MAILCRIB_BEGIN_HEAD_ONLY);
    if (status != MAILCRIB_OK) return status;
    MAILCRIB_item_list list[2] = {{flag, nullptr, 0}, {MAILCRIB_ITEM_END, nullptr, 0}};
    int32_t errlen = 0;
    status = MAILCRIB_user_update(ctx, list, nullptr, &errlen, 0);
    (void)MAILCRIB_user_end(ctx);
    return status;
}

int32_t MAILCRIB_user_set_flag(const char *user, int32_t ulen, int32_t flag) {
    return MAILCRIB_user_set_flag_d(nullptr, 0, user, ulen, flag);
}

}  // extern "C"
