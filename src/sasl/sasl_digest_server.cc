// sasl_digest_server.cc - the server side of a DIGEST-MD5 exchange, shared
// by the password sources that offer DIGEST-MD5.
//
// A source points its mechanism record's mech_new and mech_dispose at
// sasl_digest_new and sasl_digest_dispose and calls sasl_digest_step from
// its mech_step with its lookup routine, which turns the authenticated
// user into H(A1).  Step 0 sends the challenge; step 1 checks the client's
// response and sends rspauth; step 2 takes the client's empty reply.  When
// the framework moves an exchange on to the next source it hands
// sasl_digest_new the challenge already sent, and the exchange resumes at
// step 1 over that challenge.
//
// The client's nonce is always replaced by the server's, so a response
// over another nonce fails the comparison; only the quality of
// protection "auth" is accepted (the challenge offers auth-int as well
// when the connection has a buffer size and a maximum strength).
//
// Diagnostics: parse failures and refusals recorded with seterror; no
// secret (H(A1), response values) reaches a text or outlives a call.
#include <cstdio>
#include <cstring>

#include "sasl/sasl_digest.h"

namespace {

constexpr unsigned kMaxUser = 255;

void erase(void *p, unsigned n) { sasl_erasepass(static_cast<char *>(p), n); }

// True when the first 32 characters agree, looking at all of them.
bool same_response(const char *a, const char *b) {
    unsigned char diff = 0;
    for (int k = 0; k < 32; ++k) diff |= static_cast<unsigned char>(a[k] ^ b[k]);
    return diff == 0;
}

void record_parse_error(const sasl_utils_t *utils, const digest_attrs_t &a) {
    if (!a.errstr) return;
    if (a.errattr && a.errval)
        utils->seterror(utils->conn, 0, "%s (attribute '%.*s' value '%.*s')", a.errstr, int(a.errattrlen),
                        a.errattr, int(a.errvallen), a.errval);
    else if (a.errattr)
        utils->seterror(utils->conn, 0, "%s (attribute '%.*s')", a.errstr, int(a.errattrlen), a.errattr);
    else
        utils->seterror(utils->conn, 0, "%s", a.errstr);
}

int refuse(const sasl_utils_t *utils, const char *text) {
    utils->seterror(utils->conn, 0, "%s", text);
    return SASL_BADPROT;
}

int send_challenge(sasl_digest_ctx *ctx, sasl_server_params_t *sparams, unsigned clientinlen,
                   const char **serverout, unsigned *serveroutlen) {
    if (clientinlen) return refuse(sparams->utils, "DIGEST-MD5 expects no initial response");
    int r = digest_server_chal(sparams, ctx->sbuf, DIGEST_SBUF_ROOM, &ctx->slen, &ctx->sattr);
    if (r != SASL_OK) return r;
    ctx->step = 1;
    *serverout = ctx->sbuf;
    *serveroutlen = ctx->slen;
    return SASL_CONTINUE;
}

int check_response(sasl_digest_ctx *ctx, sasl_server_params_t *sparams, const char *clientin,
                   unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                   sasl_out_params_t *oparams, void *lookup_context, digest_lookup_t *lookup) {
    const sasl_utils_t *utils = sparams->utils;
    if (!clientin || !clientinlen) return refuse(utils, "DIGEST-MD5 response is empty");

    // A response tried again after a failure is parsed afresh.
    digest_attrs_t &c = ctx->cattr;
    digest_dispose(utils, &c);
    memset(&c, 0, sizeof c);
    int r = digest_parse(utils, clientin, clientinlen, 0, &c);
    if (r != SASL_OK) {
        record_parse_error(utils, c);
        return r;
    }

    c.nonce = ctx->sattr.nonce;
    c.nlen = ctx->sattr.nlen;
    if (!c.rlist.realm) c.rlist = {nullptr, ctx->sattr.rlist.realm, ctx->sattr.rlist.rlen};
    if (!c.cnonce || !c.clen) return refuse(utils, "DIGEST-MD5 response lacks a client nonce");
    if (!c.user || c.ulen > kMaxUser) return refuse(utils, "DIGEST-MD5 username missing or too long");
    if (c.qop_val != DIGEST_QOP_AUTH) return refuse(utils, "DIGEST-MD5 offers no security layer");
    if ((c.present & DIGEST_P_CHARSET) &&
        (utils->utf8verify(c.user, c.ulen) != SASL_OK ||
         (c.authzid && utils->utf8verify(c.authzid, c.azlen) != SASL_OK)))
        return refuse(utils, "DIGEST-MD5 name is not UTF-8");

    const char *login = c.authzid ? c.authzid : c.user;
    const unsigned loginlen = c.authzid ? c.azlen : c.ulen;
    r = sparams->canon_user(utils->conn, login, loginlen, c.user, c.ulen, 0, oparams);
    if (r != SASL_OK) return r;

    unsigned char ha1[16];
    r = lookup(lookup_context, utils, oparams->authid, oparams->alen, &c, ha1);
    if (r != SASL_OK) {
        erase(ha1, sizeof ha1);
        return r;
    }

    char value[33];
    digest_calc_resp(&c, ha1, "AUTHENTICATE", 0, nullptr, value);
    const bool match = same_response(value, c.resp);
    if (match) digest_calc_resp(&c, ha1, "", 0, nullptr, value);
    erase(ha1, sizeof ha1);
    if (!match) {
        erase(value, sizeof value);
        utils->seterror(utils->conn, 0, "DIGEST-MD5 response does not match");
        return SASL_BADAUTH;
    }

    // The challenge text in sbuf is not needed from here on.  The text
    // handed out is a copy in the connection's memory: the framework ends
    // a finished exchange, and with it this context, before its caller
    // reads the server data.
    const int n = snprintf(ctx->sbuf, DIGEST_SBUF_ROOM, "rspauth=%s", value);
    erase(value, sizeof value);
    if (n <= 0 || n > int(DIGEST_SBUF_ROOM - 1)) {
        *serveroutlen = 0;
        return SASL_BUFOVER;
    }
    ctx->slen = static_cast<unsigned>(n);
    char *kept = static_cast<char *>(utils->connalloc(utils->conn, ctx->slen + 1));
    if (!kept) return SASL_NOMEM;
    memcpy(kept, ctx->sbuf, ctx->slen + 1);
    *serverout = kept;
    *serveroutlen = ctx->slen;
    ctx->step = 2;
    ctx->done = 1;
    return SASL_OK;
}

} // namespace

