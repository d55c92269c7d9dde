// sasl_digest.cc - DIGEST-MD5 computations: the server's challenge, the
// password hash with UTF-8 folded to ISO 8859-1, the session key H(A1),
// response values and the client's response.
//
// The challenge is realm, nonce, maxbuf (when the connection has a buffer
// size), qop and the fixed algorithm and charset, without blanks.  The
// client's response writes username, realm, nonce, cnonce and digest-uri
// as quoted-strings (a quote or backslash inside is escaped with a
// backslash, as the parser expects), nc, response and qop unquoted.
//
// Secrets (H(A1), response texts) made here are erased before return.
// Diagnostics: result codes only.
#include <cstdio>
#include <cstring>

#include "sasl/sasl_digest.h"
#include "sasl/sasl_internal.h"

namespace {

constexpr unsigned kNonceRoom = 32;  // characters a nonce or client nonce may take
constexpr unsigned kUriRoom = 256;   // a digest-uri made from service and host
constexpr unsigned kMaxbufRoom = 32; // ",maxbuf=" and the number, with its NUL
const char kZeros[] = "00000000000000000000000000000000";

void md5_text(MD5_CTX *ctx, const char *text, unsigned len) {
    MD5Update(ctx, reinterpret_cast<const unsigned char *>(text), len);
}

void to_hex(const unsigned char *bin, unsigned n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned k = 0; k < n; ++k) {
        out[2 * k] = digits[bin[k] >> 4];
        out[2 * k + 1] = digits[bin[k] & 0xF];
    }
    out[2 * n] = '\0';
}

// Length of a text given as (pointer, length 0 or less: up to the NUL).
unsigned text_len(const char *text, int len) {
    if (len > 0) return static_cast<unsigned>(len);
    return text ? static_cast<unsigned>(strlen(text)) : 0;
}

void erase(void *p, unsigned n) { sasl_erasepass(static_cast<char *>(p), n); }

// The escaped length of a value as a quoted-string's content.
unsigned quoted_len(const char *v, unsigned n) {
    unsigned extra = 0;
    for (unsigned k = 0; k < n; ++k)
        if (v[k] == '"' || v[k] == '\\') ++extra;
    return n + extra;
}

// Appends to out at *pos, keeping room for the NUL; false when it does not fit.
struct Writer {
    char *out;
    unsigned size;
    unsigned pos = 0;
    bool ok = true;
    void raw(const char *text, unsigned n) {
        if (!ok || n >= size - pos) {
            ok = false;
            return;
        }
        memmove(out + pos, text, n); // a value may already sit in out from the last response
        pos += n;
    }
    void raw(const char *text) { raw(text, static_cast<unsigned>(strlen(text))); }
    // name="value" with quote and backslash escaped; returns where the
    // value's text starts in out.
    unsigned quoted(const char *name, const char *v, unsigned n) {
        raw(name);
        raw("=\"");
        const unsigned start = pos;
        for (unsigned k = 0; k < n && ok; ++k) {
            if (v[k] == '"' || v[k] == '\\') raw("\\", 1);
            raw(v + k, 1);
        }
        raw("\"");
        return start;
    }
};

// Advances an 8-digit lower-case hexadecimal count by one.
void advance_count(char *nc) {
    for (int k = 7; k >= 0; --k) {
        char &c = nc[k];
        if (c == 'f') {
            c = '0';
            continue;
        }
        c = c == '9' ? 'a' : static_cast<char>(c + 1);
        return;
    }
}

} // namespace

int digest_server_chal(const sasl_server_params_t *sparams, char *buf, unsigned size, unsigned *len,
                       digest_attrs_t *attrs) {
    if (size <= 27) return SASL_BUFOVER;
    if (!sparams || !sparams->serverFQDN || !*sparams->serverFQDN) return SASL_BADPARAM;

    char realm[2 * SASL_NAME_ROOM + 2];
    if (sparams->user_realm && *sparams->user_realm)
        snprintf(realm, sizeof realm, "%s@%s", sparams->user_realm, sparams->serverFQDN);
    else
        snprintf(realm, sizeof realm, "%s", sparams->serverFQDN);

    char nonce[kNonceRoom + 1];
    int n = sparams->utils->mkchal(sparams->utils->conn, nonce, kNonceRoom, 0);
    if (n < 0) return n;
    if (n == 0) return SASL_FAIL; // no nonce could be made
    nonce[n] = '\0';

    attrs->qop_val = DIGEST_QOP_AUTH;
    char maxbuf[kMaxbufRoom] = "";
    const char *authint = "";
    if (sparams->props.maxbufsize) {
        if (snprintf(maxbuf, sizeof maxbuf, ",maxbuf=%u", unsigned(sparams->props.maxbufsize)) >= int(kMaxbufRoom))
            return SASL_BUFOVER;
        if (sparams->props.max_ssf) {
            authint = ",auth-int";
            attrs->qop_val |= DIGEST_QOP_AUTH_INT;
        }
    }

    Writer w{buf, size};
    w.raw("realm=\"");
    const unsigned realm_at = w.pos;
    w.raw(realm);
    w.raw("\",nonce=\"");
    const unsigned nonce_at = w.pos;
    w.raw(nonce, static_cast<unsigned>(n));
    w.raw("\"");
    w.raw(maxbuf);
    w.raw(",qop=\"auth");
    w.raw(authint);
    w.raw("\",algorithm=md5-sess,charset=utf-8");
    if (!w.ok) return SASL_BUFOVER;
    buf[w.pos] = '\0';

    attrs->rlist.realm = buf + realm_at;
    attrs->rlist.rlen = static_cast<unsigned>(strlen(realm));
    attrs->nonce = buf + nonce_at;
    attrs->nlen = static_cast<unsigned>(n);
    *len = w.pos;
    return SASL_OK;
}

