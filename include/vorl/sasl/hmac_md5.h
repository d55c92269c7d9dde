/*
 * hmac_md5.h - HMAC-MD5 (RFC 2104) with a portable precomputed key state,
 * the CRAM-MD5 response (RFC 2195) and the SCRAM-MD5 verifier and proofs.
 *
 * HMAC_MD5_STATE holds the inner and outer MD5 chaining words after the
 * padded key block, each word most significant byte first, so that the
 * 32 bytes mean the same on every host and can be stored in files.  (The
 * conditioned keys of md.h keep the same words in the processor's order;
 * the two forms are not interchangeable.)
 *
 * To digest a text piece by piece: hmac_md5_init (or hmac_md5_import),
 * MD5Update on ictx with each piece, hmac_md5_final.  Nothing here
 * allocates; key blocks and derived secrets are cleared before return.
 */
#ifndef VORL_SASL_HMAC_MD5_H
#define VORL_SASL_HMAC_MD5_H

#include "vorl/base.h"
#include "vorl/md.h"

VORL_BEGIN_DECLS

typedef struct HMAC_MD5_CTX_s {
    MD5_CTX ictx; /* inner digest */
    MD5_CTX octx; /* outer digest */
} HMAC_MD5_CTX;

typedef struct HMAC_MD5_STATE_s {
    uint32_t istate[4]; /* network byte order */
    uint32_t ostate[4];
} HMAC_MD5_STATE;

/* What a server keeps for a SCRAM-MD5 user. */
typedef struct SCRAM_MD5_VRFY_s {
    unsigned char salt[8];
    unsigned char clidata[16]; /* client verifier */
    unsigned char svrdata[16]; /* server key */
} SCRAM_MD5_VRFY;

/* The client's part of the final SCRAM-MD5 message. */
typedef struct SCRAM_MD5_CLIENT_s {
    unsigned char secprops[4]; /* security-layer choice as sent */
    unsigned char cproof[16];  /* client proof */
} SCRAM_MD5_CLIENT;

#ifdef __cplusplus
static_assert(sizeof(HMAC_MD5_STATE) == 32, "HMAC_MD5_STATE is 32 bytes");
static_assert(sizeof(SCRAM_MD5_VRFY) == 40, "SCRAM_MD5_VRFY is 40 bytes");
static_assert(sizeof(SCRAM_MD5_CLIENT) == 20, "SCRAM_MD5_CLIENT is 20 bytes");
#endif

VORL_API void hmac_md5_init(HMAC_MD5_CTX *hmac, const unsigned char *key, int key_len);
VORL_API void hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac);
VORL_API void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
                       unsigned char digest[16]);
/* passlen 0: pass ends at its NUL. */
VORL_API void hmac_md5_precalc(HMAC_MD5_STATE *ctx, const unsigned char *pass, int passlen);
VORL_API void hmac_md5_import(HMAC_MD5_CTX *hctx, HMAC_MD5_STATE *ctx);

/* "user " and 32 lower-case hexadecimal digits into result (resultlen
 * bytes); the length written before the NUL, or 0.  Lengths of 0 mean
 * NUL-terminated; plainflag 0 means pass is a 32-byte HMAC_MD5_STATE. */
VORL_API int cram_md5_generate(const char *user, int userlen, const char *challenge, int challen, const char *pass,
                               int passlen, int plainflag, char *result, int resultlen);

VORL_API void scram_md5_vgen(SCRAM_MD5_VRFY *vptr, const unsigned char *salt, const char *pass, int passlen,
                             int plainflag, unsigned char *clientkey);

/* action 0: client with an HMAC_MD5_STATE; 1: client with the password;
 * 2: server with the user's SCRAM_MD5_VRFY.  0, -1 (wrong proof) or -2
 * (bad arguments). */
VORL_API int scram_md5_generate(const char *cchal, int cchallen, const char *schal, int schallen,
                                const char *secret, int secretlen, int action, SCRAM_MD5_CLIENT *clidata,
                                unsigned char *sproof, unsigned char *integrity_key);

VORL_END_DECLS

#endif
