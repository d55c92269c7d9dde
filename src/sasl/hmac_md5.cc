// hmac_md5.cc - HMAC-MD5 (RFC 2104), the CRAM-MD5 response (RFC 2195) and
// the SCRAM-MD5 verifier and proofs.
//
// Interface (vorl/sasl/hmac_md5.h): hmac_md5_init, hmac_md5_final,
// hmac_md5, hmac_md5_precalc, hmac_md5_import, cram_md5_generate,
// scram_md5_vgen, scram_md5_generate; the first five are also the
// services table's hmac_md5* slots.
//
// A precomputed key (HMAC_MD5_STATE) is the inner and outer MD5 chaining
// words after the one padded key block, each word stored most significant
// byte first, so the 32 bytes read the same on every host.  Importing one
// sets both bit counts to 512, as if the key block had just been digested.
//
// SCRAM-MD5 roles: salted password = HMAC(password, salt); client key =
// MD5(salted password); client verifier = MD5(client key); server key =
// HMAC(salted password, salt); client signature = HMAC(client verifier,
// schal | cchal | secprops); client proof = client key ^ client signature;
// server proof = HMAC(server key, cchal | schal | secprops); integrity key
// = HMAC(client key, schal | cchal | secprops).
//
// Nothing here allocates; every working buffer lives on the stack and key
// blocks, client keys, signatures and private verifiers are wiped before
// return (MD5Final wipes the contexts it finishes).
//
// Diagnostics: none.  cram_md5_generate returns 0 for an empty user, a
// short result buffer or a precomputed secret that is not 32 bytes;
// scram_md5_generate -2 for a wrong secret length, a server challenge under
// 8 bytes or an unknown action, -1 for a wrong client proof.

#include <arpa/inet.h>

#include <cstring>

#include "sasl/sasl_internal.h"

namespace {

constexpr int kBlock = 64;
constexpr int kDigest = 16;
constexpr int kStateBytes = int(sizeof(HMAC_MD5_STATE));
constexpr int kVerifierBytes = int(sizeof(SCRAM_MD5_VRFY));

inline void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }

inline const unsigned char *bytes(const char *p) { return reinterpret_cast<const unsigned char *>(p); }

// A length of 0 means the text ends at its NUL; a null text is empty.
inline int text_length(const char *p, int len) {
    if (p == nullptr) return 0;
    return len == 0 ? int(strlen(p)) : len;
}

// Feeds n bytes (none when n is not positive) to an MD5 digest.
inline void feed(MD5_CTX *ctx, const void *p, int n) {
    if (n > 0) MD5Update(ctx, static_cast<const unsigned char *>(p), unsigned(n));
}

void md5_of(const unsigned char *p, unsigned n, unsigned char out[kDigest]) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, p, n);
    MD5Final(out, &ctx);
}

// HMAC keyed with a 16-byte key over a | b | the 4 security bytes.
void hmac_three(const unsigned char key[kDigest], const char *a, int alen, const char *b, int blen,
                const unsigned char secprops[4], unsigned char out[kDigest]) {
    HMAC_MD5_CTX ctx;
    hmac_md5_init(&ctx, key, kDigest);
    feed(&ctx.ictx, a, alen);
    feed(&ctx.ictx, b, blen);
    feed(&ctx.ictx, secprops, 4);
    hmac_md5_final(out, &ctx);
}

// Starts ctx from a precomputed key held in arbitrary (possibly unaligned)
// caller bytes.
void import_bytes(HMAC_MD5_CTX *ctx, const char *secret) {
    HMAC_MD5_STATE state;
    memcpy(&state, secret, sizeof state);
    hmac_md5_import(ctx, &state);
    wipe(&state, sizeof state);
}

// Equality of two 16-byte strings without an early exit.
bool same16(const unsigned char *x, const unsigned char *y) {
    unsigned char diff = 0;
    for (int k = 0; k < kDigest; ++k) diff |= (unsigned char)(x[k] ^ y[k]);
    return diff == 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

VORL_API void hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len) {
    unsigned char tk[kDigest];
    if (key_len < 0 || key == nullptr) key_len = 0;
    if (key_len > kBlock) {
        md5_of(key, unsigned(key_len), tk);
        key = tk;
        key_len = kDigest;
    }
    unsigned char block[kBlock];
    memset(block, 0x36, sizeof block);
    for (int k = 0; k < key_len; ++k) block[k] ^= key[k];
    MD5Init(&hmac->ictx);
    MD5Update(&hmac->ictx, block, kBlock);
    for (unsigned char &c : block) c ^= 0x6a;  // 0x36 ^ 0x6a = 0x5c
    MD5Init(&hmac->octx);
    MD5Update(&hmac->octx, block, kBlock);
    wipe(block, sizeof block);
    if (key == tk) wipe(tk, sizeof tk);
}

VORL_API void hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) {
    MD5Final(digest, &hmac->ictx);
    MD5Update(&hmac->octx, digest, kDigest);
    MD5Final(digest, &hmac->octx);
}

