// accounts.cc - making store accounts.
//
// An account exists once its profile exists, and a profile appears
// whole: its head is written to a hidden file beside the path (a name no
// naming style makes), made durable and linked to the path, which fails
// when the name is taken, so two creators of one account never both
// succeed and a kill leaves either no account or a whole one (and at
// worst a hidden file the scans skip).  Then the user-database record is
// written; the store type's counter is raised before the link and given
// back when the account does not come about.
//
// Companion files are the files beside the profile named by the profile's
// name, a dot and a suffix (the per-user directory among them); they
// follow the account on rename and go with it.  They are found by exact
// name, never by a wildcard pattern, and a file that is itself another
// account's profile is never taken for one.
//
// Interface (vorl/mailcrib/accounts.h): MAILCRIB_user_create_set,
// MAILCRIB_user_create, MAILCRIB_user_create_dispose, MAILCRIB_user_add,
// MAILCRIB_user_add_internal, MAILCRIB__move_extensions.  Diagnostics:
// event 10 (account created) when the activity mask asks.

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "mailcrib/accounts_internal.h"
#include "mailcrib/session_internal.h"
#include "mailcrib/update_internal.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/update.h"
#include "vorl/mailcrib/userdb.h"

namespace vorl::mailcrib {

namespace {

constexpr uint32_t kCreatedMask = 0x080;
constexpr int32_t kReset = 21;
constexpr int32_t kDomainCode = 60;
constexpr size_t kCopyBlock = 1024;

// True when the regular file at path reads as the profile of an account
// other than user: such a file is never a companion.
bool other_profile(const std::string &path, const char *user, int32_t ulen) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < MAILCRIB_PROFILE_HEAD_SIZE ||
        (st.st_size - MAILCRIB_PROFILE_HEAD_SIZE) % MAILCRIB_MESSAGE_REF_SIZE != 0)
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    MAILCRIB_user_data head;
    const bool read = MAILCRIB_read_profile_head(fd, &head) == MAILCRIB_OK;
    close(fd);
    if (!read || head.ulen == 0 || head.ulen > MAILCRIB_USER_MAX) return false;
    return !(head.ulen == ulen && memcmp(head.username, user, static_cast<size_t>(ulen)) == 0);
}

// Moves one file by copying (another file system): mode, owner and group
// kept; the source removed when the copy is whole, the target when not.
int32_t shove_it(const std::string &from, const std::string &to, int32_t new_dlen) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return MAILCRIB_ERR_OPEN;
    int32_t st = MAILCRIB_mkdir_tree(to.c_str(), new_dlen, 1);
    int out = st == MAILCRIB_OK ? open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    if (out < 0) {
        close(in);
        return st != MAILCRIB_OK ? st : MAILCRIB_ERR_OPEN;
    }
    struct stat info;
    if (fstat(in, &info) == 0) {
        (void)fchmod(out, info.st_mode & 07777);
        if (geteuid() == 0) (void)fchown(out, info.st_uid, info.st_gid);
    }
    char block[kCopyBlock];
    for (;;) {
        const ssize_t n = read(in, block, sizeof block);
        if (n < 0) {
            st = MAILCRIB_ERR_READ;
            break;
        }
        if (n > 0 && write(out, block, static_cast<size_t>(n)) != n) {
            st = MAILCRIB_ERR_WRITE;
            break;
        }
        if (static_cast<size_t>(n) < sizeof block) break;
    }
    if (st == MAILCRIB_OK && fsync(out) != 0) st = MAILCRIB_ERR_WRITE;
    close(in);
    close(out);
    unlink((st == MAILCRIB_OK ? from : to).c_str());
    return st;
}

// The account's own name as its head gives it, for telling companions
// from other profiles.
struct Owner {
    char name[MAILCRIB_USER_MAX] = {};
    int32_t len = 0;
};

Owner owner_of(const char *profile) {
    Owner o;
    int fd = open(profile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return o;
    MAILCRIB_user_data head;
    if (MAILCRIB_read_profile_head(fd, &head) == MAILCRIB_OK && head.ulen <= MAILCRIB_USER_MAX) {
        o.len = head.ulen;
        memcpy(o.name, head.username, o.len);
    }
    close(fd);
    return o;
}

}  // namespace

int32_t user_create(const char *domain, int32_t dlen, const char *user, int32_t ulen, int32_t store_type,
                    NewAccount *account) {
    *account = NewAccount{};
    if (store_type < MAILCRIB_STORE_OWN || store_type > MAILCRIB_STORE_NATIVE) return MAILCRIB_ERR_STORETYPE;
    vstring path{};
    int32_t st = user_exists(domain, dlen, user, ulen, &path, &account->dirlen);
    if (st == MAILCRIB_ERR_USEREXISTS) return st;
    if (st != MAILCRIB_ERR_NOSUCHUSER) return st;
    account->path.length = path.length > MAILCRIB_PATH_MAX ? MAILCRIB_PATH_MAX : path.length;
    memcpy(account->path.body, path.body, static_cast<size_t>(account->path.length));
    account->path.body[account->path.length] = '\0';
    account->store_type = store_type;
    st = adjust_user_count(store_type, 1);
    if (st != MAILCRIB_OK) return st;
    account->counted = true;
    return MAILCRIB_OK;
}

