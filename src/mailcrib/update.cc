// update.cc - an account's settings changed by an item list on an open
// session: the profile head, the user-database record, the store-type
// counters and, last, the password through the authentication layer.
//
// A check pass refuses a bad list before anything is opened.  The profile
// step then re-reads the head under the profile's exclusive lock, applies
// the items to that copy and to the session's head, and writes the copy
// back in one write of the whole head; the record follows from the copy.
// A lowered message count marks for deletion the session's references
// that are the same messages (by their 23-byte identifiers) as the stored
// references above the new count, so deliveries and other sessions'
// removals since the session began never shift what is removed; the marks
// take effect at the session's end, and the stored count is left to it.
// The profile is closed before the authentication layer is called, which
// may open it again through the store's own password source; a refused
// password change sets the kept old password again.
//
// With the environment variable VERUDE_DEBUG set each call traces its
// steps to standard output: item codes, text lengths, flags and statuses,
// never the text of an item.  Every clear copy of a password made here is
// wiped; the heads an activity record carries have their password fields
// blanked.
//
// Interface (vorl/mailcrib/update.h): MAILCRIB_user_update,
// MAILCRIB_user_update_2.  Diagnostics: the VERUDE_DEBUG trace.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstring>
#include <vector>

#include "mailcrib/session_internal.h"
#include "mailcrib/update_internal.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/update.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"