void MD5_UTF8_8859_1(MD5_CTX *ctx, const unsigned char *text, unsigned len) {
    for (unsigned k = 0; k < len; ++k) {
        if (text[k] >= 0xC4) return MD5Update(ctx, text, len);
        if (text[k] >= 0xC0) {
            if (k + 1 >= len || text[k + 1] < 0x80 || text[k + 1] > 0xBF) return MD5Update(ctx, text, len);
            ++k;
        }
    }
    unsigned run = 0;
    for (unsigned k = 0; k < len; ++k) {
        if (text[k] < 0xC0) continue;
        MD5Update(ctx, text + run, k - run);
        const unsigned char c = static_cast<unsigned char>(((text[k] & 3) << 6) | (text[k + 1] & 0x3F));
        MD5Update(ctx, &c, 1);
        run = ++k + 1;
    }
    MD5Update(ctx, text + run, len - run);
}

unsigned char *digest_hash_pass(const char *user, int ulen, const char *realm, int rlen, const char *pass,
                                int passlen, int use8859_1, unsigned char *hash_pass) {
    const unsigned lens[3] = {text_len(user, ulen), text_len(realm, rlen), text_len(pass, passlen)};
    const char *texts[3] = {user, realm, pass};
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (int k = 0; k < 3; ++k) {
        if (k) md5_text(&ctx, ":", 1);
        if (lens[k] == 0) continue;
        const auto *t = reinterpret_cast<const unsigned char *>(texts[k]);
        if (use8859_1) MD5Update(&ctx, t, lens[k]);
        else MD5_UTF8_8859_1(&ctx, t, lens[k]);
    }
    MD5Final(hash_pass, &ctx);
    return hash_pass;
}

unsigned char *digest_hash_a1(const digest_attrs_t *attrs, const unsigned char *hash_pass, unsigned char *out) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, hash_pass, 16);
    md5_text(&ctx, ":", 1);
    md5_text(&ctx, attrs->nonce, attrs->nlen);
    md5_text(&ctx, ":", 1);
    md5_text(&ctx, attrs->cnonce, attrs->clen);
    if (attrs->authzid && attrs->azlen) {
        md5_text(&ctx, ":", 1);
        md5_text(&ctx, attrs->authzid, attrs->azlen);
    }
    MD5Final(out, &ctx);
    return out;
}

void digest_calc_resp(const digest_attrs_t *attrs, const unsigned char *ha1, const char *method, unsigned mlen,
                      const char *hentity, char *out) {
    unsigned char digest[16];
    char hex[33];
    MD5_CTX ctx;

    MD5Init(&ctx);
    if (method && mlen == 0) mlen = static_cast<unsigned>(strlen(method));
    if (method && mlen) md5_text(&ctx, method, mlen);
    md5_text(&ctx, ":", 1);
    if (attrs->uri && attrs->urilen) md5_text(&ctx, attrs->uri, attrs->urilen);
    if (attrs->qop_val != DIGEST_QOP_AUTH) {
        md5_text(&ctx, ":", 1);
        md5_text(&ctx, hentity ? hentity : kZeros, 32);
    }
    MD5Final(digest, &ctx);
    to_hex(digest, 16, hex);

    char ha1hex[33];
    to_hex(ha1, 16, ha1hex);
    MD5Init(&ctx);
    md5_text(&ctx, ha1hex, 32);
    md5_text(&ctx, ":", 1);
    md5_text(&ctx, attrs->nonce, attrs->nlen);
    md5_text(&ctx, ":", 1);
    if (attrs->ncount && attrs->nclen) md5_text(&ctx, attrs->ncount, attrs->nclen);
    else md5_text(&ctx, "00000001", 8);
    md5_text(&ctx, ":", 1);
    md5_text(&ctx, attrs->cnonce, attrs->clen);
    md5_text(&ctx, ":", 1);
    md5_text(&ctx, attrs->qop, attrs->qlen);
    md5_text(&ctx, ":", 1);
    md5_text(&ctx, hex, 32);
    MD5Final(digest, &ctx);
    to_hex(digest, 16, out);
    erase(digest, sizeof digest);
    erase(ha1hex, sizeof ha1hex);
}