VORL_API void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
                       unsigned char digest[16]) {
    HMAC_MD5_CTX ctx;
    hmac_md5_init(&ctx, key, key_len);
    if (text != nullptr) feed(&ctx.ictx, text, text_len);
    hmac_md5_final(digest, &ctx);
}

VORL_API void hmac_md5_precalc(HMAC_MD5_STATE *ctx, const unsigned char *pass, int passlen) {
    HMAC_MD5_CTX hmac;
    hmac_md5_init(&hmac, pass, text_length(reinterpret_cast<const char *>(pass), passlen));
    for (int k = 0; k < 4; ++k) {
        ctx->istate[k] = htonl(hmac.ictx.buf[k]);
        ctx->ostate[k] = htonl(hmac.octx.buf[k]);
    }
    wipe(&hmac, sizeof hmac);
}

VORL_API void hmac_md5_import(HMAC_MD5_CTX *hctx, HMAC_MD5_STATE *ctx) {
    for (int k = 0; k < 4; ++k) {
        hctx->ictx.buf[k] = ntohl(ctx->istate[k]);
        hctx->octx.buf[k] = ntohl(ctx->ostate[k]);
    }
    hctx->ictx.i[0] = hctx->octx.i[0] = uint32_t(kBlock) * 8;
    hctx->ictx.i[1] = hctx->octx.i[1] = 0;
}

VORL_API int cram_md5_generate(const char *user, int userlen, const char *challenge, int challen, const char *pass,
                               int passlen, int plainflag, char *result, int resultlen) {
    userlen = text_length(user, userlen);
    challen = text_length(challenge, challen);
    passlen = text_length(pass, passlen);
    if (userlen <= 0 || result == nullptr || long(resultlen) < long(userlen) + 34) return 0;
    if (!plainflag && passlen != kStateBytes) return 0;
    HMAC_MD5_CTX ctx;
    if (plainflag) hmac_md5_init(&ctx, bytes(pass), passlen);
    else import_bytes(&ctx, pass);
    feed(&ctx.ictx, challenge, challen);
    unsigned char digest[kDigest];
    hmac_md5_final(digest, &ctx);
    memcpy(result, user, std::size_t(userlen));
    char *out = result + userlen;
    *out++ = ' ';
    for (unsigned char c : digest) {
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 15];
    }
    *out = '\0';
    wipe(digest, sizeof digest);
    return userlen + 33;
}

VORL_API void scram_md5_vgen(SCRAM_MD5_VRFY *vptr, const unsigned char *salt, const char *pass, int passlen,
                             int plainflag, unsigned char *clientkey) {
    unsigned char *ckey = clientkey != nullptr ? clientkey : vptr->clidata;
    HMAC_MD5_CTX ctx;
    if (plainflag) hmac_md5_init(&ctx, bytes(pass), text_length(pass, passlen));
    else import_bytes(&ctx, pass);
    // The salted password, kept in clidata until the verifier replaces it.
    MD5Update(&ctx.ictx, salt, 8);
    hmac_md5_final(vptr->clidata, &ctx);
    hmac_md5(salt, 8, vptr->clidata, kDigest, vptr->svrdata);
    md5_of(vptr->clidata, kDigest, ckey);
    md5_of(ckey, kDigest, vptr->clidata);
    if (vptr->salt != salt) memmove(vptr->salt, salt, 8);
}

VORL_API int scram_md5_generate(const char *cchal, int cchallen, const char *schal, int schallen,
                                const char *secret, int secretlen, int action, SCRAM_MD5_CLIENT *clidata,
                                unsigned char *sproof, unsigned char *integrity_key) {
    if (action < 0 || action > 2 || (action == 0 && secretlen != kStateBytes) ||
        (action == 2 && secretlen != kVerifierBytes) || schallen < 8 || cchallen < 0)
        return -2;
    SCRAM_MD5_VRFY own;
    const SCRAM_MD5_VRFY *vp;
    unsigned char ckey[kDigest], csig[kDigest];
    if (action == 2) {
        vp = reinterpret_cast<const SCRAM_MD5_VRFY *>(secret);
    } else {
        scram_md5_vgen(&own, bytes(schal), secret, secretlen, action, ckey);
        vp = &own;
    }
    hmac_three(vp->clidata, schal, schallen, cchal, cchallen, clidata->secprops, csig);
    int result = 0;
    if (action == 2) {
        for (int k = 0; k < kDigest; ++k) ckey[k] = clidata->cproof[k] ^ csig[k];
        unsigned char check[kDigest];
        md5_of(ckey, kDigest, check);
        if (!same16(check, vp->clidata)) result = -1;
        wipe(check, sizeof check);
    } else {
        for (int k = 0; k < kDigest; ++k) clidata->cproof[k] = ckey[k] ^ csig[k];
    }
    if (integrity_key != nullptr)
        hmac_three(ckey, schal, schallen, cchal, cchallen, clidata->secprops, integrity_key);
    if (result == 0 && sproof != nullptr)
        hmac_three(vp->svrdata, cchal, cchallen, schal, schallen, clidata->secprops, sproof);
    wipe(ckey, sizeof ckey);
    wipe(csig, sizeof csig);
    if (vp == &own) wipe(&own, sizeof own);
    return result;
}
