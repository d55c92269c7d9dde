// account_copy.cc - copying and renaming store accounts.
//
// A copy makes a new account from a source account (by default the
// domain's template account "default") under the source's shared lock; a
// rename moves an account, with its message list, accounting, password and
// companion files, under the source's exclusive lock, so that two renames
// of one account never both succeed.  Either way the new profile appears
// whole (written beside its path and linked) and its user-database record
// is written from the new head.  A rename cannot be made atomic (the user
// name keys the head and the password): a kill between the new profile's
// link and the old one's removal leaves both accounts, each whole.
//
// Interface (vorl/mailcrib/accounts.h): MAILCRIB_user_copy_dd,
// MAILCRIB_user_copy_d, MAILCRIB_user_copy.  Diagnostics: none.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "mailcrib/accounts_internal.h"
#include "mailcrib/session_internal.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/userdb.h"

using namespace vorl::mailcrib;

namespace {

constexpr char kTemplate[] = "default";

// Everything a copy holds, released on every path.
struct Copy {
    int src_fd = -1;
    lock_block src_lock = {};
    MAILCRIB_string src_path = {};
    MAILCRIB_message_ref *refs = nullptr;
    uint32_t ref_count = 0;
    char clear[MAILCRIB_PASSWORD_SIZE] = {};
    uint8_t clear_len = 0;
    bool push = false;
    NewAccount account;
    bool record_written = false;
    bool published = false;
    ~Copy() {
        explicit_bzero(clear, sizeof clear);
        give_list(refs);
        if (src_fd >= 0) MAILCRIB_close_file(src_fd, &src_lock);
    }
};

// Opens the source and locks it, exclusively for a rename, shared for a
// copy; a profile replaced by a session's end while the lock was awaited
// is opened again.
int32_t lock_source(Copy &c, bool exclusive) {
    constexpr int kReopens = 8;
    for (int pass = 0;; ++pass) {
        int32_t st;
        if (exclusive) {
            st = MAILCRIB_open_file_write_excl(&c.src_fd, &c.src_lock, c.src_path.body, c.src_path.length, 1, 0, 0,
                                               0);
        } else {
            st = MAILCRIB_open_file_read(&c.src_fd, c.src_path.body, c.src_path.length);
            if (st == MAILCRIB_OK) {
                c.src_lock = lock_block{0, c.src_fd};
                st = MAILCRIB_lock(&c.src_lock, MAILCRIB_LOCK_SHARED, 0, 0, 1);
            }
        }
        if (st != MAILCRIB_OK) {
            if (c.src_fd >= 0) close(c.src_fd);
            c.src_fd = -1;
            return access(c.src_path.body, F_OK) != 0 ? MAILCRIB_ERR_NOSUCHUSER : st;
        }
        struct stat by_name, by_fd;
        if (pass >= kReopens || (stat(c.src_path.body, &by_name) == 0 && fstat(c.src_fd, &by_fd) == 0 &&
                                 by_name.st_ino == by_fd.st_ino && by_name.st_dev == by_fd.st_dev))
            return MAILCRIB_OK;
        close(c.src_fd);
        c.src_fd = -1;
    }
}

bool named_template(const char *user, int32_t ulen) {
    return ulen == 7 && memcmp(user, kTemplate, 7) == 0;
}

int32_t check_lengths(const char *old_dmn, int32_t old_dlen, const char *new_dmn, int32_t new_dlen, int32_t new_ulen,
                      const char *pwd, int32_t pwdlen) {
    if (new_ulen > MAILCRIB_USER_MAX || (pwd != nullptr && pwdlen > MAILCRIB_PASSWORD_SIZE) ||
        old_dlen > MAILCRIB_DOMAIN_MAX || new_dlen > MAILCRIB_DOMAIN_MAX)
        return MAILCRIB_ERR_TOOLONG;
    if (new_ulen < 1 || new_dlen < 0 || old_dlen < 0) return MAILCRIB_ERR_BADLEN;
    if ((old_dlen > 0 && old_dmn == nullptr) || (new_dlen > 0 && new_dmn == nullptr)) return MAILCRIB_ERR_BADARG;
    return MAILCRIB_OK;
}

// The new head's password field (step 10 of a copy).
void set_password(const MAILCRIB_user_data &src, MAILCRIB_user_data *head, const char *pwd, int32_t pwdlen,
                  bool rename, Copy &c) {
    const int32_t new_ulen = head->ulen;
    if (pwd != nullptr && pwdlen >= 0) {
        memset(head->password, 0, sizeof head->password);
        memcpy(head->password, pwd, static_cast<size_t>(pwdlen));
        head->plen = static_cast<uint8_t>(pwdlen);
        memcpy(c.clear, head->password, sizeof c.clear);
        c.clear_len = head->plen;
        c.push = true;
        pw_enc(head->username, new_ulen, head->password, &head->plen);
        if (head->version < MAILCRIB_PROFILE_VERSION) head->version = MAILCRIB_PROFILE_VERSION;
        head->flags &= static_cast<uint16_t>(~MAILCRIB_FLAG_PWD_ELSEWHERE);
    } else if (pwd == nullptr && pwdlen == -1) {
        head->flags |= MAILCRIB_FLAG_PWD_ELSEWHERE;
    } else if (rename) {
        if (head->version >= MAILCRIB_PROFILE_VERSION)
            pw_dec(src.username, src.ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : src.ulen, head->password,
                   &head->plen);
        else
            head->version = MAILCRIB_PROFILE_VERSION;
        if ((src.flags & MAILCRIB_FLAG_PWD_ELSEWHERE) == 0) {
            memcpy(c.clear, head->password, sizeof c.clear);
            c.clear_len = head->plen > MAILCRIB_PASSWORD_SIZE ? MAILCRIB_PASSWORD_SIZE : head->plen;
            c.push = true;
        }
        pw_enc(head->username, new_ulen, head->password, &head->plen);
    }
}

}  // namespace