int sasl_digest_new(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
                    void **conn_context) {
    const sasl_utils_t *utils = sparams->utils;
    auto *ctx = static_cast<sasl_digest_ctx *>(utils->calloc(1, sizeof(sasl_digest_ctx)));
    if (!ctx) return SASL_NOMEM;
    ctx->glob_context = glob_context;
    *conn_context = ctx;
    if (!challenge || !challen) return SASL_OK;
    if (challen >= DIGEST_SBUF_ROOM) return SASL_BADPARAM;
    memcpy(ctx->sbuf, challenge, challen);
    ctx->sbuf[challen] = '\0';
    ctx->slen = challen;
    if (digest_parse(utils, ctx->sbuf, challen, 1, &ctx->sattr) != SASL_OK) return SASL_BADPARAM;
    ctx->step = 1;
    return SASL_OK;
}

int sasl_digest_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                     unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                     sasl_out_params_t *oparams, void *lookup_context, digest_lookup_t *lookup) {
    auto *ctx = static_cast<sasl_digest_ctx *>(conn_context);
    *serverout = nullptr;
    *serveroutlen = 0;
    switch (ctx->step) {
    case 0: return send_challenge(ctx, sparams, clientinlen, serverout, serveroutlen);
    case 1:
        return check_response(ctx, sparams, clientin, clientinlen, serverout, serveroutlen, oparams,
                              lookup_context, lookup);
    case 2: ctx->step = 3; return SASL_OK;
    default: return SASL_BADPROT;
    }
}

void sasl_digest_dispose(void *conn_context, const sasl_utils_t *utils) {
    auto *ctx = static_cast<sasl_digest_ctx *>(conn_context);
    if (!ctx) return;
    digest_dispose(utils, &ctx->sattr);
    digest_dispose(utils, &ctx->cattr);
    sasl_erasepass(reinterpret_cast<char *>(ctx), sizeof *ctx);
    utils->free(ctx);
}