int digest_client_resp(const char *method, unsigned mlen, const sasl_client_params_t *cparams,
                       const unsigned char *hash_pass, unsigned char *ha1, digest_attrs_t *attrs, char *out,
                       unsigned outsize, unsigned *outlen) {
    if (!attrs->nonce || !attrs->rlist.realm || !attrs->qop) return SASL_BADPROT;
    if (attrs->ncount && attrs->nclen != 8) return SASL_BADPROT;
    if (attrs->cnonce && !ha1) return SASL_BADPROT;
    if ((mlen && !method) || !cparams || !cparams->serverFQDN || !*cparams->serverFQDN || !cparams->service ||
        !*cparams->service)
        return SASL_BADPARAM;

    if (!attrs->ncount) {
        memcpy(attrs->ncbuf, "00000001", 9);
        attrs->ncount = attrs->ncbuf;
        attrs->nclen = 8;
    } else if (attrs->ncount == attrs->ncbuf) {
        advance_count(attrs->ncbuf);
    }

    // Values made here live in this routine's buffers until the output
    // holds them; on failure the attributes forget them again.
    char cnonce[kNonceRoom + 1];
    char uri[kUriRoom + 1];
    auto fail = [&](int result) {
        if (attrs->cnonce == cnonce) attrs->cnonce = nullptr, attrs->clen = 0;
        if (attrs->uri == uri) attrs->uri = nullptr, attrs->urilen = 0;
        return result;
    };
    if (!attrs->cnonce) {
        int n = cparams->utils->mkchal(cparams->utils->conn, cnonce, kNonceRoom, 0);
        if (n < 0) return n;
        if (n == 0) return SASL_FAIL;
        attrs->cnonce = cnonce;
        attrs->clen = static_cast<unsigned>(n);
        if (ha1) {
            if (!hash_pass) return fail(SASL_BADPARAM);
            digest_hash_a1(attrs, hash_pass, ha1);
        }
    }
    if (!attrs->uri) {
        if (snprintf(uri, sizeof uri, "%s/%s", cparams->service, cparams->serverFQDN) > int(kUriRoom))
            return fail(SASL_BUFOVER);
        attrs->uri = uri;
        attrs->urilen = static_cast<unsigned>(strlen(uri));
    }

    unsigned char own_ha1[16];
    const unsigned char *key = ha1;
    if (!ha1) {
        if (!hash_pass) return fail(SASL_BADPARAM);
        key = digest_hash_a1(attrs, hash_pass, own_ha1);
    }
    char resp[33];
    digest_calc_resp(attrs, key, method, mlen, nullptr, resp);
    if (!ha1) erase(own_ha1, sizeof own_ha1);

    Writer w{out, outsize};
    if (attrs->present & DIGEST_P_CHARSET) w.raw("charset=utf-8,");
    w.quoted("username", attrs->user, attrs->user ? attrs->ulen : 0);
    w.quoted(",realm", attrs->rlist.realm, attrs->rlist.rlen);
    w.quoted(",nonce", attrs->nonce, attrs->nlen);
    w.raw(",nc=");
    w.raw(attrs->ncount, attrs->nclen);
    const unsigned cnonce_at = w.quoted(",cnonce", attrs->cnonce, attrs->clen);
    const unsigned uri_at = w.quoted(",digest-uri", attrs->uri, attrs->urilen);
    w.raw(",response=");
    const unsigned resp_at = w.pos;
    w.raw(resp, 32);
    w.raw(",qop=");
    w.raw(attrs->qop, attrs->qlen);
    erase(resp, sizeof resp);
    if (!w.ok) return fail(SASL_BUFOVER);

    // A value re-pointed into the output must read there as it is; an
    // escaped digest-uri of our own making is kept in uribuf instead.
    if (attrs->uri == uri && quoted_len(uri, attrs->urilen) != attrs->urilen) {
        char *copy = static_cast<char *>(cparams->utils->malloc(attrs->urilen + 1));
        if (!copy) return fail(SASL_NOMEM);
        memcpy(copy, uri, attrs->urilen + 1);
        if (attrs->uribuf) cparams->utils->free(attrs->uribuf);
        attrs->uribuf = copy;
        attrs->uri = copy;
    }
    out[w.pos] = '\0';
    if (quoted_len(attrs->cnonce, attrs->clen) == attrs->clen) attrs->cnonce = out + cnonce_at;
    if (quoted_len(attrs->uri, attrs->urilen) == attrs->urilen) attrs->uri = out + uri_at;
    attrs->resp = out + resp_at;
    attrs->resplen = 32;
    if (outlen) *outlen = w.pos;
    return SASL_OK;
}