void uncount(NewAccount *account) {
    if (account->counted) adjust_user_count(account->store_type, -1);
    account->counted = false;
}

int32_t publish_profile(const NewAccount &account, const MAILCRIB_user_data &head, const MAILCRIB_message_ref *refs,
                        uint32_t count) {
    const char *path = account.path.body;
    int32_t st = MAILCRIB_mkdir_tree(path, account.dirlen, 1);
    if (st != MAILCRIB_OK) return st;
    char temp[MAILCRIB_PATH_MAX + 64];
    hidden_name(path, temp, sizeof temp);
    unlink(temp);  // left by a writer of this thread's id that was killed
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return MAILCRIB_ERR_OPEN;
    MAILCRIB_fset_owner(fd);
    st = write_at(fd, &head, sizeof head, 0);
    if (st == MAILCRIB_OK && count > 0)
        st = write_at(fd, refs, size_t{count} * MAILCRIB_MESSAGE_REF_SIZE, MAILCRIB_PROFILE_HEAD_SIZE);
    if (st == MAILCRIB_OK && fsync(fd) != 0) st = MAILCRIB_ERR_WRITE;
    close(fd);
    crash_point("mc_account_written");
    if (st == MAILCRIB_OK && link(temp, path) != 0) st = errno == EEXIST ? MAILCRIB_ERR_USEREXISTS : MAILCRIB_ERR_OPEN;
    unlink(temp);
    if (st == MAILCRIB_OK) fsync_directory(path);
    crash_point("mc_account_linked");
    return st;
}

int32_t managed(MAILCRIB_user_context *mgr_ctx, const char *domain, int32_t dlen, const MAILCRIB_user_data &head) {
    if (mgr_ctx == nullptr) return MAILCRIB_OK;
    const int32_t glen = head.glen > MAILCRIB_GROUP_MAX ? MAILCRIB_GROUP_MAX : head.glen;
    const int32_t st = MAILCRIB_group_ismember(mgr_ctx, domain, dlen, head.group, glen);
    return st == 64 ? MAILCRIB_ERR_NOTMANAGED : st;
}

void log_account(uint32_t *log_subid, int32_t type, uint32_t bit, int32_t status, const MAILCRIB_user_data &head) {
    if ((mailcrib_info.log_activity & bit) == 0) return;
    MAILCRIB_user_data shown = head;
    explicit_bzero(shown.password, sizeof shown.password);
    shown.plen = 0;
    const MAILCRIB_user_log record{status, &shown, head.username, head.ulen, nullptr, 0};
    log_activity(log_subid, type, &record, sizeof record);
}

