// drovenex_rewrite.cc - store accounts in address rewriting.
//
// The rewrite routines answer for a local part whether it names a store
// account that may receive mail: an error text for "default", unknown,
// disabled or full accounts, a route through the channel "reprocess" when
// the store cannot be read for the moment, and no answer (the rule does
// not apply) otherwise.  DROVENEX_user_exists gives the same decision as
// a store status for the enqueue engine's recipient checks.  Both open a
// head-only session with the product account's privileges and look
// unknown names up in the forwarding database.
//
// Privileges are process-wide: they are raised and dropped through one
// counter under its own mutex, so that one thread's drop never cuts
// another thread's open; while any check runs, every thread acts as the
// product account.
//
// Interface (vorl/mailcrib/user.h): MAILCRIB_rewrite, MAILCRIB_rewrite_roq,
// MAILCRIB_rewrite_l, DROVENEX_rewrite, DROVENEX_rewrite_roq,
// DROVENEX_rewrite_l, DROVENEX_user_exists.  Diagnostics: none.

#include <pthread.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "vorl/api/channel.h"
#include "vorl/api/database.h"
#include "vorl/api/information.h"
#include "vorl/status.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/glue.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/user.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/os/privileges.h"

namespace {

constexpr char kUsage[] = "07:rewrite";
constexpr int32_t kUsageLen = sizeof kUsage - 1;
constexpr int32_t kMax = 252;
constexpr int32_t kTemporary = -4005000;  // 4.5.0
constexpr int32_t kForwardDatabase = 13;

constexpr char kNoSuch[] = "$?No such recipient";
constexpr char kDismail[] = "$?Recipient not allowed to receive new mail messages";
constexpr char kFull[] = "$?Recipient's mailbox is full";
constexpr char kFileQuota[] = "$?Server file quota problem";
constexpr char kPrivilege[] = "$?Server privilege problem";

pthread_mutex_t module_mutex = PTHREAD_MUTEX_INITIALIZER;
bool module_ready = false;

pthread_mutex_t privilege_mutex = PTHREAD_MUTEX_INITIALIZER;
int privilege_holders = 0;

struct Lock {
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    pthread_mutex_t *m_;
};

// The product account's privileges for the guard's life, shared by every
// thread that holds one.
struct Privileged {
    Privileged() {
        Lock hold(&privilege_mutex);
        if (privilege_holders++ == 0) os_enable_privileges(FALSE);
    }
    ~Privileged() {
        Lock hold(&privilege_mutex);
        if (--privilege_holders == 0) os_disable_privileges();
    }
    Privileged(const Privileged &) = delete;
    Privileged &operator=(const Privileged &) = delete;
};

// Starts the store for these routines once, without site routines.
int32_t first_use() {
    Lock hold(&module_mutex);
    if (module_ready) return MAILCRIB_OK;
    const int32_t load = MAILCRIB_image_load(0);
    const int32_t st = MAILCRIB_init(0, nullptr, kUsage, kUsageLen);
    MAILCRIB_image_load(load);
    if (st == MAILCRIB_OK) module_ready = true;
    return st;
}

// The local part of an address: up to the first "@", "%" or "+"; a
// leading "_" (on more than one character) is dropped and skips the
// forwarding lookup.  domain: what follows a "%".
struct LocalPart {
    std::string_view user;
    std::string_view domain;
    bool skip_forward = false;
};

LocalPart local_part(std::string_view address) {
    LocalPart p;
    const size_t end = address.find_first_of("@%+");
    p.user = address.substr(0, end);
    if (end != std::string_view::npos && address[end] == '%') p.domain = address.substr(end + 1);
    if (p.user.size() > 1 && p.user[0] == '_') {
        p.user.remove_prefix(1);
        p.skip_forward = true;
    }
    return p;
}

bool is_default(std::string_view user) { return user.size() == 7 && strncasecmp(user.data(), "default", 7) == 0; }

// The outside store's postmaster name, compared as given.
bool is_postmaster(std::string_view user, bool any_case) {
    drovenex_config *cfg = nullptr;
    if (mglue_getconf(&cfg) != MSTORE_OK || cfg == nullptr || cfg->postuser == nullptr || cfg->postulen < 0)
        return false;
    const std::string_view post(cfg->postuser, static_cast<size_t>(cfg->postulen));
    if (post.size() != user.size()) return false;
    return any_case ? strncasecmp(post.data(), user.data(), user.size()) == 0 : post == user;
}

// The forwarding entry of user in the default domain: 1 an entry with a
// value of 1 to 252 characters, 0 none, -1 the database cannot be opened.
int forwarding(std::string_view user) {
    char key[MAILCRIB_USERDB_KEY_MAX + 1] = {};
    int32_t dlen = 0;
    init_forward_entry("", &dlen, key);
    if (dlen + user.size() > MAILCRIB_USERDB_KEY_MAX) return 0;
    memcpy(key + dlen, user.data(), user.size());
    int klen = dlen + static_cast<int>(user.size());
    char value[kMax + 1];
    int vlen = 0;
    int32_t st;
    {
        Lock hold(&module_mutex);
        st = VORLdatabaseGetEntry(kForwardDatabase, 1, key, &klen, value, &vlen, nullptr);
    }
    if (st == VORL__CANOPNDAT) return -1;
    return (st == VORL__OK || st == VORL__STRTRU) && vlen >= 1 ? 1 : 0;
}

// The account's flags and quota through a head-only session: the begin
// status; *readable false when a field could not be read.
struct Account {
    int32_t status = 0;
    bool flags_read = false;
    uint16_t flags = 0;
    bool quota_read = false;
    uint32_t quota = 0;
    uint32_t used = 0;
};

Account open_account(std::string_view domain, std::string_view user) {
    Account a;
    MAILCRIB_user_context *ctx = nullptr;
    a.status = MAILCRIB_user_begin_dd(&ctx, domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                      static_cast<int32_t>(user.size()), 0, kUsage, kUsageLen,
                                      MAILCRIB_BEGIN_HEAD_ONLY);
    if (a.status != MAILCRIB_OK) return a;
    a.flags_read = MAILCRIB_user_get_flags(ctx, &a.flags) == MAILCRIB_OK;
    a.quota_read = MAILCRIB_user_get_quota(ctx, &a.quota, &a.used) == MAILCRIB_OK;
    MAILCRIB_user_end(ctx);
    return a;
}

bool full(const Account &a) { return a.quota_read && a.quota != 0 && a.used >= a.quota; }

int32_t answer(const char *text, char *out, int32_t *outlen) {
    const size_t n = strnlen(text, kMax);
    memcpy(out, text, n);
    *outlen = static_cast<int32_t>(n);
    return 1;
}

// The address sent back through the channel "reprocess": "$" and "%"
// escaped with "$", "@" made "%", then "@" and the channel's host; the
// fixed text when it does not fit or the channel has no host.
int32_t reprocess(std::string_view address, bool privilege, int32_t *inlen, char *out, int32_t *outlen) {
    *inlen = kTemporary;
    char host[kMax + 1];
    int hlen = kMax;
    const bool have_host = VORLchannelToHost("reprocess", 9, host, &hlen) == VORL__OK && hlen > 0;
    std::string converted;
    for (char c : address) {
        if (c == '$' || c == '%') converted += '$';
        converted += c == '@' ? '%' : c;
    }
    if (!have_host || converted.size() + 1 + static_cast<size_t>(hlen) > 251)
        return answer(privilege ? kPrivilege : kFileQuota, out, outlen);
    converted += '@';
    converted.append(host, static_cast<size_t>(hlen));
    memcpy(out, converted.data(), converted.size());
    *outlen = static_cast<int32_t>(converted.size());
    return 1;
}

// mode 1 refuses full accounts, 2 turns unknown ones into local-host
// addresses; -1 takes REJECT_OVER_QUOTA.
int32_t rewrite(int32_t mode, const char *instr, int32_t *inlen, char *outstr, int32_t *outlen) {
    if (instr == nullptr || inlen == nullptr || outstr == nullptr || outlen == nullptr || *inlen <= 0) return 0;
    *outlen = 0;
    if (first_use() != MAILCRIB_OK) return 0;
    if (mode == -1) mode = mailcrib_info.reject_over_quota;
    const std::string_view address(instr, static_cast<size_t>(*inlen < kMax ? *inlen : kMax));
    const LocalPart p = local_part(address);
    if (is_default(p.user)) return answer(kNoSuch, outstr, outlen);
    if (is_postmaster(p.user, false)) return 0;
    Privileged raised;
    const Account a = open_account({}, p.user);
    switch (a.status) {
    case MAILCRIB_OK:
        if (!a.flags_read) return 0;
        if (a.flags & MAILCRIB_FLAG_DISMAIL) return answer(kDismail, outstr, outlen);
        if (mode == 1 && full(a)) {
            *inlen = kTemporary;
            return answer(kFull, outstr, outlen);
        }
        return 0;
    case MAILCRIB_ERR_PRIVILEGES:
        return reprocess(address, true, inlen, outstr, outlen);
    case MAILCRIB_ERR_OPEN:
        return reprocess(address, false, inlen, outstr, outlen);
    default:
        break;
    }
    const bool unknown = a.status == MAILCRIB_ERR_NOSUCHUSER || a.status == MAILCRIB_ERR_BADUSERNAME ||
                         user_exists(nullptr, 0, p.user.data(), static_cast<int32_t>(p.user.size()), nullptr,
                                     nullptr) == MAILCRIB_ERR_NOSUCHUSER;
    if (!unknown) return 0;
    if (!p.skip_forward) {
        const int f = forwarding(p.user);
        if (f > 0) return 0;
        if (f < 0) return reprocess(address, false, inlen, outstr, outlen);
    }
    if (mode != 2) return answer(kNoSuch, outstr, outlen);
    char host[kMax + 1];
    int hlen = kMax;
    if (VORLgetHostName(host, &hlen) != VORL__OK || hlen < 0) hlen = 0;
    if (hlen > 249) hlen = 249;
    memcpy(outstr, "$u%", 3);
    memcpy(outstr + 3, host, static_cast<size_t>(hlen));
    *outlen = 3 + hlen;
    return 1;
}

}  // namespace