extern "C" {

int32_t MAILCRIB_user_copy_dd(const char *old_dmn, int32_t old_dlen, const char *old_user, int32_t old_ulen,
                              const char *new_dmn, int32_t new_dlen, const char *new_user, int32_t new_ulen,
                              const char *pwd, int32_t pwdlen, int32_t rename, MAILCRIB_user_context *mgr_ctx,
                              int32_t new_store_type) {
    int32_t st = check_lengths(old_dmn, old_dlen, new_dmn, new_dlen, new_ulen, pwd, pwdlen);
    if (st != MAILCRIB_OK) return st;
    if (new_user == nullptr) return MAILCRIB_ERR_BADARG;
    char name[MAILCRIB_USER_MAX + 1];
    int32_t nlen = static_cast<int32_t>(sizeof name);
    st = MAILCRIB_user_fixup(new_user, new_ulen, name, &nlen);
    if (st != MAILCRIB_OK) return st;
    if (old_user == nullptr || old_ulen <= 0) {
        old_user = kTemplate;
        old_ulen = 7;
    }
    // Only a copy of the template spelled exactly "default" takes the
    // manager's group; a rename never does.
    const bool template_copy = rename == 0 && named_template(old_user, old_ulen);
    Copy c;
    vstring path{};
    st = MAILCRIB_user_to_file(old_dmn, old_dlen, old_user, old_ulen, &path, nullptr);
    if (st != MAILCRIB_OK) return st;
    c.src_path.length = path.length > MAILCRIB_PATH_MAX ? MAILCRIB_PATH_MAX : path.length;
    memcpy(c.src_path.body, path.body, static_cast<size_t>(c.src_path.length));
    c.src_path.body[c.src_path.length] = '\0';

    st = lock_source(c, rename != 0);
    if (st != MAILCRIB_OK) return st;
    MAILCRIB_user_data src;
    if (MAILCRIB_read_profile_head(c.src_fd, &src) != MAILCRIB_OK) return MAILCRIB_ERR_READ;

    // A manager's copy of the template takes the manager's group; a
    // manager who may not manage the root group may otherwise touch only
    // sources of groups it manages.
    const char *group = nullptr;
    int32_t glen = -1;
    if (mgr_ctx != nullptr) {
        if (mgr_ctx->profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
        if (template_copy) {
            group = mgr_ctx->profile->group;
            glen = mgr_ctx->profile->glen > MAILCRIB_GROUP_MAX ? MAILCRIB_GROUP_MAX : mgr_ctx->profile->glen;
        }
        const bool limited = MAILCRIB_group_ismember(mgr_ctx, old_dmn, old_dlen, "", 0) != MAILCRIB_OK;
        if (limited && !template_copy) {
            st = managed(mgr_ctx, old_dmn, old_dlen, src);
            if (st != MAILCRIB_OK) return st;
        }
    }
    const int32_t store_type = new_store_type == -1 ? src.store_type : new_store_type;
    if (rename != 0 && src.store_type == MAILCRIB_STORE_IMAP) return MAILCRIB_ERR_STORETYPE;

    st = user_create(new_dmn, new_dlen, name, nlen, store_type, &c.account);
    if (st != MAILCRIB_OK) {
        uncount(&c.account);
        return st;
    }
    if (rename != 0 && src.counters.message_count > 0) {
        const uint32_t fits = refs_in_file(c.src_fd, src.counters.message_count);
        c.refs = take_list(fits);
        if (c.refs == nullptr && fits > 0) st = MAILCRIB_ERR_NOMEMORY;
        if (st == MAILCRIB_OK && MAILCRIB_read_message_refs(c.src_fd, c.refs, fits, &c.ref_count) != MAILCRIB_OK)
            st = MAILCRIB_ERR_READ;
    }

    MAILCRIB_user_data head = src;
    memset(head.username, 0, sizeof head.username);
    memcpy(head.username, name, static_cast<size_t>(nlen));
    head.ulen = static_cast<uint8_t>(nlen);
    set_password(src, &head, pwd, pwdlen, rename != 0, c);
    if (rename == 0) {
        const uint32_t now = static_cast<uint32_t>(time(nullptr));
        head.acc.last_pwd_change = now;
        head.acc.last_billing = now;
        head.acc.last_connect = head.acc.last_disconnect = head.acc.total_connect = 0;
        head.acc.past_block_days = head.acc.past_block_days_remainder = 0;
        head.counters.quota_used = 0;
        head.counters.message_count = 0;
    } else {
        head.counters.message_count = c.ref_count;
        head.counters.quota_used = MAILCRIB_refs_size(c.refs, c.ref_count);
    }
    head.store_type = static_cast<uint8_t>(store_type);
    if (group != nullptr) {
        memset(head.group, 0, sizeof head.group);
        memcpy(head.group, group, static_cast<size_t>(glen));
        head.glen = static_cast<uint8_t>(glen);
    }

    if (st == MAILCRIB_OK) st = publish_profile(c.account, head, c.refs, c.ref_count);
    c.published = st == MAILCRIB_OK;
    if (st == MAILCRIB_OK) {
        MAILCRIB_userdb_data record;
        set_userdb(&head, &record);
        st = put_userdb(new_dmn, new_dlen, name, nlen, &record);
        c.record_written = st == MAILCRIB_OK;
    }
    explicit_bzero(head.password, sizeof head.password);
    if (st != MAILCRIB_OK) {
        if (c.record_written) del_userdb(new_dmn, new_dlen, name, nlen);
        if (c.published) unlink(c.account.path.body);
        uncount(&c.account);
        return st;
    }
    vorl::crash_point("mc_rename_linked");
    if (rename != 0) {
        MAILCRIB__move_extensions(c.src_path.body, c.account.path.body, c.account.dirlen, 0);
        char old_name[MAILCRIB_USER_MAX + 1];
        int32_t old_nlen = static_cast<int32_t>(sizeof old_name);
        if (MAILCRIB_user_fixup(old_user, old_ulen, old_name, &old_nlen) != MAILCRIB_OK) {
            old_nlen = src.ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : src.ulen;
            memcpy(old_name, src.username, static_cast<size_t>(old_nlen));
        }
        del_userdb(old_dmn, old_dlen, old_name, old_nlen);
        vorl::crash_point("mc_rename_moved");
    }
    if (c.push) set_passwd(&head, new_dmn, new_dlen, c.clear, c.clear_len);
    if (rename != 0) {
        del_passwd(&src, old_dmn, old_dlen);
        adjust_user_count(src.store_type, -1);
        vorl::crash_point("mc_rename_counted");
        unlink(c.src_path.body);
        fsync_directory(c.src_path.body);
    }
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_copy_d(const char *old_dmn, int32_t old_dlen, const char *old_user, int32_t old_ulen,
                             const char *new_dmn, int32_t new_dlen, const char *new_user, int32_t new_ulen,
                             const char *pwd, int32_t pwdlen, int32_t rename) {
    return MAILCRIB_user_copy_dd(old_dmn, old_dlen, old_user, old_ulen, new_dmn, new_dlen, new_user, new_ulen, pwd,
                                 pwdlen, rename, nullptr, -1);
}

int32_t MAILCRIB_user_copy(const char *old_user, int32_t old_ulen, const char *new_user, int32_t new_ulen,
                           const char *pwd, int32_t pwdlen, int32_t rename) {
    return MAILCRIB_user_copy_dd(nullptr, 0, old_user, old_ulen, nullptr, 0, new_user, new_ulen, pwd, pwdlen, rename,
                                 nullptr, -1);
}

}  // extern "C"
