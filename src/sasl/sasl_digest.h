// sasl_digest.h - DIGEST-MD5 (RFC 2831) for both sides of the framework:
// the server's challenge, the password hash and session key with UTF-8
// folded to ISO 8859-1, response values, the client's response, the
// parser of every directive list either side receives, and the whole
// server exchange that password sources offering DIGEST-MD5 share.
//
// Only the session-key algorithm md5-sess and the quality of protection
// "auth" are carried through.  A source supplies a lookup routine that
// turns the authenticated user into the 16-byte session key H(A1) from its
// stored password; everything else of the exchange is here.
//
// Modules: sasl_digest.cc (hashes, challenge, client response),
// sasl_digest_parse.cc (directive parser, disposal), sasl_digest_server.cc
// (server exchange).
#ifndef VORL_SASL_DIGEST_H
#define VORL_SASL_DIGEST_H

#include "vorl/md.h"
#include "vorl/sasl/saslplug.h"

// A realm offered by a challenge; the first lives inside digest_attrs_t.
struct digest_rlist {
    digest_rlist *next;
    const char *realm;
    unsigned rlen;
};

// An unescaped copy of a quoted value: len characters and a NUL.
struct digest_strlist {
    digest_strlist *next;
    unsigned len;
    char buf[1];
};

// Bits of digest_attrs_t.present.
constexpr unsigned DIGEST_P_REALM = 0x1;
constexpr unsigned DIGEST_P_NONCE = 0x2;
constexpr unsigned DIGEST_P_QOP = 0x4;
constexpr unsigned DIGEST_P_STALE = 0x8;
constexpr unsigned DIGEST_P_MAXBUF = 0x10;
constexpr unsigned DIGEST_P_CHARSET = 0x20;
constexpr unsigned DIGEST_P_ALGORITHM = 0x40;
constexpr unsigned DIGEST_P_CIPHER = 0x80;
constexpr unsigned DIGEST_P_USERNAME = 0x100;
constexpr unsigned DIGEST_P_CNONCE = 0x200;
constexpr unsigned DIGEST_P_NC = 0x400;
constexpr unsigned DIGEST_P_URI = 0x800;
constexpr unsigned DIGEST_P_RESPONSE = 0x1000;
constexpr unsigned DIGEST_P_AUTHZID = 0x2000;
constexpr unsigned DIGEST_P_RSPAUTH = 0x4000;

// Bits of qop_val and cipher.
constexpr unsigned DIGEST_QOP_AUTH = 1, DIGEST_QOP_AUTH_INT = 2, DIGEST_QOP_AUTH_CONF = 4;
constexpr unsigned DIGEST_CIPHER_DES = 1, DIGEST_CIPHER_3DES = 2, DIGEST_CIPHER_AES = 4;

// The parsed directives of one message, and the working values of one
// exchange.  Texts are counted and not NUL-terminated; they point into the
// parsed buffer or into copies the record owns (slist, uribuf, ncbuf).
// Start from a zeroed record; digest_dispose frees what it owns.
struct digest_attrs_t {
    const char *nonce;
    unsigned nlen;
    const char *cnonce;
    unsigned clen;
    const char *qop;
    unsigned qlen;
    const char *user;
    unsigned ulen;
    const char *resp;
    unsigned resplen;
    const char *rspauth;
    unsigned ralen;
    const char *max;
    unsigned mlen;
    const char *ncount;
    unsigned nclen;
    const char *uri;
    unsigned urilen;
    const char *authzid;
    unsigned azlen;
    const char *service;
    unsigned slen;
    const char *host;
    unsigned hlen;
    const char *serv_name;
    unsigned snamelen;
    unsigned present;
    unsigned qop_val;
    unsigned cipher;
    // Error detail of a failed parse: the text, and the attribute name and
    // value last seen.
    unsigned errattrlen, errvallen;
    const char *errstr;
    const char *errattr;
    const char *errval;
    digest_rlist rlist;
    digest_strlist *slist;
    char *uribuf;
    char ncbuf[9];
};

