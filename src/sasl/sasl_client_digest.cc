// sasl_client_digest.cc - DIGEST-MD5 as a client (RFC 2831): the response
// to the server's challenge with the quality of protection "auth", and the
// check of the server's rspauth.
//
// Interface (sasl_client_mechs.h): digest_client_init.
//
// A challenge that does not offer "auth" gives SASL_WRONGMECH, so that a
// start moves on to the next mechanism.  The response names the first
// realm the server offered.
//
// Diagnostics: the parser's failures with the error detail naming the
// attribute and value; SASL_BADPROT for a challenge above 2048 bytes, a
// final message without rspauth or a call out of turn; SASL_BADSERV for a
// wrong rspauth.
#include <cstdlib>
#include <cstring>
#include <string>

#include "sasl/sasl_client_mechs.h"
#include "sasl/sasl_digest.h"

namespace {

constexpr unsigned kInRoom = 2048;
constexpr unsigned kOutRoom = 4096;

struct mech_context {
    int step;
    digest_attrs_t attr;
    unsigned inlen;
    unsigned outlen;
    char hex_buf[33];
    char inbuf[kInRoom + 1];
    char outbuf[kOutRoom];
    sasl_interact_t prompts[4];
};

int parse_failure(const sasl_client_params_t *cparams, const digest_attrs_t &a, int r) {
    const sasl_utils_t *u = cparams->utils;
    const char *text = a.errstr ? a.errstr : "DIGEST-MD5 parse error";
    if (a.errattr && a.errval)
        u->seterror(u->conn, 0, "%s (attribute '%.*s' value '%.*s')", text, static_cast<int>(a.errattrlen), a.errattr,
                    static_cast<int>(a.errvallen), a.errval);
    else if (a.errattr)
        u->seterror(u->conn, 0, "%s (attribute '%.*s')", text, static_cast<int>(a.errattrlen), a.errattr);
    else
        u->seterror(u->conn, 0, "%s", text);
    return r;
}

int answer_challenge(mech_context *st, sasl_client_params_t *cparams, const char *serverin, unsigned serverinlen,
                     sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen,
                     sasl_out_params_t *oparams) {
    client_answer user{};
    const sasl_secret_t *pass = client_password(cparams, st->prompts);
    if (!pass || !client_prompt_answer(st->prompts, SASL_CB_USER, &user))
        return client_ask(st->prompts, {SASL_CB_PASS, SASL_CB_USER, SASL_CB_AUTHNAME}, prompt_need);
    if (serverinlen > kInRoom) return SASL_BADPROT;
    const sasl_utils_t *u = cparams->utils;
    digest_dispose(u, &st->attr);
    st->attr = digest_attrs_t{};
    std::memcpy(st->inbuf, serverin, serverinlen);
    st->inbuf[serverinlen] = '\0';
    st->inlen = serverinlen;
    digest_attrs_t &a = st->attr;
    // An empty challenge parses as one without a nonce, which the
    // response refuses.
    int r = serverinlen ? digest_parse(u, st->inbuf, serverinlen, 1, &a) : SASL_BADPROT;
    if (r != SASL_OK) return serverinlen ? parse_failure(cparams, a, r) : r;
    if (!(a.qop_val & DIGEST_QOP_AUTH)) return SASL_WRONGMECH;
    a.qop = "auth";
    a.qlen = 4;
    a.qop_val = DIGEST_QOP_AUTH;
    a.user = user.text;
    a.ulen = user.len;

    unsigned char hash_pass[16], ha1[16];
    const char *pw = pass->len ? reinterpret_cast<const char *>(pass->data) : "";
    digest_hash_pass(user.text, static_cast<int>(user.len), a.rlist.realm, static_cast<int>(a.rlist.rlen), pw,
                     static_cast<int>(pass->len), (a.present & DIGEST_P_CHARSET) ? 1 : 0, hash_pass);
    unsigned outlen = 0;
    r = digest_client_resp("AUTHENTICATE", 0, cparams, hash_pass, ha1, &a, st->outbuf, kOutRoom, &outlen);
    explicit_bzero(hash_pass, sizeof hash_pass);
    if (r == SASL_OK) digest_calc_resp(&a, ha1, "", 0, nullptr, st->hex_buf);
    explicit_bzero(ha1, sizeof ha1);
    if (r != SASL_OK) return r;
    oparams->doneflag = 1;
    if (a.max && a.mlen) {
        const long maxbuf = std::strtol(std::string(a.max, a.mlen).c_str(), nullptr, 10);
        if (maxbuf > 0 && maxbuf <= 0xffffff) oparams->maxoutbuf = static_cast<int>(maxbuf);
    }
    st->outlen = outlen;
    *clientout = st->outbuf;
    *clientoutlen = outlen;
    st->step = 2;
    return SASL_OK;
}

int check_rspauth(mech_context *st, sasl_client_params_t *cparams, const char *serverin, unsigned serverinlen) {
    if (serverinlen == 0 || serverinlen > kInRoom) return SASL_BADPROT;
    // The final message is parsed from a copy of its own: the response's
    // values point into outbuf and the challenge's into inbuf.
    char final[kInRoom + 1];
    std::memcpy(final, serverin, serverinlen);
    final[serverinlen] = '\0';
    digest_attrs_t reply{};
    const sasl_utils_t *u = cparams->utils;
    int r = digest_parse(u, final, serverinlen, 0, &reply);
    if (r != SASL_OK) {
        parse_failure(cparams, reply, r);
    } else if (!(reply.present & DIGEST_P_RSPAUTH) || !reply.rspauth) {
        r = SASL_BADPROT;
    } else if (reply.ralen != 32 || std::memcmp(reply.rspauth, st->hex_buf, 32) != 0) {
        r = SASL_BADSERV;
    }
    digest_dispose(u, &reply);
    if (r == SASL_OK) st->step = 3;
    return r;
}

int digest_step(void *conn_context, sasl_client_params_t *cparams, const char *serverin, unsigned serverinlen,
                sasl_interact_t **prompt_need, const char **clientout, unsigned *clientoutlen,
                sasl_out_params_t *oparams) {
    auto *st = static_cast<mech_context *>(conn_context);
    if (st->step == 0) {
        st->step = 1;
        if (serverinlen == 0) return SASL_OK;
    }
    if (st->step == 1)
        return answer_challenge(st, cparams, serverin, serverinlen, prompt_need, clientout, clientoutlen, oparams);
    if (st->step == 2) return check_rspauth(st, cparams, serverin, serverinlen);
    return SASL_BADPROT;
}

void digest_mech_dispose(void *conn_context, const sasl_utils_t *utils) {
    if (!conn_context) return;
    auto *st = static_cast<mech_context *>(conn_context);
    digest_dispose(utils, &st->attr);
    client_state_free(st, sizeof(mech_context), utils);
}

constexpr sasl_client_plug_t plugs = client_plug("DIGEST-MD5", SASL_SEC_NOPLAINTEXT, client_state_new_of<mech_context>,
                                                 digest_step, digest_mech_dispose);

} // namespace

int digest_client_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                       const sasl_client_plug_t **pluglist, int *plugcount) {
    return client_plug_out(&plugs, max_version, out_version, pluglist, plugcount);
}
