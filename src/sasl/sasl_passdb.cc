// sasl_passdb.cc - the password database source "PASSDB": passwords and
// CRAM-MD5 keys kept in the library's password database authenticate the
// mechanisms DIGEST-MD5, CRAM-MD5, APOP and PLAIN.
//
// Options (through the services table's option getter, with the source's
// plug-in name), each compared without regard to case over the length of
// its value: PASS_FORMAT "CRAM-MD5" keeps new passwords as conditioned
// CRAM-MD5 keys only (so APOP and DIGEST-MD5 cannot use them); ADD_SERVICE
// "YES" creates entries for the connection's service rather than
// "default"; PLAINDENY "YES" refuses PLAIN even with the right password.
//
// A CRAM-MD5 or APOP exchange moves 0 (no challenge yet) -> 1 (challenge
// sent or replayed) -> 2 (done).  A plain password is checked against the
// clear entries, and failing those against the CRAM-MD5 keys, so a user
// who has only a key may still log in with PLAIN.
//
// Interface (sasl_passdb.h): sasl_vorlpass_init, passdb_mutex,
// passdb_checkpass.  Diagnostics: "PASSDB: ..." log lines at the
// connection's log level; they name users and services and never show a
// password, nor its length.
#include "sasl/sasl_passdb.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "sasl/sasl_auxprop.h"
#include "sasl/sasl_digest.h"
#include "sasl/sasl_plain.h"
#include "vorl/api/database.h"
#include "vorl/md.h"
#include "vorl/md_password.h"
#include "vorl/util/types.h"

OS_MUTEX passdb_mutex;

namespace {

constexpr int kLogError = 2;
constexpr int kLogInfo = 5;
constexpr const char *kStars = "********";

// The longest challenge kept (the framework may replay one) and the
// room mkchal gets to make one.
constexpr unsigned kMaxChallenge = 253;
constexpr unsigned kChallengeRoom = 254;
// "<user> <32 hexadecimal digits>": the digits and their blank.
constexpr unsigned kCramTail = 33;
constexpr unsigned kDigits = 32;
// A plain password of this length or more is refused.
constexpr unsigned kPassRoom = 256;
// A canonical user name and its NUL.
constexpr unsigned kNameRoom = 256;

// The state of one CRAM-MD5 or APOP exchange.
struct vorlpassctx_s {
    int step;
    int apop;
    vstring chal; // the challenge, NUL-terminated (up to 253 characters fit the body)
};
static_assert(sizeof(vstring::body) >= kMaxChallenge + 1, "a challenge and its NUL fit");

// ---- Options ------------------------------------------------------------------------

// True when the option's value is a non-empty prefix of word (case aside).
bool option_selects(const sasl_utils_t *utils, const char *plugname, const char *name, const char *word) {
    const char *value = nullptr;
    unsigned len = 0;
    if (!utils->getopt || utils->getopt(utils->getopt_context, plugname, name, &value, &len) != SASL_OK || !value)
        return false;
    if (len == 0) len = static_cast<unsigned>(std::strlen(value));
    return len > 0 && strncasecmp(value, word, len) == 0;
}

// ---- CRAM-MD5 and APOP ----------------------------------------------------------------

int cram_new(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
             void **conn_context) {
    const auto *g = static_cast<const vorlpass_glob *>(glob_context);
    if (challenge && challen > kMaxChallenge) return SASL_BADPARAM;
    auto *ctx = static_cast<vorlpassctx_s *>(sparams->utils->malloc(sizeof(vorlpassctx_s)));
    if (!ctx) return SASL_NOMEM;
    ctx->step = 0;
    ctx->apop = g->mech_id == PASSDB_APOP;
    ctx->chal.length = 0;
    ctx->chal.body[0] = '\0';
    if (challenge) {
        std::memcpy(ctx->chal.body, challenge, challen);
        ctx->chal.body[challen] = '\0';
        ctx->chal.length = static_cast<int32_t>(challen);
        ctx->step = 1;
    }
    *conn_context = ctx;
    return SASL_OK;
}

// The answer of a validator of the password records as a SASL result.
int validator_result(int r) {
    switch (r) {
    case 1: return SASL_OK;
    case 0: return SASL_BADAUTH;
    case -1: return SASL_NOUSER;
    case -3: return SASL_BADPROT;
    default: return SASL_FAIL;
    }
}

int cram_check(vorlpassctx_s *ctx, sasl_server_params_t *sparams, const char *in, unsigned inlen,
               sasl_out_params_t *oparams) {
    if (!in || inlen <= kCramTail || in[inlen - kCramTail] != ' ') return SASL_BADPROT;
    const unsigned namelen = inlen - kCramTail;
    int r = sparams->canon_user(sparams->utils->conn, in, namelen, in, namelen, 0, oparams);
    if (r != SASL_OK) return r;
    char user[kNameRoom] = "";
    if (oparams->authid) {
        const unsigned n = oparams->alen < kNameRoom - 1 ? oparams->alen : kNameRoom - 1;
        std::memcpy(user, oparams->authid, n);
        user[n] = '\0';
    }
    if (ctx->apop) {
        char digits[kDigits + 1];
        std::memcpy(digits, in + inlen - kDigits, kDigits);
        digits[kDigits] = '\0';
        r = md_apop_validate(user, ctx->chal.body, digits);
    } else {
        r = md_cram_validate(ctx->chal.body, ctx->chal.length, in, static_cast<int>(inlen), user,
                             passdb_service(sparams), md5);
    }
    r = validator_result(r);
    if (r == SASL_OK) {
        ctx->step = 2;
        passdb_offer_localmail(sparams, oparams);
    }
    return r;
}

int cram_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
              const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    auto *ctx = static_cast<vorlpassctx_s *>(conn_context);
    *serverout = nullptr;
    *serveroutlen = 0;
    switch (ctx->step) {
    case 0: {
        if (clientinlen > 0) return SASL_BADPROT;
        const int n = sparams->utils->mkchal(sparams->utils->conn, ctx->chal.body, kChallengeRoom, 1);
        if (n <= 0) return SASL_BUFOVER;
        ctx->chal.length = n;
        ctx->step = 1;
        *serverout = ctx->chal.body;
        *serveroutlen = static_cast<unsigned>(n);
        return SASL_CONTINUE;
    }
    case 1: return cram_check(ctx, sparams, clientin, clientinlen, oparams);
    default: return SASL_BADPROT;
    }
}