namespace vorl::mailcrib {

namespace {

constexpr const char *kName = "MAILCRIB_user_update_2";
constexpr uint32_t kModifiedMask = 1u << (MAILCRIB_EVENT_ACCOUNT_MODIFIED - 3);
// Items followed through continuations before a list counts as endless.
constexpr int kMaxItems = 65536;

// Set by MAILCRIB_user_update for the run of the update it makes.
thread_local bool tracing = false;

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...) {
    if (!tracing) return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

int32_t user_len(const MAILCRIB_user_data *head) {
    return head->ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : head->ulen;
}

// The item as the shared routines take it (the list's number read from
// its address).
Item item_of(const MAILCRIB_item_list &it) {
    Item item;
    item.code = it.item_code;
    if (item_kind(it.item_code) == ItemKind::text) {
        item.text = static_cast<const char *>(it.item_address);
        item.length = it.item_length;
    } else if (item_kind(it.item_code) == ItemKind::number && it.item_address != nullptr) {
        memcpy(&item.value, it.item_address, sizeof item.value);
    }
    return item;
}

// Calls visit for each item of the list in order, following
// continuations; the first nonzero status ends the walk.
template <class Visit>
int32_t walk(MAILCRIB_item_list *list, Visit &&visit) {
    MAILCRIB_item_list *it = list;
    for (int n = 0; n < kMaxItems; ++n) {
        if (it->item_code == MAILCRIB_ITEM_END) return MAILCRIB_OK;
        if (it->item_code == MAILCRIB_ITEM_CONTINUE) {
            if (it->item_address == nullptr) return MAILCRIB_ERR_BADARG;
            it = static_cast<MAILCRIB_item_list *>(it->item_address) + 1;
            continue;
        }
        const int32_t status = visit(*it);
        if (status != MAILCRIB_OK) return status;
        ++it;
    }
    return MAILCRIB_ERR_BADITEM;
}

// What the check pass found the list to touch.
struct Plan {
    bool profile = false;
    bool record = false;
    bool password = false;         // code 10
    bool last_pwd_change = false;  // code 63 beside it
    bool lowers = false;           // code 19
    uint32_t highest_count = 0;
    Item new_password;
};

class Update {
  public:
    Update(MAILCRIB_user_context *ctx, ErrorText &error) : ctx_(ctx), error_(error) {}
    ~Update();
    Update(const Update &) = delete;
    Update &operator=(const Update &) = delete;

    int32_t run(MAILCRIB_item_list *list);
    void report(int32_t status);

  private:
    int32_t check(const MAILCRIB_item_list &it);
    int32_t profile_step(MAILCRIB_item_list *list);
    int32_t apply(const MAILCRIB_item_list &it);
    void mark_lowered(uint32_t new_count, uint32_t stored_count);
    int32_t write_step();
    int32_t record_step();
    int32_t password_step();
    void close_profile();

    MAILCRIB_user_context *ctx_;
    ErrorText &error_;
    Plan plan_;
    int fd_ = -1;
    lock_block lock_{};
    bool read_ = false;
    MAILCRIB_user_data stored_{};  // the head as read under the lock
    MAILCRIB_user_data copy_{};    // as changed
    bool kept_ = false;            // the old password, to set again
    char kept_password_[MAILCRIB_PASSWORD_SIZE] = {};
    uint8_t kept_plen_ = 0;
    uint8_t kept_version_ = 0;
};

Update::~Update() {
    close_profile();
    explicit_bzero(kept_password_, sizeof kept_password_);
    explicit_bzero(&stored_, sizeof stored_);
    explicit_bzero(&copy_, sizeof copy_);
}

void Update::close_profile() {
    if (fd_ < 0) return;
    MAILCRIB_close_file(fd_, &lock_);
    fd_ = -1;
}

int32_t Update::check(const MAILCRIB_item_list &it) {
    const int32_t code = it.item_code;
    trace("%s: processing item_code=%d", kName, code);
    if (code < MAILCRIB_ITEM_PROFILE_PASSWORD || code > MAILCRIB_ITEM_LAST_PWD_CHANGE || code == MAILCRIB_ITEM_NONE ||
        code == MAILCRIB_ITEM_USERNAME || code == MAILCRIB_ITEM_RESET || code == MAILCRIB_ITEM_DOMAIN)
        return MAILCRIB_ERR_BADITEM;
    const ItemKind kind = item_kind(code);
    const Item item = item_of(it);
    if (kind == ItemKind::text) trace("%s: item_length=%d", kName, it.item_length);
    if (kind == ItemKind::number && it.item_address == nullptr) return MAILCRIB_ERR_BADARG;
    if (code == MAILCRIB_ITEM_SET_MANAGE || code == MAILCRIB_ITEM_CLEAR_MANAGE) {
        if (!mailcrib_info.can_set_manage) return MAILCRIB_ERR_SETMANAGE;
    } else if (code == MAILCRIB_ITEM_PROFILE_PASSWORD) {
        const int32_t status = password_policy(ctx_->profile, item.text, item.length, true, error_);
        if (status != MAILCRIB_OK) return status;
    } else if (code == MAILCRIB_ITEM_PASSWORD) {
        if (it.item_length < 0) return MAILCRIB_ERR_BADLEN;
        if (it.item_address == nullptr && it.item_length > 0) return MAILCRIB_ERR_BADARG;
        if (ctx_->profile->flags & MAILCRIB_FLAG_LOCKPWD) return MAILCRIB_ERR_PWDLOCKED;
        plan_.password = true;
        plan_.new_password = item;
        return MAILCRIB_OK;
    } else if (kind == ItemKind::text) {
        int32_t status = text_length(code, it.item_length);
        if (status == MAILCRIB_OK && it.item_address == nullptr && it.item_length > 0) status = MAILCRIB_ERR_BADARG;
        if (status != MAILCRIB_OK) return status;
    }
    if (code == MAILCRIB_ITEM_NOOP) return MAILCRIB_OK;
    plan_.profile = true;
    if (code == MAILCRIB_ITEM_RETURN_AFTER || code == MAILCRIB_ITEM_GROUP ||
        (code >= MAILCRIB_ITEM_STORE_OWN && code <= MAILCRIB_ITEM_STORE_NATIVE))
        plan_.record = true;
    if (code == MAILCRIB_ITEM_LAST_PWD_CHANGE) plan_.last_pwd_change = true;
    if (code == MAILCRIB_ITEM_MESSAGE_COUNT) {
        if (!plan_.lowers || item.value > plan_.highest_count) plan_.highest_count = item.value;
        plan_.lowers = true;
    }
    return MAILCRIB_OK;
}

int32_t Update::run(MAILCRIB_item_list *list) {
    int32_t status = walk(list, [this](const MAILCRIB_item_list &it) { return check(it); });
    if (status != MAILCRIB_OK) return status;
    if (plan_.record) {
        // The record's key is never cut: a key that cannot be written
        // refuses the list before anything is written.
        char key[MAILCRIB_USERDB_KEY_MAX];
        int32_t key_len = 0;
        status = MAILCRIB_userdb_key(ctx_->domain, ctx_->dlen, ctx_->profile->username, user_len(ctx_->profile), key,
                                     &key_len);
        if (status != MAILCRIB_OK) return status;
    }
    if (plan_.password && !(ctx_->profile->flags & MAILCRIB_FLAG_PWD_ELSEWHERE)) {
        memcpy(kept_password_, ctx_->profile->password, sizeof kept_password_);
        kept_plen_ = ctx_->profile->plen;
        kept_version_ = ctx_->profile->version;
        kept_ = true;
    }
    if (plan_.profile) {
        status = profile_step(list);
        trace("%s: profile step, status %d", kName, status);
        if (status != MAILCRIB_OK) return status;
    }
    if (plan_.password) {
        status = password_step();
        trace("%s: password step, status %d", kName, status);
    }
    return status;
}

int32_t Update::apply(const MAILCRIB_item_list &it) {
    const Item item = item_of(it);
    if (item.code == MAILCRIB_ITEM_NOOP || item.code == MAILCRIB_ITEM_PASSWORD) return MAILCRIB_OK;
    int32_t status = apply_item(&copy_, nullptr, item, true);
    // The session's count stays the length of its list: a lowered count
    // only marks messages for the session's end to remove.
    if (status == MAILCRIB_OK && item.code != MAILCRIB_ITEM_MESSAGE_COUNT)
        status = apply_item(ctx_->profile, nullptr, item, true);
    if (item_kind(item.code) == ItemKind::flag) trace("%s: flags now set to 0x%x", kName, copy_.flags);
    return status;
}

int32_t Update::profile_step(MAILCRIB_item_list *list) {
    int32_t status =
        MAILCRIB_open_file_write_excl(&fd_, &lock_, ctx_->filespec.body, ctx_->filespec.length, 1, 0, 0, 0);
    if (status != MAILCRIB_OK) {
        fd_ = -1;
        return status;
    }
    status = MAILCRIB_read_profile_head(fd_, &stored_);
    if (status != MAILCRIB_OK) return status;
    copy_ = stored_;
    read_ = true;
    const uint32_t stored_count = stored_.counters.message_count;
    if (plan_.lowers && plan_.highest_count > stored_count) return MAILCRIB_ERR_BADVALUE;
    status = walk(list, [this](const MAILCRIB_item_list &it) { return apply(it); });
    if (status != MAILCRIB_OK) return status;
    if (copy_.counters.message_count < stored_count) mark_lowered(copy_.counters.message_count, stored_count);
    copy_.counters.message_count = stored_count;
    status = write_step();
    if (status == MAILCRIB_OK && plan_.record) status = record_step();
    return status;
}

// Marks the session's references that are the stored references new_count
// + 1 to stored_count, matched by identifier, each session reference once.
void Update::mark_lowered(uint32_t new_count, uint32_t stored_count) {
    const uint32_t mine = ctx_->messages != nullptr ? ctx_->profile->counters.message_count : 0;
    const uint32_t fits = refs_in_file(fd_, stored_count);
    if (mine == 0 || fits <= new_count) return;
    std::vector<MAILCRIB_message_ref> stored(fits);
    uint32_t got = 0;
    if (MAILCRIB_read_message_refs(fd_, stored.data(), fits, &got) != MAILCRIB_OK) return;
    std::vector<bool> taken(mine, false);
    for (uint32_t s = new_count; s < got; ++s) {
        for (uint32_t i = 0; i < mine; ++i) {
            if (taken[i] ||
                memcmp(ctx_->messages[i].uidl, stored[s].uidl, MAILCRIB_MESSAGE_ID_SIZE) != 0)
                continue;
            taken[i] = true;
            (void)MAILCRIB_message_mark_delete(ctx_, static_cast<int32_t>(i + 1));
            break;
        }
    }
}

int32_t Update::write_step() {
    if (write_at(fd_, &copy_, sizeof copy_, 0) != MAILCRIB_OK) {
        (void)write_at(fd_, &stored_, sizeof stored_, 0);
        return MAILCRIB_ERR_WRITE;
    }
    if (copy_.store_type != stored_.store_type) {
        (void)adjust_user_count(stored_.store_type, -1);
        (void)adjust_user_count(copy_.store_type, 1);
    }
    return MAILCRIB_OK;
}

int32_t Update::record_step() {
    MAILCRIB_userdb_data record;
    set_userdb(&copy_, &record);
    const int32_t status =
        put_userdb(ctx_->domain, ctx_->dlen, ctx_->profile->username, user_len(ctx_->profile), &record);
    if (status == MAILCRIB_OK && ctx_->userdb_data != nullptr) *ctx_->userdb_data = record;
    return status;
}

int32_t map_setpass(int result) {
    switch (result) {
    case SASL_NOUSER: return MAILCRIB_ERR_NOSUCHUSER;
    case SASL_DISABLED: return MAILCRIB_ERR_DISABLED;
    case SASL_PWLOCK: return MAILCRIB_ERR_PWDLOCKED;
    default: return MAILCRIB_ERR_SETPASSWORD;
    }
}

int32_t Update::password_step() {
    close_profile();
    int32_t status = MAILCRIB_sasl_initialize();
    if (status != MAILCRIB_OK) return status;
    sasl_conn_t *conn = nullptr;
    if (sasl_new_d(ctx_->profile, ctx_->domain, ctx_->dlen, &conn) != SASL_OK || conn == nullptr) {
        if (conn != nullptr) vorl_sasl_server_dispose(&conn);
        return MAILCRIB_ERR_SASLINIT;
    }
    char user[MAILCRIB_USER_MAX + 1] = {};
    memcpy(user, ctx_->profile->username, static_cast<size_t>(user_len(ctx_->profile)));
    const Item &pw = plan_.new_password;
    const char *text = pw.length > 0 ? pw.text : "";
    const int result = sasl_setpass(conn, user, text, static_cast<unsigned>(pw.length > 0 ? pw.length : 0), nullptr,
                                    plan_.last_pwd_change ? 1 : 0, SASL_SET_CREATE);
    trace("%s: password set, result %d", kName, result);
    if (result != SASL_OK && result != SASL_NOCHANGE) {
        const char *detail = sasl_errdetail(conn);
        set_sasl_errmsg(detail != nullptr ? detail : "");
        status = map_setpass(result);
        if (kept_) {
            char old[MAILCRIB_PASSWORD_SIZE + 1] = {};
            memcpy(old, kept_password_, MAILCRIB_PASSWORD_SIZE);
            uint8_t plen = kept_plen_;
            if (kept_version_ >= MAILCRIB_PROFILE_VERSION) pw_dec(user, user_len(ctx_->profile), old, &plen);
            if (plen > MAILCRIB_PASSWORD_SIZE) plen = MAILCRIB_PASSWORD_SIZE;
            old[plen] = '\0';
            (void)sasl_setpass(conn, user, old, plen, nullptr, 0, 0);
            explicit_bzero(old, sizeof old);
            plen = 0;
        }
    }
    vorl_sasl_server_dispose(&conn);
    return status;
}

void Update::report(int32_t status) {
    close_profile();
    if ((mailcrib_info.log_activity & kModifiedMask) == 0) return;
    // The head before the change followed directly by the head after it;
    // without a read both are the session's head.  No password field
    // reaches the reporter.
    MAILCRIB_user_data pair[2] = {read_ ? stored_ : *ctx_->profile, read_ ? copy_ : *ctx_->profile};
    for (MAILCRIB_user_data &h : pair) {
        memset(h.password, 0, sizeof h.password);
        h.plen = 0;
    }
    MAILCRIB_user_log record{status, pair, ctx_->profile->username, user_len(ctx_->profile), nullptr, 0};
    log_activity(&ctx_->log_subid, MAILCRIB_EVENT_ACCOUNT_MODIFIED, &record, sizeof record);
    explicit_bzero(pair, sizeof pair);
}

}  // namespace

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t MAILCRIB_user_update_2(MAILCRIB_user_context *ctx, MAILCRIB_item_list *list, char *errmsg,
                               int32_t *errmsg_len, int32_t errmsg_max) {
    ErrorText error{errmsg, errmsg_len, errmsg_max};
    error.reset();
    int32_t status = MAILCRIB_OK;
    if (list == nullptr) {
        status = MAILCRIB_OK;
    } else if (ctx == nullptr) {
        status = MAILCRIB_ERR_NULLCONTEXT;
    } else if (ctx->profile == nullptr) {
        status = MAILCRIB_ERR_NULLPROFILE;
    } else {
        Update update(ctx, error);
        status = update.run(list);
        update.report(status);
    }
    trace("%s: returning %d", kName, status);
    return status;
}

int32_t MAILCRIB_user_update(MAILCRIB_user_context *ctx, MAILCRIB_item_list *list, char *errmsg,
                             int32_t *errmsg_len, int32_t errmsg_max) {
    const bool was = tracing;
    tracing = getenv("VERUDE_DEBUG") != nullptr;
    trace("MAILCRIB_user_update: called");
    const int32_t status = MAILCRIB_user_update_2(ctx, list, errmsg, errmsg_len, errmsg_max);
    tracing = was;
    return status;
}

}  // extern "C"
