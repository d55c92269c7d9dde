// sasl_drovenex_mechs.cc - the mechanisms of the store's password source:
// CRAM-MD5 and APOP (a challenge, then "user digest"), PLAIN through the
// shared PLAIN step, DIGEST-MD5 through the shared exchange with a lookup
// that turns the profile's password into H(A1), and the user query.
//
// A CRAM-MD5 or APOP exchange moves 0 (no challenge yet) -> 1 (challenge
// sent or replayed by the framework) -> 2 (done).  The local mail address
// is offered when the account's secret was verified: for DIGEST-MD5 the
// lookup keeps the account's session open until the shared exchange has
// compared the client's response, and offers it only on a match.
//
// Interface (sasl_drovenex.h): cram_new, cram_step, dispose, plain_step,
// digest_step, user_query.  Diagnostics: "MAILCRIB: ..." log lines at the
// connection's log level, naming users and statuses; the password shows
// as eight asterisks.
#include <cerrno>
#include <cstring>

#include "sasl/sasl_cram_exchange.h"
#include "sasl/sasl_digest.h"
#include "sasl/sasl_drovenex.h"
#include "sasl/sasl_plain.h"
#include "vorl/mailcrib/password_field.h"
#include "vorl/mailcrib/session.h"

namespace drovenex {

namespace {

constexpr int kLogError = 2;
constexpr int kLogInfo = 5;
constexpr const char kStars[] = "********";
// The state of one CRAM-MD5 or APOP exchange.
struct mailcribctx_s {
    sasl_cram_exchange ex;
    int psmech; // CHECK_CRAM or CHECK_APOP
};

template <class... Args> void say(sasl_server_params_t *sparams, int level, const char *fmt, Args... args) {
    if (sparams->log_level >= level) sparams->utils->log(sparams->utils->conn, level, fmt, args...);
}

// Both realms of the out parameters as store domains.
void fix_realms(sasl_out_params_t *oparams) {
    realm_fixup(oparams->auth_realm, &oparams->arlen);
    realm_fixup(oparams->user_realm, &oparams->urlen);
}

// The authenticated identity's session in the domain of its realm.
int32_t open_authid(MAILCRIB_user_context **ctx, const sasl_out_params_t *oparams, const char *user, unsigned ulen) {
    return open_user(ctx, oparams->auth_realm, oparams->arlen, user, ulen, true);
}

// Offers the local mail address of a verified account acting as itself.
void offer_address(MAILCRIB_user_context *ctx, sasl_server_params_t *sparams, const sasl_out_params_t *oparams) {
    if (acts_as_itself(oparams))
        do_aux_props(ctx, sparams, oparams->user, oparams->ulen, oparams->user_realm, oparams->urlen);
}

int cram_check(mailcribctx_s *ctx, sasl_server_params_t *sparams, const char *in, unsigned inlen,
               sasl_out_params_t *oparams) {
    if (!in || inlen == 0) return SASL_BADPROT;
    unsigned blank = inlen;
    while (blank > 0 && in[blank - 1] != ' ') blank--;
    if (blank <= 1 || inlen - blank != kResponseDigits) return SASL_BADPROT;
    const unsigned namelen = blank - 1;
    int r = sparams->canon_user(sparams->utils->conn, in, namelen, in, namelen, 0, oparams);
    if (r != SASL_OK) return r;
    fix_realms(oparams);

    MAILCRIB_user_context *session = nullptr;
    int32_t status = open_authid(&session, oparams, oparams->authid, oparams->alen);
    if (status == 0) {
        bool nopw = false;
        status = pw_check_internal(session, true, nullptr, 0, ctx->psmech, ctx->ex.chal.body,
                                   static_cast<unsigned>(ctx->ex.chal.length), in + blank, kResponseDigits, &nopw);
        if (status == 0) offer_address(session, sparams, oparams);
        MAILCRIB_user_end(session);
    }
    r = mailcrib2saslerr(sparams->utils, status);
    if (r == SASL_OK) ctx->ex.step = 2;
    return r;
}

// PLAIN's password check.
int checkpass(void *check_context, const sasl_utils_t *, const char *, const char *user, const char *pass,
              unsigned passlen) {
    auto *ck = static_cast<digest_ckpass *>(check_context);
    sasl_server_params_t *sparams = ck->sparams;
    sasl_out_params_t *oparams = ck->oparams;
    say(sparams, kLogInfo, "MAILCRIB: checking password: %s, %.*s", user, 8, kStars);
    fix_realms(oparams);
    MAILCRIB_user_context *session = nullptr;
    int32_t status = open_authid(&session, oparams, user, static_cast<unsigned>(std::strlen(user)));
    const int open_errno = errno; // the text of a profile that did not open
    if (status != 0) {
        say(sparams, kLogError, "MAILCRIB: mailcrib_user_begin_d returns failure (%d)", status);
    } else {
        bool nopw = false;
        status = pw_check_internal(session, true, pass, passlen, CHECK_PLAIN, nullptr, 0, nullptr, 0, &nopw);
        if (status == 0) offer_address(session, sparams, oparams);
        else if (status != kElsewhere) say(sparams, kLogError, "MAILCRIB: pw_check_internal returns failure (%d)", status);
        MAILCRIB_user_end(session);
    }
    if (status != 0) {
        errno = open_errno;
        const int r = mailcrib2saslerr(sparams->utils, status);
        say(sparams, kLogError, "MAILCRIB: username/password failed (%d)", r);
        return r;
    }
    say(sparams, kLogInfo, "MAILCRIB: username/password passed");
    return SASL_OK;
}

// DIGEST-MD5's lookup: H(A1) of the profile's password.  An account whose
// H(A1) was handed out stays open in ck->session.
int digest_checkpass(void *lookup_context, const sasl_utils_t *utils, const char *authid, unsigned alen,
                     digest_attrs_t *attrs, unsigned char ha1[16]) {
    auto *ck = static_cast<digest_ckpass *>(lookup_context);
    sasl_out_params_t *oparams = ck->oparams;
    fix_realms(oparams);
    MAILCRIB_user_context *session = nullptr;
    int32_t status = open_authid(&session, oparams, authid, alen);
    if (status == 0) {
        if (!session->profile) status = kNoProfile;
        else if ((status = account_refusal(*session->profile, false)) == 0 && password_expired(*session->profile))
            status = kExpired;
    }
    if (status == 0) {
        char pw[MAILCRIB_PASSWORD_SIZE + 1];
        const auto n = static_cast<int>(stored_password(*session->profile, pw));
        if (n == 0) {
            status = kMismatch;
        } else {
            unsigned char hash_pass[16];
            const char *realm = attrs->rlist.rlen ? attrs->rlist.realm : nullptr;
            digest_hash_pass(attrs->user, static_cast<int>(attrs->ulen), realm, static_cast<int>(attrs->rlist.rlen),
                             pw, n, 1, hash_pass);
            digest_hash_a1(attrs, hash_pass, ha1);
            explicit_bzero(hash_pass, sizeof hash_pass);
        }
        explicit_bzero(pw, sizeof pw);
    }
    if (status == 0) ck->session = session;
    else if (session) MAILCRIB_user_end(session);
    return mailcrib2saslerr(utils, status);
}

} // namespace

int cram_new(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
             void **conn_context) {
    const auto *g = static_cast<const mech_glob_context *>(glob_context);
    auto *ctx = static_cast<mailcribctx_s *>(sparams->utils->malloc(sizeof(mailcribctx_s)));
    if (!ctx) return SASL_NOMEM;
    ctx->psmech = g->mech_id == MECH_APOP ? CHECK_APOP : CHECK_CRAM;
    const int r = sasl_cram_begin(&ctx->ex, challenge, challen);
    if (r != SASL_OK) {
        sparams->utils->free(ctx);
        return r;
    }
    *conn_context = ctx;
    return SASL_OK;
}

int cram_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
              const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    auto *ctx = static_cast<mailcribctx_s *>(conn_context);
    *serverout = nullptr;
    *serveroutlen = 0;
    if (ctx->ex.step == 0) return sasl_cram_send(&ctx->ex, sparams->utils, clientinlen, serverout, serveroutlen);
    if (ctx->ex.step == 1) return cram_check(ctx, sparams, clientin, clientinlen, oparams);
    return SASL_BADPROT;
}