void dispose(void *conn_context, const sasl_utils_t *utils) {
    if (conn_context) utils->free(conn_context);
}

// ---- PLAIN ---------------------------------------------------------------------------

int plain_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
               const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    auto *pctx = static_cast<sasl_plain_context *>(conn_context);
    plainctx check{static_cast<vorlpass_glob *>(pctx->glob_context), sparams->utils->conn, sparams, oparams};
    return sasl_plain_step(conn_context, sparams, clientin, clientinlen, serverout, serveroutlen, oparams, &check,
                           passdb_checkpass);
}

// ---- The block of mechanism records ------------------------------------------------------

void close_vorlpass(void *glob_context, const sasl_utils_t *utils);

constexpr unsigned kFeatures = 0x200;

// In the order the source lists them.
const sasl_server_plug_t kMechanisms[] = {
    {"DIGEST-MD5", 0, SASL_SEC_NOPLAINTEXT, kFeatures, nullptr, sasl_digest_new, passdb_digest_step,
     sasl_digest_dispose, close_vorlpass, passdb_setpass, passdb_user_query, nullptr, nullptr, nullptr},
    {"CRAM-MD5", 0, SASL_SEC_NOPLAINTEXT, kFeatures, nullptr, cram_new, cram_step, dispose, close_vorlpass,
     passdb_setpass, passdb_user_query, nullptr, nullptr, nullptr},
    {"APOP", 0, SASL_SEC_NOPLAINTEXT, kFeatures, nullptr, cram_new, cram_step, dispose, close_vorlpass,
     passdb_setpass, passdb_user_query, nullptr, nullptr, nullptr},
    {"PLAIN", 0, 0, kFeatures, nullptr, sasl_plain_new, plain_step, sasl_plain_dispose, close_vorlpass,
     passdb_setpass, passdb_user_query, nullptr, nullptr, nullptr},
};
constexpr int kMechIds[] = {PASSDB_DIGEST, PASSDB_CRAM, PASSDB_APOP, PASSDB_PLAIN};
constexpr int kCount = static_cast<int>(sizeof kMechanisms / sizeof kMechanisms[0]);
static_assert(sizeof kMechIds / sizeof kMechIds[0] == kCount, "one mech_id per mechanism");

struct vorlpass_block {
    vorlpass_glob glob[kCount];
    sasl_server_plug_t plug[kCount];
};