namespace {

// Adds the account of head in the domain; internal: the password stays
// with the profile and is not pushed to the authentication layer.
int32_t user_add(const char *domain, int32_t dlen, MAILCRIB_user_data *head, bool internal) {
    if (head == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if ((head->flags & MAILCRIB_FLAG_MANAGE) != 0 && mailcrib_info.can_set_manage == 0) return MAILCRIB_ERR_SETMANAGE;
    if (head->ulen == 0) return MAILCRIB_ERR_BADUSERNAME;
    const int32_t ulen = head->ulen > MAILCRIB_USER_MAX ? MAILCRIB_USER_MAX : head->ulen;
    NewAccount account;
    int32_t st = user_create(domain, dlen, head->username, ulen, head->store_type, &account);
    if (st != MAILCRIB_OK) {
        uncount(&account);
        return st;
    }
    head->acc.last_billing = static_cast<uint32_t>(time(nullptr));
    const bool push = (head->flags & MAILCRIB_FLAG_PWD_ELSEWHERE) == 0 && !internal;
    char clear[MAILCRIB_PASSWORD_SIZE];
    const uint8_t clear_len = head->plen > MAILCRIB_PASSWORD_SIZE ? MAILCRIB_PASSWORD_SIZE : head->plen;
    memcpy(clear, head->password, sizeof clear);
    MAILCRIB_user_data stored = *head;
    pw_enc(stored.username, ulen, stored.password, &stored.plen);
    st = publish_profile(account, stored, nullptr, 0);
    explicit_bzero(stored.password, sizeof stored.password);
    if (st == MAILCRIB_OK) {
        MAILCRIB_userdb_data record;
        set_userdb(head, &record);
        st = put_userdb(domain, dlen, head->username, ulen, &record);
        if (st != MAILCRIB_OK) unlink(account.path.body);
    }
    if (st != MAILCRIB_OK) {
        uncount(&account);
    } else if (push) {
        set_passwd(head, domain, dlen, clear, clear_len);
    }
    explicit_bzero(clear, sizeof clear);
    uint32_t subid = 0;
    log_account(&subid, MAILCRIB_EVENT_ACCOUNT_CREATED, kCreatedMask, st, *head);
    return st;
}

void dispose_context(MAILCRIB_user_context *ctx) {
    if (ctx->profile != nullptr) explicit_bzero(ctx->profile->password, sizeof ctx->profile->password);
    if (ctx->groups != nullptr) {
        MAILCRIB_group_dispose(ctx->groups);
        free(ctx->groups);
    }
    give_userdb(ctx->userdb_data);
    give_profile(ctx->profile);
    give_context(ctx);
}

}  // namespace

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t MAILCRIB_user_add(MAILCRIB_user_data *head) { return user_add(nullptr, 0, head, false); }

int32_t MAILCRIB_user_add_internal(MAILCRIB_user_data *head, const char *domain, int32_t dlen) {
    return user_add(domain, dlen, head, true);
}

int32_t MAILCRIB_user_create_set(MAILCRIB_user_context **ctx, int32_t code, ...) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (*ctx == nullptr) {
        MAILCRIB_user_context *c = take_context();
        if (c == nullptr) return MAILCRIB_ERR_NOMEMORY;
        memset(c, 0, sizeof *c);
        c->profile = take_profile();
        c->userdb_data = take_userdb();
        if (c->profile == nullptr || c->userdb_data == nullptr) {
            dispose_context(c);
            return MAILCRIB_ERR_NOMEMORY;
        }
        user_set(c->profile, c->userdb_data, kReset);
        *ctx = c;
    }
    MAILCRIB_user_context *c = *ctx;
    va_list ap;
    va_start(ap, code);
    int32_t st;
    if (code == kDomainCode) {
        const int32_t len = va_arg(ap, int32_t);
        const char *domain = va_arg(ap, const char *);
        if (len > MAILCRIB_DOMAIN_MAX) {
            st = MAILCRIB_ERR_TOOLONG;
        } else if (len < 0) {
            st = MAILCRIB_ERR_BADLEN;
        } else if (len == 0) {
            memcpy(c->domain, "default", 7);
            c->dlen = 7;
            st = MAILCRIB_OK;
        } else if (domain == nullptr) {
            st = MAILCRIB_ERR_BADARG;
        } else if (len == 7 && strncasecmp(domain, "default", 7) == 0) {
            c->dlen = 0;
            st = MAILCRIB_OK;
        } else {
            memcpy(c->domain, domain, static_cast<size_t>(len));
            c->dlen = len;
            st = MAILCRIB_OK;
        }
    } else if (code < MAILCRIB_ITEM_PROFILE_PASSWORD || code > MAILCRIB_ITEM_LAST_PWD_CHANGE) {
        st = user_set(c->profile, c->userdb_data, code);
    } else {
        switch (item_kind(code)) {
        case ItemKind::text: {
            const int32_t len = va_arg(ap, int32_t);
            const char *text = va_arg(ap, const char *);
            st = user_set(c->profile, c->userdb_data, code, len, text);
            break;
        }
        case ItemKind::number: st = user_set(c->profile, c->userdb_data, code, va_arg(ap, int32_t)); break;
        default: st = user_set(c->profile, c->userdb_data, code); break;
        }
    }
    va_end(ap);
    return st;
}

int32_t MAILCRIB_user_create(MAILCRIB_user_context **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    MAILCRIB_user_context *c = *ctx;
    *ctx = nullptr;
    const int32_t st = user_add(c->domain, c->dlen, c->profile, false);
    dispose_context(c);
    return st;
}

int32_t MAILCRIB_user_create_dispose(MAILCRIB_user_context **ctx) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (*ctx != nullptr) dispose_context(*ctx);
    *ctx = nullptr;
    return MAILCRIB_OK;
}

char *MAILCRIB__move_extensions(char *fspec_old, const char *fspec_new, int32_t new_dlen, int32_t delete_it) {
    if (fspec_old == nullptr) return fspec_old;
    const std::string old_path(fspec_old);
    const size_t slash = old_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : old_path.substr(0, slash);
    const std::string base = (slash == std::string::npos ? old_path : old_path.substr(slash + 1)) + ".";
    const Owner owner = owner_of(delete_it != 0 || fspec_new == nullptr ? fspec_old : fspec_new);
    std::vector<std::string> suffixes;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strncmp(e->d_name, base.c_str(), base.size()) == 0 && e->d_name[base.size()] != '\0')
                suffixes.emplace_back(e->d_name + base.size() - 1);  // from the dot
        closedir(d);
    }
    for (const std::string &suffix : suffixes) {
        const std::string from = old_path + suffix;
        if (owner.len > 0 && other_profile(from, owner.name, owner.len)) continue;
        if (delete_it != 0 || fspec_new == nullptr) {
            std::error_code ec;
            std::filesystem::remove_all(from, ec);  // a per-user directory goes with its contents
            continue;
        }
        const std::string to = std::string(fspec_new) + suffix;
        if (rename(from.c_str(), to.c_str()) != 0 && errno == EXDEV) shove_it(from, to, new_dlen);
    }
    return fspec_old;
}

}  // extern "C"