void dispose(void *conn_context, const sasl_utils_t *utils) {
    if (conn_context) utils->free(conn_context);
}

int plain_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
               const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    digest_ckpass ck{sparams, oparams, nullptr};
    return sasl_plain_step(conn_context, sparams, clientin, clientinlen, serverout, serveroutlen, oparams, &ck,
                           checkpass);
}

int digest_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin, unsigned clientinlen,
                const char **serverout, unsigned *serveroutlen, sasl_out_params_t *oparams) {
    digest_ckpass ck{sparams, oparams, nullptr};
    const int r = sasl_digest_step(conn_context, sparams, clientin, clientinlen, serverout, serveroutlen, oparams,
                                   &ck, digest_checkpass);
    if (ck.session) {
        // The exchange answers SASL_OK for this step only when the
        // client's response matched the H(A1) the lookup gave.
        if (r == SASL_OK) offer_address(ck.session, sparams, oparams);
        MAILCRIB_user_end(ck.session);
    }
    return r;
}

int user_query(void *, sasl_server_params_t *sparams, const char *user, int maxmech, const char **mechlist) {
    if (!user) return SASL_BADPARAM;
    unsigned dlen = sparams->urlen;
    realm_fixup(sparams->user_realm, &dlen);
    MAILCRIB_user_context *session = nullptr;
    int32_t status = open_user(&session, sparams->user_realm, dlen, user, static_cast<unsigned>(std::strlen(user)), true);
    if (status != 0) return mailcrib2saslerr(sparams->utils, status);
    int r = SASL_OK;
    if (!session->profile) r = mailcrib2saslerr(sparams->utils, kNoProfile);
    else if (session->profile->flags & MAILCRIB_FLAG_PWD_ELSEWHERE) r = SASL_NOVERIFY;
    else if (session->profile->flags & MAILCRIB_FLAG_DISUSER) r = SASL_DISABLED;
    MAILCRIB_user_end(session);
    if (r == SASL_OK) sasl_cram_plain_list(maxmech, mechlist);
    return r;
}

} // namespace drovenex