int32_t MAILCRIB_rewrite(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen) {
    return rewrite(-1, instr, inlen, outstr, outlen);
}
int32_t MAILCRIB_rewrite_roq(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen) {
    return rewrite(1, instr, inlen, outstr, outlen);
}
int32_t MAILCRIB_rewrite_l(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen) {
    return rewrite(2, instr, inlen, outstr, outlen);
}
int32_t DROVENEX_rewrite(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen) {
    return rewrite(-1, instr, inlen, outstr, outlen);
}
int32_t DROVENEX_rewrite_roq(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen) {
    return rewrite(1, instr, inlen, outstr, outlen);
}
int32_t DROVENEX_rewrite_l(const char *instr, int32_t *inlen, char *outstr, int32_t *outlen) {
    return rewrite(2, instr, inlen, outstr, outlen);
}

int32_t DROVENEX_user_exists(const char *instr, int32_t inlen) {
    if (instr == nullptr || inlen <= 0) return MAILCRIB_ERR_BADARG;
    const int32_t st = first_use();
    if (st != MAILCRIB_OK) return st;
    const LocalPart p = local_part(std::string_view(instr, static_cast<size_t>(inlen < kMax ? inlen : kMax)));
    if (is_postmaster(p.user, true)) return MAILCRIB_OK;
    Privileged raised;
    if (!p.skip_forward && forwarding(p.user) > 0) return MAILCRIB_OK;
    if (is_default(p.user)) return MAILCRIB_USER_DEFAULT;
    const Account a = open_account(p.domain, p.user);
    if (a.status != MAILCRIB_OK) return a.status;
    if (a.flags_read && (a.flags & MAILCRIB_FLAG_DISMAIL)) return MAILCRIB_USER_DISABLED;
    if (mailcrib_info.reject_over_quota != 0 && full(a)) return MAILCRIB_USER_OVER_QUOTA;
    return MAILCRIB_OK;
}
