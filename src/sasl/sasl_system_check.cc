// sasl_system_check.cc - the password source "SYSTEM": the host's
// accounts, PLAIN passwords checked against the shadow password file with
// crypt(3) and the account's ageing and expiry dates.  The mechanism wires
// the shared PLAIN step to the system password routine (sasl_unix.cc),
// which checks here in a privileged process and asks the pwcheck server
// in any other.
//
// A stored hash that is empty, or locked (beginning with "!" or "*"), or
// that crypt(3) cannot use, matches no password.  Days count from the
// epoch in whole days of the clock: an account whose last change plus
// maximum age lies before today has expired, one whose expiry day lies
// before today is disabled (an expiry of 0 or -1 never).
//
// Interface (sasl_sources.h): sasl_systempw_init; (sasl_system.h)
// sasl_system_checkpass.  Diagnostics: "SYSTEM: ..." log lines at the
// context's log level; the error detail "password lookup error: %m".  No
// line shows a password.
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "sasl/sasl_plain.h"
#include "sasl/sasl_sources.h"
#include "sasl/sasl_system.h"

namespace {

constexpr int kLogError = 2;
constexpr int kLogInfo = 5;
constexpr char kStars[] = "********";
constexpr unsigned kPassRoom = 256;
constexpr size_t kEntryBuffer = 1024;
constexpr long kSecondsPerDay = 86400;

int level_of(void *context) {
    const auto *ctx = static_cast<sasl_ckpass_ctx *>(context);
    return ctx && ctx->sparams ? ctx->sparams->log_level : 0;
}

template <class... Args>
void say(void *context, const sasl_utils_t *utils, int level, const char *fmt, Args... args) {
    if (level_of(context) >= level && utils->log) utils->log(utils->conn, level, fmt, args...);
}

// A hash no password can match.
bool unusable_hash(const char *hash) { return !hash || !*hash || *hash == '!' || *hash == '*'; }

// crypt(3) of the password with the stored hash as its salt equals it.
bool hash_matches(const char *hash, const char *pass, unsigned passlen) {
    if (unusable_hash(hash)) return false;
    char copy[kPassRoom];
    std::memcpy(copy, pass, passlen);
    copy[passlen] = '\0';
    auto data = std::make_unique<crypt_data>();
    const char *made = crypt_r(copy, hash, data.get());
    // A failure gives null or a text beginning with "*", never the hash.
    const bool same = made && *made != '*' && std::strcmp(made, hash) == 0;
    explicit_bzero(copy, sizeof copy);
    explicit_bzero(data.get(), sizeof *data);
    return same;
}

int ageing(const spwd &sp) {
    const long today = static_cast<long>(std::time(nullptr)) / kSecondsPerDay;
    if (sp.sp_lstchg > 0 && sp.sp_max > 0 && sp.sp_lstchg + sp.sp_max < today) return SASL_EXPIRED;
    if (sp.sp_expire != -1 && sp.sp_expire != 0 && sp.sp_expire < today) return SASL_DISABLED;
    return SASL_OK;
}

int check_entry(void *context, const sasl_utils_t *utils, const char *user, const char *pass, unsigned passlen) {
    spwd entry{}, *found = nullptr;
    char buffer[kEntryBuffer];
    errno = 0;
    int error = user ? getspnam_r(user, &entry, buffer, sizeof buffer, &found) : 0;
    if (!error) error = errno;
    int result = SASL_OK;
    if (!found && error && error != ENOENT) {
        errno = error;
        utils->seterror(utils->conn, 0, "password lookup error: %m");
        say(context, utils, kLogError, "SYSTEM: username/password failed (password lookup error, errno=%d)", error);
        result = SASL_FAIL;
    } else if (!found) {
        say(context, utils, kLogError, "SYSTEM: username/password failed (no such user)");
        result = SASL_NOUSER;
    }
    endspent();
    if (result == SASL_OK) result = hash_matches(entry.sp_pwdp, pass, passlen) ? ageing(entry) : SASL_BADAUTH;
    explicit_bzero(buffer, sizeof buffer);
    return result;
}

sasl_ckpass_ctx check_context(sasl_server_params_t *sparams) { return {sparams->appname, sparams, nullptr, nullptr}; }

int shadow_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
                const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    sasl_ckpass_ctx ctx = check_context(sparams);
    return sasl_plain_step(conn_context, sparams, clientin, clientinlen, serverout, serveroutlen, oparams, &ctx,
                           sasl_unix_checkpass);
}

int shadow_setpass(void *, sasl_server_params_t *sparams, const char *user, const char *pass, unsigned passlen,
                   const char *oldpass, unsigned oldpasslen, unsigned) {
    sasl_ckpass_ctx ctx = check_context(sparams);
    return sasl_unix_setpass(&ctx, sparams->utils, user, pass, passlen, oldpass, oldpasslen);
}

int shadow_user_query(void *, sasl_server_params_t *, const char *user, int maxmech, const char **mechlist) {
    passwd entry{}, *found = nullptr;
    char buffer[kEntryBuffer];
    const bool known = user && getpwnam_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found;
    explicit_bzero(buffer, sizeof buffer);
    if (!known) return SASL_NOUSER;
    if (mechlist && maxmech >= 1) {
        mechlist[0] = "PLAIN";
        mechlist[1] = nullptr;
    }
    return SASL_OK;
}

const sasl_server_plug_t shadow_plug = {
    .mech_name = "PLAIN",
    .max_ssf = 0,
    .security_flags = 0,
    .features = 0,
    .glob_context = nullptr,
    .mech_new = sasl_plain_new,
    .mech_step = shadow_step,
    .mech_dispose = sasl_plain_dispose,
    .mech_free = nullptr,
    .setpass = shadow_setpass,
    .user_query = shadow_user_query,
    .idle = nullptr,
    .spare_fptr1 = nullptr,
    .spare_fptr2 = nullptr,
};

} // namespace

int sasl_system_checkpass(void *context, const sasl_utils_t *utils, const char *, const char *user,
                          const char *pass, unsigned passlen) {
    if (!utils) return SASL_BADPARAM;
    say(context, utils, kLogInfo, "SYSTEM: checking password: %s, %.*s", user ? user : "",
        static_cast<int>(sizeof kStars - 1), kStars);
    if (pass && passlen == 0) passlen = static_cast<unsigned>(std::strlen(pass));
    if (!pass) passlen = 0;
    if (passlen >= kPassRoom) return SASL_BADPARAM;
    const int result = check_entry(context, utils, user, pass ? pass : "", passlen);
    if (result != SASL_OK) say(context, utils, kLogError, "SYSTEM: username/password failed (%d)", result);
    else say(context, utils, kLogInfo, "SYSTEM: username/password passed");
    return result;
}

int sasl_systempw_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount) {
    if (max_version <= 0) return SASL_BADVERS;
    *out_version = 1;
    *pluglist = &shadow_plug;
    *plugcount = 1;
    return SASL_OK;
}