// The state of one server exchange.
constexpr unsigned DIGEST_SBUF_ROOM = 2048;
struct sasl_digest_ctx {
    int step; // 0, 1, 2 or 3
    int done; // 1 once authentication completed
    digest_attrs_t sattr; // the challenge
    digest_attrs_t cattr; // the client's response
    char sbuf[DIGEST_SBUF_ROOM]; // the challenge text, later the rspauth text
    unsigned slen;
    char user[256]; // left to the source
    char auth[256];
    void *glob_context;
};

// A source's lookup: writes H(A1) for the user, nonce, client nonce and
// authorisation identity of attrs into ha1 and answers SASL_OK, or a
// failure code that the step returns unchanged.
using digest_lookup_t = int(void *lookup_context, const sasl_utils_t *utils, const char *authid, unsigned alen,
                            digest_attrs_t *attrs, unsigned char ha1[16]);

// ---- sasl_digest.cc ---------------------------------------------------------------

// The server's challenge into buf (size bytes, NUL-terminated); its length
// through len.  attrs gets the realm, the nonce and qop_val.
int digest_server_chal(const sasl_server_params_t *sparams, char *buf, unsigned size, unsigned *len,
                       digest_attrs_t *attrs);
// Feeds text to ctx with UTF-8 characters up to U+00FF folded to one byte
// each, when the whole text allows it; otherwise unchanged.
void MD5_UTF8_8859_1(MD5_CTX *ctx, const unsigned char *text, unsigned len);
// MD5(user ":" realm ":" pass) into hash_pass; lengths 0 or less mean
// NUL-terminated (a null realm of length 0 is empty).  Returns hash_pass.
unsigned char *digest_hash_pass(const char *user, int ulen, const char *realm, int rlen, const char *pass,
                                int passlen, int use8859_1, unsigned char *hash_pass);
// H(A1) from H(user:realm:password), attrs' nonce, client nonce and
// authorisation identity.  Returns out.
unsigned char *digest_hash_a1(const digest_attrs_t *attrs, const unsigned char *hash_pass, unsigned char *out);
// The 32 lower-case hexadecimal digits and a NUL of a response value into
// out; method length 0 means NUL-terminated; hentity: the 32-character
// integrity hash, or null.
void digest_calc_resp(const digest_attrs_t *attrs, const unsigned char *ha1, const char *method, unsigned mlen,
                      const char *hentity, char *out);
// The client's response to a parsed challenge into out (outsize bytes).
// Values are written as quoted-strings with quote and backslash escaped.
int digest_client_resp(const char *method, unsigned mlen, const sasl_client_params_t *cparams,
                       const unsigned char *hash_pass, unsigned char *ha1, digest_attrs_t *attrs, char *out,
                       unsigned outsize, unsigned *outlen);

// ---- sasl_digest_parse.cc -----------------------------------------------------------

// Parses a directive list (len 0: NUL-terminated) into attrs: the
// challenge form with parse_challenge 1, else the response or rspauth form.
// SASL_OK, SASL_BADPROT with attrs->errstr set, or SASL_NOMEM.
int digest_parse(const sasl_utils_t *utils, const char *str, unsigned len, int parse_challenge,
                 digest_attrs_t *attrs);
// Frees the chains and uribuf of attrs and clears those fields.
void digest_dispose(const sasl_utils_t *utils, digest_attrs_t *attrs);

// ---- sasl_digest_server.cc -----------------------------------------------------------

int sasl_digest_new(void *glob_context, sasl_server_params_t *sparams, const char *challenge, unsigned challen,
                    void **conn_context);
int sasl_digest_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                     unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                     sasl_out_params_t *oparams, void *lookup_context, digest_lookup_t *lookup);
void sasl_digest_dispose(void *conn_context, const sasl_utils_t *utils);

#endif
