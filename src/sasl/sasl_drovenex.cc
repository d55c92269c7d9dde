// sasl_drovenex.cc - the password source "DROVENEX": passwords kept in the
// message store's user profiles authenticate DIGEST-MD5, CRAM-MD5, APOP
// and PLAIN; accounts that are disabled, that keep their password
// elsewhere, that refuse plain passwords or whose password has outlived
// the store's PASSWORD_LIFETIME are refused.  This module starts the store
// and the mechanism block, checks profiles, maps store statuses onto
// results, turns realms into store domains and fills the local mail
// address property.
//
// Realms: "default" and the official host name of the channel "drovenex"
// (else of "mailcrib") stand for the store's default domain; any other
// realm names a store domain.
//
// The local mail address is offered only once the account's secret was
// verified, so a refused attempt leaves nothing for the next one.
//
// Interface (sasl_drovenex.h): sasl_drovenex_init and the routines of the
// drovenex namespace.  Diagnostics: store statuses as results, with the
// error details "Account busy" and "User profile error: <store text>
// (status)"; activity records of types 4 and 5 to the store's activity
// routine.  No password, response or digest reaches a text; the record's
// copy of the profile has its password field blanked.
#include "sasl/sasl_drovenex.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "sasl/sasl_auxprop.h"
#include "sasl/sasl_digest.h"
#include "sasl/sasl_plain.h"
#include "vorl/api/channel.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/session.h"
#include "vorl/os/lookaside.h"
#include "vorl/sasl/hmac_md5.h"
#include "vorl/status.h"
#include "vorl/wkt.h"