void close_vorlpass(void *glob_context, const sasl_utils_t *utils) {
    vorlpass_glob *base = static_cast<vorlpass_glob *>(glob_context)->base;
    if (--base->ref_count > 0) return;
    utils->free(base); // the block starts with the first record
    os_lock_mutex(&passdb_mutex);
    VORLdatabaseClose(PASSDB_DATABASE);
    os_unlock_mutex(&passdb_mutex);
}

} // namespace

// ---- Shared with the other modules -------------------------------------------------------

const char *passdb_service(const sasl_server_params_t *sparams) {
    return sparams->service ? sparams->service : "";
}

void passdb_offer_localmail(sasl_server_params_t *sparams, const sasl_out_params_t *oparams) {
    if (!oparams || !oparams->user || oparams->ulen == 0) return;
    const char *realm = oparams->urlen ? oparams->user_realm : nullptr;
    sasl_auxprop_localmail(sparams, 0, oparams->user, oparams->ulen, realm, oparams->urlen);
}

int passdb_checkpass(void *context, const sasl_utils_t *utils, const char *service, const char *user,
                     const char *pass, unsigned passlen) {
    auto *pc = static_cast<plainctx *>(context);
    const int level = pc->sparams->log_level;
    sasl_conn_t *conn = utils->conn;
    if (level >= kLogInfo) utils->log(conn, kLogInfo, "PASSDB: checking password: %s, %.*s", user, 8, kStars);
    if (passlen >= kPassRoom) return SASL_BADPROT;
    if (!service) service = "";

    alignas(16) char copy[kPassRoom];
    std::memcpy(copy, pass, passlen);
    copy[passlen] = '\0';
    const char *type = "clear";
    int r = md_clear_validate(user, copy, service);
    if (r == -1) {
        char response[MD_CRAM_RESPONSE_LENGTH];
        md_cram_generate("default", user, copy, response, md5);
        r = md_cram_validate("default", 0, response, 0, user, service, md5);
        explicit_bzero(response, sizeof response);
        type = "CRAM-MD5";
    }
    explicit_bzero(copy, (passlen + 16) & ~15u);

    switch (r) {
    case -1:
        if (level >= kLogError) utils->log(conn, kLogError, "PASSDB: user '%s' service '%s' not found", user, service);
        return SASL_NOUSER;
    case 0:
        if (level >= kLogError)
            utils->log(conn, kLogError, "PASSDB: invalid password user '%s' service '%s' type '%s'", user, service,
                       type);
        return SASL_BADAUTH;
    case 1:
        if (pc->glob && pc->glob->plaindeny) {
            if (level >= kLogError)
                utils->log(conn, kLogError, "PASSDB: user '%s' not permitted to use PLAIN due to plaindeny", user);
            return SASL_TOOWEAK;
        }
        if (pc->oparams && pc->oparams->user == pc->oparams->authid && pc->oparams->ulen == pc->oparams->alen &&
            pc->oparams->user_realm == pc->oparams->auth_realm && pc->oparams->urlen == pc->oparams->arlen)
            passdb_offer_localmail(pc->sparams, pc->oparams);
        if (level >= kLogInfo) utils->log(conn, kLogInfo, "PASSDB: username/password passed");
        return SASL_OK;
    default:
        if (level >= kLogError)
            utils->log(conn, 1, "PASSDB: unknown error %d user '%s' service '%s' type '%s'", r, user, service, type);
        return SASL_FAIL;
    }
}

int sasl_vorlpass_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                       const sasl_server_plug_t **pluglist, int *plugcount) {
    if (max_version < 1) return SASL_BADVERS;
    const int no_apop = option_selects(utils, plugname, "PASS_FORMAT", "CRAM-MD5");
    const int add_service = option_selects(utils, plugname, "ADD_SERVICE", "YES");
    const int plaindeny = option_selects(utils, plugname, "PLAINDENY", "YES");
    auto *block = static_cast<vorlpass_block *>(utils->malloc(sizeof(vorlpass_block)));
    if (!block) return SASL_NOMEM;
    for (int i = 0; i < kCount; i++) {
        block->glob[i] = vorlpass_glob{kMechIds[i], no_apop, plaindeny, add_service, 0, &block->glob[0]};
        block->plug[i] = kMechanisms[i];
        block->plug[i].glob_context = &block->glob[i];
    }
    block->glob[0].ref_count = kCount;
    os_create_mutex(&passdb_mutex);
    *out_version = 1;
    *pluglist = block->plug;
    *plugcount = kCount;
    return SASL_OK;
}