namespace drovenex {

namespace {

constexpr int32_t kLockFailed = 60, kLockTimeout = 134, kNoMemory = 92, kBadName = 50, kPwdMismatch = 64,
                  kCannotOpen = 46;
constexpr uint32_t kAuditSuccess = 2, kAuditFailure = 4;
constexpr int kHostRoom = 255;
constexpr const char kErrorPrefix[] = "User profile error: ";

// The official host name of the channel "drovenex", else of "mailcrib";
// false when neither has one.
bool store_host(char (&host)[kHostRoom + 1], unsigned *len) {
    for (const char *channel : {"drovenex", "mailcrib"}) {
        int n = kHostRoom;
        if (VORLchannelToHost(channel, static_cast<int>(std::strlen(channel)), host, &n) == VORL__OK && n > 0) {
            *len = static_cast<unsigned>(n);
            return true;
        }
    }
    return false;
}

// Equality over n bytes without an early exit; lower folds the first
// text's ASCII letters first.
bool same_bytes(const char *a, const char *b, unsigned n, bool lower) {
    unsigned char diff = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(a[i]);
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

void to_hex(const unsigned char digest[16], char out[kResponseDigits]) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
}

// One activity record (type 4 or 5) of a check, as the store's activity
// mask asks; the profile it carries is a copy without the password.
void audit_check(MAILCRIB_user_context *ctx, int32_t status) {
    const uint32_t wanted = status == 0 ? kAuditSuccess : kAuditFailure;
    if (!(mailcrib_info.log_activity & wanted)) return;
    MAILCRIB_user_data shown = *ctx->profile;
    explicit_bzero(shown.password, sizeof shown.password);
    shown.plen = 0;
    const int32_t ulen = shown.ulen < sizeof shown.username ? shown.ulen : sizeof shown.username;
    const MAILCRIB_user_log record{status, &shown, shown.username, ulen, nullptr, 0};
    log_activity(&ctx->log_subid, status == 0 ? MAILCRIB_EVENT_PASSWORD_OK : MAILCRIB_EVENT_PASSWORD_BAD, &record,
                 sizeof record);
}

// The account named "default".
bool is_default_account(const MAILCRIB_user_data &head) {
    return head.ulen == 7 && std::memcmp(head.username, "default", 7) == 0;
}

// The offered secret against the stored password.
int32_t compare_secret(const MAILCRIB_user_data &head, const char *pw, unsigned pwlen, int mech, const char *chal,
                       unsigned challen, const char *resp, unsigned resplen, bool *nopw) {
    char stored[MAILCRIB_PASSWORD_SIZE + 1];
    const unsigned n = stored_password(head, stored);
    bool ok = false;
    if (n == 0) {
        *nopw = true;
    } else if (mech == CHECK_APOP) {
        ok = apop_validate(chal, challen, stored, n, resp, resplen);
    } else if (mech == CHECK_CRAM) {
        ok = cram_validate(chal, challen, stored, n, resp, resplen);
    } else {
        ok = pw && pwlen == n && same_bytes(pw, stored, n, false);
    }
    explicit_bzero(stored, sizeof stored);
    return ok ? 0 : kPwdMismatch;
}

// The mechanism records in the order the source lists them.
constexpr unsigned kFeatures = SASL_FEAT_DOMAIN;
const sasl_server_plug_t kMechanisms[] = {
    {"DIGEST-MD5", 0, SASL_SEC_NOPLAINTEXT, kFeatures, nullptr, sasl_digest_new, digest_step, sasl_digest_dispose,
     mailcrib_free, setpass, user_query, nullptr, nullptr, nullptr},
    {"CRAM-MD5", 0, SASL_SEC_NOPLAINTEXT, kFeatures, nullptr, cram_new, cram_step, dispose, mailcrib_free, setpass,
     user_query, nullptr, nullptr, nullptr},
    {"APOP", 0, SASL_SEC_NOPLAINTEXT, kFeatures, nullptr, cram_new, cram_step, dispose, mailcrib_free, setpass,
     user_query, nullptr, nullptr, nullptr},
    {"PLAIN", 0, 0, kFeatures, nullptr, sasl_plain_new, plain_step, sasl_plain_dispose, mailcrib_free, setpass,
     user_query, nullptr, nullptr, nullptr},
};
constexpr int kMechIds[] = {MECH_DIGEST, MECH_CRAM, MECH_APOP, MECH_PLAIN};
constexpr int kCount = static_cast<int>(sizeof kMechanisms / sizeof kMechanisms[0]);
static_assert(sizeof kMechIds / sizeof kMechIds[0] == kCount, "one mech_id per mechanism");

struct mech_block {
    mech_glob_context glob[kCount];
    sasl_server_plug_t plug[kCount];
};

} // namespace

void realm_fixup(const char *realm, unsigned *len) {
    if (!realm || !len || *len == 0) return;
    if (*len == 7 && std::memcmp(realm, "default", 7) == 0) {
        *len = 0;
        return;
    }
    char host[kHostRoom + 1];
    unsigned hlen = 0;
    if (store_host(host, &hlen) && hlen == *len && std::memcmp(host, realm, hlen) == 0) *len = 0;
}

int mailcrib2saslerr(const sasl_utils_t *utils, int32_t status) {
    switch (status) {
    case 0: return SASL_OK;
    case kDisabled: return SASL_DISABLED;
    case kBadName:
    case kNoUser: return SASL_NOUSER;
    case kLockFailed:
    case kLockTimeout: utils->seterror(utils->conn, 0, "Account busy"); return SASL_TRYAGAIN;
    case kPwdMismatch: return SASL_BADAUTH;
    case kNoMemory: return SASL_NOMEM;
    case kElsewhere: return SASL_NOVERIFY;
    case kPlainRefused: return SASL_TOOWEAK;
    case kExpired: return SASL_EXPIRED;
    case kCannotOpen:
        utils->seterror(utils->conn, 0, "%s%s: %m", kErrorPrefix, MAILCRIB_error_to_text(status));
        return SASL_FAIL;
    default:
        utils->seterror(utils->conn, 0, "%s%s (%d)", kErrorPrefix, MAILCRIB_error_to_text(status), status);
        return SASL_FAIL;
    }
}

int32_t open_user(MAILCRIB_user_context **ctx, const char *domain, unsigned dlen, const char *user, unsigned ulen,
                  bool file_mutex) {
    *ctx = nullptr;
    if (!domain) dlen = 0;
    if (file_mutex) os_lock_file_mutex();
    const int32_t status = MAILCRIB_user_begin_d(ctx, domain, static_cast<int32_t>(dlen), user,
                                                 static_cast<int32_t>(ulen), 0, nullptr, 0);
    const int saved = errno;
    if (file_mutex) os_unlock_file_mutex();
    errno = saved; // for the text of a file that could not be opened
    if (status != 0) *ctx = nullptr;
    return status;
}

unsigned stored_password(const MAILCRIB_user_data &head, char (&pw)[MAILCRIB_PASSWORD_SIZE + 1]) {
    static_assert(sizeof head.password == MAILCRIB_PASSWORD_SIZE, "the field is 32 bytes");
    std::memcpy(pw, head.password, MAILCRIB_PASSWORD_SIZE);
    uint8_t n = head.plen;
    if (head.version >= MAILCRIB_PROFILE_VERSION) {
        const int32_t ulen = head.ulen < sizeof head.username ? head.ulen : sizeof head.username;
        pw_dec(head.username, ulen, pw, &n);
    }
    if (n > MAILCRIB_PASSWORD_SIZE) n = MAILCRIB_PASSWORD_SIZE;
    pw[n] = '\0';
    return n;
}

int32_t account_refusal(const MAILCRIB_user_data &head, bool plain) {
    if (head.flags & MAILCRIB_FLAG_DISUSER) return kDisabled;
    if (is_default_account(head)) return kMismatch;
    if (head.flags & MAILCRIB_FLAG_PWD_ELSEWHERE) return kElsewhere;
    if (plain && (head.flags & MAILCRIB_FLAG_PWD_DISPLAIN)) return kPlainRefused;
    return 0;
}

bool password_expired(const MAILCRIB_user_data &head) {
    const uint32_t lifetime = mailcrib_info.pwd_lifetime;
    if (lifetime == 0) return false;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    return now - static_cast<int64_t>(head.acc.last_pwd_change) > static_cast<int64_t>(lifetime);
}

bool apop_validate(const char *chal, unsigned challen, const char *pass, unsigned passlen, const char *resp,
                   unsigned resplen) {
    if (!resp || resplen != kResponseDigits) return false;
    MD5_CTX md;
    MD5Init(&md);
    if (chal && challen) MD5Update(&md, reinterpret_cast<const unsigned char *>(chal), challen);
    if (passlen) MD5Update(&md, reinterpret_cast<const unsigned char *>(pass), passlen);
    unsigned char digest[16];
    MD5Final(digest, &md);
    char hex[kResponseDigits];
    to_hex(digest, hex);
    const bool same = same_bytes(resp, hex, kResponseDigits, true);
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(hex, sizeof hex);
    explicit_bzero(&md, sizeof md);
    return same;
}

bool cram_validate(const char *chal, unsigned challen, const char *pass, unsigned passlen, const char *resp,
                   unsigned resplen) {
    if (!resp || resplen != kResponseDigits || passlen > MAILCRIB_PASSWORD_SIZE) return false;
    // hmac_md5 erases its padded key blocks before it returns.
    unsigned char digest[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(chal ? chal : ""), static_cast<int>(chal ? challen : 0),
             reinterpret_cast<const unsigned char *>(pass), static_cast<int>(passlen), digest);
    char hex[kResponseDigits];
    to_hex(digest, hex);
    const bool same = same_bytes(resp, hex, kResponseDigits, false);
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(hex, sizeof hex);
    return same;
}

int32_t pw_check_internal(MAILCRIB_user_context *ctx, bool audit, const char *pw, unsigned pwlen, int mech,
                          const char *chal, unsigned challen, const char *resp, unsigned resplen, bool *nopw) {
    bool no_password = false;
    if (nopw) *nopw = false;
    if (!ctx) return kNoContext;
    if (!ctx->profile) return kNoProfile;
    const MAILCRIB_user_data &head = *ctx->profile;
    // Anything but a response is a plain password.
    int32_t status = account_refusal(head, mech != CHECK_APOP && mech != CHECK_CRAM);
    if (status == 0) status = compare_secret(head, pw, pwlen, mech, chal, challen, resp, resplen, &no_password);
    if (status == 0 && password_expired(head)) status = kExpired;
    if (nopw) *nopw = no_password;
    if (audit) audit_check(ctx, status);
    return status;
}

void do_aux_props(MAILCRIB_user_context *ctx, sasl_server_params_t *sparams, const char *user, unsigned ulen,
                  const char *domain, unsigned dlen) {
    if (ctx && ctx->profile && ctx->profile->store_type != MAILCRIB_STORE_OWN &&
        ctx->profile->store_type != MAILCRIB_STORE_IMAP)
        return;
    if (!user || !ulen) return;
    if (!domain || (dlen == 7 && std::memcmp(domain, "default", 7) == 0)) dlen = 0;
    char host[kHostRoom + 1];
    if (dlen == 0) {
        domain = store_host(host, &dlen) ? host : nullptr;
        if (!domain) dlen = 0;
    }
    // A domain of length 0 would be read up to a NUL: none is passed instead.
    sasl_auxprop_localmail(sparams, 0, user, ulen, dlen ? domain : nullptr, dlen);
}

bool acts_as_itself(const sasl_out_params_t *oparams) {
    return oparams && oparams->user && oparams->user == oparams->authid && oparams->ulen == oparams->alen &&
           oparams->user_realm == oparams->auth_realm && oparams->urlen == oparams->arlen;
}

void mailcrib_free(void *glob_context, const sasl_utils_t *utils) {
    mech_glob_context *base = static_cast<mech_glob_context *>(glob_context)->base;
    if (--base->ref_count > 0) return;
    utils->free(base); // the block starts with the first record
}

} // namespace drovenex

int sasl_drovenex_init(const sasl_utils_t *utils, const char *, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount) {
    using namespace drovenex;
    if (max_version < 1) return SASL_BADVERS;
    if (MAILCRIB_init(0, wkt_sleep, "SASL", 4) != 0) return SASL_FAIL;
    auto *block = static_cast<mech_block *>(utils->malloc(sizeof(mech_block)));
    if (!block) return SASL_NOMEM;
    for (int i = 0; i < kCount; i++) {
        block->glob[i] = mech_glob_context{kMechIds[i], 0, &block->glob[0]};
        block->plug[i] = kMechanisms[i];
        block->plug[i].glob_context = &block->glob[i];
    }
    block->glob[0].ref_count = kCount;
    *out_version = 1;
    *pluglist = block->plug;
    *plugcount = kCount;
    return SASL_OK;
}
